#include <QtTest>

#include "EncoderFrames.h"
#include "ObsTestEnv.h"
#include "livewindow/EngineSetup.h"
#include "scene/CanvasVideo.h"

#include <QScopeGuard>
#include <QTemporaryDir>

#include <obs.hpp>
#include <util/config-file.h>
#include <util/platform.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <vector>

// With a software renderer the class's encoders read the canvas scaled and
// converted on the CPU. The picture they get must be the one the renderer's
// scale and NV12 passes make, for the class's video settings.
class TestEncoderVideo : public QObject {
    Q_OBJECT

    std::unique_ptr<ObsTestEnv> env;
    QTemporaryDir dir;
    config_t *basic = nullptr;
    OBSSceneAutoRelease scene;
    OBSSourceAutoRelease picture;

    // The frame that libobs's own video (scale and conversion shaders)
    // gives an encoder with the output's size and format.
    static Nv12 rendererFrame()
    {
        const obs_video_info ovi = videoInfo();
        FrameSink sink;
        sink.width = int(ovi.output_width);
        sink.height = int(ovi.output_height);
        const video_scale_info conversion = conversionOf(ovi);
        obs_add_raw_video_callback(&conversion, &FrameSink::onFrame, &sink);
        (void)QTest::qWaitFor([&] { return sink.count() >= 5; }, 10000);
        obs_remove_raw_video_callback(&FrameSink::onFrame, &sink);
        return sink.frame();
    }

    static Nv12 canvasVideoFrame(const obs_video_info &ovi)
    {
        CanvasSink video(ovi);
        if (!video.canvas)
            return {};
        (void)QTest::qWaitFor([&] { return video.sink.count() >= 5; }, 10000);
        return video.sink.frame();
    }

private slots:
    void initTestCase()
    {
        env = std::make_unique<ObsTestEnv>();
        QVERIFY2(env->ok(), qPrintable(env->error()));
        QVERIFY(dir.isValid());
        QVERIFY(resetClassVideo(basic, dir.path()));
        const obs_video_info ovi = videoInfo();
        QCOMPARE(ovi.base_width, 1920u);
        QCOMPARE(ovi.output_width, 1280u);
        QCOMPARE(ovi.scale_type, OBS_SCALE_BICUBIC);
        QCOMPARE(ovi.output_format, VIDEO_FORMAT_NV12);

        const QString file = dir.filePath("picture.png");
        QVERIFY(testPicture().save(file));
        OBSDataAutoRelease settings = obs_data_create();
        obs_data_set_string(settings, "file", file.toUtf8().constData());
        picture = obs_source_create("image_source", "picture", settings, nullptr);
        scene = obs_scene_create("picture scene");
        obs_scene_add(scene, picture);
        obs_set_output_source(0, obs_scene_get_source(scene));
        QTRY_VERIFY_WITH_TIMEOUT(obs_source_get_width(picture) == 1920, 10000);
    }

    void cleanupTestCase()
    {
        obs_set_output_source(0, nullptr);
        picture = nullptr;
        scene = nullptr;
        env.reset();
        config_close(basic);
    }

    // Mesa's software rasteriser under Xvfb is told apart from a GPU, and
    // chooses the CPU path; the variable forces either.
    void rendererDecidesThePath()
    {
        QVERIFY2(videopath::softwareRenderer(), videopath::rendererName().c_str());
        QVERIFY(videopath::cpuEncoderVideo());
        for (const char *name : {"llvmpipe (LLVM 15.0.6, 256 bits)", "softpipe", "Software Rasterizer"})
            QVERIFY2(videopath::isSoftwareRendererName(name), name);
        for (const char *name : {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", "NVIDIA GeForce RTX 3060/PCIe/SSE2",
                                 "AMD Radeon RX 6600 (navi23, LLVM 15.0.6, DRM 3.49, 6.1.0-9-amd64)", ""})
            QVERIFY2(!videopath::isSoftwareRendererName(name), name);

        qputenv("ZENTA_ENCODER_VIDEO", "gpu");
        engine::resetVideo(basic, nullptr);
        QVERIFY(!videopath::cpuEncoderVideo());
        QVERIFY(videopath::softwareRenderer());
        qunsetenv("ZENTA_ENCODER_VIDEO");
        engine::resetVideo(basic, nullptr);
        QVERIFY(videopath::cpuEncoderVideo());
    }

    // The test picture through both paths: the CPU's frame is the renderer's.
    void samePictureAsTheRenderer()
    {
        const Nv12 reference = rendererFrame();
        QCOMPARE(reference.width, 1280);
        QVERIFY2(reference.meanLuma() > 60, qPrintable(QString::number(reference.meanLuma())));

        const Nv12 cpu = canvasVideoFrame(videoInfo());
        QCOMPARE(cpu.width, 1280);
        QCOMPARE(cpu.height, 720);
        const Difference d = compare(cpu, reference);
        qInfo("CPU path against the renderer: %s", qPrintable(d.text()));
        QVERIFY2(d.samePicture(), qPrintable(d.text()));
    }

