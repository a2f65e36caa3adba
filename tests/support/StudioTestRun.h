#pragma once

// What the mains and clean-ups of the studio's window tests share beyond
// StudioTestProcess.h: the variables they reserve, a "basic.ini" of their own,
// the run itself, and closing the class and sign-in windows.

#include "LocalPlatform.h"
#include "LocalRtmp.h"
#include "StudioTestProcess.h"
#include "TestProcess.h"

#include "app/StartUp.h"
#include "program/StartWindows.h"
#include "app/ZentaApp.h"
#include "livewindow/LiveWindow.h"
#include "tools/LoginWindow.h"

#include <QDir>
#include <QFile>
#include <QPointer>
#include <QtTest>

#include <initializer_list>
#include <memory>
#include <utility>

namespace studiotest {

// Before any thread: the program's process set-up, and room in the
// environment for what useFreshHome and startPlatform set, and for `extra`.
inline void prepareStudioProcess(std::initializer_list<const char *> extra = {})
{
    prepareProcess();
    reserveEnvironment({"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "ZENTA_REQUEST_TIMEOUT_MS",
                        "ZENTA_API_BASE_URL", "ZENTA_TEACHER_WEB_BASE"});
    reserveEnvironment(extra);
}

// nginx on a free port, and the platform in automatic mode handing out push
// addresses on it; the program pointed at the platform.
struct AutoClassServers {
    LocalRtmp rtmp;
    std::unique_ptr<LocalPlatform> platform;

    bool start()
    {
        if (!startRtmp(rtmp))
            return false;
        platform = std::make_unique<LocalPlatform>(autoSignIn(&rtmp));
        return startPlatform(*platform);
    }
};

// The class window's "basic.ini" in the fresh home, before the program reads it.
inline bool writeBasicIni(const QString &home, const QString &text)
{
    const QString dir = home + "/config/zenta-v2/basic";
    QDir().mkpath(dir);
    QFile ini(dir + "/basic.ini");
    const QByteArray bytes = text.toUtf8();
    return ini.open(QIODevice::WriteOnly) && ini.write(bytes) == bytes.size();
}

// The rest of main: the program's folder, its application object and style,
// then the test built from `args`.
template <typename Test, typename... Args> int runInStudio(int &argc, char **argv, Args &&...args)
{
    enterProgramFolder();
    ZentaApp app(argc, argv);
    applyProgramStyle(app);
    Test test(std::forward<Args>(args)...);
    return QTest::qExec(&test, argc, argv);
}

// Shows the sign-in window, whose page signs in and opens the first class by
// itself; with `platform`, no further class opens by itself. An empty text
// once that class window has started and shows, else what went wrong.
inline QString openFirstClass(QPointer<LoginWindow> &login, QPointer<LiveWindow> &window,
                              LocalPlatform *platform = nullptr)
{
    login = showLoginWindow();
    if (!QTest::qWaitFor([] { return LiveWindow::open() != nullptr; }, 60000))
        return QStringLiteral("no class window within 60 s");
    if (platform && !platform->setSwitch("auto", false))
        return QStringLiteral("the platform kept opening classes");
    window = LiveWindow::open();
    if (!window->startedUp())
        return QStringLiteral("the class window did not start");
    if (!QTest::qWaitForWindowExposed(window))
        return QStringLiteral("the class window did not show");
    return {};
}

// Closes the class window for good; false if it is still there after 15 s.
inline bool closeClassWindow(QPointer<LiveWindow> &window)
{
    if (window)
        window->reallyClose();
    return QTest::qWaitFor([&] { return !window; }, 15000);
}

// Closes the sign-in window; false if it is still there after 10 s.
inline bool closeSignIn(QPointer<LoginWindow> &login)
{
    if (login)
        login->close();
    return QTest::qWaitFor([&] { return !login; }, 10000);
}

} // namespace studiotest
