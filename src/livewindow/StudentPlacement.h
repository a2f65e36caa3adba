#pragma once

#include <QList>
#include <QPointF>
#include <QRectF>
#include <QSizeF>

// Where the student's picture goes on the canvas when a call starts: the
// corner where it covers least of what the teacher placed (top right, then
// bottom right, bottom left, top left on a tie). Pictures that fill nearly
// the whole canvas (a background) are under it anyway and do not count.
QPointF studentPlacement(const QSizeF &canvas, const QSizeF &student, const QList<QRectF> &placed);
