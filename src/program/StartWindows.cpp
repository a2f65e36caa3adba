/*
 * Puts up the program's first windows and connects them. With the application object in place,
 * applyProgramStyle sets the look, checkSingleInstance lets a second copy show its notice and step
 * back, and showLoginWindow opens the sign-in window, whose signal leads to
 * openLiveWindowFromLogin. The application object carries the shared state: the sign-in window and
 * the start-up notices. A request from another copy ends in raiseRunningInstanceWindow.
 */
#include "StartWindows.h"

#include "app/LocaleQText.h"
#include "app/Paths.h"
#include "app/SingleInstance.h"
#include "app/ZentaApp.h"
#include "livewindow/LiveWindow.h"
#include "tools/LoginWindow.h"
#include "widgets/BaseDialog.h"
#include "widgets/BaseWindow.h"
#include "widgets/IClassWindow.h"
#include "widgets/PromptDialog.h"

#include <QApplication>
#include <QDebug>
#include <QEventLoop>
#include <QFile>
#include <QSize>

void applyProgramStyle(QApplication &app)
{
    // Once, however often the style is applied again.
    if (!app.findChild<ResizeableWindowEventFilter *>(QString(), Qt::FindDirectChildrenOnly))
        app.installEventFilter(new ResizeableWindowEventFilter(&app));
    QGuiApplication::setQuitOnLastWindowClosed(false);
    QFile style(QStringLiteral("style.data"));
    if (style.open(QIODevice::ReadOnly))
        app.setStyleSheet(QString::fromUtf8(style.readAll()));
}

// Tries the visible class window, the visible sign-in window, the active window and then the first
// visible top-level window of plain window type. When none is found, nothing happens.
void raiseRunningInstanceWindow()
{
    ZentaApp *app = zentaApp();
    QWidget *window = nullptr;
    if (app) {
        if (QWidget *live = currentClassWindowWidget(); live && live->isVisible())
            window = live;
        else if (QWidget *login = app->loginWindow(); login && login->isVisible())
            window = login;
    }
    if (!window)
        window = QApplication::activeWindow();
    if (!window) {
        for (QWidget *candidate : QApplication::topLevelWidgets()) {
            if (candidate->isVisible() && candidate->windowType() == Qt::Window) {
                window = candidate;
                break;
            }
        }
    }
    if (!window)
        return;
    // Only the minimized bit is taken away, so a window that was maximized before comes back
    // maximized.
    if (window->isMinimized())
        window->setWindowState((window->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    window->show();
    window->raise();
    window->activateWindow();
}

bool checkSingleInstance()
{
    ZentaApp *app = zentaApp();
    // Not deleted here: in the first copy the guard has to stay after this function returns, to
    // receive the raise requests.
    auto *guard = new SingleInstance(configPath(), app);
    if (guard->acquire()) {
        QObject::connect(guard, &SingleInstance::raiseRequested, app, &raiseRunningInstanceWindow);
        return false;
    }

    const QString text = localeQText("App.AlreadyRunning");
    const QString title = QStringLiteral("Zenta");
    QEventLoop loop;
    // `loop` can be captured by reference because exec() below keeps this frame alive until the
    // notice closes.
    auto whenClosed = [guard, &loop] {
        guard->askRunningToRaise();
        loop.quit();
    };
    BaseDialog *notice = showPromptDialogWithSize(nullptr, QSize(300, 180), text, title, true);
    QObject::connect(notice, &BaseWindow::closed, app, whenClosed);
    loop.exec();
    return true;
}

LoginWindow *showLoginWindow()
{
    auto *login = new LoginWindow();
    // Closing then deletes the window, and main quits the program on its destroyed signal. Without
    // this attribute a close would only hide the window and the event loop would run on.
    login->setAttribute(Qt::WA_DeleteOnClose);
    QObject::connect(login, &LoginWindow::openLiveWindow, login, &openLiveWindowFromLogin, Qt::DirectConnection);
    ZentaApp *app = zentaApp();
    if (app)
        app->setLoginWindow(login);
    login->show();
    QStringList notices = app ? app->startupNotices : QStringList();
    if (app && !app->settingsNotSaved.isEmpty())
        notices << app->settingsNotSaved;
    if (!notices.isEmpty()) {
        // Told once: the files are repaired by now.
        const QString text = notices.join(QStringLiteral("\n\n"));
        // Has to be chosen before the list is cleared below: an empty startupNotices means that
        // only the unsaved settings are reported.
        const QString title =
            app->startupNotices.isEmpty() ? localeQText("General.Prompts.XSWL") : startupNoticeTitle();
        app->startupNotices.clear();
        app->settingsNotSaved.clear();
        qInfo().noquote() << "Notice:" << text;
        BaseDialog *notice = showPromptDialogWithSize(login, QSize(420, 240), text, title, true);
        notice->setObjectName(QStringLiteral("startupNotice"));
        // Half the notice's size is taken from the middle of the sign-in window. A window of 800
        // by 600 at (100, 100) has its centre at (499, 399); a notice of 420 by 240 then goes to
        // (290, 280).
        notice->move(login->geometry().center() - notice->rect().center());
    }
    return login;
}

QString startupNoticeTitle()
{
    return localeQText("StartupNotice.Title");
}

void openLiveWindowFromLogin(const QString &className, qlonglong classTime, int classId, bool openClass)
{
    ZentaApp *app = zentaApp();
    openLiveWindow(app ? app->loginWindow() : nullptr, className, classTime, classId, openClass);
}
