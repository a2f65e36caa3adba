/*
 * Runs the display widget and the scene-item stream operators against a running libobs. One
 * environment is started before the first test and ended after the last, and the tests build their
 * own windows or scenes inside it. Drawing is measured by a callback registered on a display's
 * handle, which adds to one shared counter. The handle appears some time after the window is
 * shown, so a test has to wait for it before registering, and has to unregister before the widget
 * goes.
 */
#include <QtTest>

#include "ObsTestEnv.h"
#include "Settled.h"
#include "widgets/BaseDisplay.h"
#include "widgets/QtWrappers.h"

#include <QApplication>
#include <QScopeGuard>
#include <QVBoxLayout>
#include <atomic>
#include <functional>
#include <memory>
#include <obs.h>

namespace {

// Atomic because libobs runs draw callbacks on its graphics thread while the tests read the count
// on the GUI thread.
std::atomic<int> drawCalls{0};

void countDraw(void *, uint32_t, uint32_t)
{
    drawCalls.fetch_add(1);
}

// How many frames libobs drew in a span of time.
int drawsIn(int ms)
{
    // Taking a difference leaves the shared counter alone, so earlier draws don't matter. The wait
    // keeps the event loop running, so window events are still handled while frames are counted.
    const int before = drawCalls.load();
    QTest::qWait(ms);
    return drawCalls.load() - before;
}

// A display in a shown window, its frames counted.
struct CountedDisplay {
    QWidget window;
    BaseDisplay *display = nullptr;

    CountedDisplay()
    {
        window.resize(420, 260);
        auto *layout = new QVBoxLayout(&window);
        display = new BaseDisplay(&window);
        layout->addWidget(display);
    }
    // The body runs before the window member is destroyed, so the child display and its handle
    // still exist here. If show() failed early there may be no handle, hence the check.
    ~CountedDisplay()
    {
        if (display->displayHandle)
            obs_display_remove_draw_callback(display->displayHandle, countDraw, nullptr);
    }
    // Returns false when the window is not exposed or no handle appears within the default wait.
    // The callback is added last because it needs the handle.
    bool show()
    {
        window.show();
        if (!QTest::qWaitForWindowExposed(&window) || !QTest::qWaitFor([this] { return display->displayHandle; }))
            return false;
        obs_display_add_draw_callback(display->displayHandle, countDraw, nullptr);
        return true;
    }
};

} // namespace

// The libobs display widget and the scene-item stream operators, on a real
// libobs with the OpenGL renderer on the test display.
class TestObsWidgets : public QObject {
    Q_OBJECT

    std::unique_ptr<ObsTestEnv> env;

private slots:
    void initTestCase()
    {
        env = std::make_unique<ObsTestEnv>(ObsTestEnv::Video(), false);
        QVERIFY2(env->ok(), qPrintable(env->error()));
    }

    void cleanupTestCase() { env.reset(); }

    void devicePixelSizeRoundsHalvesUp()
    {
        // 101 * 1.5 = 151.5 gives 152, and 51 * 1.5 = 76.5 gives 77.
        QCOMPARE(devicePixelSize(QSize(101, 51), 1.5), QSize(152, 77));
        QCOMPARE(devicePixelSize(QSize(100, 50), 1.0), QSize(100, 50));
        QCOMPARE(devicePixelSize(QSize(3, 5), 1.25), QSize(4, 6)); // 3.75, 6.25
    }

    void hiddenDisplayCreatesNothing()
    {
        BaseDisplay display;
        QSignalSpy created(&display, &BaseDisplay::DisplayCreated);
        // A resize without a show must not be enough to create the libobs display.
        display.resize(200, 100);
        QVERIFY(settled::layouts());
        QCOMPARE(created.count(), 0);
        QVERIFY(!display.displayHandle);
    }

