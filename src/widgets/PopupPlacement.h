#pragma once

#include <QPoint>
#include <QRect>
#include <QSize>

class QWidget;

// Global position at which to show popup beside anchor: direction 0 above,
// 1 right, 2 below, 3 left, shifted by (dx, dy). Throws
// std::invalid_argument("direction") for any other direction.
QPoint popupPositionFor(QWidget *anchor, QWidget *popup, int direction, int dx, int dy);

// Moves window so that it is centred on over (on over's screen while over is
// not shown, or on the primary screen without one), inside the screen's
// available area.
void centreWindowOn(QWidget *window, QWidget *over);

// Centres window on over as centreWindowOn does, once, just before window is
// first shown (when the size it shows with is known), unless the window was
// moved to a place of its own before that.
void centreWindowOnFirstShow(QWidget *window, QWidget *over);

// Resizes window about its middle (kept inside its screen's available area),
// so that a centred window stays centred.
void resizeAboutCentre(QWidget *window, QSize size);

// Moves window to the bottom-right corner of its screen's available area.
void moveToScreenCorner(QWidget *window);

// The available area of widget's screen (the primary screen without one).
QRect availableScreenArea(QWidget *widget);

// Keeps Qt's idea of where window is on the screen equal to the X server's
// each time the window is shown (see the source for why).
void followServerPlacement(QWidget *window);
