/*
 * Runs a camera source type and a call video source inside libobs and judges them by the rendered
 * picture, the source size, the signals and the log. One environment and one frame grabber are
 * started before the first test and shared by the rest; each test makes and releases its own
 * source. Settings, button presses and pushed frames go in from the test thread, while results
 * arrive later from other threads, so most checks poll with a timeout. The signal counter bridges
 * the two sides, recording from the signalling thread what the test thread reads.
 */
#include <QtTest>

#include "CaptureTestUtil.h"
#include "FrameGrabber.h"
#include "LibobsLog.h"
#include "ObsTestEnv.h"

#include <obs.h>

#include <QThread>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace {

// A device id has the form name, colon, path; the part before the colon is also the label that the
// device list shows.
const char *const kPattern = "Test Pattern:zenta-test-pattern";

// Counts a signal of a source and remembers whether it ever came on the
// thread that created the counter.
struct SignalCounter {
    obs_source_t *source;
    const char *name;
    // Atomic because the handler may run on a capture thread while the test thread polls the
    // value.
    std::atomic<int> count{0};
    std::atomic<bool> onCallerThread{false};
    std::atomic<bool> rightSource{true};
    // Taken when the counter is constructed, so the counter has to be made on the thread that
    // later presses buttons or updates settings.
    Qt::HANDLE caller = QThread::currentThreadId();
    std::function<void()> onSignal;

    SignalCounter(obs_source_t *s, const char *n) : source(s), name(n)
    {
        signal_handler_connect(obs_source_get_signal_handler(source), name, &SignalCounter::handler, this);
    }
    ~SignalCounter() { disconnect(); }
    void disconnect()
    {
        signal_handler_disconnect(obs_source_get_signal_handler(source), name, &SignalCounter::handler, this);
    }
    static void handler(void *param, calldata_t *cd)
    {
        auto *self = static_cast<SignalCounter *>(param);
        // The flag only ever goes from true to false, so one signal carrying another source is
        // still visible at the end of the test.
        if (calldata_ptr(cd, "source") != self->source)
            self->rightSource = false;
        if (QThread::currentThreadId() == self->caller)
            self->onCallerThread = true;
        ++self->count;
        // Runs on the signalling thread, after the count has gone up, so a press made from here
        // already finds its own signal counted.
        if (self->onSignal)
            self->onSignal();
    }
};

// Clicks on the calling thread, as a properties window would. The result says only that a button
// of this name exists, not that the press achieved anything; that has to be read from signals or
// pictures.
bool pressButton(obs_source_t *source, const char *name)
{
    obs_properties_t *props = obs_source_properties(source);
    obs_property_t *p = obs_properties_get(props, name);
    const bool found = p && obs_property_get_type(p) == OBS_PROPERTY_BUTTON;
    if (found)
        obs_property_button_clicked(p, source);
    // The property belongs to this set, so the set may go only after the click.
    obs_properties_destroy(props);
    return found;
}

// Sends one opaque, single-coloured RGBA picture. For 320 by 180 that is 230400 bytes in rows of
// 1280. libobs copies the pixels into a frame of its own, so the local buffer may end with this
// function.
void pushFrame(obs_source_t *src, int w, int h, const QColor &c)
{
    std::vector<uint8_t> pixels(size_t(w * h * 4));
    for (size_t i = 0; i < pixels.size(); i += 4) {
        pixels[i] = uint8_t(c.red());
        pixels[i + 1] = uint8_t(c.green());
        pixels[i + 2] = uint8_t(c.blue());
        pixels[i + 3] = 255;
    }
    obs_source_frame frame = {};
    frame.data[0] = pixels.data();
    frame.linesize[0] = uint32_t(w * 4);
    frame.width = uint32_t(w);
    frame.height = uint32_t(h);
    frame.format = VIDEO_FORMAT_RGBA;
    obs_source_output_video(src, &frame);
}

// Makes a camera source whose reference the caller must release. Without a resolution neither size
// setting is written, and the type's defaults apply.
obs_source_t *camera(const char *device, const char *resolution = nullptr)
{
    obs_data_t *s = obs_data_create();
    obs_data_set_string(s, "video_device_id", device);
    if (resolution) {
        obs_data_set_int(s, "res_type", 1);
        obs_data_set_string(s, "resolution", resolution);
    }
    obs_source_t *src = obs_source_create("dshow_input", "camera", s, nullptr);
    obs_data_release(s);
    return src;
}

} // namespace

