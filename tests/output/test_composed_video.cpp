#include <QtTest>

#include "EncoderFrames.h"
#include "FrameGrabber.h"
#include "LibobsLog.h"
#include "ObsTestEnv.h"
#include "livewindow/EngineSetup.h"
#include "scene/CanvasVideo.h"
#include "scene/MonitorPreview.h"
#include "scene/SourceLetterbox.h"
#include "widgets/BaseDisplay.h"

#include <zenta-picture.h>

#include <QPainter>
#include <QScreen>
#include <QProcess>
#include <QTemporaryDir>

#include <obs.hpp>
#include <graphics/vec4.h>
#include <util/config-file.h>
#include <util/platform.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <vector>

// Under a software renderer a class of pictures (a video, a picture, a line
// of text) is put together on the CPU at the output size: the encoders get
// the picture the canvas gives, within what scaling once instead of twice
// changes, and every frame in its time across the switch between the ways.
// A picture of one colour that counts how often it is drawn anywhere but
// into the canvas of a frame put together from the pictures.
struct CountedPicture {
    static std::atomic<uint32_t> colour; // 0xAARRGGBB
    static std::atomic<int> drawn;
    // Drawn in a frame put together on the CPU: into a display.
    static std::atomic<int> drawnWhileComposed;
    zenta::KeptPicture kept;
    zenta::CanvasSkip skip;
    uint32_t keptColour = 0;
    static constexpr uint32_t size = 160;

    static void registerType()
    {
        obs_source_info info = {};
        info.id = "test_counted_picture";
        info.type = OBS_SOURCE_TYPE_INPUT;
        info.output_flags = OBS_SOURCE_VIDEO | OBS_SOURCE_CUSTOM_DRAW;
        info.get_name = [](void *) { return "counted picture"; };
        info.create = [](obs_data_t *, obs_source_t *source) -> void * {
            auto *self = new CountedPicture;
            self->kept.addProc(source);
            self->skip.addProc(source);
            return self;
        };
        info.destroy = [](void *data) { delete static_cast<CountedPicture *>(data); };
        info.get_width = [](void *) { return size; };
        info.get_height = [](void *) { return size; };
        info.video_tick = [](void *data, float) {
            auto *self = static_cast<CountedPicture *>(data);
            const uint32_t now = colour.load();
            if (now == self->keptColour)
                return;
            std::vector<uint32_t> pixels(size * size, now);
            zenta_picture p = {};
            p.format = VIDEO_FORMAT_BGRA;
            p.data[0] = reinterpret_cast<const uint8_t *>(pixels.data());
            p.linesize[0] = size * 4;
            p.width = p.height = size;
            p.colorspace = VIDEO_CS_SRGB;
            p.range = VIDEO_RANGE_FULL;
            p.opaque = true;
            const uint32_t rows[3] = {size, 0, 0};
            self->kept.keep(p, rows);
            self->keptColour = now;
        };
        info.video_render = [](void *data, gs_effect_t *) {
            auto *self = static_cast<CountedPicture *>(data);
            if (self->skip.now())
                return;
            ++drawn;
            if (videopath::programComposedAt(obs_get_video_frame_time()))
                ++drawnWhileComposed;
            gs_effect_t *solid = obs_get_base_effect(OBS_EFFECT_SOLID);
            // As the colour source draws: in linear light where the target
            // takes it.
            const uint32_t c = self->keptColour;
            const uint32_t rgba = (c & 0xFF00FF00) | ((c >> 16) & 0xFF) | ((c & 0xFF) << 16);
            vec4 colour;
            if (gs_get_linear_srgb())
                vec4_from_rgba_srgb(&colour, rgba);
            else
                vec4_from_rgba(&colour, rgba);
            gs_effect_set_vec4(gs_effect_get_param_by_name(solid, "color"), &colour);
            while (gs_effect_loop(solid, "Solid"))
                gs_draw_sprite(nullptr, 0, size, size);
        };
        obs_register_source(&info);
    }
};
std::atomic<uint32_t> CountedPicture::colour{0xFFC82850};
std::atomic<int> CountedPicture::drawn{0};
std::atomic<int> CountedPicture::drawnWhileComposed{0};

class TestComposedVideo : public QObject {
    Q_OBJECT

    std::unique_ptr<ObsTestEnv> env;
    QTemporaryDir dir;
    config_t *basic = nullptr;
    OBSSceneAutoRelease scene;

    static void onRaw(void *, video_data *) {}

