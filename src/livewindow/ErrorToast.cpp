#include "ErrorToast.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QTimer>
#include <QToolButton>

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
    window->show();

    if (mainWindow) {
        const QPoint local((mainWindow->width() - window->width()) / 2, mainWindow->height() / 8);
        window->move(mainWindow->mapToGlobal(local));
    }

    QPointer<QWidget> guard(window);
    QTimer::singleShot(3000, mainWindow ? static_cast<QObject *>(mainWindow) : window, [guard]() {
        if (guard)
            guard->close();
    });
    return window;
}
