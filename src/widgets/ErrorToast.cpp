#include "ErrorToast.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QScreen>
#include <QTimer>
#include <QToolButton>

#include <algorithm>
#include <functional>

namespace {

// Keeps a toast over its window while it is up.
class ToastPlacement : public QObject {
public:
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
    // No wider than the window it belongs to (a small one, as the call's):
    // a longer text wraps.
    const int widest = mainWindow ? std::max(mainWindow->width() - 20, 160) : window->width();
    if (window->width() > widest) {
        label->setWordWrap(true);
        // What the row leaves the text: the margins, the icon and the gap.
        const QMargins m = inner->contentsMargins();
        const int textWidth = widest - m.left() - m.right() - icon->width() - inner->spacing();
        const int textHeight = label->heightForWidth(textWidth);
        label->setFixedSize(textWidth, textHeight);
        window->setFixedSize(widest, std::max(textHeight, icon->height()) + m.top() + m.bottom());
    }
    if (mainWindow) {
        auto place = [window, mainWindow]() {
            const QPoint local((mainWindow->width() - window->width()) / 2, mainWindow->height() / 8);
            QPoint at = mainWindow->mapToGlobal(local);
            // Whole on the screen, also for a window at its edge.
            if (const QScreen *screen = mainWindow->screen()) {
                const QRect area = screen->availableGeometry();
                at.setX(std::clamp(at.x(), area.left(), std::max(area.left(), area.right() + 1 - window->width())));
                at.setY(std::clamp(at.y(), area.top(), std::max(area.top(), area.bottom() + 1 - window->height())));
            }
            window->move(at);
        };
        place();
        new ToastPlacement(mainWindow, window, place);
    }
    window->show();

    QPointer<QWidget> guard(window);
    QTimer::singleShot(3000, mainWindow ? static_cast<QObject *>(mainWindow) : window, [guard]() {
        if (guard)
            guard->close();
    });
    return window;
}
