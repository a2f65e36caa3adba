/*
 * Starts the program in a fixed order and turns an exception into exit code 1. The log handlers
 * come first, so that messages of the later steps pass through them; the windows come last, as
 * they need the application object.
 */
#include "AppWindows.h"
#include "StartWindows.h"
#include "app/CrashReport.h"
#include "app/StartUp.h"
#include "program/StartWindows.h"
#include "app/ZentaApp.h"

#include <util/base.h>

#include <exception>

int main(int argc, char **argv)
{
    // Every log line goes out with its addresses masked.
    qInstallMessageHandler(qtMessageHandler);
    base_set_log_handler(libobsLogHandler, nullptr);
    prepareProcess();
    setProcessPrivileges();
    installCrashReporting();

    try {
        ZentaApp app(argc, argv);
        // A second try inside the lifetime of `app`, so that the error is shown while the
        // application object still exists.
        try {
            applyProgramStyle(app);

            offerPendingCrashReport();

            if (checkSingleInstance())
                return 0;

            LoginWindow *login = showLoginWindow();
            QObject::connect(login, &QObject::destroyed, &app, &QCoreApplication::quit);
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
