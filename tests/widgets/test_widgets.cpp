/*
 * Exercises the custom widgets and window helpers in one QApplication: edge hit-testing, popup
 * placement, centring, sliders, combo box, title-bar windows, dialogs and toasts. Tests with a
 * _data slot run once for each row of their table; the others build their widgets, act on them and
 * check geometry, signals or values. Mouse and wheel input mostly goes through sendMouse and
 * sendWheel, which deliver at once, so results can be read on the next line, while effects that
 * need the event loop are awaited with the QTRY macros. The edge-resize filter installed in
 * initTestCase stays on the application for the whole run, and edgeCursors depends on it.
 */
#include <QtTest>

#include "widgets/ErrorToast.h"
#include "widgets/PopupPlacement.h"
#include "widgets/PromptDialog.h"
#include "widgets/BaseComboBox.h"
#include "widgets/BaseDialog.h"
#include "widgets/BaseDropdownButton.h"
#include "widgets/BaseSlider.h"
#include "widgets/BaseWindow.h"
#include "widgets/SliderIgnoreScroll.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLayout>
#include <QListView>
#include <QPushButton>
#include <QScreen>
#include <stdexcept>

// The hitTest table stores Qt::Edges cells through the meta-type system, so the type has to be
// declared before addColumn and QFETCH name it. The macro must stand at global scope, outside the
// namespace below.
Q_DECLARE_METATYPE(Qt::Edges)

namespace {

// Hands the event straight to target and returns after it has been handled. No window system
// checks the position, so a test may send a point outside the widget. The buttons argument is the
// state after the event: a left press passes LeftButton, its release NoButton.
void sendMouse(QWidget *target, QEvent::Type type, QPoint localPos, Qt::MouseButton button = Qt::NoButton,
               Qt::MouseButtons buttons = Qt::NoButton)
{
    QMouseEvent event(type, localPos, target->mapToGlobal(localPos), button, buttons, Qt::NoModifier);
    QApplication::sendEvent(target, &event);
}

// Turns the wheel over the middle of target and tells whether anybody took the event. QApplication
// offers an ignored wheel event to the parents in turn, up to the window, so false means that
// target and those parents all left it alone.
bool sendWheel(QWidget *target, int delta)
{
    const QPoint pos(target->width() / 2, target->height() / 2);
    // Only the angle delta is filled in; 120 is one notch of an ordinary wheel and a negative
    // value turns it down.
    QWheelEvent event(pos, target->mapToGlobal(pos), QPoint(), QPoint(0, delta), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QApplication::sendEvent(target, &event);
    return event.isAccepted();
}

// Gives the override cursor as a plain shape, so that QCOMPARE can print both sides. With no
// override set, overrideCursor() is null, and a shape that the tests never expect stands for that.
Qt::CursorShape overrideShape()
{
    QCursor *cursor = QApplication::overrideCursor();
    return cursor ? cursor->shape() : Qt::BitmapCursor; // BitmapCursor: "none"
}

// Counts the presses that reach a widget past the application's filters.
class PressCounter : public QObject {
public:
    int presses = 0;

protected:
    // Application filters run before the filters of the receiving object. A press that the resize
    // filter consumes therefore never arrives here, and presses stays as it was.
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::MouseButtonPress)
            ++presses;
        // Passes every event on, so that counting does not change how the watched widget behaves.
        return false;
    }
};

} // namespace

class TestWidgets : public QObject {
    Q_OBJECT

private slots:
    // Runs once, before the other tests. The filter is a child of qApp and is not removed, so the
    // input of every test passes through it.
    void initTestCase()
    {
        // The application-wide edge-resize filter, as the application installs it.
        qApp->installEventFilter(new ResizeableWindowEventFilter(qApp));
    }

    // The rows fix the band at 8 px inward from the frame with both ends included: x = 108 is
    // still the left edge, x = 109 is inside. The right and bottom lines lie at origin plus size,
    // 500 and 400, one more than QRect::right() and bottom() would give for this frame.
    void hitTest_data()
    {
        QTest::addColumn<QPoint>("pos");
        QTest::addColumn<Qt::Edges>("edges");
        // Frame (100,100) 400x300: right 500, bottom 400.
        QTest::newRow("left") << QPoint(100, 250) << Qt::Edges(Qt::LeftEdge);
        QTest::newRow("left band inner line") << QPoint(108, 250) << Qt::Edges(Qt::LeftEdge);
        QTest::newRow("right") << QPoint(500, 250) << Qt::Edges(Qt::RightEdge);
        QTest::newRow("bottom") << QPoint(300, 400) << Qt::Edges(Qt::BottomEdge);
        QTest::newRow("top") << QPoint(300, 100) << Qt::Edges(Qt::TopEdge);
        QTest::newRow("bottom-left") << QPoint(100, 400) << (Qt::BottomEdge | Qt::LeftEdge);
        QTest::newRow("bottom-right") << QPoint(500, 400) << (Qt::BottomEdge | Qt::RightEdge);
        // 4 px from both edges, so the corner wins here, whereas the rows at 8 px along one edge
        // report that edge alone.
        QTest::newRow("top-left") << QPoint(104, 104) << (Qt::TopEdge | Qt::LeftEdge);
        QTest::newRow("top-right") << QPoint(496, 100) << (Qt::TopEdge | Qt::RightEdge);
        // 8 px from a corner is still the edge: edges are tested first.
        QTest::newRow("8 px below top-left is left") << QPoint(100, 108) << Qt::Edges(Qt::LeftEdge);
        QTest::newRow("8 px right of top-left is top") << QPoint(108, 100) << Qt::Edges(Qt::TopEdge);
        QTest::newRow("8 px left of bottom-right is bottom") << QPoint(492, 400) << Qt::Edges(Qt::BottomEdge);
        QTest::newRow("inside") << QPoint(300, 250) << Qt::Edges();
        QTest::newRow("just inside band") << QPoint(109, 250) << Qt::Edges();
        QTest::newRow("outside left") << QPoint(99, 250) << Qt::Edges();
        // One pixel past the bottom line at 400 is no longer part of the window, so the band does
        // not reach outwards.
        QTest::newRow("outside bottom") << QPoint(300, 401) << Qt::Edges();
    }