// The camera type with its test-pattern device, buttons and signals, and the
// call video source that shows pushed frames.
class TestCaptureCamera : public QObject {
    Q_OBJECT

    std::unique_ptr<ObsTestEnv> env;
    std::unique_ptr<FrameGrabber> grabber;

private slots:
    void initTestCase()
    {
        startObsWithGrabber(env, grabber, 640, 360, {"dshow_input", "zenta_video_call"});
    }

    void cleanupTestCase()
    {
        // The grabber goes first, while the libobs environment it was started with still stands.
        grabber.reset();
        env.reset();
    }

    void propertiesOfTheContract()
    {
        // Asked of the type, without any source, so only what does not depend on a chosen device
        // is checked here.
        obs_properties_t *props = obs_get_source_properties("dshow_input");
        QVERIFY(listItems(props, "video_device_id").contains({"Test Pattern", kPattern}));
        for (const char *button : {"do_activate", "do_deactivate"})
            QCOMPARE(obs_property_get_type(obs_properties_get(props, button)), OBS_PROPERTY_BUTTON);
        for (const char *flag : {"frameless", "rtc_source"})
            QCOMPARE(obs_property_get_type(obs_properties_get(props, flag)), OBS_PROPERTY_BOOL);
        QCOMPARE(listItems(props, "res_type").size(), 2);
        QVERIFY(obs_properties_get(props, "resolution"));
        obs_properties_destroy(props);

        // The sizes are those of the chosen device.
        obs_source_t *src = camera(kPattern);
        props = obs_source_properties(src);
        QVERIFY(listItems(props, "resolution").contains({"1280x720", "1280x720"}));
        obs_properties_destroy(props);
        obs_source_release(src);
    }

    void testPatternShows()
    {
        TestScene scene;
        obs_source_t *src = camera(kPattern, "320x180");
        scene.add(src);
        QTRY_COMPARE(obs_source_get_width(src), 320u);
        QCOMPARE(obs_source_get_height(src), 180u);
        // Colour bars: the first is light grey, the last near black; the
        // moving white bar makes successive pictures differ.
        QVERIFY(grabber->waitFor([](const QImage &img) {
            // The moving white bar may be passing over this point, so white counts as well as
            // light grey.
            const QColor c = img.pixelColor(10, 30);
            return FrameGrabber::near(c, QColor(192, 192, 192), 20) || FrameGrabber::near(c, Qt::white, 20);
        }));
        const QImage first = grabber->latest().copy(0, 0, 320, 180);
        // Only the camera's own area is compared, so a difference can come from nothing beside it.
        QVERIFY(grabber->waitFor([&](const QImage &img) { return img.copy(0, 0, 320, 180) != first; }));
        // x = 400 lies beyond the 320 wide picture, so light grey here would mean that it had been
        // stretched.
        QVERIFY(!FrameGrabber::near(grabber->pixel(400, 100), QColor(192, 192, 192), 20));

        // A new size from the settings reopens the device.
        obs_data_t *s = obs_data_create();
        // An update merges into the existing settings, so the res_type of 1 set at creation still
        // holds.
        obs_data_set_string(s, "resolution", "640x360");
        obs_source_update(src, s);
        obs_data_release(s);
        QTRY_COMPARE(obs_source_get_width(src), 640u);
        obs_source_release(src);
    }

    // Released, the camera shows what is pushed into it; activated again, it
    // reports success from its capture thread and captures again.
    void deactivateAndActivate()
    {
        TestScene scene;
        obs_source_t *src = camera(kPattern, "320x180");
        scene.add(src);
        QTRY_COMPARE(obs_source_get_width(src), 320u);
        // Connected after the camera has shown its size, so that the single activation expected
        // below belongs to the button press.
        SignalCounter activated(src, "dshow_activated");
        SignalCounter failed(src, "dshow_activate_failed");

        QVERIFY(pressButton(src, "do_deactivate"));
        // Gives a captured frame still on its way time to pass, or it could cover the pushed one.
        QTest::qWait(200);
        pushFrame(src, 320, 180, QColor(200, 0, 200));
        QVERIFY(grabber->waitForPixel(100, 100, QColor(200, 0, 200)));
        // Ten more rendered frames with the colour unchanged show that no capture is still
        // overwriting it.
        QVERIFY(grabber->waitForFrames(10));
        QVERIFY(FrameGrabber::near(grabber->pixel(100, 100), QColor(200, 0, 200)));

        QVERIFY(pressButton(src, "do_activate"));
        QTRY_COMPARE(activated.count.load(), 1);
        QVERIFY(!activated.onCallerThread);
        QVERIFY(activated.rightSource);
        QCOMPARE(failed.count.load(), 0);
        QVERIFY(grabber->waitFor([](const QImage &img) {
            return !FrameGrabber::near(img.pixelColor(100, 100), QColor(200, 0, 200), 20);
        }));
        obs_source_release(src);
    }