    // The newest frame once `frames` more have been put together from the
    // pictures.
    static Nv12 composedFrame(CanvasSink &video, int frames = 6)
    {
        const uint64_t composed = video.canvas->composedFrames();
        if (!QTest::qWaitFor([&] { return video.canvas->composedFrames() >= composed + uint64_t(frames); }, 10000))
            return {};
        return video.sink.frame();
    }

    // The newest frame once `frames` more have come from the canvas (libobs's
    // own video is read meanwhile, which keeps the canvas whole).
    static Nv12 canvasFrame(CanvasSink &video, int frames = 6)
    {
        video_scale_info conversion = conversionOf(videoInfo());
        obs_add_raw_video_callback(&conversion, &TestComposedVideo::onRaw, nullptr);
        // Frames planned before the callback may still be on their way.
        const uint64_t since = os_gettime_ns();
        const bool after = QTest::qWaitFor(
            [&] {
                std::lock_guard<std::mutex> lock(video.sink.mutex);
                return !video.sink.timestamps.empty() && video.sink.timestamps.back() > since + 100000000ull;
            },
            10000);
        const uint64_t composed = video.canvas->composedFrames();
        const size_t seen = video.sink.count();
        const bool more = after && QTest::qWaitFor([&] { return video.sink.count() >= seen + size_t(frames); }, 10000);
        Nv12 frame = more && video.canvas->composedFrames() == composed ? video.sink.frame() : Nv12();
        obs_remove_raw_video_callback(&TestComposedVideo::onRaw, nullptr);
        return frame;
    }

private slots:
    void initTestCase()
    {
        env = std::make_unique<ObsTestEnv>();
        QVERIFY2(env->ok(), qPrintable(env->error()));
        QVERIFY(dir.isValid());
        QVERIFY(resetClassVideo(basic, dir.path()));
        if (!videopath::isSoftwareRendererName(videopath::rendererName()))
            QSKIP("the pictures are put together on the CPU only under a software renderer");

        // A still H.264 video over the whole canvas, as a teacher's clip.
        const QString clip = dir.filePath("still.mp4");
        const QString slide = dir.filePath("slide.png");
        QVERIFY(testPicture().save(slide));
        QCOMPARE(QProcess::execute("ffmpeg", {"-v", "error", "-y", "-loop", "1", "-i", slide, "-frames:v", "1",
                                              "-c:v", "libx264", "-pix_fmt", "yuv420p", clip}),
                 0);
        // A picture with a see-through band, at a place between pixels.
        QImage small = testPicture().scaled(400, 226, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        {
            QPainter p(&small);
            p.setCompositionMode(QPainter::CompositionMode_Source);
            p.fillRect(0, 90, 400, 40, QColor(255, 255, 255, 100));
        }
        const QString picture = dir.filePath("picture.png");
        QVERIFY(small.save(picture));

        scene = obs_scene_create_private("class");
        OBSDataAutoRelease media = obs_data_create();
        obs_data_set_bool(media, "is_local_file", true);
        obs_data_set_string(media, "local_file", qPrintable(clip));
        obs_data_set_bool(media, "clear_on_media_end", false); // the still stays on
        OBSSourceAutoRelease video = obs_source_create_private("ffmpeg_source", "clip", media);
        OBSDataAutoRelease image = obs_data_create();
        obs_data_set_string(image, "file", qPrintable(picture));
        OBSSourceAutoRelease still = obs_source_create_private("image_source", "picture", image);
        OBSDataAutoRelease text = obs_data_create();
        obs_data_set_string(text, "text", "课堂 Zenta 0123456789");
        obs_data_set_int(text, "color", 0xFF20E0FF);
        OBSSourceAutoRelease words = obs_source_create_private("text_gdiplus", "words", text);
        QVERIFY(video && still && words);
        obs_scene_add(scene, video);
        const vec2 picturePos = {1301.0f, 77.0f}, textPos = {100.5f, 951.0f};
        obs_sceneitem_set_pos(obs_scene_add(scene, still), &picturePos);
        obs_sceneitem_set_pos(obs_scene_add(scene, words), &textPos);
        // Placed over the middle of the canvas, 480x480 there.
        CountedPicture::registerType();
        OBSSourceAutoRelease counted = obs_source_create_private("test_counted_picture", "counted", nullptr);
        QVERIFY(counted);
        obs_sceneitem_t *countedItem = obs_scene_add(scene, counted);
        const vec2 countedPos = {720.0f, 300.0f}, countedScale = {3.0f, 3.0f};
        obs_sceneitem_set_pos(countedItem, &countedPos);
        obs_sceneitem_set_scale(countedItem, &countedScale);
        obs_set_output_source(0, obs_scene_get_source(scene));
        QTRY_VERIFY_WITH_TIMEOUT(obs_source_get_width(video) == 1920 && obs_source_get_width(still) == 400 &&
                                     obs_source_get_width(words) > 0,
                                 10000);
    }

    void cleanupTestCase()
    {
        obs_set_output_source(0, nullptr);
        scene = nullptr;
        env.reset();
        config_close(basic);
    }

    void samePictureEitherWay()
    {
        CanvasSink video(videoInfo());
        QVERIFY(video.canvas);
        const Nv12 composed = composedFrame(video);
        QVERIFY2(composed.width == 1280, "frames put together from the pictures");
        const Nv12 canvas = canvasFrame(video);
        QVERIFY2(canvas.width == 1280, "frames from the canvas");
        const Nv12 again = composedFrame(video);
        QVERIFY2(again.width == 1280, "frames put together again");
        const Difference d = compare(composed, canvas);
        qInfo("put together against the canvas: %s", qPrintable(d.text()));
        QVERIFY2(d.psnrLuma >= 30 && d.meanLuma < 2 && d.psnrChroma >= 40, qPrintable(d.text()));
        QVERIFY2(compare(composed, again).psnrLuma > 90, "the same picture each time");

        // Every frame in its time, across both switches.
        std::vector<uint64_t> ts;
        {
            std::lock_guard<std::mutex> lock(video.sink.mutex);
            ts = video.sink.timestamps;
        }
        const double frameNs = 1e9 * videoInfo().fps_den / videoInfo().fps_num;
        for (size_t i = 1; i < ts.size(); ++i) {
            QVERIFY2(ts[i] > ts[i - 1], qPrintable(QString("frame %1 goes back").arg(i)));
            const double steps = double(ts[i] - ts[i - 1]) / frameNs;
            QVERIFY2(std::fabs(steps - 1) < 0.1, qPrintable(QString("%1 frame times before frame %2").arg(steps).arg(i)));
        }
    }

    // A display that shows the program while it is put together on the CPU
    // shows the frame put together, following its changes, and draws none of
    // the program's sources again; from either output format put together.
    void displaysShowTheFramePutTogether_data()
    {
        QTest::addColumn<int>("format");
        QTest::newRow("NV12") << int(VIDEO_FORMAT_NV12);
        QTest::newRow("I420") << int(VIDEO_FORMAT_I420);
    }
    void displaysShowTheFramePutTogether()
    {
        QFETCH(int, format);
        obs_video_info ovi = videoInfo();
        ovi.output_format = video_format(format);
        CanvasSink video(ovi);
        QVERIFY(video.canvas);
        QVERIFY(composedFrame(video).width == 1280);
        MonitorPreview preview(OBSSource(obs_scene_get_source(scene)));
        preview.resize(640, 400);
        preview.show();
        QVERIFY(QTest::qWaitForWindowExposed(&preview));
        auto *display = preview.findChild<BaseDisplay *>();
        QVERIFY(display);

        // The middle of the counted picture on screen.
        auto countedOnScreen = [&] {
            const SourceLetterbox box = letterboxSource(1920, 1080, uint32_t(display->width()),
                                                        uint32_t(display->height()));
            const QPoint inDisplay(box.rect.x() + int((720 + 240) * box.scale),
                                   box.rect.y() + int((300 + 240) * box.scale));
            return display->mapToGlobal(inDisplay);
        };
        auto shows = [&](uint32_t argb) {
            const QPoint at = countedOnScreen();
            const QColor seen = display->screen()->grabWindow(0, at.x(), at.y(), 1, 1).toImage().pixelColor(0, 0);
            return FrameGrabber::near(seen, QColor::fromRgba(argb), 6);
        };
        QTRY_VERIFY_WITH_TIMEOUT(shows(CountedPicture::colour.load()), 10000);

        // From here the display gets the frames put together.
        const uint64_t since = video.canvas->composedFrames();
        QVERIFY(QTest::qWaitFor([&] { return video.canvas->composedFrames() >= since + 3; }, 10000));
        const int drawnBefore = CountedPicture::drawn.load();
        CountedPicture::colour = 0xFF30B0E0;
        QTRY_VERIFY_WITH_TIMEOUT(shows(0xFF30B0E0), 10000);
        const uint64_t after = video.canvas->composedFrames();
        QVERIFY(QTest::qWaitFor([&] { return video.canvas->composedFrames() >= after + 10; }, 10000));
        QCOMPARE(CountedPicture::drawn.load() - drawnBefore, 0);

        // Back on the canvas (libobs's own video read), the display shows the
        // canvas, where the source is drawn.
        video_scale_info conversion = conversionOf(videoInfo());
        obs_add_raw_video_callback(&conversion, &TestComposedVideo::onRaw, nullptr);
        CountedPicture::colour = 0xFFE0D020;
        const bool canvasShown = QTest::qWaitFor([&] { return shows(0xFFE0D020); }, 10000);
        obs_remove_raw_video_callback(&TestComposedVideo::onRaw, nullptr);
        QVERIFY(canvasShown);
        QVERIFY(CountedPicture::drawn.load() > drawnBefore);
        CountedPicture::colour = 0xFFC82850;
    }

    // A display that shows the program as a run of frames put together
    // starts, after more than a second on the canvas, draws none of the
    // program's sources before the worker's first frame comes: drawing them
    // would have the renderer make their textures and code just then (a
    // clip's: most of a second on a busy machine), going live or not.
    void displaysDrawNoSourceAsARunStarts()
    {
        CanvasSink video(videoInfo());
        QVERIFY(video.canvas);
        MonitorPreview preview(OBSSource(obs_scene_get_source(scene)));
        preview.resize(640, 400);
        preview.show();
        QVERIFY(QTest::qWaitForWindowExposed(&preview));
        QVERIFY(composedFrame(video).width == 1280);

        // On the canvas (libobs's own video read) for more than a second:
        // the display's last frame put together is older than that.
        video_scale_info conversion = conversionOf(videoInfo());
        obs_add_raw_video_callback(&conversion, &TestComposedVideo::onRaw, nullptr);
        const uint32_t rendered = obs_get_total_frames();
        QVERIFY(QTest::qWaitFor([&] { return obs_get_total_frames() >= rendered + 45; }, 30000));
        const int drawnBefore = CountedPicture::drawnWhileComposed.load();
        obs_remove_raw_video_callback(&TestComposedVideo::onRaw, nullptr);
        QVERIFY(composedFrame(video, 10).width == 1280);
        QCOMPARE(CountedPicture::drawnWhileComposed.load() - drawnBefore, 0);
    }

    // A source with no picture yet (a call's student before the first one
    // reaches the class) draws nothing on the canvas either: the frames stay
    // put together, and its first picture is put together with the rest.
    // Sending the class to the canvas for it had the renderer build the
    // canvas's textures and code just as the student appeared.
    void aSourceWithNoPictureYetKeepsTheFramesPutTogether()
    {
        LibobsLog log;
        log.install();
        CanvasSink video(videoInfo());
        QVERIFY(video.canvas);
        QVERIFY(composedFrame(video).width == 1280);
        auto lumaTopLeft = [](const Nv12 &frame) { return frame.y.empty() ? -1 : int(frame.y[10 * 1280 + 10]); };
        const int before = lumaTopLeft(video.sink.frame());
        QVERIFY2(before >= 0 && before < 150, qPrintable(QString("luma %1 under the student's place").arg(before)));

        OBSSourceAutoRelease student = obs_source_create_private("zenta_video_call", "student", nullptr);
        QVERIFY(student);
        obs_sceneitem_t *item = obs_scene_add(scene, student);
        QVERIFY(item);
        const size_t seen = video.sink.count();
        QVERIFY(QTest::qWaitFor([&] { return video.sink.count() >= seen + 15; }, 10000));

        std::vector<uint8_t> white(64 * 64 * 4, 0xFF);
        obs_source_frame frame = {};
        frame.format = VIDEO_FORMAT_BGRA;
        frame.width = frame.height = 64;
        frame.data[0] = white.data();
        frame.linesize[0] = 64 * 4;
        frame.full_range = true;
        frame.timestamp = os_gettime_ns();
        obs_source_output_video(student, &frame);
        QVERIFY(QTest::qWaitFor([&] { return lumaTopLeft(composedFrame(video, 1)) > 220; }, 10000));
        obs_sceneitem_remove(item);
        const QStringList canvas = log.mentioning("the program is drawn on the canvas");
        QVERIFY2(canvas.isEmpty(), qPrintable(canvas.join('\n')));
    }
};

QTEST_MAIN(TestComposedVideo)
#include "test_composed_video.moc"