    void hitTest()
    {
        QFETCH(QPoint, pos);
        QFETCH(Qt::Edges, edges);
        QCOMPARE(hitTestWindowEdges(pos, QRect(100, 100, 400, 300)), edges);
    }

    // Direction 0 places the popup above the anchor, 1 to the right, 2 below and 3 to the left.
    // The popup is centred on the other axis, and dx and dy are added at the end. For the first
    // row x is 18 + (56 - 120) / 2 = -14 and y is -4 - 80 = -84.
    void popupPlacement_data()
    {
        QTest::addColumn<int>("anchorWidth");
        QTest::addColumn<int>("direction");
        QTest::addColumn<int>("dx");
        QTest::addColumn<int>("dy");
        QTest::addColumn<QPoint>("offset"); // from the anchor's global origin
        // A 56x40 button and a 120x80 menu.
        QTest::newRow("above, record menu") << 56 << 0 << 18 << -4 << QPoint(18 - 32, -4 - 80);
        // Beside the anchor the popup is centred vertically: (40 - 80) / 2 = -20.
        QTest::newRow("right") << 56 << 1 << 0 << 0 << QPoint(56, -20);
        QTest::newRow("below") << 56 << 2 << 5 << 6 << QPoint(5 - 32, 6 + 40);
        QTest::newRow("left") << 56 << 3 << 0 << 0 << QPoint(-120, -20);
        // (55 - 120) / 2 rounds toward zero: -32, not -33.
        QTest::newRow("odd half toward zero") << 55 << 2 << 0 << 0 << QPoint(-32, 40);
    }

    // The anchor is a child at (30, 60), so the expected offset only fits if its position is taken
    // in global coordinates and not relative to the parent.
    void popupPlacement()
    {
        QFETCH(int, anchorWidth);
        QFETCH(int, direction);
        QFETCH(int, dx);
        QFETCH(int, dy);
        QFETCH(QPoint, offset);

        QWidget parent;
        parent.setGeometry(200, 150, 400, 300);
        QWidget anchor(&parent);
        anchor.setGeometry(30, 60, anchorWidth, 40);
        QWidget popup;
        // The popup is never shown; its position must come from the size it was given here.
        popup.resize(120, 80);
        parent.show();
        QVERIFY(QTest::qWaitForWindowExposed(&parent));

        // Worked out from the parent and not from the anchor, and only after the window is
        // exposed, since a window manager may have moved it from the requested place.
        const QPoint origin = parent.mapToGlobal(QPoint(30, 60));
        QCOMPARE(popupPositionFor(&anchor, &popup, direction, dx, dy), origin + offset);
    }

    // An anchor without a parent is its own window, so its own position is the global origin: x =
    // 10 - 32 = -22 and y = 20 + 40 = 60. The two bad directions are the nearest values on either
    // side of the valid 0 to 3.
    void popupPlacementWithoutParentAndBadDirection()
    {
        QWidget anchor;
        anchor.setGeometry(10, 20, 56, 40);
        QWidget popup;
        popup.resize(120, 80);
        QCOMPARE(popupPositionFor(&anchor, &popup, 2, 0, 0), QPoint(10 - 32, 20 + 40));
        for (int bad : {-1, 4}) {
            try {
                popupPositionFor(&anchor, &popup, bad, 0, 0);
                // Reached only if the call did not throw; QFAIL records the failure and leaves the
                // test.
                QFAIL("no exception");
            } catch (const std::invalid_argument &e) {
                // The exception text is the name of the rejected argument.
                QCOMPARE(QString::fromLatin1(e.what()), QStringLiteral("direction"));
            }
        }
    }

