#include <QtTest>

#include "EncoderFrames.h"
#include "LibobsLog.h"
#include "ObsTestEnv.h"
#include "tools/WhiteBoardView.h"

#include <QMouseEvent>
#include <QTemporaryDir>
#include <QThread>

#include <obs.hpp>
#include <util/platform.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <vector>

// The class a teacher gives most under a software renderer: a slide, the
// whiteboard (the studio's own board window, captured as the class window
// captures it, colour key and all) and the test-pattern camera. Its frames
// are put together on the CPU from the sources' pictures, the strokes as a
// picture with alpha: the encoders get the slide, the strokes and the
// camera where the studio shows them, a stroke within two frames, and the
// camera's new pictures also while libobs's renderer is held up.
namespace {

// Where the camera lies on the 1920x1080 canvas, as a teacher puts it in a
// corner, and so in the 1280x720 frame.
const QRect cameraOnCanvas(1380, 750, 480, 270);
const QRect cameraInFrame(920, 500, 320, 180);

// A hash of the luma in a rectangle of a frame, and its luma at a point, for
// every frame that reaches the encoders' place.
struct Watch {
    std::mutex mutex;
    QRect area;
    QPoint point;
    struct Seen {
        uint64_t timestamp;
        uint32_t areaHash;
        int luma;
    };
    std::vector<Seen> seen;
    int width = 0;

    static void onFrame(void *param, video_data *frame)
    {
        auto *w = static_cast<Watch *>(param);
        std::lock_guard<std::mutex> lock(w->mutex);
        uint32_t hash = 2166136261u;
        for (int y = w->area.top(); y <= w->area.bottom(); ++y) {
            const uint8_t *row = frame->data[0] + size_t(y) * frame->linesize[0];
            for (int x = w->area.left(); x <= w->area.right(); ++x)
                hash = (hash ^ row[x]) * 16777619u;
        }
        const int luma = frame->data[0][size_t(w->point.y()) * frame->linesize[0] + size_t(w->point.x())];
        w->seen.push_back({frame->timestamp, hash, luma});
    }
    std::vector<Seen> since(uint64_t time)
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<Seen> out;
        for (const Seen &s : seen)
            if (s.timestamp >= time)
                out.push_back(s);
        return out;
    }
};

// Y' of an sRGB colour as the frame carries it (BT.709, limited range).
int lumaOf(const QColor &c)
{
    return int(std::lround(16 + 219 * (0.2126 * c.redF() + 0.7152 * c.greenF() + 0.0722 * c.blueF())));
}

} // namespace

class TestDocumentsVideo : public QObject {
    Q_OBJECT

    std::unique_ptr<ObsTestEnv> env;
    LibobsLog log;
    QTemporaryDir dir;
    config_t *basic = nullptr;
    OBSSceneAutoRelease scene;
    OBSSourceAutoRelease slide, capture, camera;
    std::unique_ptr<WhiteBoardView> board;

    // A frame pixel of a point of the board (the capture fills the canvas).
    QPoint boardToFrame(const QPointF &fraction) const
    {
        const obs_video_info ovi = videoInfo();
        return QPoint(int(fraction.x() * ovi.output_width), int(fraction.y() * ovi.output_height));
    }

    // A stroke on the board's page through the board's own pointer handling,
    // as the pointer draws it.
    void stroke(QPointF from, QPointF to)
    {
        QWidget *canvas = board->currentCanvas();
        auto at = [&](QPointF f) { return QPoint(int(f.x() * canvas->width()), int(f.y() * canvas->height())); };
        auto send = [&](QEvent::Type type, QPoint p, Qt::MouseButtons buttons) {
            QMouseEvent event(type, p, canvas->mapToGlobal(p), Qt::LeftButton, buttons, Qt::NoModifier);
            QApplication::sendEvent(canvas, &event);
        };
        send(QEvent::MouseButtonPress, at(from), Qt::LeftButton);
        for (int step = 1; step <= 8; ++step)
            send(QEvent::MouseMove, at(from + (to - from) * step / 8.0), Qt::LeftButton);
        send(QEvent::MouseButtonRelease, at(to), Qt::NoButton);
    }

