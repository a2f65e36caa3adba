#pragma once

#include "Http.h"
#include "IniConfig.h"

#include <QApplication>
#include <QMutex>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <util/text-lookup.h>

#include <functional>
#include <memory>
#include <string>

class QThread;
class QWebChannel;
class QWebEngineProfile;

// The application: global configuration, texts, libobs, the shared web profile
// and web channel, and the guarded sign-in window (the open class window is
// IClassWindow's currentClassWindow). Other parts reach
// it as qobject_cast<ZentaApp *>(QCoreApplication::instance()) (or zentaApp())
// and read these members directly.
class ZentaApp : public QApplication {
    Q_OBJECT

public:
    IniConfig globalConfig;
    QMutex timesMutex;
    QString lastOpenTime;   // Misc/LastOpenTime as found at start-up (guarded by timesMutex)
    QString lastStreamTime; // Misc/LastStreamTime as found at start-up (guarded by timesMutex)
    std::string locale;
    lookup_t *textLookup = nullptr;
    QPointer<QWidget> loginWindowGuard;
    QWebEngineProfile *webProfile = nullptr;
    QWebChannel *webChannel = nullptr;
    bool overrideCursorActive = false; // owned by the edge-resize filter
    // What start-up had to repair in the teacher's files, shown once with the
    // sign-in window (Chinese texts).
    QStringList startupNotices;
    // Where a damaged global.ini was kept, for the start-up notice.
    std::string globalIniAside;
    // That the settings cannot be saved and why, for the start-up notice
    // (told once: saveFailureToTell).
    QString settingsNotSaved;

    // Runs the update check (which may end the process), prepares the
    // configuration folder, texts and libobs. A failure after the update check
    // has been shown to the user when the exception leaves the constructor.
    ZentaApp(int &argc, char **argv);
    ~ZentaApp() override;

    void initGlobalConfig();
    void initLocale();
    void initWebEngine();

    // Deletes every window without a parent still there, the sign-in window
    // last: the class windows draw and hold objects through libobs, and every
    // page lives on the web profile. Runs at exit before both go.
    void deleteWindows();

    // The sign-in window (LoginWindow::current() has it typed).
    QWidget *loginWindow() const;
    void setLoginWindow(QWidget *window);

    // Builds, logs and posts the machine-information report; never throws.
    // The post ends at once when abort is aborted.
    void reportMachineInfo(int jid, int uid, const QString &streamId, const RequestAbort *abort = nullptr);

    // Runs work on a thread of its own. Its requests take the token handed
    // to it: at exit (or abortBackgroundWork) each is aborted and its thread
    // joined, so no report outlives the application.
    void runInBackground(std::function<void(const RequestAbort &abort)> work);
    void abortBackgroundWork();
    int backgroundWorkCount();

private:
    void releaseEngine();
    // Goes on after a folder or save that failed when the studio can
    // (canGoOnWithout), noting what the teacher is told; rethrows otherwise.
    void goOnWithoutSaving(const FileError &error);

    struct BackgroundWork {
        QThread *thread;
        std::shared_ptr<RequestAbort> abort;
    };
    QMutex backgroundMutex;
    QList<BackgroundWork> backgroundWork;
};

// The running application object, or null.
ZentaApp *zentaApp();

// The bridge object "zentaApp" of the web channel.
class ZentaAppDelegate : public QObject {
    Q_OBJECT

public:
    explicit ZentaAppDelegate(ZentaApp *app);

public slots:
    // Opens an http or https address in the system's browser; other schemes are refused.
    void openInBrowser(const QString &url);

private:
    ZentaApp *app_;
};
