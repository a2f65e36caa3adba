/*
 * Prepares the process, builds the application object, then shows the sign-in window and runs the
 * event loop. Errors after construction are shown by the inner handler while the application
 * object still exists; the outer one just turns a failed constructor into exit code 1.
 */
#include "AppWindows.h"
#include "CrashReport.h"
#include "StartUp.h"
#include "ZentaApp.h"

#include <QFile>

#include <exception>

int main(int argc, char **argv)
{
    prepareProcess();
    setProcessPrivileges();
    installCrashReporting();
    qInstallMessageHandler(qtMessageHandler);

    try {
        ZentaApp app(argc, argv);
        try {
            QGuiApplication::setQuitOnLastWindowClosed(false);

            QFile styleFile(QStringLiteral("style.data"));
            if (styleFile.open(QIODevice::ReadOnly))
                app.setStyleSheet(QString::fromUtf8(styleFile.readAll()));

            offerPendingCrashReport();

            if (checkSingleInstance())
                return 0;

            auto *login = new LoginWindow();
            login->setAttribute(Qt::WA_DeleteOnClose);
            // With quitting on the last closed window switched off, this is what ends exec():
            // closing the sign-in window deletes it, and its destruction quits.
            QObject::connect(login, &QObject::destroyed, &app, &QCoreApplication::quit);
            QObject::connect(login, &LoginWindow::openLiveWindow, login, &openLiveWindowFromLogin,
                             Qt::DirectConnection);
            app.setLoginWindow(login);
            login->show();
            return app.exec();
        } catch (const std::exception &error) {
            showStartupError(QString::fromUtf8(error.what()));
            return 1;
        }
    } catch (const std::exception &) {
        // The application object has shown the error before giving up.
        return 1;
    }
}
