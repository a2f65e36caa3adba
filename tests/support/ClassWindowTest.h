#pragma once

// Helpers of the tests that open the class window in their own process.

#include "LocalPlatform.h"
#include "ObsTestEnv.h"
#include "TestProcess.h"
#include "livewindow/EngineSetup.h"
#include "livewindow/LiveWindow.h"

#include <QApplication>
#include <QDir>
#include <QPointer>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace classwindowtest {

// The class window and the windows that live and die with it.
inline QList<QWidget *> strayWindows()
{
    QList<QWidget *> found;
    for (QWidget *w : QApplication::topLevelWidgets()) {
        const QString cls = w->metaObject()->className();
        if (cls == "LiveWindow" || cls == "WhiteBoardView" || cls == "LiveBar" || cls == "RegionWindow" ||
            cls == "VideoCallWindow" || cls == "PPTControlBarView" || cls == "ClassOpeningDialog")
            found << w;
    }
    return found;
}

// Closes the window without asking and waits until it and its companions are gone.
inline void closeForGood(LiveWindow *window)
{
    QPointer<LiveWindow> guard(window);
    window->reallyClose();
    QTRY_VERIFY_WITH_TIMEOUT(!guard, 10000);
    QTRY_VERIFY_WITH_TIMEOUT(strayWindows().isEmpty(), 5000);
}

// Closes every class window a failed check left open. Closing one takes its
// companions with it, so the next one is looked for afresh each time.
inline void closeAll()
{
    auto first = []() -> LiveWindow * {
        for (QWidget *w : QApplication::topLevelWidgets())
            if (auto *window = qobject_cast<LiveWindow *>(w))
                return window;
        return nullptr;
    };
    while (LiveWindow *window = first()) {
        closeForGood(window);
        if (QTest::currentTestFailed())
            return;
    }
}

// libobs with our modules as the program loads them, the local platform as
// the program's service, and a stand-in for the sign-in window.
struct Environment {
    std::unique_ptr<ObsTestEnv> obs;
    std::unique_ptr<LocalPlatform> platform;
    std::unique_ptr<QWidget> login;

    // "" when everything runs, else what did not.
    QString start(const char *requestTimeoutMs)
    {
        registerObsQtTypes();
        obs = std::make_unique<ObsTestEnv>(ObsTestEnv::Video(), false);
        if (!obs->ok())
            return obs->error();
        // As the program does: our modules two levels above its folder.
        engine::loadModulesOnce(ZENTA_BIN_DIR);
        platform = std::make_unique<LocalPlatform>();
        QString error;
        if (!platform->start(&error))
            return error;
        qputenv("ZENTA_API_BASE_URL", platform->apiBaseUrl().toUtf8());
        qputenv("ZENTA_TEACHER_WEB_BASE", platform->teacherWebBase().toUtf8());
        qputenv("ZENTA_REQUEST_TIMEOUT_MS", requestTimeoutMs);
        login = std::make_unique<QWidget>();
        login->setObjectName("signIn");
        login->show();
        return QString();
    }

    // The window first, then the platform, then libobs.
    void stop()
    {
        login.reset();
        platform.reset();
        obs.reset();
    }
};

// main() of such a test: a configuration folder of its own, and the
// program's folder as the working directory (images and data are found there).
template <typename Test> int runTest(int argc, char **argv)
{
    reserveEnvironment({"ZENTA_API_BASE_URL", "ZENTA_TEACHER_WEB_BASE", "ZENTA_REQUEST_TIMEOUT_MS"});
    QTemporaryDir config;
    qputenv("XDG_CONFIG_HOME", config.path().toUtf8());
    if (qEnvironmentVariableIsEmpty("QT_XCB_GL_INTEGRATION"))
        qputenv("QT_XCB_GL_INTEGRATION", "xcb_egl");
    QDir::setCurrent(ZENTA_BIN_DIR);
    QApplication app(argc, argv);
    Test test;
    return QTest::qExec(&test, argc, argv);
}

} // namespace classwindowtest
