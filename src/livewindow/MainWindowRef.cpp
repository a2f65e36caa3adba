#include "MainWindowRef.h"

#include <QApplication>
#include <QWidget>

QObject *mainWindowObject()
{
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        if (widget->inherits("LiveWindow"))
            return widget;
    }
    return nullptr;
}
