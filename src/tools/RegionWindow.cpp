/*
 * Puts a frameless frame over the screen and turns its place into the device-pixel rectangle it
 * encloses. Mouse events on the five handles reach eventFilter, which hands the drag to the window
 * system or, when that declines, moves the frame itself with setGeometry. Either way the new place
 * comes back through moveEvent and resizeEvent, which emit regionMoved while the frame is visible.
 * updateMask cuts the window down to its border and has to follow every change of size. Showing
 * reads the stored place and hiding writes it.
 */
#include "RegionWindow.h"
#include "app/IniConfig.h"
#include "app/LocaleQText.h"
#include "widgets/IClassWindow.h"
#include "widgets/PopupPlacement.h"

#include <util/base.h>

#include <QHBoxLayout>
#include <QMouseEvent>
#include <QRegion>
#include <QScreen>
#include <QVBoxLayout>
#include <QWindow>

namespace {

// The widget gets its parent later, when its layout is installed on the window. Style sheet rules
// find it by its object name.
QWidget *part(const char *name, Qt::CursorShape cursor)
{
    auto *widget = new QWidget;
    widget->setObjectName(name);
    widget->setAttribute(Qt::WA_StyledBackground);
    widget->setCursor(cursor);
    return widget;
}

QWidget *fixedPart(const char *name, int width, int height, Qt::CursorShape cursor)
{
    QWidget *widget = part(name, cursor);
    widget->setFixedSize(width, height);
    widget->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    return widget;
}

// The 6 px thickness matches the strip that updateMask keeps along the edges; a thicker line would
// be cut off by the mask.
QWidget *line(const char *name, bool horizontal)
{
    QWidget *widget = part(name, Qt::ArrowCursor);
    if (horizontal) {
        widget->setFixedHeight(6);
        widget->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    } else {
        widget->setFixedWidth(6);
        widget->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
    }
    return widget;
}

} // namespace

RegionWindow::RegionWindow(QWidget *parent)
    : QWidget(parent, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint)
{
    setAttribute(Qt::WA_TranslucentBackground);
    resize(660, 380);
    // With no saved place, the first frame opens in the middle of the screen
    // rather than wherever the window system puts new windows (its corner,
    // under the live bar).
    centreWindowOnFirstShow(this, nullptr);

    moveWidget = fixedPart("moveWidget", 80, 10, Qt::SizeAllCursor);
    topLeftWidget = fixedPart("topLeftWidget", 30, 30, Qt::SizeFDiagCursor);
    topRightWidget = fixedPart("topRightWidget", 30, 30, Qt::SizeBDiagCursor);
    topLeftLine = line("topLeftLine", true);
    topRightLine = line("topRightLine", true);
    bottomLeftWidget = fixedPart("bottomLeftWidget", 30, 30, Qt::SizeBDiagCursor);
    bottomRightWidget = fixedPart("bottomRightWidget", 30, 30, Qt::SizeFDiagCursor);
    bottomLine = line("bottomLine", true);
    leftLine = line("leftLine", false);
    rightLine = line("rightLine", false);
    for (QWidget *handle : {moveWidget, topLeftWidget, topRightWidget, bottomLeftWidget, bottomRightWidget})
        handle->installEventFilter(this);

    auto *top = new QHBoxLayout;
    top->setContentsMargins(0, 0, 0, 0);
    top->setSpacing(0);
    top->addWidget(topLeftWidget, 0, Qt::AlignLeft);
    top->addWidget(topLeftLine, 0, Qt::AlignTop);
    top->addWidget(moveWidget, 0, Qt::AlignTop | Qt::AlignHCenter);
    top->addWidget(topRightLine, 0, Qt::AlignTop);
    top->addWidget(topRightWidget, 0, Qt::AlignRight);
    auto *middle = new QHBoxLayout;
    middle->setContentsMargins(0, 0, 0, 0);
    middle->setSpacing(0);
    middle->addWidget(leftLine, 0, Qt::AlignLeft);
    middle->addWidget(rightLine, 0, Qt::AlignRight);
    auto *bottom = new QHBoxLayout;
    bottom->setContentsMargins(0, 0, 0, 0);
    bottom->setSpacing(0);
    bottom->addWidget(bottomLeftWidget, 0, Qt::AlignLeft | Qt::AlignBottom);
    bottom->addWidget(bottomLine, 0, Qt::AlignBottom);
    bottom->addWidget(bottomRightWidget, 0, Qt::AlignRight | Qt::AlignBottom);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addLayout(top);
    layout->addLayout(middle);
    layout->addLayout(bottom);
    updateMask();
}

// Right and bottom are edges measured from the window's corner, so the border is taken off them to
// get a size. For a 660 x 380 frame at (100, 50), ratio 1.25 and origin (0, 0), the corner is
// (125, 63), the border 13, right 813 and bottom 463: the result is (138, 76) with size 800 x 450.
QRect RegionWindow::regionFor(const QRect &frame, double ratio, const QPoint &screenOrigin)
{
    // Rounded as Qt rounds them for the window system: the window's corner
    // and size each to the nearest device pixel, and the mask's edges (the
    // border's 10 px) to the nearest pixel edge within the window.
    const QPoint corner = screenOrigin + QPoint(qRound((frame.x() - screenOrigin.x()) * ratio),
                                                qRound((frame.y() - screenOrigin.y()) * ratio));
    const int border = qRound(10 * ratio);
    const int right = qRound((frame.width() - 10) * ratio);
    const int bottom = qRound((frame.height() - 10) * ratio);
    return QRect(corner.x() + border, corner.y() + border, right - border, bottom - border);
}

