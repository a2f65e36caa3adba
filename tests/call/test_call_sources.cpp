// The call's sources and pictures: the call video source on libobs, the
// camera's activation watch and its bounded retries, the student's band and
// the floating previews' geometry.

#include "../capture/CaptureTestUtil.h"
#include "FrameGrabber.h"
#include "livewindow/CallCameraSources.h"
#include "app/IniConfig.h"
#include "widgets/IClassWindow.h"
#include "widgets/ErrorToast.h"
#include "ObsTestEnv.h"
#include "tools/RtcPreview.h"
#include "tools/RtcSource.h"
#include "tools/VideoCallWindow.h"

#include <QCheckBox>
#include <QLabel>
#include <QScopeGuard>
#include <QScreen>
#include <QSignalSpy>
#include <QtTest>

#include <obs.hpp>
#include <util/platform.h>

#include <atomic>
#include <vector>

namespace {

// A bound on waiting for a picture to reach the program, only against a hang.
constexpr int kEventMs = 60000;

void pressButton(obs_source_t *source, const char *name)
{
    obs_properties_t *props = obs_source_properties(source);
    if (obs_property_t *p = props ? obs_properties_get(props, name) : nullptr)
        obs_property_button_clicked(p, source);
    obs_properties_destroy(props);
}

QImage solid(int w, int h, const QColor &c)
{
    QImage image(w, h, QImage::Format_RGBA8888);
    image.fill(c);
    return image;
}

// A camera whose device is not there: every activation fails.
OBSSource missingCamera(const char *name)
{
    OBSDataAutoRelease s = obs_data_create();
    obs_data_set_string(s, "video_device_id", "Gone:/dev/zenta-no-such-camera");
    OBSSourceAutoRelease source = obs_source_create("dshow_input", name, s, nullptr);
    return OBSSource(source.Get());
}

// The class window as the call camera sees it: the scene on show.
class SceneOnShow : public IClassWindow {
public:
    explicit SceneOnShow(obs_scene_t *scene) : scene(scene) {}
    QWidget *windowWidget() override { return nullptr; }
    void showErrorPrompt(const QString &) override {}
    void updateControlWidget() override {}
    OBSScene sceneForNewSources() const override { return scene; }
    IniConfig &windowSettings() override { return settings; }

private:
    OBSScene scene;
    IniConfig settings;
};

} // namespace

class TestCallSources : public QObject {
    Q_OBJECT

    std::unique_ptr<ObsTestEnv> env;
    std::unique_ptr<FrameGrabber> grabber;
    OBSSceneAutoRelease scene;

private slots:
    void initTestCase()
    {
        startObsWithGrabber(env, grabber, 1280, 720, {"dshow_input", "zenta_video_call"});
        scene = obs_scene_create("call");
        obs_set_output_source(0, obs_scene_get_source(scene));
    }

    void cleanupTestCase()
    {
        obs_set_output_source(0, nullptr);
        scene = nullptr;
        grabber.reset();
        env.reset();
    }

    void deviceIds_data()
    {
        QTest::addColumn<QString>("setting");
        QTest::addColumn<QString>("id");
        QTest::newRow("escaped path") << "USB#3A Cam:\\\\?\\usb#22vid#3A1#22{x}" << "\\\\?\\usb#vid:1#{x}";
        QTest::newRow("v4l2") << "HD Camera:/dev/video0" << "/dev/video0";
        QTest::newRow("no colon") << "/dev/video0" << "";
        QTest::newRow("empty") << "" << "";
    }
    void deviceIds()
    {
        QFETCH(QString, setting);
        QFETCH(QString, id);
        QCOMPARE(RtcSource::deviceIdFromSetting(setting), id);
    }

    void resolutions_data()
    {
        QTest::addColumn<int>("resType");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QSize>("size");
        QTest::newRow("custom") << 1 << "1280x720" << QSize(1280, 720);
        QTest::newRow("preferred") << 0 << "1280x720" << QSize();
        QTest::newRow("width no number") << 1 << "abcx720" << QSize(0, 720);
        QTest::newRow("no x") << 1 << "1280" << QSize();
        QTest::newRow("empty") << 1 << "" << QSize();
    }
    void resolutions()
    {
        QFETCH(int, resType);
        QFETCH(QString, text);
        QFETCH(QSize, size);
        QCOMPARE(RtcSource::resolutionFromSettings(resType, text), size);
    }

