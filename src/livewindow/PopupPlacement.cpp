/*
 * Computes global positions for popups beside an anchor widget, and moves windows to the centre of
 * another window without leaving the screen's available area.
 */
#include "PopupPlacement.h"

#include <QGuiApplication>
#include <QScreen>
#include <QStyle>
#include <QWidget>
#include <stdexcept>

QPoint popupPositionFor(QWidget *anchor, QWidget *popup, int direction, int dx, int dy)
{
    if (direction < 0 || direction > 3)
        throw std::invalid_argument("direction");

    // pos() is relative to the parent, so a child's origin has to be mapped to global coordinates;
    // without a parent it is global already.
    QPoint origin = anchor->pos();
    if (QWidget *parent = anchor->parentWidget())
        origin = parent->mapToGlobal(origin);

    const int aw = anchor->width(), ah = anchor->height();
    const int pw = popup->width(), ph = popup->height();
    // 0 is above, 1 right, 2 below, 3 left, centred along the other axis: for direction 2, a 100
    // wide anchor and a 40 wide popup give x + 30.
    switch (direction) {
    case 0:
        return QPoint(origin.x() + dx + (aw - pw) / 2, origin.y() + dy - ph);
    case 1:
        return QPoint(origin.x() + dx + aw, origin.y() + dy + (ah - ph) / 2);
    case 2:
        return QPoint(origin.x() + dx + (aw - pw) / 2, origin.y() + dy + ah);
    default:
        return QPoint(origin.x() + dx - pw, origin.y() + dy + (ah - ph) / 2);
    }
}

QRect availableScreenArea(QWidget *widget)
{
    QScreen *screen = widget ? widget->screen() : nullptr;
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    // The null rectangle is invalid, which makes centreWindowOn skip its clamping.
    return screen ? screen->availableGeometry() : QRect();
}

// Centred on `over` (or on its screen while it is not shown), and kept inside
// the available area of that screen.
void centreWindowOn(QWidget *window, QWidget *over)
{
    const QRect area = availableScreenArea(over);
    const QRect target = over && over->isVisible() && !over->isMinimized() ? over->frameGeometry() : area;
    QRect r = QStyle::alignedRect(Qt::LeftToRight, Qt::AlignCenter, window->size(), target);
    if (area.isValid()) {
        // right() is left + width - 1, hence the + 1. The outer qMax lets a window wider than the
        // area keep its left edge visible.
        r.moveLeft(qMax(area.left(), qMin(r.left(), area.right() + 1 - r.width())));
        r.moveTop(qMax(area.top(), qMin(r.top(), area.bottom() + 1 - r.height())));
    }
    window->move(r.topLeft());
}