    static bool allHavePictures(std::initializer_list<obs_source_t *> sources)
    {
        for (obs_source_t *s : sources)
            if (obs_source_get_width(s) == 0)
                return false;
        return true;
    }

private slots:
    void initTestCase()
    {
        log.install();
        env = std::make_unique<ObsTestEnv>();
        QVERIFY2(env->ok(), qPrintable(env->error()));
        QVERIFY(dir.isValid());
        QVERIFY(resetClassVideo(basic, dir.path()));
        if (!videopath::isSoftwareRendererName(videopath::rendererName()))
            QSKIP("the pictures are put together on the CPU only under a software renderer");

        // The board as the class window has it: shown, a document's canvas
        // on its first page.
        board = std::make_unique<WhiteBoardView>();
        board->resize(960, 540);
        board->show();
        QVERIFY(QTest::qWaitForWindowExposed(board.get()));
        board->addCanvas(101, 3);
        board->setCurrentCanvasDocId(101);
        board->setCurrentCanvasPage(0);
        board->setCurrentCanvasPenWidth(Bold);

        const QString page = dir.filePath("1.jpg");
        QVERIFY(testPicture().save(page));
        OBSDataAutoRelease image = obs_data_create();
        obs_data_set_string(image, "file", qPrintable(page));
        slide = obs_source_create("image_source", "课件", image, nullptr);
        // The whiteboard's capture with its colour key, as a class stores it.
        OBSDataAutoRelease windowSettings = obs_data_create();
        obs_data_set_string(windowSettings, "window", "Zenta画板:Qt5152QWindow:vexa.exe");
        obs_data_set_int(windowSettings, "priority", 1);
        obs_data_set_bool(windowSettings, "cursor", false);
        capture = obs_source_create("window_capture", "Zenta画板", windowSettings, nullptr);
        OBSDataAutoRelease keySettings = obs_data_create();
        obs_data_set_string(keySettings, "key_color_type", "custom");
        obs_data_set_int(keySettings, "key_color", 0xFF000000);
        obs_data_set_int(keySettings, "similarity", 30);
        obs_data_set_int(keySettings, "smoothness", 800);
        obs_data_set_double(keySettings, "contrast", 4.0);
        OBSSourceAutoRelease key = obs_source_create_private("color_key_filter_v2", "Zenta画板色值", keySettings);
        QVERIFY(slide && capture && key);
        obs_source_filter_add(capture, key);
        OBSDataAutoRelease cameraSettings = obs_get_source_defaults("dshow_input");
        camera = obs_source_create("dshow_input", "camera", cameraSettings, nullptr);
        QVERIFY(camera);

        scene = obs_scene_create("class");
        auto fit = [](obs_sceneitem_t *item, const QRect &box) {
            obs_transform_info info = {};
            vec2_set(&info.pos, float(box.x()), float(box.y()));
            vec2_set(&info.scale, 1.0f, 1.0f);
            info.alignment = OBS_ALIGN_LEFT | OBS_ALIGN_TOP;
            info.bounds_type = OBS_BOUNDS_SCALE_INNER;
            info.bounds_alignment = OBS_ALIGN_CENTER;
            vec2_set(&info.bounds, float(box.width()), float(box.height()));
            obs_sceneitem_set_info(item, &info);
        };
        const QRect canvas(0, 0, 1920, 1080);
        fit(obs_scene_add(scene, slide), canvas);
        fit(obs_scene_add(scene, camera), cameraOnCanvas);
        fit(obs_scene_add(scene, capture), canvas);
        obs_set_output_source(0, obs_scene_get_source(scene));
        QTRY_VERIFY_WITH_TIMEOUT(allHavePictures({slide, capture, camera}), 20000);
    }

    void cleanupTestCase()
    {
        obs_set_output_source(0, nullptr);
        scene = nullptr;
        slide = nullptr;
        capture = nullptr;
        camera = nullptr;
        env.reset();
        board.reset();
        config_close(basic);
        log.uninstall();
    }

