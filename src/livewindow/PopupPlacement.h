#pragma once

#include <QPoint>

class QWidget;

// Global position at which to show popup beside anchor: direction 0 above,
// 1 right, 2 below, 3 left, shifted by (dx, dy). Throws
// std::invalid_argument("direction") for any other direction.
QPoint popupPositionFor(QWidget *anchor, QWidget *popup, int direction, int dx, int dy);