    // The measure tells a wrong picture apart: a coarser scaler, another
    // colour matrix, another range.
    void wrongPictureToldApart_data()
    {
        QTest::addColumn<int>("scale");
        QTest::addColumn<int>("colorspace");
        QTest::addColumn<int>("range");
        QTest::newRow("point sampling") << int(OBS_SCALE_POINT) << int(VIDEO_CS_709) << int(VIDEO_RANGE_PARTIAL);
        QTest::newRow("BT.601 matrix") << int(OBS_SCALE_BICUBIC) << int(VIDEO_CS_601) << int(VIDEO_RANGE_PARTIAL);
        QTest::newRow("full range") << int(OBS_SCALE_BICUBIC) << int(VIDEO_CS_709) << int(VIDEO_RANGE_FULL);
    }
    void wrongPictureToldApart()
    {
        QFETCH(int, scale);
        QFETCH(int, colorspace);
        QFETCH(int, range);
        const Nv12 reference = rendererFrame();
        obs_video_info wrong = videoInfo();
        wrong.scale_type = obs_scale_type(scale);
        wrong.colorspace = video_colorspace(colorspace);
        wrong.range = video_range_type(range);
        const Difference d = compare(canvasVideoFrame(wrong), reference);
        qInfo("%s", qPrintable(d.text()));
        QVERIFY2(d.psnrLuma > 0, "a frame came");
        QVERIFY2(!d.samePicture(), qPrintable(d.text()));
    }

    // A still canvas is scaled once and its picture handed on again; every
    // change still reaches the encoders, also after long still spells.
    void changesAfterStillSpells()
    {
        OBSDataAutoRelease settings = obs_data_create();
        obs_data_set_int(settings, "color", 0xFF000000);
        OBSSourceAutoRelease cover = obs_source_create("color_source", "cover", settings, nullptr);
        obs_sceneitem_t *item = obs_scene_add(scene, cover);
        const auto removeCover = qScopeGuard([item] { obs_sceneitem_remove(item); });

        CanvasSink video(videoInfo());
        QVERIFY(video.canvas);
        FrameSink &sink = video.sink;
        // Limited-range luma of the cover's colours: black, white, grey, black.
        const struct {
            uint32_t color;
            int luma;
        } steps[] = {{0xFF000000, 16}, {0xFFFFFFFF, 235}, {0xFF808080, 126}, {0xFF000000, 16}, {0xFFFFFFFF, 235}};
        for (const auto &step : steps) {
            obs_data_set_int(settings, "color", step.color);
            obs_source_update(cover, settings);
            QTRY_VERIFY_WITH_TIMEOUT(std::abs(video.lumaAt(360 * 1280 + 640) - step.luma) <= 3, 5000);
            // Still for a while: the picture stays right.
            const size_t seen = sink.count();
            QTRY_VERIFY_WITH_TIMEOUT(sink.count() >= seen + 15, 5000);
            const Nv12 still = sink.frame();
            QVERIFY2(std::abs(int(still.y[0]) - step.luma) <= 3 &&
                         std::abs(int(still.y[size_t(719 * 1280 + 1279)]) - step.luma) <= 3,
                     qPrintable(QString("%1 %2, wanted %3").arg(still.y[0]).arg(still.y[719 * 1280 + 1279]).arg(step.luma)));
        }
    }

