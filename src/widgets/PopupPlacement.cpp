#include "PopupPlacement.h"

#include <QEvent>
#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <QStyle>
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

namespace {

// r moved by the least amount that puts it inside area.
QRect keptInside(QRect r, const QRect &area)
{
    if (area.isValid()) {
        r.moveLeft(qMax(area.left(), qMin(r.left(), area.right() + 1 - r.width())));
        r.moveTop(qMax(area.top(), qMin(r.top(), area.bottom() + 1 - r.height())));
    }
    return r;
}

} // namespace

QRect availableScreenArea(QWidget *widget)
{
    QScreen *screen = widget ? widget->screen() : nullptr;
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    return screen ? screen->availableGeometry() : QRect();
}

// Centred on `over` (or on its screen while it is not shown), and kept inside
// the available area of that screen.
void centreWindowOn(QWidget *window, QWidget *over)
{
    const QRect area = availableScreenArea(over);
    const QRect target = over && over->isVisible() && !over->isMinimized() ? over->frameGeometry() : area;
    const QRect r = QStyle::alignedRect(Qt::LeftToRight, Qt::AlignCenter, window->size(), target);
    window->move(keptInside(r, area).topLeft());
}

void resizeAboutCentre(QWidget *window, QSize size)
{
    const QPoint middle = window->geometry().center();
    window->resize(size);
    QRect r = window->geometry();
    r.moveCenter(middle);
    window->move(keptInside(r, availableScreenArea(window)).topLeft());
}

namespace {

// Watches its parent window for the first show event, which comes before the
// native window is mapped, so the window appears in its place at once.
class FirstShowCentring : public QObject {
public:
    FirstShowCentring(QWidget *window, QWidget *over) : QObject(window), window(window), over(over)
    {
        window->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == window && event->type() == QEvent::Show) {
            window->removeEventFilter(this);
            // A place the program chose before showing stays.
            if (!window->testAttribute(Qt::WA_Moved))
                centreWindowOn(window, over);
            deleteLater();
        }
        return false;
    }

private:
    QWidget *window;
    QPointer<QWidget> over;
};

} // namespace

void centreWindowOnFirstShow(QWidget *window, QWidget *over)
{
    new FirstShowCentring(window, over);
}
