#include "MainWindowRef.h"

#include "LiveWindow.h"
#include "app/ZentaApp.h"

#include <QApplication>

QObject *mainWindowObject()
{
    if (ZentaApp *app = zentaApp())
        return app->mainWindow();
    // Without the application object (widget tests), the open class window is
    // the top-level LiveWindow.
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        if (auto *window = qobject_cast<LiveWindow *>(widget))
            return window;
    }
    return nullptr;
}