    // Going live: the log says the frames are put together from the
    // pictures, and every frame the encoders get is; the board's own
    // picture, with its alpha, stands for the capture of its window.
    void classIsPutTogetherOnTheCpu()
    {
        QVERIFY(!log.mentioning("[window_capture] 'Zenta画板': window").filter("is drawn by this program").isEmpty());
        CanvasSink video(videoInfo());
        QVERIFY(video.canvas);
        QTRY_VERIFY_WITH_TIMEOUT(video.sink.count() >= 30, 20000);
        QVERIFY2(!log.mentioning("Canvas video: the encoders start; the program is put together from its sources' "
                                 "pictures")
                      .isEmpty(),
                 qPrintable(log.mentioning("Canvas video:").join("\n")));
        // None from the canvas: each is put together, or on a busy machine
        // the last one again for a frame that missed its time.
        const uint64_t composed = video.canvas->composedFrames(), repeated = video.canvas->repeatedFrames();
        const size_t frames = video.sink.count();
        QTRY_VERIFY_WITH_TIMEOUT(video.sink.count() >= frames + 30, 20000);
        const uint64_t composedNow = video.canvas->composedFrames(), repeatedNow = video.canvas->repeatedFrames();
        const uint64_t seen = video.sink.count() - frames;
        QVERIFY2(composedNow - composed + repeatedNow - repeated >= seen && composedNow > composed,
                 qPrintable(QString("%1 frames, %2 put together, %3 repeated")
                                .arg(seen)
                                .arg(composedNow - composed)
                                .arg(repeatedNow - repeated)));
    }