    void shownDisplayDraws()
    {
        QWidget window;
        window.resize(420, 260);
        auto *layout = new QVBoxLayout(&window);
        auto *display = new BaseDisplay(&window);
        layout->addWidget(display);

        // Set before the display exists: stored and used at creation.
        display->setBackgroundColor(QColor(0x10, 0x20, 0x30, 0xFF));
        QCOMPARE(display->backgroundColor(), QColor(0x10, 0x20, 0x30, 0xFF));
        QCOMPARE(display->property("backgroundColor").value<QColor>(), QColor(0x10, 0x20, 0x30, 0xFF));

        QSignalSpy created(display, &BaseDisplay::DisplayCreated);
        QSignalSpy resized(display, &BaseDisplay::DisplayResized);
        // Connected before the window is shown, so that the creation signal cannot be missed and
        // counting starts with the new handle.
        connect(display, &BaseDisplay::DisplayCreated, this, [](BaseDisplay *w) {
            if (w->displayHandle)
                obs_display_add_draw_callback(w->displayHandle, countDraw, nullptr);
        });

        drawCalls = 0;
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QTRY_COMPARE(created.count(), 1);
        QCOMPARE(created.at(0).at(0).value<BaseDisplay *>(), display);
        QVERIFY(display->displayHandle);
        // Several frames are asked for, since a single one would not show that drawing goes on.
        QTRY_VERIFY_WITH_TIMEOUT(drawCalls.load() > 3, 5000);

        // Showing the window may already have signalled resizes, so only growth from this point
        // counts.
        const int resizesBefore = resized.count();
        window.resize(500, 300);
        QTRY_VERIFY(resized.count() > resizesBefore);
        QCOMPARE(created.count(), 1); // one display for the widget's life

        obs_display_remove_draw_callback(display->displayHandle, countDraw, nullptr);
    }

    // A display draws only while it can be seen: not while hidden, its
    // window minimised, or suspended (the screen itself is shared).
    void drawsOnlyWhileSeen()
    {
        CountedDisplay shown;
        QVERIFY(shown.show());
        QWidget &window = shown.window;
        BaseDisplay *display = shown.display;

        struct Step {
            const char *what;
            std::function<void()> act;
            bool drawing;
        };
        // Each step starts from the state the one before left, and each hiding step is followed by
        // its reverse. The order therefore matters: a new step that hides the display needs a
        // partner that brings it back. The first step does nothing and checks the starting state.
        const Step steps[] = {
            {"shown", [] {}, true},
            {"minimised", [&] { window.showMinimized(); }, false},
            {"restored", [&] { window.showNormal(); }, true},
            {"display hidden", [&] { display->hide(); }, false},
            {"display shown", [&] { display->show(); }, true},
            {"suspended", [&] { display->setSuspended(true); }, false},
            {"resumed", [&] { display->setSuspended(false); }, true},
            {"window hidden", [&] { window.hide(); }, false},
            {"window shown", [&] { window.show(); }, true},
        };
        for (const Step &step : steps) {
            step.act();
            // Minimising and restoring go through the window system and take effect later, so the
            // state is polled. Once the widget reports it, libobs's own enabled flag must already
            // agree.
            QTRY_COMPARE_WITH_TIMEOUT(display->drawing(), step.drawing, 3000);
            QCOMPARE(obs_display_enabled(display->displayHandle), step.drawing);
            // What libobs draws: nothing at all while not seen.
            QTest::qWait(100); // a frame under way when the state changed
            const int draws = drawsIn(400);
            if (step.drawing)
                QVERIFY2(draws > 0, step.what);
            else
                QVERIFY2(draws == 0, qPrintable(QString("%1: %2 draws").arg(step.what).arg(draws)));
        }
    }

    // With a limit (a software renderer) a display draws that many frames a
    // second, and every frame again while the user works in it.
    void frameRateLimit()
    {
        CountedDisplay shown;
        QVERIFY(shown.show());
        BaseDisplay *display = shown.display;
        // The limit is static and shared by all displays. The guard clears it even when a failed
        // check returns early, so later tests are not slowed.
        const auto unlimit = qScopeGuard([] { BaseDisplay::setFrameRateLimit(0); });

        const int full = drawsIn(1000);
        BaseDisplay::setFrameRateLimit(5);
        QCOMPARE(BaseDisplay::frameRateLimit(), 5);
        QTest::qWait(200);
        // Two seconds at 5 frames a second should give about 10 draws; 4 to 14 leaves room for
        // timing. The unlimited count must be over 15 in one second, or the limit would prove
        // nothing.
        const int limited = drawsIn(2000);
        qInfo("draws in a second: %d every frame, %.1f at a limit of 5", full, limited / 2.0);
        QVERIFY2(limited >= 4 && limited <= 14, qPrintable(QString::number(limited)));
        QVERIFY2(full > 15, qPrintable(QString::number(full)));

        // Dragging in it: every frame for a moment, then the limit.
        int during = 0;
        QTest::mousePress(display, Qt::LeftButton, {}, QPoint(20, 30));
        for (int i = 1; i <= 5; ++i) {
            // A move with the left button held, from x = 30 to x = 70 in steps of 10. The five
            // waits of 100 ms make half a second, in which the limit alone would allow 2 or 3
            // draws, so more than 10 means it was lifted.
            QMouseEvent move(QEvent::MouseMove, QPointF(20 + i * 10, 30), Qt::NoButton, Qt::LeftButton, {});
            QApplication::sendEvent(display, &move);
            during += drawsIn(100);
        }
        QTest::mouseRelease(display, Qt::LeftButton, {}, QPoint(70, 30));
        QVERIFY2(during > 10, qPrintable(QString::number(during)));
        // Lets the full-rate spell after the last input run out before measuring again; up to 8
        // draws tolerates jitter around 5.
        QTest::qWait(1000);
        const int after = drawsIn(1000);
        QVERIFY2(after <= 8, qPrintable(QString::number(after)));
    }

