/*
 * Runs the screen and window capture sources of OBS against windows of known colour on an X server
 * of its own, then checks reported sizes and rendered pixels. The server starts first, then OBS
 * and the frame grabber, which the test slots share. A pixel test opens a window, puts a capture
 * source in a scene and waits until the grabber sees the expected colour at a canvas position
 * worked out from the window's place on the screen. Windows, scenes and sources live in the scope
 * of their slot, so one slot's windows don't cover another's probes.
 */
#include <QtTest>

#include "CaptureTestUtil.h"
#include "FrameGrabber.h"
#include "ObsTestEnv.h"
#include "PrivateXvfb.h"
#include "XTestWindow.h"

#include <obs.h>
#include <obs.hpp>

#include <QFileInfo>

#include <memory>

// Screen and window capture read what is on the X screen of the test display.
class TestCaptureScreen : public QObject {
    Q_OBJECT

    std::unique_ptr<ObsTestEnv> env;
    // Declared after env, so it is destroyed first even when the explicit teardown doesn't run.
    std::unique_ptr<FrameGrabber> grabber;

    static QString exeName() { return QFileInfo(QCoreApplication::applicationFilePath()).fileName(); }

    // The caller owns the returned reference. Callers release their settings right after this
    // call, since the source holds its own reference to them.
    static obs_source_t *createSource(const char *id, const char *name, obs_data_t *settings)
    {
        return obs_source_create(id, name, settings, nullptr);
    }

    // Owned by the caller's scope: a check that fails midway leaves nothing.
    static OBSSourceAutoRelease windowCapture(const QString &spec, int priority)
    {
        obs_data_t *s = obs_data_create();
        obs_data_set_string(s, "window", spec.toUtf8().constData());
        // The part of the spec to prefer when matching: the table of windowMatching uses 0 for the
        // class, 1 for the title and 2 for the executable.
        obs_data_set_int(s, "priority", priority);
        obs_data_set_bool(s, "cursor", false);
        OBSSourceAutoRelease src = createSource("window_capture", "window", s);
        obs_data_release(s);
        return src;
    }

    // The "#" must be replaced first, or the "#" of a fresh "#3A" would be escaped again.
    // "match:me:#" becomes "match:me:#22", then "match#3Ame#3A#22". The bare ":" stays free to
    // separate title, class and executable.
    static QString encodePart(QString s) { return s.replace("#", "#22").replace(":", "#3A"); }

private slots:
    void initTestCase()
    {
        startObsWithGrabber(env, grabber, 640, 360, {"monitor_capture", "window_capture"});
    }

    void cleanupTestCase()
    {
        grabber.reset();
        env.reset();
    }

    void monitorsComeFromTheServer()
    {
        obs_properties_t *props = obs_get_source_properties("monitor_capture");
        // Pairs of shown label and stored value. They are read after the properties are destroyed,
        // so they must not point into them.
        const auto monitors = listItems(props, "monitor");
        obs_properties_destroy(props);
        QVERIFY(!monitors.isEmpty());
        QCOMPARE(monitors.first().second, QString("0"));

        obs_data_t *s = obs_data_create();
        obs_data_set_int(s, "monitor", 0);
        OBSSourceAutoRelease src = createSource("monitor_capture", "screen", s);
        obs_data_release(s);
        QVERIFY(src);
        // The label has to carry the size the source itself reports: a source of 1920 by 1080
        // needs "(1920×1080)" in it, with the multiplication sign and not the letter x.
        const QString size = QString("(%1\u00d7%2)").arg(obs_source_get_width(src)).arg(obs_source_get_height(src));
        QVERIFY2(monitors.first().first.contains(size), qPrintable(monitors.first().first + " / " + size));
    }

    // A window of a known colour near the bottom-right corner of the screen
    // (away from other tests' windows) shows up in the output, live.
    void monitorShowsTheScreen()
    {
        XTestWindow win("monitor-probe", "ZentaProbe", 1760, 960, 120, 80, QColor(220, 30, 30));
        QVERIFY(win.ok());
        TestScene scene;
        obs_data_t *s = obs_data_create();
        obs_data_set_bool(s, "capture_cursor", false);
        OBSSourceAutoRelease src = createSource("monitor_capture", "screen", s);
        obs_data_release(s);
        obs_sceneitem_t *item = scene.add(src);
        // Shifts the screen so that its corner region falls on the canvas: the window's top left
        // goes from (1760, 960) to (60, 60) and it covers x 60 to 179 and y 60 to 139. The probe
        // at (50, 50) is thus 10 pixels outside.
        vec2 pos = {-1700.0f, -900.0f};
        obs_sceneitem_set_pos(item, &pos);
        // The window's middle lands at (120, 100) of the canvas.
        QVERIFY2(grabber->waitForPixel(120, 100, QColor(220, 30, 30)), qPrintable(grabber->pixel(120, 100).name()));
        // Just outside the window: the (black) root.
        QVERIFY(FrameGrabber::near(grabber->pixel(50, 50), QColor(0, 0, 0), 40) ||
                !FrameGrabber::near(grabber->pixel(50, 50), QColor(220, 30, 30), 40));
        // A second colour in the same window shows that the capture goes on, where a single image
        // taken at the start would have passed the first check.
        win.setColor(QColor(30, 40, 210));
        QVERIFY2(grabber->waitForPixel(120, 100, QColor(30, 40, 210)), qPrintable(grabber->pixel(120, 100).name()));
    }

