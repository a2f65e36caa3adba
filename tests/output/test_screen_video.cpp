#include <QtTest>

#include "EncoderDrops.h"
#include "EncoderFrames.h"
#include "FrameGrabber.h"
#include "LocalRtmp.h"
#include "ObsTestEnv.h"
#include "PrivateXvfb.h"
#include "TestMedia.h"
#include "livewindow/EngineSetup.h"
#include "scene/CanvasFit.h"
#include "scene/CanvasVideo.h"
#include "scene/MonitorPreview.h"
#include "widgets/BaseDisplay.h"

#include <QApplication>
#include <QCursor>
#include <QProcess>
#include <QScreen>
#include <QTemporaryDir>
#include <QWidget>

#include <graphics/graphics.h>
#include <obs.hpp>
#include <util/config-file.h>
#include <util/platform.h>

#include <xcb/xcb.h>

#include <array>
#include <atomic>
#include <cmath>
#include <mutex>
#include <vector>

namespace {

// The shared screen: the still test picture over the whole screen, with a
// grey patch whose level the test sets.
class Slide : public QWidget {
public:
    static constexpr QRect patch{1560, 120, 240, 200};

    Slide() : picture(testPicture())
    {
        setWindowFlags(Qt::FramelessWindowHint | Qt::X11BypassWindowManagerHint);
        setAttribute(Qt::WA_OpaquePaintEvent);
        setGeometry(0, 0, picture.width(), picture.height());
    }
    // Paints the new level at once and returns when the X server has it.
    void setLevel(int grey)
    {
        level = grey;
        repaint(patch);
        QApplication::sync();
    }

protected:
    void paintEvent(QPaintEvent *event) override
    {
        QPainter p(this);
        p.drawImage(event->rect(), picture, event->rect());
        p.fillRect(patch.intersected(event->rect()), QColor(level, level, level));
    }

private:
    QImage picture;
    int level = 128;
};

// The canvas that libobs drew last: one pixel of it, read back at every tick.
class CanvasPixel {
public:
    explicit CanvasPixel(const QPoint &at) : at(at) { obs_add_tick_callback(&CanvasPixel::onTick, this); }
    ~CanvasPixel()
    {
        obs_remove_tick_callback(&CanvasPixel::onTick, this);
        obs_enter_graphics();
        gs_stagesurface_destroy(surface);
        obs_leave_graphics();
    }
    QColor colour() const { return QColor::fromRgb(QRgb(value.load())); }

private:
    static void onTick(void *param, float)
    {
        auto *self = static_cast<CanvasPixel *>(param);
        obs_enter_graphics();
        gs_texture_t *canvas = obs_get_main_texture();
        if (canvas) {
            if (!self->surface)
                self->surface = gs_stagesurface_create(gs_texture_get_width(canvas), gs_texture_get_height(canvas),
                                                       gs_texture_get_color_format(canvas));
            uint8_t *data = nullptr;
            uint32_t linesize = 0;
            gs_stage_texture(self->surface, canvas);
            if (gs_stagesurface_map(self->surface, &data, &linesize)) {
                const uint8_t *px = data + size_t(self->at.y()) * linesize + size_t(self->at.x()) * 4;
                self->value.store(qRgb(px[2], px[1], px[0])); // BGRA
                gs_stagesurface_unmap(self->surface);
            }
        }
        obs_leave_graphics();
    }

    QPoint at;
    gs_stagesurf_t *surface = nullptr;
    std::atomic<unsigned> value{0};
};

// When the graphics thread got to each frame: on a busy machine it draws a
// frame later than the frame's time.
class TickClock {
public:
    TickClock() { obs_add_tick_callback(&TickClock::onTick, this); }
    ~TickClock() { obs_remove_tick_callback(&TickClock::onTick, this); }
    // The wall time (os_gettime_ns) of the first tick after the frame of
    // `frameTime`, by when that frame was drawn; now when none came yet.
    uint64_t drawnBy(uint64_t frameTime)
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto &tick : ticks)
            if (tick.first > frameTime)
                return tick.second;
        return os_gettime_ns();
    }

private:
    static void onTick(void *param, float)
    {
        auto *self = static_cast<TickClock *>(param);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->ticks.emplace_back(obs_get_video_frame_time(), os_gettime_ns());
    }
    std::mutex mutex;
    std::vector<std::pair<uint64_t, uint64_t>> ticks; // frame time, wall time
};

void movePointer(const QPoint &to)
{
    QCursor::setPos(to);
    QApplication::sync();
}

// Limited-range BT.709 luma of a grey level.
int lumaOf(int grey)
{
    return int(std::lround(16 + grey * 219.0 / 255.0));
}

} // namespace

// While the program is a scene of one screen capture that no display shows,
// the encoders take the screen straight from the capture instead of the
// canvas. The class must see the same picture either way, and nothing of the
// switch between the two: no gap in the frames' times, no black or stale
// frame.
class TestScreenVideo : public QObject {
    Q_OBJECT

    std::unique_ptr<ObsTestEnv> env;
    QTemporaryDir dir;
    config_t *basic = nullptr;
    std::unique_ptr<Slide> slide;
    OBSSourceAutoRelease capture;
    OBSSceneAutoRelease scene;
    OBSSceneItem item;

    obs_source_t *sceneSource() const { return obs_scene_get_source(scene); }