    void sceneItemStreamRoundTrip()
    {
        obs_scene_t *scene = obs_scene_create("课堂场景");
        obs_scene_t *inner = obs_scene_create("内容");
        obs_scene_t *other = obs_scene_create("其他");
        // Borrowed from the scene without a new reference, so it is not released here. The items
        // likewise belong to the scene they were added to.
        obs_source_t *innerSource = obs_scene_get_source(inner);
        obs_sceneitem_t *first = obs_scene_add(scene, innerSource);
        obs_sceneitem_t *second = obs_scene_add(scene, innerSource);
        obs_sceneitem_t *otherItem = obs_scene_add(scene, obs_scene_get_source(other));
        QVERIFY(first && second && otherItem && first != second);

        // Writes an item and reads it back through separate streams. The results are compared as
        // raw pointers, so the very same item must come back, not an equal one.
        auto roundTrip = [](obs_sceneitem_t *written) {
            QByteArray bytes;
            {
                QDataStream out(&bytes, QIODevice::WriteOnly);
                out << OBSSceneItem(written);
            }
            QDataStream in(bytes);
            OBSSceneItem read;
            in >> read;
            return read;
        };

        QCOMPARE(static_cast<obs_sceneitem_t *>(roundTrip(otherItem)), otherItem);
        // Two items of one source: reading always gives the first.
        QCOMPARE(static_cast<obs_sceneitem_t *>(roundTrip(first)), first);
        QCOMPARE(static_cast<obs_sceneitem_t *>(roundTrip(second)), first);

        // Through QVariant, as drag-and-drop MIME data carries it.
        {
            QByteArray bytes;
            QDataStream out(&bytes, QIODevice::WriteOnly);
            out << OBSSceneItem(otherItem);
            QDataStream in(bytes);
            OBSSceneItem read;
            in >> read;
            QVariant v = QVariant::fromValue(read);
            QCOMPARE(static_cast<obs_sceneitem_t *>(v.value<OBSSceneItem>()), otherItem);
        }

        // A renamed source, or one written before the stream ended, reads null.
        QByteArray written;
        {
            QDataStream out(&written, QIODevice::WriteOnly);
            out << OBSSceneItem(otherItem);
        }
        // The item is still in the scene, but the bytes were written under the old name and no
        // longer lead to it.
        obs_source_set_name(obs_scene_get_source(other), "改名");
        {
            QDataStream in(written);
            // Starts out non-null, so a null afterwards shows that reading cleared it and did not
            // just leave it untouched.
            OBSSceneItem read(first);
            in >> read;
            QVERIFY(!read);
        }
        {
            QDataStream in(written.left(written.size() / 2));
            OBSSceneItem read(first);
            in >> read;
            QVERIFY(!read);
        }

        // A removed scene reads null too.
        QByteArray ofScene;
        {
            // Must be written while the scene is alive, because its items go with it.
            QDataStream out(&ofScene, QIODevice::WriteOnly);
            out << OBSSceneItem(first);
        }
        // Marks the source as removed, then gives up the test's own reference. The item pointers
        // must not be used after this, which is why the next read starts empty and not from the
        // first item.
        obs_source_remove(obs_scene_get_source(scene));
        obs_scene_release(scene);
        {
            QDataStream in(ofScene);
            OBSSceneItem read;
            in >> read;
            QVERIFY(!read);
        }
        obs_scene_release(inner);
        obs_scene_release(other);
    }
};

// Provides main with an application object and runs the private slots in the order they are
// declared.
QTEST_MAIN(TestObsWidgets)
#include "test_obswidgets.moc"
