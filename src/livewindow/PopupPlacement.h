#pragma once

#include <QPoint>
#include <QRect>

class QWidget;

// Global position at which to show popup beside anchor: direction 0 above,
// 1 right, 2 below, 3 left, shifted by (dx, dy). Throws
// std::invalid_argument("direction") for any other direction.
QPoint popupPositionFor(QWidget *anchor, QWidget *popup, int direction, int dx, int dy);

// Moves window so that it is centred on over (on over's screen while over is
// not shown, or on the primary screen without one), inside the screen's
// available area.
void centreWindowOn(QWidget *window, QWidget *over);

// The available area of widget's screen (the primary screen without one).
QRect availableScreenArea(QWidget *widget);
