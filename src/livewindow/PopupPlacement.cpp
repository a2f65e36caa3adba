#include "PopupPlacement.h"

#include <QWidget>
#include <stdexcept>

QPoint popupPositionFor(QWidget *anchor, QWidget *popup, int direction, int dx, int dy)
{
    if (direction < 0 || direction > 3)
        throw std::invalid_argument("direction");

    QPoint origin = anchor->pos();
    if (QWidget *parent = anchor->parentWidget())
        origin = parent->mapToGlobal(origin);

    const int aw = anchor->width(), ah = anchor->height();
    const int pw = popup->width(), ph = popup->height();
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