    // The item cut to a region of the screen and fitted into the canvas, as
    // the desktop share places it.
    void showRegion(const QRect &region) { fitRegionToCanvas(item, region); }

    // The item cut to a region of the screen and drawn pixel for pixel at
    // `at` on the canvas.
    void showRegionAt(const QRect &region, const QPoint &at)
    {
        obs_sceneitem_crop crop = {region.left(), region.top(), 1920 - region.right() - 1,
                                   1080 - region.bottom() - 1};
        obs_sceneitem_set_crop(item, &crop);
        obs_transform_info info = {};
        info.alignment = OBS_ALIGN_LEFT | OBS_ALIGN_TOP;
        vec2_set(&info.pos, float(at.x()), float(at.y()));
        vec2_set(&info.scale, 1.0f, 1.0f);
        info.bounds_type = OBS_BOUNDS_NONE;
        obs_sceneitem_set_info(item, &info);
    }

    // Why the last frame asked for did not come (for the failure message).
    QString why;
    // Frames come at the machine's pace: on two busy cores a canvas read
    // back on the software renderer can take seconds. Waits are bounds
    // against a hang, not the pace expected.
    static constexpr int kHangMs = 30000;

    // Waits until the video has handed on a frame of a time after `since`
    // (os_gettime_ns): every frame planned before then, of either kind, is
    // through.
    static bool framesAfter(CanvasSink &video, uint64_t since)
    {
        const uint64_t frameNs = uint64_t(1e9 * videoInfo().fps_den / videoInfo().fps_num);
        return QTest::qWaitFor(
            [&] {
                std::lock_guard<std::mutex> lock(video.sink.mutex);
                return !video.sink.timestamps.empty() && video.sink.timestamps.back() > since + 2 * frameNs;
            },
            kHangMs);
    }

    // The newest frame once `frames` more have come the canvas's way.
    Nv12 composedFrame(CanvasSink &video, int frames = 6)
    {
        videopath::setUnseenScene(nullptr);
        const uint64_t since = os_gettime_ns();
        if (!framesAfter(video, since)) {
            why = QStringLiteral("composed: no frame of a time after the switch within %1 s (%2 frames in all)")
                      .arg(kHangMs / 1000)
                      .arg(video.sink.count());
            return {};
        }
        const uint64_t taken = video.canvas->screenFrames();
        const size_t seen = video.sink.count();
        const QElapsedTimer waited = startedTimer();
        if (!QTest::qWaitFor([&] { return video.sink.count() >= seen + size_t(frames); }, kHangMs)) {
            why = QStringLiteral("composed: %1 of %2 frames in %3 ms")
                      .arg(video.sink.count() - seen)
                      .arg(frames)
                      .arg(waited.elapsed());
            return {};
        }
        if (video.canvas->screenFrames() != taken) {
            why = QStringLiteral("composed: %1 frames taken from the screen after the switch")
                      .arg(video.canvas->screenFrames() - taken);
            return {};
        }
        return video.sink.frame();
    }

    // The newest frame once `frames` more have been taken from the screen.
    Nv12 screenFrame(CanvasSink &video, int frames = 6)
    {
        videopath::setUnseenScene(sceneSource());
        const uint64_t taken = video.canvas->screenFrames();
        const size_t seen = video.sink.count();
        const QElapsedTimer waited = startedTimer();
        // Counted as they go into the video: the sink has them a little later.
        if (!QTest::qWaitFor(
                [&] {
                    return video.canvas->screenFrames() >= taken + uint64_t(frames) &&
                           video.sink.count() >= seen + size_t(frames);
                },
                kHangMs)) {
            why = QStringLiteral("straight: %1 of %2 frames taken from the screen in %3 ms (%4 frames in all)")
                      .arg(video.canvas->screenFrames() - taken)
                      .arg(frames)
                      .arg(waited.elapsed())
                      .arg(video.sink.count() - seen);
            return {};
        }
        return video.sink.frame();
    }

    static QElapsedTimer startedTimer()
    {
        QElapsedTimer t;
        t.start();
        return t;
    }

private slots:
    void initTestCase()
    {
        slide = std::make_unique<Slide>();
        slide->show();
        QVERIFY(QTest::qWaitForWindowExposed(slide.get()));
        movePointer(QPoint(1919, 1079));

        env = std::make_unique<ObsTestEnv>();
        QVERIFY2(env->ok(), qPrintable(env->error()));
        QVERIFY(dir.isValid());
        QVERIFY(resetClassVideo(basic, dir.path()));
        QCOMPARE(videoInfo().base_width, 1920u);
        QCOMPARE(videoInfo().output_width, 1280u);

        OBSDataAutoRelease settings = obs_data_create();
        obs_data_set_bool(settings, "capture_cursor", true);
        capture = obs_source_create_private("monitor_capture", "shared screen", settings);
        QVERIFY(capture);
        QCOMPARE(obs_source_get_width(capture), 1920u);
        scene = obs_scene_create_private("share");
        item = obs_scene_add(scene, capture);
        showRegion(QRect(0, 0, 1920, 1080));
        obs_set_output_source(0, sceneSource());
    }

    void cleanupTestCase()
    {
        videopath::setUnseenScene(nullptr);
        obs_set_output_source(0, nullptr);
        item = nullptr;
        scene = nullptr;
        capture = nullptr;
        env.reset();
        config_close(basic);
        slide.reset();
    }

