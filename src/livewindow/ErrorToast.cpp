/*
 * Shows an error text in a small frameless window over the upper part of a given window and closes
 * it after three seconds. showErrorToast() builds the toast and places it once, then hands the
 * same placing step to an event filter on the main window, which repeats it as that window moves
 * or resizes.
 */
#include "ErrorToast.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QTimer>
#include <QToolButton>

#include <functional>

namespace {

// Keeps a toast over its window while it is up.
class ToastPlacement : public QObject {
public:
    // A child of the toast, so it goes with it, and Qt drops a destroyed filter from the main
    // window by itself: no placing is tried for a toast that has gone.
    ToastPlacement(QWidget *mainWindow, QWidget *toast, std::function<void()> place)
        : QObject(toast), place(std::move(place))
    {
        mainWindow->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        const QEvent::Type type = event->type();
        if (type == QEvent::Move || type == QEvent::Resize || type == QEvent::Show ||
            type == QEvent::WindowStateChange)
            place();
        return false;
    }

private:
    std::function<void()> place;
};

} // namespace

QWidget *showErrorToast(QWidget *mainWindow, const QString &text)
{
    auto *window = new QWidget(mainWindow, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    window->setObjectName(QStringLiteral("window"));
    window->setAttribute(Qt::WA_TranslucentBackground);
    window->setAttribute(Qt::WA_DeleteOnClose);

    auto *widget = new QWidget(window);
    widget->setObjectName(QStringLiteral("widget"));
    widget->setAttribute(Qt::WA_StyledBackground);
    auto *icon = new QToolButton(widget);
    icon->setObjectName(QStringLiteral("icon"));
    icon->setFixedSize(30, 30);
    auto *label = new QLabel(text, widget);
    label->setObjectName(QStringLiteral("label"));

    auto *inner = new QHBoxLayout(widget);
    inner->setContentsMargins(20, 6, 20, 6);
    inner->setSpacing(10);
    inner->addWidget(icon);
    inner->addWidget(label);

    auto *outer = new QHBoxLayout(window);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    outer->addWidget(widget);

    window->setStyleSheet(QStringLiteral("QWidget#widget { border-radius: 4px; background: #FFFFFF; }"
                                         "QToolButton#icon { border: none; padding: 0px; background: transparent;"
                                         " qproperty-icon: url(./images/error.svg); qproperty-iconSize: 20px; }"
                                         "QLabel#label { color: #333333; font-size: 14px; }"));
    // Placed before it is shown, and again whenever the window it belongs
    // to moves or changes size (a window manager may still be placing it).
    window->adjustSize();
    if (mainWindow) {
        auto place = [window, mainWindow]() {
            // Centred, an eighth of the height down: a toast 300 px wide on a 1200 x 800 window
            // goes to (450, 100), then to screen coordinates.
            const QPoint local((mainWindow->width() - window->width()) / 2, mainWindow->height() / 8);
            window->move(mainWindow->mapToGlobal(local));
        };
        place();
        new ToastPlacement(mainWindow, window, place);
    }
    window->show();

    QPointer<QWidget> guard(window);
    // With the main window as context the timer is dropped when that window goes; the guard is
    // null when the toast was closed earlier, and close() deletes it through WA_DeleteOnClose.
    QTimer::singleShot(3000, mainWindow ? static_cast<QObject *>(mainWindow) : window, [guard]() {
        if (guard)
            guard->close();
    });
    return window;
}
