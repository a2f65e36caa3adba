/*
 * Lets Qt open the list on the side it prefers, then lines it up with the box.
 */
#include "BaseComboBox.h"

#include <QListView>
#include <QWheelEvent>

BaseComboBox::BaseComboBox(QWidget *parent) : QComboBox(parent)
{
    auto *view = new QListView(this);
    view->setObjectName(QStringLiteral("baseComboBoxListView"));
    setView(view);
    QWidget *popup = view->window();
    popup->setAttribute(Qt::WA_TranslucentBackground);
    popup->setWindowFlags(popup->windowFlags() | Qt::FramelessWindowHint | Qt::NoDropShadowWindowHint);
}

void BaseComboBox::showPopup()
{
    emit aboutToShowPopup();
    QComboBox::showPopup();
    QWidget *popup = view()->window();
    const QPoint box = mapToGlobal(QPoint(0, 0));
    const QPoint list = view()->mapToGlobal(QPoint(0, 0));
    // Keeps the side Qt chose: for a box at y = 100, 30 high, a list below goes to 138.
    const int y = list.y() > box.y() ? box.y() + height() + 8 : box.y() - view()->height() - 8;
    popup->move(box.x(), y);
}

void BaseComboBox::wheelEvent(QWheelEvent *event)
{
    // Left unaccepted, so that a surrounding scroll area can scroll.
    event->ignore();
}