    // Each case starts from the whole screen on the canvas and the canvas's
    // frames.
    void cleanup()
    {
        videopath::setUnseenScene(nullptr);
        showRegionAt(QRect(0, 0, 1920, 1080), QPoint(0, 0));
    }

    // The screen, whole or a region of it, taken straight is the picture the
    // canvas gives: cut, placed, scaled and converted alike.
    void samePictureEitherWay_data()
    {
        QTest::addColumn<QRect>("region");
        QTest::addColumn<QPoint>("at");
        QTest::addColumn<bool>("fitted");
        QTest::newRow("whole screen") << QRect(0, 0, 1920, 1080) << QPoint(0, 0) << false;
        // Odd places: the edges fall between the output's pixels.
        QTest::newRow("region in the middle") << QRect(300, 200, 1001, 701) << QPoint(459, 191) << false;
        QTest::newRow("region at a corner") << QRect(100, 80, 1700, 400) << QPoint(220, 0) << false;
        QTest::newRow("small region") << QRect(1450, 561, 320, 240) << QPoint(1, 839) << false;
        // Scaled into the canvas, as the region share fits it: the frame's
        // first region (the middle 640x360), and one whose edges fall
        // between pixels.
        QTest::newRow("region fitted to the canvas") << QRect(640, 360, 640, 360) << QPoint() << true;
        QTest::newRow("odd region fitted to the canvas") << QRect(300, 200, 1000, 700) << QPoint() << true;
    }
    void samePictureEitherWay()
    {
        QFETCH(QRect, region);
        QFETCH(QPoint, at);
        QFETCH(bool, fitted);
        if (fitted)
            showRegion(region);
        else
            showRegionAt(region, at);
        CanvasSink video(videoInfo());
        QVERIFY(video.canvas);
        const Nv12 composed = composedFrame(video);
        QVERIFY2(composed.width == 1280, qPrintable("frames from the canvas: " + why));
        QVERIFY2(composed.meanLuma() > 17, qPrintable(QString::number(composed.meanLuma())));
        const Nv12 taken = screenFrame(video);
        QVERIFY2(taken.width == 1280, qPrintable("frames from the screen: " + why));
        const Difference d = compare(taken, composed);
        qInfo("screen taken straight against the canvas: %s", qPrintable(d.text()));
        // A fitted region is scaled once, straight to the output, where the
        // canvas scales it twice (the renderer into the canvas, then the
        // canvas to the output): a little sharper, never misplaced.
        if (fitted)
            QVERIFY2(d.psnrLuma >= 30 && d.meanLuma < 2 && d.psnrChroma >= 45, qPrintable(d.text()));
        else
            QVERIFY2(d.samePicture(), qPrintable(d.text()));
    }

    // A region of one colour fitted to the canvas carries that colour to the
    // picture's very edges, whichever way the frame is made: where the
    // share frame is first shown and where a teacher leaves it (the middle
    // of the screen, its bottom), at 1.0 and at 100 dpi (1.041), odd sizes.
    void regionColourToTheEdges_data()
    {
        QTest::addColumn<QRect>("region");
        QTest::newRow("frame's first region") << QRect(640, 360, 640, 360);
        QTest::newRow("frame in the middle at 100 dpi") << QRect(627, 352, 667, 375);
        QTest::newRow("frame at the bottom") << QRect(600, 710, 640, 360);
        QTest::newRow("frame at the bottom at 100 dpi") << QRect(598, 695, 667, 375);
        QTest::newRow("cut by the screen's bottom") << QRect(420, 901, 667, 179);
        QTest::newRow("taller than the canvas") << QRect(301, 201, 641, 479);
        QTest::newRow("wider than the canvas") << QRect(33, 411, 1001, 333);
        QTest::newRow("odd size") << QRect(333, 111, 641, 361);
    }
    void regionColourToTheEdges()
    {
        QFETCH(QRect, region);
        ColourWindow yellow(QColor(254, 214, 0));
        yellow.setWindowFlags(Qt::FramelessWindowHint | Qt::X11BypassWindowManagerHint);
        yellow.setGeometry(0, 0, 1920, 1080);
        yellow.show();
        QVERIFY(QTest::qWaitForWindowExposed(&yellow));
        QApplication::sync();
        showRegion(region);
        const obs_video_info ovi = videoInfo();
        const int w = int(ovi.output_width), h = int(ovi.output_height);
        // Where the region lands on the output: fitted, centred.
        const double scale = std::min(double(w) / region.width(), double(h) / region.height());
        const double x0 = (w - region.width() * scale) / 2, y0 = (h - region.height() * scale) / 2;
        // The pixels it covers for the most part.
        const int left = int(std::lround(x0)), top = int(std::lround(y0));
        const int right = w - left - 1, bottom = h - top - 1;
        CanvasSink video(videoInfo());
        QVERIFY(video.canvas);
        for (const bool straight : {false, true}) {
            const Nv12 frame = straight ? screenFrame(video) : composedFrame(video);
            const QString way = straight ? "taken straight" : "from the canvas";
            QVERIFY2(frame.width == w, qPrintable(way + ": " + why));
            // Luma and the chroma sample of (x, y).
            auto sample = [&](int x, int y) {
                return std::array<int, 3>{frame.y[size_t(y * w + x)], frame.uv[size_t((y / 2) * w + (x / 2) * 2)],
                                          frame.uv[size_t((y / 2) * w + (x / 2) * 2 + 1)]};
            };
            const std::array<int, 3> inside = sample(w / 2, h / 2);
            QString faults;
            auto check = [&](int x, int y) {
                const std::array<int, 3> s = sample(x, y);
                if (std::abs(s[0] - inside[0]) > 4 || std::abs(s[1] - inside[1]) > 4 || std::abs(s[2] - inside[2]) > 4)
                    if (faults.size() < 400)
                        faults += QString(" (%1,%2): %3 %4 %5").arg(x).arg(y).arg(s[0]).arg(s[1]).arg(s[2]);
            };
            // The picture's edges that the region reaches, but for the
            // few pixels beside the black it is pillar- or letterboxed in.
            if (top == 0)
                for (int x = left + 3; x <= right - 3; ++x) {
                    check(x, 0);
                    check(x, h - 1);
                }
            if (left == 0)
                for (int y = top + 3; y <= bottom - 3; ++y) {
                    check(0, y);
                    check(w - 1, y);
                }
            QVERIFY2(faults.isEmpty(), qPrintable(QString("%1, inside %2 %3 %4, rows %5-%6, columns %7-%8; at the edges:%9")
                                                      .arg(way).arg(inside[0]).arg(inside[1]).arg(inside[2])
                                                      .arg(top).arg(bottom).arg(left).arg(right).arg(faults)));
        }
    }

