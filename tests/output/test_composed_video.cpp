#include <QtTest>

#include "EncoderFrames.h"
#include "ObsTestEnv.h"
#include "livewindow/EngineSetup.h"
#include "scene/CanvasVideo.h"

#include <QPainter>
#include <QProcess>
#include <QTemporaryDir>

#include <obs.hpp>
#include <util/config-file.h>
#include <util/platform.h>

#include <cmath>
#include <mutex>
#include <vector>

// Under a software renderer a class of pictures (a video, a picture, a line
// of text) is put together on the CPU at the output size: the encoders get
// the picture the canvas gives, within what scaling once instead of twice
// changes, and every frame in its time across the switch between the ways.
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
};

QTEST_MAIN(TestComposedVideo)
#include "test_composed_video.moc"
