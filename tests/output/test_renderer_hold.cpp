#include <QtTest>

#include "EncoderFrames.h"
#include "FrameGrabber.h"
#include "MemoryBound.h"
#include "ObsTestEnv.h"
#include "TickCost.h"
#include "scene/CanvasVideo.h"
#include "scene/MonitorPreview.h"

#include <QPainter>
#include <QTemporaryDir>

#include <obs.hpp>
#include <util/config-file.h>
#include <util/platform.h>

#include <time.h>

#include <atomic>
#include <mutex>

// Under a software renderer the class's encoders read frames put together
// on the CPU; libobs's graphics thread meanwhile draws a canvas that the
// class cuts away. Whatever that thread meets for the first time (a kind of
// drawing the renderer has no code for yet, a texture) it pays for in tens
// to hundreds of milliseconds, and libobs counts the frames it misses
// meanwhile as lagged. Going live, a class's pictures coming and a region
// share starting must not hold it up.
//
// A hold is measured as the graphics thread's own CPU time between two
// ticks, not the time between them: a busy machine stretches the time, but
// a tick that needs more CPU than a frame lasts lags on any machine, and
// one that needs more than half of it lags on a busy one.
class TestRendererHold : public QObject {
    Q_OBJECT

    std::unique_ptr<ObsTestEnv> env;
    QTemporaryDir dir;
    config_t *basic = nullptr;
    uint64_t frameNs = 0;
    uint64_t allowanceNs = 0; // what a tick may take: half a frame


private slots:
    void initTestCase()
    {
        // As the studio runs the software renderer: drawn on libobs's
        // graphics thread itself.
        qputenv("LP_NUM_THREADS", "0");
        env = std::make_unique<ObsTestEnv>();
        QVERIFY2(env->ok(), qPrintable(env->error()));
        QVERIFY(dir.isValid());
        QVERIFY(resetClassVideo(basic, dir.path()));
        if (!videopath::isSoftwareRendererName(videopath::rendererName()))
            QSKIP("the class's frames are put together on the CPU only under a software renderer");
        frameNs = uint64_t(1e9 * videoInfo().fps_den / videoInfo().fps_num);
        // Instrumented, our own code in a tick runs about half as fast.
        allowanceNs = uint64_t(cpuBoundS(double(frameNs) / 2e9) * 1e9);
    }

    void cleanupTestCase()
    {
        obs_set_output_source(0, nullptr);
        env.reset();
        config_close(basic);
    }