    // The item crop cuts a region out of the monitor (the region share).
    void monitorRegionCrop()
    {
        XTestWindow win("region-probe", "ZentaProbe", 1760, 960, 120, 80, QColor(30, 200, 40));
        TestScene scene;
        obs_data_t *s = obs_data_create();
        obs_data_set_bool(s, "capture_cursor", false);
        OBSSourceAutoRelease src = createSource("monitor_capture", "screen", s);
        obs_data_release(s);
        obs_sceneitem_t *item = scene.add(src);
        // Left, top, right and bottom. Cutting 1760 and 960 off puts the window's top left at the
        // item's origin, so it fills x 0 to 119 and y 0 to 79 of the canvas; (115, 75) is still
        // inside and (130, 90) is past it.
        obs_sceneitem_crop crop = {1760, 960, 0, 0};
        obs_sceneitem_set_crop(item, &crop);
        QVERIFY2(grabber->waitForPixel(5, 5, QColor(30, 200, 40)), qPrintable(grabber->pixel(5, 5).name()));
        QVERIFY(grabber->waitForPixel(115, 75, QColor(30, 200, 40)));
        QVERIFY(!FrameGrabber::near(grabber->pixel(130, 90), QColor(30, 200, 40), 40));
    }

    // The pointer is drawn over the capture unless "capture_cursor" is off.
    void monitorDrawsTheCursor()
    {
        const QColor green(30, 200, 40);
        XTestWindow win("cursor-probe", "ZentaProbe", 1760, 960, 120, 80, green);
        TestScene scene;
        obs_data_t *s = obs_data_create();
        obs_data_set_bool(s, "capture_cursor", true);
        OBSSourceAutoRelease src = createSource("monitor_capture", "screen", s);
        obs_data_release(s);
        obs_sceneitem_t *item = scene.add(src);
        vec2 pos = {-1700.0f, -900.0f};
        obs_sceneitem_set_pos(item, &pos);
        // Waits for the window at a spot away from the pointer. Without this, a frame drawn before
        // the window shows would count as "not green" and pass for a cursor.
        QVERIFY(grabber->waitForPixel(150, 130, green));
        // Anything but green near the pointer: the cursor image.
        auto cursorShown = [&](const QImage &img) {
            for (int y = 75; y < 105; ++y)
                for (int x = 85; x < 115; ++x)
                    if (!FrameGrabber::near(img.pixelColor(x, y), green, 40))
                        return true;
            return false;
        };
        // Screen (1800, 990) is canvas (100, 90), the middle of the scanned square, which lies
        // wholly inside the green window.
        win.warpPointer(1800, 990);
        QVERIFY(grabber->waitFor(cursorShown));

        obs_data_t *off = obs_data_create();
        obs_data_set_bool(off, "capture_cursor", false);
        // Changes the running source, so the pointer has to vanish from the same capture: the wait
        // ends once the whole square is green again.
        obs_source_update(src, off);
        obs_data_release(off);
        QVERIFY(grabber->waitFor([&](const QImage &img) { return !cursorShown(img); }));
        win.warpPointer(960, 540);
    }

    void windowListComesFromTheServer()
    {
        XTestWindow win("listed: window #1", "ZentaList", 100, 100, 50, 50, QColor(10, 10, 10));
        obs_properties_t *props = obs_get_source_properties("window_capture");
        const auto windows = listItems(props, "window");
        obs_properties_destroy(props);
        // Written out instead of built with encodePart, so the list is held to a fixed text.
        // "#221" is the escape "#22" followed by the title's own "1".
        const QString expected = "listed#3A window #221:ZentaList:" + exeName();
        bool found = false;
        for (const auto &w : windows)
            found = found || w.second == expected;
        QVERIFY2(found, qPrintable(expected));
    }

