#include "PopupPlacement.h"

#include <QEvent>
#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <QStyle>
#include <QWidget>
#include <QWindow>
#include <stdexcept>

#include <xcb/xcb.h>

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

void moveToScreenCorner(QWidget *window)
{
    const QRect area = availableScreenArea(window);
    window->move(area.right() - window->width() - 2, area.bottom() - window->height() - 2);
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

namespace {

// Where the X server has the top-left corner of a native window that a
// window manager has put into a frame, in root coordinates; nothing for a
// window straight on the root (Qt's own requests may not have reached the
// server yet, and Qt knows where it is) or when the server cannot be asked.
bool framedWindowOrigin(WId window, QPoint *origin)
{
    xcb_connection_t *connection = xcb_connect(nullptr, nullptr);
    bool known = false;
    if (!xcb_connection_has_error(connection)) {
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
        xcb_query_tree_reply_t *tree =
            xcb_query_tree_reply(connection, xcb_query_tree(connection, xcb_window_t(window)), nullptr);
        if (tree && tree->parent != root) {
            xcb_translate_coordinates_reply_t *reply = xcb_translate_coordinates_reply(
                connection, xcb_translate_coordinates(connection, xcb_window_t(window), root, 0, 0), nullptr);
            if (reply) {
                *origin = QPoint(reply->dst_x, reply->dst_y);
                known = true;
            }
            free(reply);
        }
        free(tree);
    }
    xcb_disconnect(connection);
    return known;
}

// A window manager that reparents a window into its frame, at the very place
// the window asked for, sends it no notice of its position. Qt then keeps the
// position it read while the frame was still at the screen's corner, and
// places drop-down lists and menus there. Once the window is on screen (the
// frame is placed by then), the server's position is told to Qt again; a
// later move goes through the manager, which then tells the window.
class ServerPlacement : public QObject {
public:
    explicit ServerPlacement(QWidget *window) : QObject(window), window(window) { window->installEventFilter(this); }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == window && event->type() == QEvent::Show && window->windowHandle()) {
            window->windowHandle()->removeEventFilter(this);
            window->windowHandle()->installEventFilter(this);
        } else if (window->windowHandle() && watched == window->windowHandle() && event->type() == QEvent::Expose &&
                   window->windowHandle()->isExposed()) {
            window->windowHandle()->removeEventFilter(this);
            QPoint origin;
            if (framedWindowOrigin(window->winId(), &origin)) {
                // The server counts device pixels, Qt the scaled ones; a
                // screen's corner is the same in both.
                const QPoint corner = window->screen()->geometry().topLeft();
                origin = corner + (QPointF(origin - corner) / window->devicePixelRatioF()).toPoint();
                if (origin != window->geometry().topLeft())
                    window->setGeometry(QRect(origin, window->size()));
            }
        }
        return false;
    }

private:
    QWidget *window;
};

} // namespace

void followServerPlacement(QWidget *window)
{
    new ServerPlacement(window);
}