    void encoderSizes_data()
    {
        QTest::addColumn<QSize>("capture");
        QTest::addColumn<int>("resolution");
        QTest::newRow("16:9") << QSize(1280, 720) << int(zcall::Resolution640x360);
        QTest::newRow("1080p") << QSize(1920, 1080) << int(zcall::Resolution640x360);
        QTest::newRow("4:3") << QSize(640, 480) << int(zcall::Resolution640x480);
        QTest::newRow("1024x768") << QSize(1024, 768) << int(zcall::Resolution640x480);
        QTest::newRow("square") << QSize(720, 720) << int(zcall::Resolution480x480);
    }
    void encoderSizes()
    {
        QFETCH(QSize, capture);
        QFETCH(int, resolution);
        QCOMPARE(int(VideoCallWindow::encoderResolutionFor(capture)), resolution);
    }

    // The student's band: the rows of the middle for a portrait frame, the
    // columns of the middle for a landscape one; never empty bands.
    void studentBand()
    {
        QImage portrait(360, 640, QImage::Format_RGBA8888);
        for (int y = 0; y < 640; ++y)
            for (int x = 0; x < 360; ++x)
                portrait.setPixelColor(x, y, QColor(0, y / 4, 0));
        const QImage band = VideoCallWindow::studentBand(portrait);
        QCOMPARE(band.size(), QSize(320, 360));
        QCOMPARE(band.pixelColor(0, 0), QColor(0, 117 / 4, 0));
        QCOMPARE(band.pixelColor(0, 359).green(), 520 / 4);

        const QImage wide = VideoCallWindow::studentBand(solid(640, 360, Qt::green));
        QCOMPARE(wide.size(), QSize(320, 360));
        for (const QPoint &p : {QPoint(160, 0), QPoint(160, 359), QPoint(0, 180), QPoint(319, 180)})
            QCOMPARE(wide.pixelColor(p), QColor(Qt::green));
        const QImage fourThree = VideoCallWindow::studentBand(solid(640, 480, Qt::green));
        QCOMPARE(fourThree.size(), QSize(320, 360));
        QCOMPARE(fourThree.pixelColor(160, 0), QColor(Qt::green));
    }

    // The call's error toasts fit the 300 px call window, also one at the
    // screen's right edge where the class window puts it: the text wraps,
    // all of it shows, and the toast stays whole on the screen.
    void callToastFitsTheWindow()
    {
        QWidget call(nullptr, Qt::FramelessWindowHint);
        call.setFixedSize(300, 332);
        QScreen *screen = QGuiApplication::primaryScreen();
        QVERIFY(screen);
        const QRect area = screen->availableGeometry();
        call.move(area.right() - call.width() - 2, area.top() + 2);
        call.show();
        QVERIFY(QTest::qWaitForWindowExposed(&call));
        for (const QString &text : {QStringLiteral("连麦连接失败：无法与连麦服务器建立音视频连接，请检查网络后重试"),
                                    QStringLiteral("连麦麦克风无法使用：未检测到声音服务或麦克风，学生将听不到你的声音"),
                                    QStringLiteral("连麦失败（错误码 -3301）")}) {
            QPointer<QWidget> toast = showErrorToast(&call, text);
            QVERIFY(toast);
            QVERIFY(QTest::qWaitForWindowExposed(toast));
            const QRect shown = toast->frameGeometry();
            QVERIFY2(shown.width() <= call.width(), qPrintable(QString("%1 px wide").arg(shown.width())));
            QVERIFY2(area.contains(shown), qPrintable(QString("%1,%2 %3x%4").arg(shown.x()).arg(shown.y())
                                                          .arg(shown.width()).arg(shown.height())));
            auto *label = toast->findChild<QLabel *>("label");
            QVERIFY(label);
            QCOMPARE(label->text(), text);
            // Every line of it: the label is as tall as its wrapped text needs.
            QVERIFY(label->height() >= label->heightForWidth(label->width()) || !label->wordWrap());
            QVERIFY(label->width() >= (label->wordWrap() ? 1 : label->sizeHint().width()));
            toast->close();
            QTRY_VERIFY(!toast);
        }
    }