QRect RegionWindow::region()
{
    // Scaling is relative to the frame's own screen: where that starts at x 1920 with ratio 1.25,
    // a frame at 2020 lands at 1920 + 125 = 2045. Without a screen the origin is (0, 0).
    const QScreen *on = screen();
    return regionFor(frameGeometry(), devicePixelRatioF(), on ? on->geometry().topLeft() : QPoint());
}

void RegionWindow::updateMask()
{
    // Only what is drawn: the 6-px lines (the corner handles' borders among
    // them) and the move bar. Without a compositor every other pixel of the
    // window shows black, and a handle reaching into the shared region would
    // be captured with it.
    const QRect all = rect();
    QRegion shape(all);
    shape -= QRegion(all.adjusted(6, 6, -6, -6));
    // The move bar is 10 px high and reaches 4 px past the edge strip, so it is added back whole.
    // The subtraction after it keeps the inside clear whatever geometry the bar has at this
    // moment.
    shape += QRegion(moveWidget->geometry());
    shape -= QRegion(all.adjusted(10, 10, -10, -10));
    setMask(shape);
}

bool RegionWindow::eventFilter(QObject *watched, QEvent *event)
{
    auto *handle = qobject_cast<QWidget *>(watched);
    const bool isHandle = handle && (handle == moveWidget || handle == topLeftWidget || handle == topRightWidget ||
                                     handle == bottomLeftWidget || handle == bottomRightWidget);
    if (!isHandle)
        return false;
    switch (event->type()) {
    case QEvent::MouseButtonPress: {
        QWindow *window = windowHandle();
        Qt::Edges edges;
        if (handle == topLeftWidget)
            edges = Qt::TopEdge | Qt::LeftEdge;
        else if (handle == topRightWidget)
            edges = Qt::TopEdge | Qt::RightEdge;
        else if (handle == bottomLeftWidget)
            edges = Qt::BottomEdge | Qt::LeftEdge;
        else if (handle == bottomRightWidget)
            edges = Qt::BottomEdge | Qt::RightEdge;
        // No edges means the move bar, which asks for a move instead of a resize. A missing native
        // window or a start call that returns false leads to the manual drag below.
        const bool system = window && (edges ? window->startSystemResize(edges) : window->startSystemMove());
        // Without a window manager the frame follows the pointer itself.
        if (!system) {
            dragHandle = handle;
            dragStart = static_cast<QMouseEvent *>(event)->globalPos();
            dragFrame = geometry();
        }
        break;
    }
    case QEvent::MouseMove:
        if (dragHandle == handle) {
            // The delta counts from the press and is applied to the frame as it was then, so
            // clamping does not add up over many moves.
            const QPoint delta = static_cast<QMouseEvent *>(event)->globalPos() - dragStart;
            QRect frame = dragFrame;
            if (handle == moveWidget) {
                frame.translate(delta);
            } else {
                // The dragged edges stop at the least size while the opposite ones stay put.
                // QRect's right() is left + width - 1, hence the + 1 and - 1: with left 100, width
                // 660 and least width 140, right is 759 and left goes no further than 620.
                const QSize least = minimumSizeHint().expandedTo(QSize(140, 60));
                if (handle == topLeftWidget || handle == bottomLeftWidget)
                    frame.setLeft(std::min(frame.left() + delta.x(), frame.right() - least.width() + 1));
                else
                    frame.setRight(std::max(frame.right() + delta.x(), frame.left() + least.width() - 1));
                if (handle == topLeftWidget || handle == topRightWidget)
                    frame.setTop(std::min(frame.top() + delta.y(), frame.bottom() - least.height() + 1));
                else
                    frame.setBottom(std::max(frame.bottom() + delta.y(), frame.top() + least.height() - 1));
            }
            setGeometry(frame);
        }
        break;
    case QEvent::MouseButtonRelease:
        if (dragHandle == handle)
            dragHandle = nullptr;
        break;
    default:
        break;
    }
    return false;
}

void RegionWindow::moveEvent(QMoveEvent *event)
{
    QWidget::moveEvent(event);
    // A hidden frame shares nothing.
    if (isVisible())
        emit regionMoved(region());
}

void RegionWindow::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // A mask does not stretch with its window, so it is rebuilt before the new region is reported.
    updateMask();
    if (isVisible())
        emit regionMoved(region());
}

void RegionWindow::showEvent(QShowEvent *event)
{
    // Without a class window or a stored value the frame keeps the place it has. The stored text
    // is the Base64 form of saveGeometry(), as hideEvent writes it.
    if (IClassWindow *window = currentClassWindow()) {
        try {
            IniConfig &settings = window->windowSettings();
            if (settings.hasUserValue("Region", "Geometry")) {
                const std::string saved = settings.get<std::string>("Region", "Geometry");
                restoreGeometry(QByteArray::fromBase64(QByteArray::fromStdString(saved)));
            }
        } catch (const std::exception &e) {
            blog(LOG_WARNING, "Share region not restored: %s", e.what());
        }
    }
    QWidget::showEvent(event);
    // The constructor built its mask before the layout had placed the move bar. The signal after
    // this goes out even if the frame is back at its old place, since showing alone need not move
    // or resize it.
    updateMask();
    emit regionMoved(region());
}

void RegionWindow::hideEvent(QHideEvent *event)
{
    // A failed save does not stop the hide: the null rectangle at the end is sent either way.
    if (IClassWindow *window = currentClassWindow()) {
        try {
            IniConfig &settings = window->windowSettings();
            settings.set("Region", "Geometry", saveGeometry().toBase64().toStdString());
            settings.save("tmp", "");
        } catch (const std::exception &e) {
            // Where the region was is lost at the end of the run; told once.
            const std::string text = saveFailureToTell(e);
            if (!text.empty())
                window->showErrorPrompt(QString::fromStdString(text));
        }
    }
    QWidget::hideEvent(event);
    emit regionMoved(QRect());
}