    // The pointer is in the picture taken straight, as in the canvas.
    void pointerInThePicture()
    {
        CanvasSink video(videoInfo());
        QVERIFY(video.canvas);
        const Nv12 without = screenFrame(video);
        movePointer(QPoint(960, 600));
        const Nv12 with = screenFrame(video);
        const Nv12 composed = composedFrame(video);
        movePointer(QPoint(1919, 1079));
        QVERIFY2(!without.y.empty() && !with.y.empty() && !composed.y.empty(), qPrintable(why));
        const Difference pointerShown = compare(with, without);
        QVERIFY2(pointerShown.maxLuma > 60, qPrintable(pointerShown.text()));
        const Difference d = compare(with, composed);
        QVERIFY2(d.samePicture() && d.maxLuma < 40, qPrintable(d.text()));
    }

    // While the screen is taken straight the capture is left out of the
    // canvas (nothing is uploaded or drawn for it), also when it is cut to
    // a region and scaled (libobs then draws it through a texture of its
    // own), and the canvas is not even cleared: it keeps the last picture
    // drawn into it while the screen changes. The capture is back as soon as
    // the canvas is read again, or nobody reads the encoders' video.
    void captureLeftOutOfTheCanvas_data()
    {
        QTest::addColumn<bool>("fitted");
        QTest::addColumn<QPoint>("at");
        // The middle of the slide's grey patch, on the canvas.
        QTest::newRow("whole screen") << false << QPoint(1680, 220);
        QTest::newRow("region fitted to the canvas") << true << QPoint(1200, 660);
    }
    void captureLeftOutOfTheCanvas()
    {
        QFETCH(bool, fitted);
        QFETCH(QPoint, at);
        if (fitted)
            showRegion(QRect(1280, 0, 640, 360)); // three times as large on the canvas
        CanvasPixel pixel(at);
        auto grey = [&](int level) { return FrameGrabber::near(pixel.colour(), QColor(level, level, level), 3); };
        slide->setLevel(60);
        {
            CanvasSink video(videoInfo());
            QVERIFY(video.canvas);
            QVERIFY2(!composedFrame(video).y.empty(), qPrintable(why));
            QTRY_VERIFY(grey(60));
            QVERIFY2(!screenFrame(video).y.empty(), qPrintable(why));
            slide->setLevel(200);
            QVERIFY2(!screenFrame(video).y.empty(), qPrintable(why));
            QVERIFY2(grey(60), qPrintable(pixel.colour().name()));
            QVERIFY2(!composedFrame(video).y.empty(), qPrintable(why));
            QTRY_VERIFY(grey(200));
            QVERIFY2(!screenFrame(video).y.empty(), qPrintable(why));
            slide->setLevel(90);
            QVERIFY2(!screenFrame(video).y.empty(), qPrintable(why));
            QVERIFY2(grey(200), qPrintable(pixel.colour().name()));
        }
        QTRY_VERIFY(grey(90));
        videopath::setUnseenScene(nullptr);
        slide->setLevel(128);
    }

