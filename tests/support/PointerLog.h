#pragma once

#include <QApplication>
#include <QMouseEvent>
#include <QPointer>
#include <QWidget>

// What of the pointer reached a widget, to know when the X server's events
// have been handled rather than waiting a while. Installed on a widget it
// counts that widget's events; made with a target it counts what reaches the
// target or any widget inside it.
class PointerLog : public QObject {
public:
    PointerLog() = default;
    explicit PointerLog(QWidget *target) : target(target) { qApp->installEventFilter(this); }

    int presses = 0;
    int releases = 0;
    int moves = 0;
    QPoint lastMove;
    QPoint lastGlobalMove; // in Qt's (device-independent) screen coordinates

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        const QEvent::Type type = event->type();
        if (type != QEvent::MouseButtonPress && type != QEvent::MouseButtonRelease && type != QEvent::MouseMove)
            return false;
        if (target) {
            auto *widget = qobject_cast<QWidget *>(watched);
            if (!widget || (widget != target && !target->isAncestorOf(widget)))
                return false;
        }
        if (type == QEvent::MouseButtonPress)
            ++presses;
        else if (type == QEvent::MouseButtonRelease)
            ++releases;
        else {
            ++moves;
            lastMove = static_cast<QMouseEvent *>(event)->pos();
            lastGlobalMove = static_cast<QMouseEvent *>(event)->globalPos();
        }
        return false;
    }

private:
    QPointer<QWidget> target;
};
