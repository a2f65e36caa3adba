/*
 * Tries the student's rectangle in the four corners and keeps the one with the smallest summed
 * overlap.
 */
#include "StudentPlacement.h"

QPointF studentPlacement(const QSizeF &canvas, const QSizeF &student, const QList<QRectF> &placed)
{
    const QRectF area(QPointF(0, 0), canvas);
    const double x = canvas.width() - student.width(), y = canvas.height() - student.height();
    const QPointF corners[] = {{x, 0}, {x, y}, {0, y}, {0, 0}};
    QPointF best = corners[0];
    double bestCovered = -1;
    for (const QPointF &corner : corners) {
        const QRectF rect(corner, student);
        double covered = 0;
        for (const QRectF &item : placed) {
            const QRectF shown = item.normalized() & area;
            // On a 1920x1080 canvas, items showing 1866240 square pixels or more are skipped.
            if (shown.width() * shown.height() >= 0.9 * canvas.width() * canvas.height())
                continue;
            const QRectF overlap = shown & rect;
            // Areas add up per item, so a spot under two stacked items counts twice.
            covered += overlap.width() * overlap.height();
        }
        if (bestCovered < 0 || covered < bestCovered) {
            best = corner;
            bestCovered = covered;
        }
    }
    return best;
}