    // An encoder that comes after a spell with none (a stream started again)
    // gets the frames from its own start on: none of the time before, and
    // not the first picture again for every frame of that time. Also when
    // the graphics thread is held up just as it comes, as a busy machine
    // holds it.
    void nothingOfTheTimeWithoutEncoders_data()
    {
        QTest::addColumn<int>("holdMs");
        QTest::newRow("steady") << 0;
        QTest::newRow("renderer held as the encoder comes") << 600;
    }
    void nothingOfTheTimeWithoutEncoders()
    {
        QFETCH(int, holdMs);
        struct Hold {
            std::atomic<bool> armed{false};
            std::atomic<bool> holding{false};
            std::atomic<bool> release{false};
        } hold;
        auto onTick = [](void *param, float) {
            auto *h = static_cast<Hold *>(param);
            if (!h->armed.exchange(false))
                return;
            h->holding = true;
            while (!h->release)
                QThread::msleep(5);
        };
        obs_add_tick_callback(onTick, &hold);
        const auto removeHold = qScopeGuard([&] {
            hold.release = true;
            obs_remove_tick_callback(onTick, &hold);
        });

        const obs_video_info ovi = videoInfo();
        CanvasSink video(ovi);
        QVERIFY(video.canvas);
        FrameSink &sink = video.sink;
        QTRY_VERIFY_WITH_TIMEOUT(sink.count() >= 10, 10000);
        const video_scale_info asIs = conversionOf(ovi);
        video_output_disconnect(video.canvas->video(), &FrameSink::onFrame, &sink);
        const uint64_t away = os_gettime_ns();
        QTest::qWait(1000);
        {
            std::lock_guard<std::mutex> lock(sink.mutex);
            sink.timestamps.clear();
        }
        if (holdMs) {
            hold.armed = true;
            QTRY_VERIFY_WITH_TIMEOUT(hold.holding, 20000);
        }
        const uint64_t back = os_gettime_ns();
        QVERIFY(back - away >= 1000000000ull);
        video_output_connect(video.canvas->video(), &asIs, &FrameSink::onFrame, &sink);
        // The frame the graphics thread was at when the encoder came: a busy
        // machine draws behind the clock, and after a hold draws the frames
        // it missed, each with its own time, though they are drawn now.
        const uint64_t drawingAt = obs_get_video_frame_time();
        if (holdMs) {
            QThread::msleep(holdMs);
            hold.release = true;
        }
        QTRY_VERIFY_WITH_TIMEOUT(sink.count() >= 10, 20000);
        std::vector<uint64_t> ts;
        {
            std::lock_guard<std::mutex> lock(sink.mutex);
            ts = sink.timestamps;
        }
        // Canvas times lag the frame being drawn by the one read back.
        const uint64_t slack = 4 * 33333334ull;
        QVERIFY2(ts.front() + slack >= drawingAt,
                 qPrintable(QString("the first frame is %1 ms older than the one drawn as the encoder came (%2 ms "
                                    "before it came)")
                                .arg((double(drawingAt) - double(ts.front())) / 1e6)
                                .arg((double(back) - double(drawingAt)) / 1e6)));
        // Not the first picture again for the time away: each frame a frame
        // time after the one before, and no more of them than the time from
        // the first to now holds. Counted by the frames' own times: on a busy
        // machine frames drawn before the encoder came arrive after it.
        const uint64_t now = os_gettime_ns();
        for (size_t i = 1; i < ts.size(); ++i)
            QVERIFY2(ts[i] > ts[i - 1] && ts[i] - ts[i - 1] >= 33333333,
                     qPrintable(QString("frame %1 is %2 ms after the one before")
                                    .arg(i)
                                    .arg((double(ts[i]) - double(ts[i - 1])) / 1e6)));
        QVERIFY2(ts.size() <= size_t((now - ts.front()) / 33333333 + 1),
                 qPrintable(QString("%1 frames in %2 ms").arg(ts.size()).arg(double(now - ts.front()) / 1e6)));
    }

    // Frames come at the video's rate, each with its own canvas time, also
    // when the renderer stalls (a busy machine): a canvas that came late
    // stands for the frames it missed, and time never goes back.
    void framesAtTheVideoRate_data()
    {
        QTest::addColumn<int>("stallMs");
        QTest::newRow("steady") << 0;
        QTest::newRow("renderer stalls") << 150;
    }
    void framesAtTheVideoRate()
    {
        QFETCH(int, stallMs);
        struct Stall {
            int ms = 0;
            std::atomic<int> ticks{0};
            std::atomic<int> stalls{0};
        } stall;
        stall.ms = stallMs;
        // Every 10th frame the graphics thread is held up for several frame
        // times, as a loaded machine holds it.
        auto onTick = [](void *param, float) {
            auto *s = static_cast<Stall *>(param);
            if (s->ms > 0 && ++s->ticks % 10 == 0) {
                ++s->stalls;
                QThread::msleep(s->ms);
            }
        };
        obs_add_tick_callback(onTick, &stall);
        const auto removeStall = qScopeGuard([&] { obs_remove_tick_callback(onTick, &stall); });

        std::vector<uint64_t> ts;
        {
            CanvasSink video(videoInfo());
            QVERIFY(video.canvas);
            // 45 frames, and two stalls among them when stalls are asked.
            const int stallsBefore = stall.stalls;
            QTRY_VERIFY_WITH_TIMEOUT(video.sink.count() >= 45 && (!stallMs || stall.stalls >= stallsBefore + 3),
                                     20000);
            std::lock_guard<std::mutex> lock(video.sink.mutex);
            ts = video.sink.timestamps;
        }
        const double frameNs = 1e9 / 30;
        int off = 0;
        for (size_t i = 1; i < ts.size(); ++i) {
            QVERIFY2(ts[i] > ts[i - 1], qPrintable(QString("timestamps go forward: %1 after %2 (frame %3)").arg(ts[i]).arg(ts[i - 1]).arg(i)));
            const double steps = double(ts[i] - ts[i - 1]) / frameNs;
            off += std::fabs(steps - std::round(steps)) > 0.1;
        }
        QCOMPARE(off, 0);
        // No frame time left out: as many frames as the time they span.
        const double seconds = double(ts.back() - ts.front()) / 1e9;
        QVERIFY2(std::fabs(seconds - double(ts.size() - 1) / 30) < 0.04, qPrintable(QString::number(seconds)));
    }
};

QTEST_MAIN(TestEncoderVideo)
#include "test_encoder_video.moc"