    // A device that cannot be opened: the failure is signalled from the
    // capture thread; a handler that presses "do_activate" again at once (as
    // the studio does) neither deadlocks nor spins.
    void activationFailureIsSignalledFromTheThread()
    {
        // The attempt at creation can fail before a counter could be
        // connected, so the device is changed to another gone one: that
        // attempt comes after the first (one capture thread, in order).
        LibobsLog log;
        log.install();
        obs_source_t *src = camera("Gone camera:/dev/video-does-not-exist");
        SignalCounter failed(src, "dshow_activate_failed");
        obs_data_t *gone = obs_data_create();
        obs_data_set_string(gone, "video_device_id", "Gone camera:/dev/video-gone-too");
        obs_source_update(src, gone);
        obs_data_release(gone);
        QTRY_VERIFY(!log.mentioning("/dev/video-gone-too").isEmpty());
        // At least one, not exactly one: the failure of the first device is counted too if it
        // comes after the connection.
        QTRY_VERIFY(failed.count.load() >= 1);
        QVERIFY(!failed.onCallerThread);
        QVERIFY(failed.rightSource);

        const int before = failed.count;
        QVERIFY(pressButton(src, "do_activate"));
        QCOMPARE(failed.count.load(), before); // nothing reported inside the press
        QTRY_COMPARE(failed.count.load(), before + 1);

        // From here each failure starts the next attempt from inside the handler, so a single
        // press sets off a chain.
        failed.onSignal = [src] { pressButton(src, "do_activate"); };
        const int start = failed.count;
        QVERIFY(pressButton(src, "do_activate"));
        QTest::qWait(1000);
        const int retries = failed.count - start;
        failed.onSignal = nullptr;
        // Fewer than 3 in the second would mean that presses from the handler block or get lost;
        // more than 12, about one every 83 ms, that attempts follow each other without a pause.
        QVERIFY2(retries >= 3 && retries <= 12, qPrintable(QString::number(retries)));
        QCOMPARE(obs_source_get_width(src), 0u);
        failed.disconnect();
        obs_source_release(src);
    }

    void updateIsSignalled()
    {
        obs_source_t *src = camera(kPattern);
        SignalCounter update(src, "dshow_update");
        obs_data_t *s = obs_data_create();
        obs_data_set_bool(s, "rtc_source", true);
        obs_source_update(src, s);
        obs_data_release(s);
        // The counter was connected after creation, so the one signal expected is that of this
        // update.
        QTRY_COMPARE(update.count.load(), 1);
        obs_data_t *settings = obs_source_get_settings(src);
        QVERIFY(obs_data_get_bool(settings, "rtc_source"));
        obs_data_release(settings);
        obs_source_release(src);
    }

    void callVideoShowsPushedFrames()
    {
        TestScene scene;
        obs_source_t *src = obs_source_create_private("zenta_video_call", "学生画面", nullptr);
        QVERIFY(src);
        scene.add(src);
        QCOMPARE(obs_source_get_width(src), 0u);
        pushFrame(src, 160, 120, QColor(20, 180, 220));
        QVERIFY(grabber->waitForPixel(80, 60, QColor(20, 180, 220)));
        QCOMPARE(obs_source_get_width(src), 160u);
        pushFrame(src, 200, 100, QColor(240, 240, 20));
        // x = 190 lies outside the first picture, which was 160 wide, so this colour can only
        // appear once the source has taken the second frame's size.
        QVERIFY(grabber->waitForPixel(190, 90, QColor(240, 240, 20)));
        QCOMPARE(obs_source_get_height(src), 100u);
        obs_source_release(src);
    }
};

// Runs on a QCoreApplication, so Qt needs no display. The moc include after it is required because
// the Q_OBJECT class is defined in a source file.
QTEST_GUILESS_MAIN(TestCaptureCamera)
#include "test_capture_camera.moc"