    // A stroke reaches the encoders within two frames of being drawn, and
    // leaves them within two frames of the page being cleared; the frame
    // shows the slide, the stroke and the camera where the studio shows
    // them.
    void strokeComesAndGoesWithinTwoFrames()
    {
        const QPointF on(0.55, 0.65);
        const QPoint probe = boardToFrame(on);
        Watch watch;
        watch.area = cameraInFrame;
        watch.point = probe;
        CanvasSink video(videoInfo());
        QVERIFY(video.canvas);
        const video_scale_info asIs = conversionOf(videoInfo());
        video_output_connect(video.canvas->video(), &asIs, &Watch::onFrame, &watch);
        QTRY_VERIFY_WITH_TIMEOUT(video.sink.count() >= 10, 20000);
        const obs_video_info ovi = videoInfo();
        const uint64_t frameNs = 1000000000ull * ovi.fps_den / ovi.fps_num;
        const int slideLuma = lumaOf(testPicture().pixelColor(int(on.x() * 1920), int(on.y() * 1080)));
        const int inkLuma = lumaOf(board->currentCanvasPenColor());
        auto isInk = [&](int luma) { return std::abs(luma - inkLuma) < std::abs(luma - slideLuma); };
        QVERIFY2(std::abs(slideLuma - inkLuma) > 60, "the slide and the pen tell apart there");

        auto firstAfter = [&](uint64_t from, bool ink) -> const Watch::Seen * {
            static Watch::Seen found;
            for (const Watch::Seen &s : watch.since(from))
                if (isInk(s.luma) == ink) {
                    found = s;
                    return &found;
                }
            return nullptr;
        };
        const uint64_t drawn = os_gettime_ns();
        stroke({0.3, on.y()}, {0.8, on.y()});
        QTRY_VERIFY_WITH_TIMEOUT(firstAfter(drawn, true), 20000);
        const uint64_t shownAt = firstAfter(drawn, true)->timestamp;
        qInfo("the stroke is in the frame of %.1f ms after it was drawn", double(int64_t(shownAt - drawn)) / 1e6);
        QVERIFY2(shownAt <= drawn + 2 * frameNs,
                 qPrintable(QString("%1 ms").arg(double(int64_t(shownAt - drawn)) / 1e6)));

        // The whole frame against the studio's own pictures: the slide with
        // the board's page over it, both filling the frame (the camera's
        // corner apart).
        const uint64_t settled = os_gettime_ns();
        QTRY_VERIFY_WITH_TIMEOUT(!watch.since(settled + frameNs).empty(), 20000);
        const Nv12 frame = video.sink.frame();
        QImage expected = testPicture().scaled(1280, 720, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        {
            QPainter p(&expected);
            p.setRenderHint(QPainter::SmoothPixmapTransform);
            p.drawImage(expected.rect(), board->currentCanvas()->shownImage());
        }
        double squares = 0;
        size_t n = 0;
        for (int y = 0; y < 720; ++y)
            for (int x = 0; x < 1280; ++x) {
                if (cameraInFrame.adjusted(-4, -4, 4, 4).contains(x, y))
                    continue;
                const int d = int(frame.y[size_t(y) * 1280 + size_t(x)]) - lumaOf(expected.pixelColor(x, y));
                squares += double(d * d);
                ++n;
            }
        const double frameAgainstStudio = psnr(squares, n);
        qInfo("frame against the slide with the board's page over it: luma PSNR %.1f dB", frameAgainstStudio);
        QVERIFY2(frameAgainstStudio >= 28, qPrintable(QString::number(frameAgainstStudio)));
        // The camera's test pattern in its corner: its bars, not the slide.
        const int cameraLuma = frame.y[size_t(cameraInFrame.center().y() + 40) * 1280 + size_t(cameraInFrame.left() + 10)];
        QVERIFY2(std::abs(cameraLuma - lumaOf(QColor(0xC0, 0xC0, 0xC0))) <= 12, qPrintable(QString::number(cameraLuma)));

        const uint64_t cleared = os_gettime_ns();
        board->clearCurrentCanvas();
        QTRY_VERIFY_WITH_TIMEOUT(firstAfter(cleared, false), 20000);
        const uint64_t goneAt = firstAfter(cleared, false)->timestamp;
        qInfo("the stroke is gone from the frame of %.1f ms after the clear", double(int64_t(goneAt - cleared)) / 1e6);
        QVERIFY2(goneAt <= cleared + 2 * frameNs,
                 qPrintable(QString("%1 ms").arg(double(int64_t(goneAt - cleared)) / 1e6)));
        // And stays gone.
        QTRY_VERIFY_WITH_TIMEOUT(watch.since(goneAt).size() >= 10, 20000);
        for (const Watch::Seen &s : watch.since(goneAt))
            QVERIFY(!isInk(s.luma));
        video_output_disconnect(video.canvas->video(), &Watch::onFrame, &watch);
    }

    // libobs's renderer held up (the graphics context taken for 1.5 s, as a
    // driver or a display can): the camera's new pictures still reach the
    // encoders, frame after frame.
    void heldRendererKeepsTheCameraMoving()
    {
        Watch watch;
        watch.area = cameraInFrame;
        CanvasSink video(videoInfo());
        QVERIFY(video.canvas);
        const video_scale_info asIs = conversionOf(videoInfo());
        video_output_connect(video.canvas->video(), &asIs, &Watch::onFrame, &watch);
        QTRY_VERIFY_WITH_TIMEOUT(video.sink.count() >= 10, 20000);
        const uint32_t totalBefore = obs_get_total_frames();
        obs_enter_graphics();
        const uint64_t heldFrom = os_gettime_ns();
        QThread::msleep(1500);
        const uint64_t heldTo = os_gettime_ns();
        const uint32_t rendered = obs_get_total_frames() - totalBefore;
        obs_leave_graphics();
        video_output_disconnect(video.canvas->video(), &Watch::onFrame, &watch);

        int frames = 0, newPictures = 0;
        uint32_t last = 0;
        for (const Watch::Seen &s : watch.since(heldFrom)) {
            if (s.timestamp > heldTo)
                break;
            ++frames;
            newPictures += frames > 1 && s.areaHash != last;
            last = s.areaHash;
        }
        const double seconds = double(heldTo - heldFrom) / 1e9;
        qInfo("renderer held %.2f s (it drew %u frames): %d frames reached the encoders, %d with a new camera picture",
              seconds, rendered, frames, newPictures);
        QVERIFY2(rendered <= 1, "the renderer was held");
        // The camera gives 30 a second; a busy machine may lose some.
        QVERIFY2(newPictures >= int(seconds * 30 * 0.6),
                 qPrintable(QString("%1 new camera pictures in %2 s").arg(newPictures).arg(seconds)));
    }

    // An item that the frame cannot be put together with (the camera
    // turned): the class goes through the canvas, and the log says which
    // item sent it there when the encoders start.
    void turnedItemIsNamedInTheLog()
    {
        obs_sceneitem_t *item = obs_scene_find_source(scene, "camera");
        QVERIFY(item);
        obs_sceneitem_set_rot(item, 10.0f);
        {
            CanvasSink video(videoInfo());
            QVERIFY(video.canvas);
            QTRY_VERIFY_WITH_TIMEOUT(video.sink.count() >= 5, 20000);
            QVERIFY2(!log.mentioning("Canvas video: the encoders start; the program is drawn on the canvas: item "
                                     "'camera' (dshow_input) is turned or mirrored")
                          .isEmpty(),
                     qPrintable(log.mentioning("Canvas video:").join("\n")));
        }
        obs_sceneitem_set_rot(item, 0.0f);
    }
};

QTEST_MAIN(TestDocumentsVideo)
#include "test_documents_video.moc"