    // A window placed at its first show uses the size it shows with, over
    // its owner or, while the owner is hidden, over the screen.
    void centredAtFirstShow()
    {
        QWidget owner;
        owner.setGeometry(300, 200, 800, 600);
        owner.show();
        QVERIFY(QTest::qWaitForWindowExposed(&owner));
        // Taken once while the owner is shown and used in both rounds, because the second round
        // hides the owner.
        const QRect screen = availableScreenArea(&owner);
        for (bool ownerShown : {true, false}) {
            owner.setVisible(ownerShown);
            QWidget window(nullptr, Qt::FramelessWindowHint);
            // A deliberately wrong size at the time of the call. If centreWindowOnFirstShow placed
            // the window by it, the 420x260 window would end up 160 px too far right and 80 px too
            // low.
            window.resize(100, 100);
            centreWindowOnFirstShow(&window, &owner);
            window.resize(420, 260); // as a caller's adjustSize would
            window.show();
            QVERIFY(QTest::qWaitForWindowExposed(&window));
            // With the owner visible its frame is the reference, otherwise the available screen
            // area. One pixel of difference is allowed below because QRect::center() rounds down
            // for even sizes.
            const QPoint middle = ownerShown ? owner.frameGeometry().center() : screen.center();
            QVERIFY2(qAbs(window.frameGeometry().center().x() - middle.x()) <= 1 &&
                         qAbs(window.frameGeometry().center().y() - middle.y()) <= 1,
                     qPrintable(QString("owner shown %1: at %2,%3").arg(ownerShown).arg(window.x()).arg(window.y())));
            // Later shows leave the window where the teacher put it.
            window.hide();
            window.move(screen.topLeft() + QPoint(10, 10));
            window.show();
            // The second show must not centre again: placement belongs to the first show only.
            QCOMPARE(window.pos(), screen.topLeft() + QPoint(10, 10));
        }
    }

    // Resizing about the middle, kept inside the screen near its edges.
    void resizedAboutCentre_data()
    {
        QTest::addColumn<QString>("where");
        QTest::newRow("middle") << "middle";
        QTest::newRow("right and bottom edge") << "bottomRight";
        QTest::newRow("left and top edge") << "topLeft";
    }