    // The class's video made at its start, as the class makes it; then, from
    // the first of the class's steps to some frames after the last, no tick
    // of the graphics thread takes more CPU than half a frame lasts. A software
    // renderer builds its code once a process: ctest runs each row also in a
    // process of its own.
    void noTickHeld_data()
    {
        QTest::addColumn<bool>("regionShare");
        QTest::newRow("a class of pictures shown and going live") << false;
        QTest::newRow("a region share on a new class") << true;
    }
    void noTickHeld()
    {
        QFETCH(bool, regionShare);
        OBSSceneAutoRelease empty = obs_scene_create_private("new class");
        obs_set_output_source(0, obs_scene_get_source(empty));
        std::unique_ptr<CanvasVideo> canvas = CanvasVideo::create(videoInfo());
        QVERIFY(canvas);
        TickCost cost;
        QVERIFY(ticksPass(cost, 10));

        // The class's pictures: a picture over the whole canvas and a line
        // of text, ready before they are shown.
        const QString picture = dir.filePath("slide.png");
        QVERIFY(testPicture().save(picture));
        OBSDataAutoRelease image = obs_data_create();
        obs_data_set_string(image, "file", qPrintable(picture));
        OBSSourceAutoRelease slide = obs_source_create_private("image_source", "slide", image);
        OBSDataAutoRelease text = obs_data_create();
        obs_data_set_string(text, "text", "课堂 Zenta");
        OBSSourceAutoRelease words = obs_source_create_private("text_gdiplus", "words", text);
        QVERIFY(slide && words);
        QTRY_VERIFY_WITH_TIMEOUT(obs_source_get_width(slide) == 1920 && obs_source_get_width(words) > 0, 10000);
        OBSSceneAutoRelease lesson = obs_scene_create_private("lesson");
        obs_scene_add(lesson, slide);
        const vec2 textPos = {100.0f, 900.0f};
        obs_sceneitem_set_pos(obs_scene_add(lesson, words), &textPos);

        // A region of the screen fitted to the canvas, as the region share
        // puts it, with no display showing it: the screen capture the class
        // keeps for a share.
        OBSSource screen = videopath::keptScreenCapture();
        QVERIFY2(screen, "a screen capture kept for a share");
        OBSSceneAutoRelease share = obs_scene_create_private("share");
        obs_sceneitem_t *region = obs_scene_add(share, screen);
        fitRegionToCanvas(region, QRect(640, 360, 640, 360));

        const uint32_t laggedBefore = obs_get_lagged_frames();
        QString held;
        auto step = [&](const char *what, const std::function<bool()> &done) {
            cost.restart();
            if (!QTest::qWaitFor(done, 30000)) {
                held += QString("%1: did not happen; ").arg(what);
                return;
            }
            // The frames the step changed are drawn by then.
            ticksPass(cost, 15);
            const uint64_t longest = cost.longest();
            qInfo("%s: the longest tick took %.1f ms of the graphics thread's CPU", what, longest / 1e6);
            if (longest > allowanceNs)
                held += QString("%1: a tick took %2 ms of CPU; ").arg(what).arg(longest / 1e6, 0, 'f', 1);
        };

        // The class's pictures shown, put together on the CPU.
        if (!regionShare) {
            obs_set_output_source(0, obs_scene_get_source(lesson));
            step("the class's pictures shown",
                 [] { return videopath::programComposedAt(obs_get_video_frame_time()); });
        }

        // The class window shows the class before the share.
        std::unique_ptr<MonitorPreview> classWindow;
        if (regionShare) {
            classWindow = std::make_unique<MonitorPreview>(OBSSource(obs_scene_get_source(empty)));
            classWindow->resize(640, 400);
            classWindow->show();
            QVERIFY(QTest::qWaitForWindowExposed(classWindow.get()));
            QVERIFY(ticksPass(cost, 15));
        }

        // Going live: an encoder reads the class's video.
        FrameSink sink;
        sink.width = int(videoInfo().output_width);
        sink.height = int(videoInfo().output_height);
        const video_scale_info asIs = conversionOf(videoInfo());
        video_output_connect(canvas->video(), &asIs, &FrameSink::onFrame, &sink);
        const uint64_t liveFrom = canvas->composedFrames();
        step("going live", [&] { return canvas->composedFrames() >= liveFrom + 5; });

        // A turned item sends the class to the canvas while live: from the
        // next frame on the canvas is read back. (The line of text alone,
        // which the renderer draws in a fraction of a frame, so that what
        // the step costs is not lost in what the canvas costs every frame.)
        if (!regionShare) {
            obs_sceneitem_t *slideItem = obs_scene_find_source(lesson, "slide");
            obs_sceneitem_t *wordsItem = obs_scene_find_source(lesson, "words");
            QVERIFY(slideItem && wordsItem);
            obs_sceneitem_set_visible(slideItem, false);
            obs_sceneitem_set_rot(wordsItem, 5.0f);
            step("an item turned while live", [] { return !videopath::programComposedAt(obs_get_video_frame_time()); });
        }

        // The share dialog shows the screen in a display of its own, live,
        // beside the class window's own (hidden as the share starts). Each
        // frame it draws reads the whole screen into the capture's texture,
        // a cost of its own every frame (about half a frame's CPU here), and
        // its first also makes the display's own surfaces: that one may take
        // up to a frame's CPU, no more.
        if (regionShare) {
            MonitorPreview dialog(screen);
            dialog.resize(640, 400);
            cost.restart();
            dialog.show();
            QVERIFY(QTest::qWaitForWindowExposed(&dialog));
            QVERIFY(ticksPass(cost, 15));
            const uint64_t first = cost.longest();
            cost.restart();
            QVERIFY(ticksPass(cost, 15));
            const uint64_t later = cost.longest();
            qInfo("the screen shown in a dialog: the longest tick took %.1f ms of the graphics thread's CPU, "
                  "%.1f ms later on",
                  first / 1e6, later / 1e6);
            if (first > 2 * allowanceNs)
                held += QString("the screen shown in a dialog: a tick took %1 ms of CPU (later %2 ms); ")
                            .arg(first / 1e6, 0, 'f', 1)
                            .arg(later / 1e6, 0, 'f', 1);
            classWindow->close();
        }

        // A region share starting, taken straight from the screen.
        if (regionShare) {
            videopath::setUnseenScene(obs_scene_get_source(share));
            const uint64_t screenFrom = canvas->screenFrames();
            obs_set_output_source(0, obs_scene_get_source(share));
            step("a region share starting", [&] { return canvas->screenFrames() >= screenFrom + 5; });
        }

        video_output_disconnect(canvas->video(), &FrameSink::onFrame, &sink);
        videopath::setUnseenScene(nullptr);
        obs_set_output_source(0, nullptr);
        qInfo("libobs lagged %u frames meanwhile", obs_get_lagged_frames() - laggedBefore);
        QVERIFY2(held.isEmpty(), qPrintable(held));
    }
};

QTEST_MAIN(TestRendererHold)
#include "test_renderer_hold.moc"