    // A display that draws something else while the screen is taken
    // straight draws in full: the canvas's drawing is cut only until the
    // capture has been left out of it.
    void displaysDrawWhileTheCanvasIsCut()
    {
        CanvasSink video(videoInfo());
        QVERIFY(video.canvas);
        OBSDataAutoRelease settings = obs_data_create();
        obs_data_set_int(settings, "color", 0xFF2040C0);
        obs_data_set_int(settings, "width", 160);
        obs_data_set_int(settings, "height", 120);
        OBSSourceAutoRelease colour = obs_source_create_private("color_source", "camera stand-in", settings);
        MonitorPreview preview{OBSSource(colour)};
        preview.resize(320, 240);
        preview.show();
        QVERIFY(QTest::qWaitForWindowExposed(&preview));
        BaseDisplay *display = preview.displayWidget();
        QVERIFY(display);
        auto shows = [&](QRgb want) {
            const QPoint at = display->mapToGlobal(display->rect().center());
            const QColor seen = display->screen()->grabWindow(0, at.x(), at.y(), 1, 1).toImage().pixelColor(0, 0);
            return FrameGrabber::near(seen, QColor::fromRgb(want), 6);
        };
        QTRY_VERIFY_WITH_TIMEOUT(shows(qRgb(0xC0, 0x40, 0x20)), kHangMs);

        QVERIFY2(!screenFrame(video).y.empty(), qPrintable(why));
        const uint64_t taken = video.canvas->screenFrames();
        obs_data_set_int(settings, "color", 0xFF30B050);
        obs_source_update(colour, settings);
        QTRY_VERIFY_WITH_TIMEOUT(shows(qRgb(0x50, 0xB0, 0x30)), kHangMs);
        QVERIFY(video.canvas->screenFrames() > taken);
        const Nv12 straight = screenFrame(video);
        QVERIFY2(!straight.y.empty(), qPrintable(why));
    }