    // Growing from 400x300 to 600x400 adds 100 px left and right and 50 px above and below. In the
    // two corner rows that would cross the screen border, so the window has to be pushed back
    // until its edges meet the border.
    void resizedAboutCentre()
    {
        QFETCH(QString, where);
        QWidget window(nullptr, Qt::FramelessWindowHint);
        // The area available to windows, which can be smaller than the screen; the start positions
        // and the checks all use it.
        const QRect screen = availableScreenArea(&window);
        QRect start(0, 0, 400, 300);
        if (where == "middle")
            start.moveCenter(screen.center());
        else if (where == "bottomRight")
            start.moveBottomRight(screen.bottomRight());
        else
            start.moveTopLeft(screen.topLeft());
        window.setGeometry(start);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));

        resizeAboutCentre(&window, QSize(600, 400));
        QCOMPARE(window.size(), QSize(600, 400));
        QVERIFY(screen.contains(window.frameGeometry()));
        // In the free middle the centre must match exactly. Both sizes are even, so
        // QRect::center() rounds the same way before and after and no tolerance is needed.
        if (where == "middle")
            QCOMPARE(window.geometry().center(), start.center());
        else if (where == "bottomRight")
            QCOMPARE(window.frameGeometry().bottomRight(), screen.bottomRight());
        else
            QCOMPARE(window.pos(), screen.topLeft());
    }

    // The slider is 214 px long and the rows leave 7 px at each end, so 200 px carry the values 0
    // to 100, 2 px for each value. A press at 107 gives (107 - 7) / 2 = 50; presses inside the
    // margins give the nearest end.
    void sliderClick_data()
    {
        QTest::addColumn<int>("orientation");
        QTest::addColumn<QPoint>("pos");
        QTest::addColumn<int>("value");
        QTest::newRow("h start margin") << int(Qt::Horizontal) << QPoint(7, 10) << 0;
        QTest::newRow("h middle") << int(Qt::Horizontal) << QPoint(107, 10) << 50;
        QTest::newRow("h end margin") << int(Qt::Horizontal) << QPoint(207, 10) << 100;
        QTest::newRow("h inside start margin") << int(Qt::Horizontal) << QPoint(3, 10) << 0;
        QTest::newRow("h past end clamps") << int(Qt::Horizontal) << QPoint(212, 10) << 100;
        QTest::newRow("h rounds half away") << int(Qt::Horizontal) << QPoint(8, 10) << 1; // 0.5 -> 1
        // Vertical sliders count upwards, so the large y is the minimum.
        QTest::newRow("v bottom is minimum") << int(Qt::Vertical) << QPoint(10, 207) << 0;
        QTest::newRow("v middle") << int(Qt::Vertical) << QPoint(10, 107) << 50;
        QTest::newRow("v top is maximum") << int(Qt::Vertical) << QPoint(10, 7) << 100;
    }

    void sliderClick()
    {
        QFETCH(int, orientation);
        QFETCH(QPoint, pos);
        QFETCH(int, value);

        BaseSlider slider{Qt::Orientation(orientation)};
        slider.setRange(0, 100);
        // No row expects 30, so a press that fails to move the handle shows up, and the
        // right-button check below has a value of its own to keep.
        slider.setValue(30);
        if (orientation == Qt::Horizontal)
            slider.setFixedSize(214, 20);
        else
            slider.setFixedSize(20, 214);
        slider.show();
        QVERIFY(QTest::qWaitForWindowExposed(&slider));

        sendMouse(&slider, QEvent::MouseButtonPress, pos, Qt::LeftButton, Qt::LeftButton);
        QCOMPARE(slider.value(), value);
        sendMouse(&slider, QEvent::MouseButtonRelease, pos, Qt::LeftButton, Qt::NoButton);
        // The release must neither move the handle again nor undo the jump.
        QCOMPARE(slider.value(), value);

        // Other buttons do not jump.
        slider.setValue(30);
        sendMouse(&slider, QEvent::MouseButtonPress, pos, Qt::RightButton, Qt::RightButton);
        sendMouse(&slider, QEvent::MouseButtonRelease, pos, Qt::RightButton, Qt::NoButton);
        QCOMPARE(slider.value(), 30);
    }

    // Hovering maps the pointer over the full width of 200 px, without the margins that a click
    // respects: 50 gives 25, and 199 gives 99.5, cut to 99. Past the end, 250 is held at 100.
    void sliderHoverReportsValueUnderPointer()
    {
        BaseSlider slider(Qt::Horizontal);
        slider.setRange(0, 100);
        slider.setValue(10);
        slider.setFixedSize(200, 20);
        slider.show();
        QVERIFY(QTest::qWaitForWindowExposed(&slider));

        QSignalSpy hovered(&slider, &BaseSlider::sliderHovered);
        // QApplication passes moves without a pressed button only to widgets that track the mouse,
        // so three signals also show that the slider has tracking on.
        sendMouse(&slider, QEvent::MouseMove, QPoint(50, 10));
        sendMouse(&slider, QEvent::MouseMove, QPoint(199, 10));
        sendMouse(&slider, QEvent::MouseMove, QPoint(250, 10));
        QCOMPARE(hovered.count(), 3);
        QCOMPARE(hovered.at(0).at(0).toInt(), 25);
        QCOMPARE(hovered.at(1).at(0).toInt(), 99);
        QCOMPARE(hovered.at(2).at(0).toInt(), 100);
        // Hovering only reports; the value stays at 10.
        QCOMPARE(slider.value(), 10);
    }

    // The extra is two for each whole notch, not a share of the angle: 60 / 120 is no whole notch
    // and adds 0, where scaling would have added 1.
    void sliderWheelAddsTwoPerNotch_data()
    {
        QTest::addColumn<int>("delta");
        QTest::addColumn<int>("extra");
        QTest::newRow("one notch") << 120 << 2;
        QTest::newRow("half notch") << 60 << 0;
        QTest::newRow("notch down") << -120 << -2;
    }

    void sliderWheelAddsTwoPerNotch()
    {
        QFETCH(int, delta);
        QFETCH(int, extra);
        // Compared with a plain slider, which runs the same standard handling.
        QSlider plain(Qt::Horizontal);
        BaseSlider slider(Qt::Horizontal);
        // Both sliders start at 50, far from either end, so that clamping cannot hide the
        // difference between them.
        for (QSlider *s : {&plain, static_cast<QSlider *>(&slider)}) {
            s->setRange(0, 100);
            s->setValue(50);
            sendWheel(s, delta);
        }
        // The standard wheel step depends on application settings, so only the difference from the
        // plain slider is fixed here.
        QCOMPARE(slider.value() - plain.value(), extra);

        slider.setValue(50);
        slider.ignoreWheel = true;
        // With ignoreWheel set the event must also stay unaccepted, which lets a surrounding
        // scroll area have it, and the standard step must not happen either.
        QVERIFY(!sendWheel(&slider, delta));
        QCOMPARE(slider.value(), 50);
    }

    // The number of steps is (max - min) / step made whole. Cutting alone would turn 2.999... into
    // 2 and lose the last step of 0.1..0.7, while rounding alone would turn 2.5 into 3 and run
    // past the maximum. The rows demand both 3 for the former and 2 for the latter.
    void doubleSliderSteps_data()
    {
        QTest::addColumn<double>("min");
        QTest::addColumn<double>("max");
        QTest::addColumn<double>("step");
        QTest::addColumn<int>("steps");
        QTest::newRow("0..1 by 0.01") << 0.0 << 1.0 << 0.01 << 100;
        QTest::newRow("0..1 by 0.1 (9.999...)") << 0.0 << 1.0 << 0.1 << 10;
        QTest::newRow("0.1..0.7 by 0.2 (2.999...)") << 0.1 << 0.7 << 0.2 << 3;
        QTest::newRow("-1..1 by 0.1") << -1.0 << 1.0 << 0.1 << 20;
        QTest::newRow("0..100 by 1") << 0.0 << 100.0 << 1.0 << 100;
        QTest::newRow("0..1 by 0.3 truncates") << 0.0 << 1.0 << 0.3 << 3;
        QTest::newRow("0..2.5 by 1 truncates") << 0.0 << 2.5 << 1.0 << 2;
    }

    void doubleSliderSteps()
    {
        QFETCH(double, min);
        QFETCH(double, max);
        QFETCH(double, step);
        QFETCH(int, steps);

        DoubleSlider slider;
        // Starting at the minimum puts the slider at 0, so the jump to the maximum below is a real
        // change and emits exactly one signal.
        slider.setDoubleRange(min, max, step, min);
        QCOMPARE(slider.minimum(), 0);
        QCOMPARE(slider.maximum(), steps);
        QCOMPARE(slider.singleStep(), 1);

        // The maximum is reachable and reports the last whole step.
        QSignalSpy changed(&slider, &DoubleSlider::doubleValChanged);
        slider.setDoubleVal(max);
        QCOMPARE(slider.value(), steps);
        QCOMPARE(changed.count(), 1);
        // For 0..1 by 0.3 the top position reports 3 * 0.3 = 0.9 and not 1.0. The tolerance
        // absorbs floating-point error in the multiplication.
        QVERIFY(qAbs(changed.at(0).at(0).toDouble() - (min + steps * step)) < 1e-9);
    }

    // The integer position is the distance from the minimum in steps, so 0.5 with a step of 0.01
    // stands at 50, and position 25 reports 0.25 back.
    void doubleSliderValues()
    {
        DoubleSlider slider;
        slider.setDoubleRange(0.0, 1.0, 0.01, 0.5);
        QCOMPARE(slider.value(), 50);
        QSignalSpy changed(&slider, &DoubleSlider::doubleValChanged);
        slider.setValue(25);
        QCOMPARE(changed.count(), 1);
        QVERIFY(qAbs(changed.at(0).at(0).toDouble() - 0.25) < 1e-12);
        slider.setDoubleVal(0.125); // 12.5 rounds half away from zero
        QCOMPARE(slider.value(), 13);
    }

    // A spin box inside a scrolling form must not change its value when the wheel merely passes
    // over it, so it reacts only after it has been given the focus.
    void spinBoxTakesWheelOnlyWhenFocused()
    {
        QWidget window;
        auto *spin = new SpinBoxIgnoreScroll(&window);
        auto *other = new QPushButton(&window);
        other->move(0, 40);
        spin->setRange(0, 100);
        spin->setValue(10);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // hasFocus() is true only in the active window, so the window is activated before the
        // focus is moved about.
        QApplication::setActiveWindow(&window);
        other->setFocus();

        QVERIFY(!sendWheel(spin, 120)); // left to the parent, which scrolls
        QCOMPARE(spin->value(), 10);

        spin->setFocus();
        QTRY_VERIFY(spin->hasFocus());
        sendWheel(spin, 120);
        // Only the direction is checked, not the size of the step.
        QVERIFY(spin->value() > 10);
    }

    // The button acts on a left press followed by a release, wherever that release happens, and
    // its signal carries false as the checked state.
    void dropdownButtonClicks()
    {
        QWidget window;
        auto *button = new BaseDropdownButton(&window);
        button->setText(QStringLiteral("正在共享："));
        window.resize(300, 100);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));

        QSignalSpy clicked(button, &BaseDropdownButton::clicked);
        sendMouse(button, QEvent::MouseButtonPress, QPoint(2, 2), Qt::LeftButton, Qt::LeftButton);
        // Released far outside the button: still a click.
        sendMouse(button, QEvent::MouseButtonRelease, QPoint(250, 90), Qt::LeftButton, Qt::NoButton);
        QCOMPARE(clicked.count(), 1);
        QCOMPARE(clicked.at(0).at(0).toBool(), false);

        // A release without a press, and the right button, do nothing.
        sendMouse(button, QEvent::MouseButtonRelease, QPoint(2, 2), Qt::LeftButton, Qt::NoButton);
        sendMouse(button, QEvent::MouseButtonPress, QPoint(2, 2), Qt::RightButton, Qt::RightButton);
        sendMouse(button, QEvent::MouseButtonRelease, QPoint(2, 2), Qt::RightButton, Qt::NoButton);
        // Still one click: the first release must have cleared the pressed state, or the lone
        // release would have counted as a second click.
        QCOMPARE(clicked.count(), 1);

        button->click();
        QCOMPARE(clicked.count(), 2);
        QCOMPARE(clicked.at(1).at(0).toBool(), false);
    }

    // Run once with room below the box and once at the bottom of the screen, where the list has to
    // open upwards. In both cases 8 px stay free between box and list.
    void comboBoxPopupKeepsGapAndIgnoresWheel()
    {
        QScreen *screen = QGuiApplication::primaryScreen();
        const QRect avail = screen->availableGeometry();

        for (bool nearBottom : {false, true}) {
            BaseComboBox box;
            for (int i = 0; i < 6; ++i)
                box.addItem(QStringLiteral("项目 %1").arg(i));
            box.resize(160, 30);
            // 40 px above the bottom of the available area, a box 30 px high leaves only about 10
            // px beneath it, too little for six items.
            box.move(avail.left() + 100, nearBottom ? avail.bottom() - 40 : avail.top() + 100);
            box.show();
            QVERIFY(QTest::qWaitForWindowExposed(&box));
            QCOMPARE(box.view()->objectName(), QStringLiteral("baseComboBoxListView"));

            box.showPopup();
            // The view sits inside a popup window of its own, and that window is what gets placed
            // on the screen.
            QWidget *popup = box.view()->window();
            QTRY_VERIFY(popup->isVisible());
            const QPoint boxPos = box.mapToGlobal(QPoint(0, 0));
            QCOMPARE(popup->pos().x(), boxPos.x());
            if (nearBottom)
                QCOMPARE(popup->pos().y(), boxPos.y() - box.view()->height() - 8);
            else
                QCOMPARE(popup->pos().y(), boxPos.y() + box.height() + 8);
            box.hidePopup();

            // Index 2 has neighbours on both sides, so a wheel step taken by mistake would show as
            // another index.
            box.setCurrentIndex(2);
            QVERIFY(!sendWheel(&box, -120));
            QCOMPARE(box.currentIndex(), 2);
        }
    }

    // Hiding a title-bar button takes it out of the row and showing it puts it back, so the order
    // depends on where it is inserted. The lambda reads the order from the layout itself.
    void windowButtonsReinsertInOrder()
    {
        BaseWindow window;
        auto order = [&]() {
            QStringList names;
            // The button row is the layout that holds the close button.
            QLayout *buttons = nullptr;
            // indexOf() finds direct items only, so this picks the innermost layout that holds the
            // button. If there is none, the pointer stays null and the list comes out empty, which
            // fails the comparison without a crash.
            for (QLayout *l : window.titleBar->findChildren<QLayout *>())
                if (l->indexOf(window.closeButton) >= 0)
                    buttons = l;
            for (int i = 0; buttons && i < buttons->count(); ++i)
                if (QWidget *w = buttons->itemAt(i)->widget())
                    names << w->objectName().remove(QStringLiteral("titleBar")).remove(QStringLiteral("Button"));
            return names.join(QLatin1Char(','));
        };
        QCOMPARE(order(), QStringLiteral("Pinned,Minimize,Maximize,Close"));
        window.setMinimizeButtonVisible(false);
        QCOMPARE(order(), QStringLiteral("Pinned,Maximize,Close"));
        window.setMinimizeButtonVisible(true);
        QCOMPARE(order(), QStringLiteral("Pinned,Minimize,Maximize,Close"));

        // With both left-hand buttons gone, Minimize returns without its usual neighbour and must
        // come first; Pinned then has to go in ahead of it.
        window.setPinnedButtonVisible(false);
        window.setMinimizeButtonVisible(false);
        window.setMinimizeButtonVisible(true);
        QCOMPARE(order(), QStringLiteral("Minimize,Maximize,Close"));
        window.setPinnedButtonVisible(true);
        QCOMPARE(order(), QStringLiteral("Pinned,Minimize,Maximize,Close"));
        // Showing a visible button again does not duplicate it.
        window.setCloseButtonVisible(true);
        QCOMPARE(order(), QStringLiteral("Pinned,Minimize,Maximize,Close"));
        QCOMPARE(window.closeButton->property("buttonType").toString(), QStringLiteral("TitleBarStandard"));
    }

    // Maximising here means filling the whole screen geometry, panels included, while the Qt
    // window state stays unmaximised. The window therefore has to remember its earlier geometry
    // and bring it back itself.
    void windowMaximizeAndRestore()
    {
        BaseWindow window;
        window.setGeometry(150, 120, 500, 340);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        const QRect before = window.geometry();

        QSignalSpy maximized(&window, &BaseWindow::maximized);
        window.maximizeButton->click();
        QVERIFY(window.isMaximizeChecked());
        // The new geometry may arrive only after the window system has answered, hence the waiting
        // comparison.
        QTRY_COMPARE(window.geometry(), window.screen()->geometry());
        QVERIFY(!(window.windowState() & Qt::WindowMaximized));
        QVERIFY(window.maximizeButton->styleSheet().contains(QStringLiteral("maximize_1.svg")));

        window.maximizeButton->click();
        QVERIFY(!window.isMaximizeChecked());
        QTRY_COMPARE(window.geometry(), before);
        // One signal for each toggle, carrying the new state.
        QCOMPARE(maximized.count(), 2);
        QCOMPARE(maximized.at(0).at(0).toBool(), true);
        QCOMPARE(maximized.at(1).at(0).toBool(), false);
    }

    // Pinning from code checks the button but leaves its style sheet empty; only a click by the
    // user also switches the icon.
    void windowPinChecksWithoutIconFromCode()
    {
        BaseWindow window;
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        window.setStayOnTop(true);
        QVERIFY(window.pinButton->isChecked());
        QVERIFY(window.windowFlags() & Qt::WindowStaysOnTopHint);
        // The native window must carry the hint as well, since the widget flag alone would not
        // keep it on top.
        QVERIFY(window.windowHandle()->flags() & Qt::WindowStaysOnTopHint);
        QVERIFY(window.isVisible()); // changing the flag does not hide the window
        QVERIFY(window.pinButton->styleSheet().isEmpty());

        window.pinButton->click(); // user click: unpins and changes the icon
        QVERIFY(!window.pinButton->isChecked());
        QVERIFY(!(window.windowFlags() & Qt::WindowStaysOnTopHint));
        QVERIFY(window.pinButton->styleSheet().contains(QStringLiteral("pinned_0.svg")));
    }

    // The signal is emitted before click() returns, so no event loop is needed to see it.
    void windowCloseEmitsClosed()
    {
        BaseWindow window;
        window.show();
        QSignalSpy closed(&window, &BaseWindow::closed);
        window.closeButton->click();
        QCOMPARE(closed.count(), 1);
        QVERIFY(!window.isVisible());
    }

    // Moves and presses go to the central widget, while the filter decides by the global position
    // against the window frame. That is why each event carries a local and a global point that
    // must agree.
    void edgeCursors()
    {
        BaseWindow window;
        window.setGeometry(300, 200, 400, 300);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QWidget *body = window.centralWidget();
        const QRect frame = window.frameGeometry();
        PressCounter counter;
        body->installEventFilter(&counter);
        // Sends a full click and tells whether the press got past the application filter. The
        // release is sent in either case, so that no button appears held down at the next step.
        auto pressAt = [&](QPoint global) {
            const QPoint local = body->mapFromGlobal(global);
            const int before = counter.presses;
            QMouseEvent press(QEvent::MouseButtonPress, local, global, Qt::LeftButton, Qt::LeftButton,
                              Qt::NoModifier);
            QApplication::sendEvent(body, &press);
            QMouseEvent release(QEvent::MouseButtonRelease, local, global, Qt::LeftButton, Qt::NoButton,
                                Qt::NoModifier);
            QApplication::sendEvent(body, &release);
            return counter.presses > before; // reached the widget
        };

        auto moveTo = [&](QPoint global) {
            const QPoint local = body->mapFromGlobal(global);
            QMouseEvent event(QEvent::MouseMove, local, global, Qt::NoButton, Qt::NoButton, Qt::NoModifier);
            QApplication::sendEvent(body, &event);
        };
        // The points lie 2 px inside the frame, well within the 8 px band, and the two corner
        // points are that close to both of their edges.
        const QPoint leftEdge(frame.left() + 2, frame.center().y());
        const QPoint bottomRight(frame.x() + frame.width() - 2, frame.y() + frame.height() - 2);
        const QPoint topRight(frame.x() + frame.width() - 2, frame.top() + 2);
        const QPoint bottomEdge(frame.center().x(), frame.y() + frame.height() - 2);

        moveTo(leftEdge);
        QCOMPARE(overrideShape(), Qt::SizeHorCursor);
        moveTo(bottomRight);
        QCOMPARE(overrideShape(), Qt::SizeFDiagCursor);
        moveTo(topRight);
        QCOMPARE(overrideShape(), Qt::SizeBDiagCursor);
        moveTo(bottomEdge);
        QCOMPARE(overrideShape(), Qt::SizeVerCursor);
        // Four resize cursors were shown one after another without a stop in between. A single
        // move inside must leave none, so the filter may not pile up one override cursor for each
        // change.
        moveTo(frame.center());
        QVERIFY(!QApplication::overrideCursor());

        // Leaving the window while a resize cursor shows restores the cursor.
        moveTo(leftEdge);
        QVERIFY(QApplication::overrideCursor());
        QEvent leave(QEvent::Leave);
        QApplication::sendEvent(&window, &leave);
        QVERIFY(!QApplication::overrideCursor());

        // A press on an edge starts a system resize and is consumed; one
        // inside the window reaches it.
        QVERIFY(!pressAt(leftEdge));
        QVERIFY(pressAt(frame.center()));

        // Not resizeable: no cursor, and an edge press reaches the widget.
        window.setResizeable(false);
        moveTo(leftEdge);
        QVERIFY(!QApplication::overrideCursor());
        QVERIFY(pressAt(leftEdge));
        window.setResizeable(true);

        // Maximised: no cursor, and an edge press is not taken for a resize.
        window.maximizeButton->click();
        // The geometry has to settle first, because the edge point below is taken from the
        // maximised frame.
        QTRY_COMPARE(window.geometry(), window.screen()->geometry());
        const QRect maxFrame = window.frameGeometry();
        const QPoint maxLeft(maxFrame.left() + 2, maxFrame.center().y());
        moveTo(maxLeft);
        QVERIFY(!QApplication::overrideCursor());
        QVERIFY(pressAt(maxLeft));
        window.maximizeButton->click();
    }

    // Each showing of a dialog ends with exactly one of accepted or rejected, followed by closed.
    // The lambdas write to one shared list so that the order can be checked as well as the number.
    void dialogSignals()
    {
        BaseDialog dialog;
        QVERIFY(!dialog.resizeable());
        // isHidden() tells whether the button itself was hidden. Before the dialog is shown,
        // isVisible() would be false for every button and prove nothing.
        QVERIFY(dialog.pinButton->isHidden());
        QVERIFY(dialog.minimizeButton->isHidden());
        QVERIFY(dialog.maximizeButton->isHidden());
        QCOMPARE(dialog.windowModality(), Qt::WindowModal);

        QStringList order;
        connect(&dialog, &BaseDialog::accepted, this, [&]() { order << "accepted"; });
        connect(&dialog, &BaseDialog::rejected, this, [&]() { order << "rejected"; });
        connect(&dialog, &BaseWindow::closed, this, [&]() { order << "closed"; });

        dialog.show();
        // The title-bar close button counts as a refusal, like Cancel.
        dialog.closeButton->click();
        QCOMPARE(order.join(','), QStringLiteral("rejected,closed"));

        order.clear();
        dialog.show();
        dialog.okButton->click();
        QCOMPARE(order.join(','), QStringLiteral("accepted,closed"));

        // The OK of the last showing does not carry over.
        order.clear();
        dialog.show();
        dialog.close();
        QCOMPARE(order.join(','), QStringLiteral("rejected,closed"));

        order.clear();
        dialog.show();
        dialog.cancelButton->click();
        QCOMPARE(order.join(','), QStringLiteral("rejected,closed"));
    }

    // The last argument leaves out the Cancel button when true. Prompts delete themselves after
    // closing, so each is held in a QPointer, which becomes null when that happens.
    void promptDialogs()
    {
        QPointer<BaseDialog> withCancel = showPromptDialog(nullptr, QStringLiteral("确定要删除吗？"),
                                                           QStringLiteral("提示"), false);
        QVERIFY(withCancel->isVisible());
        QVERIFY(withCancel->okButton->isVisible());
        QVERIFY(withCancel->cancelButton->isVisible());
        QVERIFY(withCancel->pinButton->isChecked());
        QCOMPARE(withCancel->windowTitle(), QStringLiteral("提示"));
        QCOMPARE(withCancel->promptLabel->text(), QStringLiteral("确定要删除吗？"));
        QSignalSpy accepted(withCancel.data(), &BaseDialog::accepted);
        withCancel->okButton->click();
        QCOMPARE(accepted.count(), 1);
        // The deletion needs the event loop to run, unlike the accepted signal counted just above.
        QTRY_VERIFY(withCancel.isNull()); // deletes itself on close

        QPointer<BaseDialog> noCancel = showPromptDialogWithSize(
            nullptr, QSize(300, 180), QStringLiteral("正在运行中，请勿重复运行..."), QStringLiteral("Zenta"), true);
        QVERIFY(noCancel->okButton->isVisible());
        QVERIFY(!noCancel->cancelButton->isVisible());
        QCOMPARE(noCancel->size(), QSize(300, 180));
        QVERIFY(!noCancel->pinButton->isChecked());
        noCancel->close();
        QTRY_VERIFY(noCancel.isNull());

        // A prompt opens centred over the window that asks.
        QWidget owner;
        owner.setGeometry(300, 200, 800, 600);
        owner.show();
        QVERIFY(QTest::qWaitForWindowExposed(&owner));
        // Over an owner centred at about (700, 500), a 300x180 prompt starts near (550, 410).
        QPointer<BaseDialog> over = showPromptDialogWithSize(&owner, QSize(300, 180), QStringLiteral("确定要退出吗？"),
                                                             QStringLiteral("提示"), false);
        QVERIFY(QTest::qWaitForWindowExposed(over));
        QVERIFY2(qAbs(over->frameGeometry().center().x() - owner.frameGeometry().center().x()) <= 1 &&
                     qAbs(over->frameGeometry().center().y() - owner.frameGeometry().center().y()) <= 1,
                 qPrintable(QString("prompt at %1,%2").arg(over->x()).arg(over->y())));
        over->close();
        QTRY_VERIFY(over.isNull());
    }

    // A toast stands centred across the main window, an eighth of its height from the top, here
    // 800 / 8 = 100 px. Each toast has its own lifetime of 3000 ms, which the two overlapping ones
    // make visible.
    void errorToastPlacementAndLifetime()
    {
        QWidget mainWindow;
        mainWindow.setGeometry(100, 50, 600, 800);
        mainWindow.show();
        QVERIFY(QTest::qWaitForWindowExposed(&mainWindow));

        QElapsedTimer timer;
        // Started before the toast is created, so the measured time is never shorter than the
        // toast's real life.
        timer.start();
        QPointer<QWidget> first = showErrorToast(&mainWindow, QStringLiteral("连麦过程中无法切换场景"));
        QTest::qWait(500);
        QPointer<QWidget> second = showErrorToast(&mainWindow, QStringLiteral("最多只能添加6个场景！"));
        QVERIFY(first && second);
        QVERIFY(first->windowFlags() & Qt::WindowStaysOnTopHint);
        auto *label = first->findChild<QLabel *>(QStringLiteral("label"));
        QVERIFY(label);
        QCOMPARE(label->text(), QStringLiteral("连麦过程中无法切换场景"));

        const QPoint expected = mainWindow.mapToGlobal(QPoint((600 - first->width()) / 2, 800 / 8));
        QCOMPARE(first->pos(), expected);
        // Only the height is compared, since the expected x was worked out from the width of the
        // first toast.
        QCOMPARE(second->pos().y(), expected.y());

        // About 2500 ms are left after the wait of 500 ms, so the limit leaves a good margin.
        QTRY_VERIFY_WITH_TIMEOUT(first.isNull(), 4000);
        // A coarse timer may fire up to 5 % early.
        QVERIFY2(timer.elapsed() >= 2800, qPrintable(QString::number(timer.elapsed())));
        QVERIFY(second); // closes 3000 ms after its own call
        QTRY_VERIFY_WITH_TIMEOUT(second.isNull(), 2000);
    }

    // The toast must be gone as soon as delete returns, without waiting for its timer or the event
    // loop, as a child object of the window would be.
    void errorToastGoesWithMainWindow()
    {
        auto *mainWindow = new QWidget;
        mainWindow->resize(400, 400);
        mainWindow->show();
        QPointer<QWidget> toast = showErrorToast(mainWindow, QStringLiteral("连麦过程中无法切换模式"));
        delete mainWindow;
        QVERIFY(toast.isNull());
    }
};

// Supplies main() with a QApplication, which the widgets need. The generated moc file is included
// after it because a class with Q_OBJECT is defined in this source file.
QTEST_MAIN(TestWidgets)
#include "test_widgets.moc"