    void previewPlacement_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<QRect>("rect");
        QTest::newRow("teacher fills") << 0 << QRect(0, -20, 320, 240);
        QTest::newRow("student fits") << 1 << QRect(27, 0, 266, 200);
    }
    void previewPlacement()
    {
        QFETCH(int, kind);
        QFETCH(QRect, rect);
        QCOMPARE(RtcPreview::frameRect(QSize(640, 480), QSize(320, 200), kind), rect);
    }

    void previewSibling()
    {
        RtcPreview teacher(0), student(1);
        teacher.resize(1200, 900);
        teacher.show();
        student.move(50, 60);
        student.show();
        QVERIFY(QTest::qWaitForWindowExposed(&teacher));
        const QRect before = student.geometry();
        teacher.setSiblingWidget(&student);
        QTRY_COMPARE(student.parentWidget() != nullptr, true);
        QTRY_COMPARE(student.geometry(), QRect(800, 0, 400, 300));
        teacher.setSiblingWidget(&student); // the same again: nothing
        QCOMPARE(student.geometry(), QRect(800, 0, 400, 300));
        teacher.setSiblingWidget(nullptr);
        QVERIFY(!student.parentWidget());
        QCOMPARE(student.geometry(), before);
        // Only the teacher's preview has the flip and device buttons.
        QCOMPARE(teacher.findChildren<QCheckBox *>().size(), 4);
        QCOMPARE(student.findChildren<QCheckBox *>().size(), 1);
    }

    // Frames reach the bound source: the teacher's with the logo 20 pixels
    // from the right and the top, the student's as they are.
    void framesReachTheSource()
    {
        OBSSourceAutoRelease target = obs_source_create_private("zenta_video_call", "学生画面", nullptr);
        OBSSceneItem item = obs_scene_add(scene, target);
        for (int noLogo : {0, 1}) {
            RtcSource rtc(noLogo);
            rtc.receiveVideoFrame(solid(64, 64, Qt::red)); // unbound: dropped
            rtc.setSceneItem(item);
            QVERIFY(rtc.source);
            QTimer feeder;
            QObject::connect(&feeder, &QTimer::timeout, [&]() { rtc.receiveVideoFrame(solid(1280, 720, Qt::green)); });
            feeder.start(30);
            QVERIFY(grabber->waitForPixel(640, 360, Qt::green, 24, kEventMs));
            // The logo's red dot: 1280 - 96 - 20 + 14, 20 + 14.
            if (noLogo == 0)
                QVERIFY(grabber->waitFor(
                    [](const QImage &f) {
                        const QColor c = f.pixelColor(1178, 34);
                        return c.red() > 150 && c.green() < 120;
                    },
                    5000));
            else
                QVERIFY(grabber->waitForPixel(1178, 34, Qt::green, 24, kEventMs));
            feeder.stop();
            if (noLogo) {
                // How long libobs takes from a pushed frame to the program
                // picture here (the share of the call's delay that is not the call's).
                QElapsedTimer since;
                QColor colour = Qt::green;
                QObject::connect(&feeder, &QTimer::timeout, [&]() { rtc.receiveVideoFrame(solid(1280, 720, colour)); });
                feeder.start(30);
                QTest::qWait(300);
                colour = Qt::blue;
                since.start();
                QVERIFY(grabber->waitForPixel(640, 360, Qt::blue, 24, kEventMs));
                qInfo("FIGURE pushed frame to program picture: %lld ms", since.elapsed());
                feeder.stop();
            }
            rtc.setSceneItem(OBSSceneItem());
        }
        obs_sceneitem_remove(item);
    }

    // Frames come from the network in bursts: the program picture shows the
    // newest one at the next frames, not every frame of a burst in turn.
    void burstShowsTheNewestFrame_data()
    {
        QTest::addColumn<QString>("type");
        QTest::newRow("student's picture") << "zenta_video_call";
        QTest::newRow("teacher's camera, taken over") << "dshow_input";
    }
    void burstShowsTheNewestFrame()
    {
        QFETCH(QString, type);
        OBSSource target = type == "dshow_input"
                               ? missingCamera("taken over")
                               : OBSSource(OBSSourceAutoRelease(obs_source_create_private("zenta_video_call",
                                                                                          "学生画面", nullptr)));
        OBSSceneItem item = obs_scene_add(scene, target);
        RtcSource rtc(1);
        rtc.setSceneItem(item);
        rtc.receiveVideoFrame(solid(1280, 720, Qt::green));
        QVERIFY(grabber->waitForPixel(640, 360, Qt::green, 24, kEventMs));
        const QImage red = solid(1280, 720, Qt::red);
        for (int i = 0; i < 25; ++i)
            rtc.receiveVideoFrame(red);
        rtc.receiveVideoFrame(solid(1280, 720, Qt::blue));
        std::atomic<qint64> blueComposed{0};
        const qint64 pushedMs = qint64(os_gettime_ns() / 1000000);
        const uint32_t laggedBefore = obs_get_lagged_frames();
        {
            const auto observation = grabber->observeTimed([&](const QImage &frame, qint64 composedMs) {
                if (!blueComposed && FrameGrabber::near(frame.pixelColor(640, 360), Qt::blue, 24))
                    blueComposed = composedMs;
            });
            QTRY_VERIFY_WITH_TIMEOUT(blueComposed != 0, 5000);
        }
        // Frames libobs itself could not draw in time (a busy machine) are
        // the machine's pace, not the source's: each adds its frame time.
        const uint32_t lagged = obs_get_lagged_frames() - laggedBefore;
        qInfo("FIGURE newest frame of a burst composed after %lld ms (%u frames drawn late meanwhile)",
              blueComposed - pushedMs, lagged);
        // Four frames at 30 fps and the frames drawn late; every frame of the
        // burst in turn would take 26.
        const qint64 allowedMs = 250 + qint64(lagged) * 1000 / 30;
        QVERIFY2(blueComposed - pushedMs < allowedMs,
                 qPrintable(QString("%1 ms, %2 allowed").arg(blueComposed - pushedMs).arg(allowedMs)));
        rtc.setSceneItem(OBSSceneItem());
        obs_sceneitem_remove(item);
    }

    void bindingSignals()
    {
        OBSSourceAutoRelease target = obs_source_create_private("zenta_video_call", "学生画面", nullptr);
        OBSSceneItem item = obs_scene_add(scene, target);
        RtcSource rtc(1);
        QSignalSpy detach(&rtc, &RtcSource::beforeDetach), attach(&rtc, &RtcSource::afterAttached),
            removed(&rtc, &RtcSource::removedFromScene), visible(&rtc, &RtcSource::visibilityChanged);
        rtc.setSceneItem(item);
        QCOMPARE(detach.size(), 1);
        QCOMPARE(attach.size(), 1);
        rtc.setSceneItem(item);
        QCOMPARE(detach.size() + attach.size(), 2);
        obs_sceneitem_set_visible(item, false);
        QTRY_COMPARE(visible.size(), 1);
        QCOMPARE(visible[0][0].toBool(), false);
        obs_sceneitem_remove(item);
        QTRY_COMPARE(removed.size(), 1);
        rtc.setSceneItem(OBSSceneItem());
        QCOMPARE(detach.size(), 2);
        QCOMPARE(attach.size(), 1);
    }

    // Two cameras come into the scene one after the other, each with or
    // without the call's flag: the call keeps the flagged one (the newer when
    // both are), and none when neither is.
    void callCameraFollowsTheFlag_data()
    {
        QTest::addColumn<bool>("firstFlagged");
        QTest::addColumn<bool>("secondFlagged");
        QTest::addColumn<int>("bound"); // 1, 2, or 0 for none
        QTest::newRow("an unflagged camera added") << true << false << 1;
        QTest::newRow("a flagged camera added") << true << true << 2;
        QTest::newRow("the second one flagged") << false << true << 2;
        QTest::newRow("none flagged") << false << false << 0;
    }

    void callCameraFollowsTheFlag()
    {
        QFETCH(bool, firstFlagged);
        QFETCH(bool, secondFlagged);
        QFETCH(int, bound);
        OBSSceneAutoRelease cameras = obs_scene_create_private("cameras");
        SceneOnShow window(cameras);
        CallCameraSources sources(window);
        sources.create(nullptr);
        auto cleanup = qScopeGuard([&sources]() { sources.destroy(); });
        std::vector<OBSSource> added;
        for (bool flagged : {firstFlagged, secondFlagged}) {
            OBSSource camera = missingCamera(added.empty() ? "camera 1" : "camera 2");
            OBSDataAutoRelease settings = obs_source_get_settings(camera);
            obs_data_set_bool(settings, "rtc_source", flagged);
            added.push_back(camera);
            sources.bind(OBSSceneItem(obs_scene_add(cameras, camera)));
        }
        QCOMPARE(sources.local()->source.Get(), bound ? added[bound - 1].Get() : nullptr);
        QCOMPARE(sources.bound(), bound != 0);
        QCOMPARE(sources.muted(), bound == 0);
    }

    // A camera that cannot be opened reports each failure while the watch is
    // on; the object can go at any time without a later report reaching it.
    void activationWatch()
    {
        OBSSource camera = missingCamera("watched camera");
        OBSSceneItem item = obs_scene_add(scene, camera);
        auto *rtc = new RtcSource(0);
        rtc->setSceneItem(item);
        QSignalSpy failed(rtc, &RtcSource::activateFailed);
        rtc->setActive(true);
        // The camera retries by itself, so a busy machine may see several
        // failures before the first look.
        QTRY_VERIFY_WITH_TIMEOUT(failed.size() >= 1, kEventMs);
        QCOMPARE(failed[0][0].value<OBSSource>().Get(), camera.Get());
        const int seen = failed.size();
        pressButton(camera, "do_activate");
        QTRY_VERIFY_WITH_TIMEOUT(failed.size() > seen, kEventMs);
        // Gone while failures still come.
        rtc->setActive(true);
        delete rtc;
        for (int i = 0; i < 5; ++i)
            pressButton(camera, "do_activate");
        QTest::qWait(800);
        obs_sceneitem_remove(item);
        // Nor does anything of the watch keep the camera: it goes with its
        // last reference, not when the watch would have ended (5 s).
        OBSWeakSourceAutoRelease weak = obs_source_get_weak_source(camera);
        failed.clear();
        item = nullptr;
        camera = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT(OBSSourceAutoRelease(obs_weak_source_get_source(weak)) == nullptr, 1000);
    }

    // A handler that presses "do_activate" again on every failure, and is
    // never taken away, does not make the camera retry forever.
    void activationRetriesAreBounded()
    {
        OBSSource camera = missingCamera("busy camera");
        struct Retry {
            std::atomic<int> failures{0};
            static void onFailed(void *data, calldata_t *cd)
            {
                ++static_cast<Retry *>(data)->failures;
                pressButton(static_cast<obs_source_t *>(calldata_ptr(cd, "source")), "do_activate");
            }
        } retry;
        signal_handler_t *handler = obs_source_get_signal_handler(camera);
        signal_handler_connect(handler, "dshow_activate_failed", &Retry::onFailed, &retry);
        pressButton(camera, "do_activate");
        QTRY_VERIFY_WITH_TIMEOUT(retry.failures >= 10, 5000);
        QTest::qWait(2500);
        const int burst = retry.failures;
        QCOMPARE(burst, 10);
        // A fresh press later starts a new series of attempts.
        pressButton(camera, "do_activate");
        QTRY_VERIFY_WITH_TIMEOUT(retry.failures > burst, 3000);
        signal_handler_disconnect(handler, "dshow_activate_failed", &Retry::onFailed, &retry);
        QTest::qWait(1500);
    }
};

QTEST_MAIN(TestCallSources)
#include "test_call_sources.moc"