    // The capture keeps showing the window when it is covered, moved,
    // resized, hidden and shown, shows nothing when it goes away and finds it
    // again.
    void windowCaptureFollowsItsWindow()
    {
        const QString title = QString("capture-me-%1").arg(QCoreApplication::applicationPid());
        auto win = std::make_unique<XTestWindow>(title, "ZentaTarget", 900, 500, 160, 90, QColor(40, 190, 60));
        TestScene scene;
        OBSSourceAutoRelease src = windowCapture(encodePart(title) + ":ZentaTarget:" + exeName(), 1);
        QVERIFY(src);
        scene.add(src);
        // Read without waiting, so the source must have found its window by the time it is
        // created.
        QCOMPARE(obs_source_get_width(src), 160u);
        QCOMPARE(obs_source_get_height(src), 90u);
        QVERIFY2(grabber->waitForPixel(80, 45, QColor(40, 190, 60)), qPrintable(grabber->pixel(80, 45).name()));

        XTestWindow cover("cover", "ZentaCover", 880, 480, 200, 130, QColor(200, 20, 200));
        // The probe was already green before the cover opened, so frames must pass first, or an
        // older frame would satisfy the next check. The cover spans x 880 to 1079 and y 480 to
        // 609, all of the target.
        QVERIFY(grabber->waitForFrames(3));
        QVERIFY2(grabber->waitForPixel(80, 45, QColor(40, 190, 60)), qPrintable(grabber->pixel(80, 45).name()));

        win->move(20, 700);
        // The capture stays at the canvas origin wherever the window is, so the probe doesn't
        // move; the new colour is what tells a fresh image from the old one.
        win->setColor(QColor(250, 200, 20));
        QVERIFY2(grabber->waitForPixel(80, 45, QColor(250, 200, 20)), qPrintable(grabber->pixel(80, 45).name()));

        win->resize(240, 120);
        QTRY_COMPARE(obs_source_get_width(src), 240u);
        // (200, 100) lies outside the former 160 by 90, so it can match just when the enlarged
        // area is drawn.
        QVERIFY(grabber->waitForPixel(200, 100, QColor(250, 200, 20)));

        // Hidden and shown again (a minimised window), slowly and between two
        // frames: what it shows now.
        win->setMapped(false);
        QVERIFY(grabber->waitForFrames(3));
        win->setColor(QColor(30, 220, 220));
        win->setMapped(true);
        QVERIFY2(grabber->waitForPixel(200, 100, QColor(30, 220, 220)), qPrintable(grabber->pixel(200, 100).name()));
        // No frame is awaited here, so the source may not notice that the window was hidden, yet
        // it must drop the earlier image. The colour changes while hidden, so a stale image fails.
        win->setMapped(false);
        win->setColor(QColor(220, 30, 120));
        win->setMapped(true);
        QVERIFY2(grabber->waitForPixel(200, 100, QColor(220, 30, 120)), qPrintable(grabber->pixel(200, 100).name()));
        win.reset();
        QTRY_COMPARE(obs_source_get_width(src), 0u);
        QVERIFY(grabber->waitForPixel(80, 45, QColor(0, 0, 0), 24));

        // A new window of the same name is picked up again.
        win = std::make_unique<XTestWindow>(title, "ZentaTarget", 300, 300, 100, 60, QColor(20, 60, 230));
        // The width of 100 differs from the earlier 240 and 0, so it can come just from the new
        // window.
        QTRY_COMPARE_WITH_TIMEOUT(obs_source_get_width(src), 100u, 5000);
        QVERIFY(grabber->waitForPixel(50, 30, QColor(20, 60, 230)));
    }

    void windowMatching_data()
    {
        QTest::addColumn<QString>("spec");
        QTest::addColumn<int>("priority");
        QTest::addColumn<bool>("found");
        const QString exe = exeName();
        QTest::newRow("exact") << "match#3Ame#3A#22:ZentaMatch:" + exe << 1 << true;
        QTest::newRow("class priority, other title") << "old title:ZentaMatch:" + exe << 0 << true;
        QTest::newRow("title priority, other class") << "match#3Ame#3A#22:OtherClass:other" << 1 << true;
        // Title and class both differ, so the match rests on the executable, with ".exe" ignored:
        // the priority is a preference and the other parts still count. The "nothing matches" row
        // differs in the executable too.
        QTest::newRow("title priority, same executable with .exe") << "gone:OtherClass:" + exe + ".exe" << 1 << true;
        QTest::newRow("executable priority") << "x:y:" + exe << 2 << true;
        QTest::newRow("nothing matches") << "gone:OtherClass:other" << 1 << false;
        QTest::newRow("empty") << "" << 1 << false;
    }

    void windowMatching()
    {
        QFETCH(QString, spec);
        QFETCH(int, priority);
        QFETCH(bool, found);
        XTestWindow win("match:me:#", "ZentaMatch", 1000, 200, 70, 40, QColor(90, 90, 200));
        OBSSourceAutoRelease src = windowCapture(spec, priority);
        QVERIFY(src);
        // The source exists even without a match and then reports width 0; 70 is the width of the
        // window above.
        QCOMPARE(obs_source_get_width(src), found ? 70u : 0u);
    }
};

// The screen is read back: on the shared display other tests' windows would
// cover the probes.
int main(int argc, char **argv)
{
    // Locals are destroyed in reverse order, so the server outlives the test object, its OBS and
    // the application.
    PrivateXvfb xvfb;
    if (!xvfb.start()) {
        fprintf(stderr, "Xvfb could not be started\n");
        return 1;
    }
    // Must exist before the slots run, since exeName asks it for the program's path.
    QCoreApplication app(argc, argv);
    TestCaptureScreen test;
    return QTest::qExec(&test, argc, argv);
}
#include "test_capture_screen.moc"