    // Anything on the program besides the upright screen, or anyone reading
    // libobs's own video, keeps the frames coming from the canvas.
    void canvasWhenTheProgramIsMore_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<bool>("lateRead");
        for (const char *change : {"a second item", "the capture hidden", "the capture turned", "the capture mirrored",
                                   "a filter on the capture", "libobs's video read"})
            QTest::newRow(change) << QString(change) << false;
        // The screen read late, as on a busy machine: the X server held
        // while the reading of a frame planned before the change waits.
        QTest::newRow("the capture turned, the screen read late") << QString("the capture turned") << true;
        QTest::newRow("a second item, the screen read late") << QString("a second item") << true;
    }
    void canvasWhenTheProgramIsMore()
    {
        QFETCH(QString, change);
        QFETCH(bool, lateRead);
        CanvasSink video(videoInfo());
        QVERIFY(video.canvas);
        QVERIFY2(!screenFrame(video).y.empty(), qPrintable(why));
        const obs_video_info ovi = videoInfo();

        OBSDataAutoRelease colour = obs_data_create();
        obs_data_set_int(colour, "color", 0xFF2040C0);
        obs_data_set_int(colour, "width", 160);
        obs_data_set_int(colour, "height", 120);
        OBSSourceAutoRelease student = obs_source_create_private("color_source", "student", colour);
        OBSSourceAutoRelease filter = obs_source_create_private("color_key_filter_v2", "key", nullptr);
        FrameSink reader;
        reader.width = int(ovi.output_width);
        reader.height = int(ovi.output_height);
        const video_scale_info conversion = conversionOf(ovi);
        obs_sceneitem_t *added = nullptr;
        const vec2 mirrored = {-1.0f, 1.0f};
        vec2 scale;
        obs_sceneitem_get_scale(item, &scale);

        xcb_connection_t *server = nullptr;
        if (lateRead) {
            server = xcb_connect(nullptr, nullptr);
            QVERIFY(server && !xcb_connection_has_error(server));
            xcb_grab_server(server);
            free(xcb_get_input_focus_reply(server, xcb_get_input_focus(server), nullptr)); // the server has it
            // A screen frame is being read; the next ones are planned.
            QThread::msleep(150);
        }
        if (change == "a second item")
            added = obs_scene_add(scene, student);
        else if (change == "the capture hidden")
            obs_sceneitem_set_visible(item, false);
        else if (change == "the capture turned")
            obs_sceneitem_set_rot(item, 90.0f);
        else if (change == "the capture mirrored")
            obs_sceneitem_set_scale(item, &mirrored);
        else if (change == "a filter on the capture")
            obs_source_filter_add(capture, filter);
        else
            obs_add_raw_video_callback(&conversion, &FrameSink::onFrame, &reader);
        const uint64_t changedAt = os_gettime_ns();
        if (server) {
            QThread::msleep(300);
            xcb_ungrab_server(server);
            free(xcb_get_input_focus_reply(server, xcb_get_input_focus(server), nullptr));
            xcb_disconnect(server);
        }

        QVERIFY(framesAfter(video, changedAt));
        // No screen picture stands for a time after the change, however late
        // it was read.
        const uint64_t frameNs = uint64_t(1e9 * ovi.fps_den / ovi.fps_num);
        const uint64_t lastScreen = video.canvas->lastScreenFrameTime();
        const uint64_t taken = video.canvas->screenFrames();
        const size_t seen = video.sink.count();
        QTRY_VERIFY_WITH_TIMEOUT(video.sink.count() >= seen + 8, kHangMs);
        const uint64_t takenSince = video.canvas->screenFrames() - taken;

        if (added)
            obs_sceneitem_remove(added);
        obs_sceneitem_set_visible(item, true);
        obs_sceneitem_set_rot(item, 0.0f);
        obs_sceneitem_set_scale(item, &scale);
        obs_source_filter_remove(capture, filter);
        obs_remove_raw_video_callback(&FrameSink::onFrame, &reader);
        showRegion(QRect(0, 0, 1920, 1080));
        QCOMPARE(takenSince, uint64_t(0));
        QVERIFY2(lastScreen < changedAt + 2 * frameNs,
                 qPrintable(QString("a screen frame %1 ms after the change").arg((double(lastScreen) - double(changedAt)) / 1e6)));
        // And the screen's again once it is gone.
        QVERIFY2(!screenFrame(video).y.empty(), qPrintable(why));
        videopath::setUnseenScene(nullptr);
    }

    // Every reason to draw the canvas again takes the canvas's frames from
    // the next frame on, and the screen's again once it is gone; the frames
    // follow one another at the frame rate, none black or older than the
    // screen they stand for.
    void switchesWithoutAGap()
    {
        // The patch brightens step by step; when each level was on screen.
        // The first is there before any frame.
        struct Step {
            uint64_t since;
            int grey;
        };
        std::vector<Step> steps;
        int grey = 20;
        auto nextLevel = [&] {
            if (grey + 3 > 250)
                return; // the rest is seen at the last level
            grey += 3;
            slide->setLevel(grey);
            steps.push_back({os_gettime_ns(), grey});
        };
        nextLevel();

        CanvasSink video(videoInfo());
        QVERIFY(video.canvas);
        const obs_video_info ovi = videoInfo();
        const QPoint at((Slide::patch.center().x() * 2) / 3, (Slide::patch.center().y() * 2) / 3);
        {
            std::lock_guard<std::mutex> lock(video.sink.mutex);
            video.sink.probe = size_t(at.y()) * ovi.output_width + size_t(at.x());
        }
        // Frames libobs itself could not make in time (a busy machine) are
        // not gaps of ours.
        const uint32_t laggedBefore = obs_get_lagged_frames();
        TickClock clock;
        QTimer brighten;
        connect(&brighten, &QTimer::timeout, this, nextLevel);
        brighten.start(80);

        OBSDataAutoRelease colour = obs_data_create();
        obs_data_set_int(colour, "color", 0xFF2040C0);
        obs_data_set_int(colour, "width", 160);
        obs_data_set_int(colour, "height", 120);
        OBSSourceAutoRelease student = obs_source_create_private("color_source", "student", colour);

        // Each phase: what the program is like, and whether the screen is taken.
        auto phase = [&](const char *what, bool fromScreen) {
            if (fromScreen) {
                const uint64_t before = video.canvas->screenFrames();
                QVERIFY2(QTest::qWaitFor([&] { return video.canvas->screenFrames() >= before + 6; }, kHangMs),
                         qPrintable(QString("%1: %2 frames from the screen in %3 s")
                                        .arg(what)
                                        .arg(video.canvas->screenFrames() - before)
                                        .arg(kHangMs / 1000)));
                return;
            }
            // Once the frames planned before the change are through, none
            // comes from the screen.
            QVERIFY2(framesAfter(video, os_gettime_ns()), what);
            const uint64_t before = video.canvas->screenFrames();
            const size_t seen = video.sink.count();
            QVERIFY2(QTest::qWaitFor([&] { return video.sink.count() >= seen + 12; }, kHangMs), what);
            const uint64_t taken = video.canvas->screenFrames() - before;
            QVERIFY2(taken == 0, qPrintable(QString("%1: %2 frames from the screen").arg(what).arg(taken)));
        };
        for (int round = 0; round < 2; ++round) {
            videopath::setUnseenScene(nullptr);
            phase("shown on a display", false);
            videopath::setUnseenScene(sceneSource());
            phase("on no display", true);
            obs_sceneitem_t *added = obs_scene_add(scene, student);
            phase("a student's picture beside", false);
            obs_sceneitem_remove(added);
            phase("the student's picture gone", true);
            FrameSink reader;
            reader.width = int(ovi.output_width);
            reader.height = int(ovi.output_height);
            const video_scale_info conversion = conversionOf(ovi);
            obs_add_raw_video_callback(&conversion, &FrameSink::onFrame, &reader);
            phase("libobs's video read", false);
            obs_remove_raw_video_callback(&FrameSink::onFrame, &reader);
            phase("libobs's video left alone", true);
        }
        videopath::setUnseenScene(nullptr);
        brighten.stop();
        const uint32_t lagged = obs_get_lagged_frames() - laggedBefore;

        std::vector<uint64_t> ts;
        std::vector<int> probes;
        {
            std::lock_guard<std::mutex> lock(video.sink.mutex);
            ts = video.sink.timestamps;
            probes = video.sink.probes;
        }
        QVERIFY(ts.size() > 100);
        QCOMPARE(probes.size(), ts.size());
        const double frameNs = 1e9 * ovi.fps_den / ovi.fps_num;
        int previousGrey = 0;
        uint32_t missing = 0;
        for (size_t i = 0; i < ts.size(); ++i) {
            const QString where = QString("frame %1 of %2").arg(i).arg(ts.size());
            if (i > 0) {
                const double stepFrames = double(ts[i] - ts[i - 1]) / frameNs;
                QVERIFY2(stepFrames > 0.95 && std::fabs(stepFrames - std::round(stepFrames)) < 0.05,
                         qPrintable(where + QString(": %1 frames after the one before").arg(stepFrames)));
                missing += uint32_t(std::lround(stepFrames)) - 1;
                QVERIFY2(missing <= lagged, qPrintable(where + QString(": %1 frames after the one before, %2 "
                                                                       "missing, libobs lagged %3")
                                                               .arg(stepFrames)
                                                               .arg(missing)
                                                               .arg(lagged)));
            }
            // The frame's level: one of those set, on screen by the time
            // the frame was drawn (the screen is read at or after the
            // frame's time, later on a busy machine); a new picture no older
            // than half a second before its time (a frame that libobs or the
            // scaler could not make in time repeats the one before).
            int shown = -1;
            for (const Step &s : steps)
                if (std::abs(lumaOf(s.grey) - probes[i]) <= 1)
                    shown = s.grey;
            QVERIFY2(shown > 0, qPrintable(where + QString(": luma %1 is no level set").arg(probes[i])));
            QVERIFY2(shown >= previousGrey, qPrintable(where + QString(": level %1 after %2").arg(shown).arg(previousGrey)));
            const bool newPicture = shown != previousGrey;
            previousGrey = shown;
            const uint64_t drawnBy = std::max(ts[i], clock.drawnBy(ts[i]));
            int newest = 0, oldest = 0;
            for (const Step &s : steps) {
                if (s.since <= drawnBy + 100'000'000ull)
                    newest = s.grey;
                if (newPicture && s.since + 500'000'000ull <= ts[i])
                    oldest = s.grey;
            }
            QVERIFY2(shown <= newest && shown >= oldest,
                     qPrintable(where + QString(": level %1, on screen then %2 to %3 (drawn %4 ms after its time)")
                                            .arg(shown)
                                            .arg(oldest)
                                            .arg(newest)
                                            .arg(double(drawnBy - ts[i]) / 1e6)));
        }
    }

    // Streamed to nginx while the screen is taken straight and the canvas
    // by turns: the stream that arrives has a frame every frame time, and
    // the brightening patch never goes dark or back.
    void streamsAcrossSwitches_data()
    {
        QTest::addColumn<int>("holdMs");
        QTest::newRow("steady") << 0;
        // The graphics thread held as the stream starts, as a busy machine
        // holds it: the canvas it drew last goes to the encoder that came.
        QTest::newRow("renderer held as the stream starts") << 600;
    }
    void streamsAcrossSwitches()
    {
        QFETCH(int, holdMs);
        LocalRtmp rtmp;
        QVERIFY2(rtmp.start(), qPrintable(rtmp.error()));
        CanvasSink video(videoInfo());
        QVERIFY(video.canvas);
        OBSDataAutoRelease x264 = obs_data_create();
        obs_data_set_string(x264, "rate_control", "CBR");
        obs_data_set_int(x264, "bitrate", 2500);
        obs_data_set_string(x264, "preset", "veryfast");
        OBSEncoderAutoRelease encoder = obs_video_encoder_create("obs_x264", "screen h264", x264, nullptr);
        OBSEncoderAutoRelease aac = obs_audio_encoder_create("ffmpeg_aac", "screen aac", nullptr, 0, nullptr);
        QVERIFY(encoder && aac);
        obs_encoder_set_video(encoder, video.canvas->video());
        obs_encoder_set_audio(aac, obs_get_audio());
        OBSDataAutoRelease server = obs_data_create();
        obs_data_set_string(server, "server", qPrintable(rtmp.pushServer()));
        obs_data_set_string(server, "key", "screen");
        OBSServiceAutoRelease service = obs_service_create_private("rtmp_custom", "nginx", server);
        OBSOutputAutoRelease output = obs_output_create("rtmp_output", "screen stream", nullptr, nullptr);
        obs_output_set_video_encoder(output, encoder);
        obs_output_set_audio_encoder(output, aac, 0);
        obs_output_set_service(output, service);

        // The graphics thread held, as a busy machine holds it: the canvas
        // it drew last waits to be read back until it goes on.
        struct Hold {
            std::atomic<bool> armed{false}, holding{false}, release{false};
            static void onTick(void *param, float)
            {
                auto *h = static_cast<Hold *>(param);
                if (!h->armed.exchange(false))
                    return;
                h->holding = true;
                while (!h->release)
                    QThread::msleep(2);
            }
        } hold;
        obs_add_tick_callback(&Hold::onTick, &hold);
        const auto unhold = qScopeGuard([&] {
            hold.release = true;
            obs_remove_tick_callback(&Hold::onTick, &hold);
        });
        {
            std::lock_guard<std::mutex> lock(video.sink.mutex);
            video.sink.probe = size_t(Slide::patch.center().y() * 2 / 3) * videoInfo().output_width +
                               size_t(Slide::patch.center().x() * 2 / 3);
            video.sink.timestamps.clear();
            video.sink.probes.clear();
        }
        // A bright patch before the stream, as the case before leaves it.
        slide->setLevel(200);
        QTRY_VERIFY_WITH_TIMEOUT(std::abs(video.lumaAt(video.sink.probe) - lumaOf(200)) <= 2, kHangMs);
        int grey = 30;
        slide->setLevel(grey);
        const uint64_t darkSince = os_gettime_ns();
        // The stream starts once the video has handed on the dark patch:
        // an encoder that comes gets the frames still on their way, which
        // on a busy machine were drawn before the patch went dark.
        QTRY_VERIFY_WITH_TIMEOUT(std::abs(video.lumaAt(video.sink.probe) - lumaOf(grey)) <= 2, kHangMs);
        QTimer brighten;
        connect(&brighten, &QTimer::timeout, this, [&] {
            grey = std::min(grey + 4, 240);
            slide->setLevel(grey);
        });
        if (holdMs) {
            hold.armed = true;
            QTRY_VERIFY_WITH_TIMEOUT(hold.holding, kHangMs);
        }
        QVERIFY(obs_output_start(output));
        const uint64_t startedAt = os_gettime_ns();
        QTRY_VERIFY_WITH_TIMEOUT(obs_output_active(output), 10000);
        if (holdMs) {
            QTest::qWait(holdMs);
            hold.release = true;
        }
        brighten.start(100);
        for (int round = 0; round < 3; ++round) {
            videopath::setUnseenScene(sceneSource());
            const uint64_t taken = video.canvas->screenFrames();
            QTRY_VERIFY_WITH_TIMEOUT(video.canvas->screenFrames() >= taken + 10, 20000);
            videopath::setUnseenScene(nullptr);
            const size_t seen = video.sink.count();
            QTRY_VERIFY_WITH_TIMEOUT(video.sink.count() >= seen + 10, 20000);
        }
        brighten.stop();
        obs_output_stop(output);
        QTRY_VERIFY_WITH_TIMEOUT(!obs_output_active(output), 15000);

        QStringList files;
        QTRY_VERIFY_WITH_TIMEOUT(!(files = rtmp.recordings()).isEmpty(), 10000);
        // The frames' times, and the patch's mean luma in each frame.
        QProcess probe;
        probe.start("ffprobe", {"-v", "error", "-select_streams", "v", "-show_entries", "packet=pts_time", "-of",
                                "csv=p=0", files.last()});
        QVERIFY(probe.waitForFinished(30000));
        QList<double> times;
        for (const QString &line : QString::fromUtf8(probe.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts))
            times << line.toDouble();
        std::sort(times.begin(), times.end());
        QVERIFY2(times.size() > 40, qPrintable(QString::number(times.size())));
        // A frame every frame time; the only holes are frames that the
        // encoder, lagging on a loaded machine, let the video skip or let go
        // itself. (The
        // stop cuts the last pictures out of order short: not looked at.)
        times = times.mid(0, times.size() - 4);
        const uint32_t skipped = video_output_get_skipped_frames(video.canvas->video()) + video.canvas->droppedFrames() +
                                 uint32_t(encoderDroppedFrames(encoder));
        int missing = 0;
        for (int i = 1; i < times.size(); ++i) {
            const double frames = (times[i] - times[i - 1]) * 30;
            QVERIFY2(frames > 0.7 && std::fabs(frames - std::round(frames)) < 0.3,
                     qPrintable(QString("frame %1 at %2 s, %3 frames after the one before").arg(i).arg(times[i]).arg(frames)));
            missing += int(std::lround(frames)) - 1;
        }
        QVERIFY2(uint32_t(missing) <= skipped, qPrintable(QString("%1 frames missing, %2 skipped").arg(missing).arg(skipped)));
        const QRect patch(Slide::patch.x() * 2 / 3 + 20, Slide::patch.y() * 2 / 3 + 20, 32, 32);
        QProcess decode;
        decode.start("ffmpeg", {"-v", "error", "-i", files.last(), "-vf",
                                QString("crop=%1:%2:%3:%4").arg(patch.width()).arg(patch.height()).arg(patch.x()).arg(patch.y()),
                                "-f", "rawvideo", "-pix_fmt", "gray", "-"});
        QVERIFY(decode.waitForFinished(30000));
        const QByteArray pixels = decode.readAllStandardOutput();
        const int area = patch.width() * patch.height();
        QCOMPARE(pixels.size() % area, 0);
        // For a failure: what the video handed on around the start, each
        // frame's time from when the patch went dark, and its luma there.
        QString start = QString("; the stream started %1 ms after the patch went dark; frames handed on (ms: luma):")
                            .arg((double(startedAt) - double(darkSince)) / 1e6, 0, 'f', 0);
        {
            std::lock_guard<std::mutex> lock(video.sink.mutex);
            for (size_t i = 0; i < video.sink.timestamps.size(); ++i) {
                const double ms = (double(video.sink.timestamps[i]) - double(darkSince)) / 1e6;
                if (ms > -400 && ms < (double(startedAt) - double(darkSince)) / 1e6 + 400)
                    start += QString(" %1: %2").arg(ms, 0, 'f', 0).arg(video.sink.probes[i]);
            }
        }
        double previous = 0;
        for (int f = 0; f < pixels.size() / area; ++f) {
            double sum = 0;
            for (int i = 0; i < area; ++i)
                sum += uint8_t(pixels[f * area + i]);
            const double mean = sum / area;
            // Decoded to full-range grey: the patch's own level.
            QVERIFY2(mean >= 30 - 4 && mean >= previous - 4,
                     qPrintable(QString("frame %1: patch luma %2 after %3").arg(f).arg(mean).arg(previous) + start));
            previous = std::max(previous, mean);
        }
        QVERIFY2(previous > 60, qPrintable(QString::number(previous)));
    }
};

int main(int argc, char **argv)
{
    // The screen's pixels and the pointer are this test's alone.
    PrivateXvfb xvfb;
    if (!xvfb.start()) {
        fprintf(stderr, "Xvfb did not start\n");
        return 1;
    }
    QApplication app(argc, argv);
    TestScreenVideo test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_screen_video.moc"
