#include "ZentaApp.h"

#include "Paths.h"
#include "QNetworkError.h"
#include "QtTranslations.h"
#include "StartUp.h"
#include "UpdateCheck.h"
#include "WebBridge.h"
#include "XDisplay.h"

#include "app/LocaleQText.h"

#include <obs.h>
#include <util/platform.h>
#include <util/text-lookup.h>

#include <QDesktopServices>
#include <QMutexLocker>
#include <QThread>
#include <QUrl>
#include <QWebChannel>
#include <QWebEngineProfile>
#include <QWebEngineSettings>

#include <clocale>
#include <stdexcept>

ZentaApp *zentaApp()
{
    return qobject_cast<ZentaApp *>(QCoreApplication::instance());
}

ZentaApp::ZentaApp(int &argc, char **argv) : QApplication(argc, argv)
{
    // Qt has set the locale from the environment; libobs parses numbers in "C".
    setlocale(LC_NUMERIC, "C");
    // Qt's own dialog texts in the program's default language until the
    // configured one is known.
    installQtTranslations("zh-CN");
    // An update failure is told before the settings are opened: in the
    // stored language already.
    try {
        const std::string early = dataPath() + "vexadesk/locale/" + storedInterfaceLanguage() + ".ini";
        if (os_file_exists(early.c_str()))
            textLookup = text_lookup_create(early.c_str());
    } catch (const std::exception &) {
    }

    try {
        checkForUpdate();
    } catch (const QNetworkError &error) {
        showUpdateNetworkErrorAndExit(localeQText("Update.NetworkFailed"), QString::fromUtf8(error.what()));
    } catch (const std::exception &error) {
        showUpdateErrorAndExit(QString::fromUtf8(error.what()));
    }

    try {
        initGlobalConfig();
        initLocale();
        // Told in the language the repaired file gives.
        if (!globalIniAside.empty())
            startupNotices.prepend(localeQText("StartupNotice.GlobalIniDamaged") + QStringLiteral("\n") +
                                   QString::fromStdString(globalIniAside) + QStringLiteral("\n") +
                                   localeQText("StartupNotice.GlobalIniDefaults"));
        installQtTranslations(locale);
        {
            QMutexLocker locker(&timesMutex);
            lastOpenTime = QString::fromStdString(globalConfig.get<std::string>("Misc", "LastOpenTime"));
            lastStreamTime = QString::fromStdString(globalConfig.get<std::string>("Misc", "LastStreamTime"));
        }
        globalConfig.set("Misc", "LastOpenTime", currentTimeString().toStdString());
        try {
            globalConfig.save("tmp", "");
        } catch (const FileError &error) {
            goOnWithoutSaving(error);
        }

        if (!prepareObsDisplay())
            throw std::runtime_error("Failed to startup VEXA: cannot open the X display");
        const std::string moduleConfig = configPath() + "plugin_config";
        if (!obs_startup(locale.c_str(), moduleConfig.c_str(), nullptr))
            throw std::runtime_error("Failed to startup VEXA");

        initWebEngine();
    } catch (const std::exception &error) {
        // Shown while the application object still exists; main ends with a
        // non-zero code when the exception leaves the constructor. A
        // settings folder that cannot be used is told in the interface's
        // language, the library's words go to the log.
        releaseEngine();
        if (const auto *file = dynamic_cast<const FileError *>(&error)) {
            blog(LOG_ERROR, "%s", error.what());
            showStartupError(QString::fromStdString(teacherText(*file)));
        } else {
            showStartupError(QString::fromUtf8(error.what()));
        }
        throw;
    }
}

void ZentaApp::goOnWithoutSaving(const FileError &error)
{
    if (!canGoOnWithout(error))
        throw error;
    const std::string text = saveFailureToTell(error);
    if (!text.empty())
        settingsNotSaved = QString::fromStdString(text);
}

ZentaApp::~ZentaApp()
{
    abortBackgroundWork();
    // Quitting with a class open: its preview would go on drawing through
    // libobs while libobs frees what it draws.
    deleteWindows();
    releaseEngine();
    loginWindowGuard.clear();
}

void ZentaApp::runInBackground(std::function<void(const RequestAbort &abort)> work)
{
    auto abort = std::make_shared<RequestAbort>();
    QThread *thread = QThread::create([work = std::move(work), abort]() { work(*abort); });
    {
        QMutexLocker locker(&backgroundMutex);
        backgroundWork.append({thread, abort});
    }
    connect(thread, &QThread::finished, this, [this, thread]() {
        // Work that abortBackgroundWork took over is deleted there.
        bool listed = false;
        {
            QMutexLocker locker(&backgroundMutex);
            for (int i = 0; i < backgroundWork.size() && !listed; ++i) {
                if (backgroundWork[i].thread == thread) {
                    backgroundWork.removeAt(i);
                    listed = true;
                }
            }
        }
        // Deleted here rather than later: the program may leave its event
        // loop before a later deletion would run.
        if (listed) {
            thread->wait();
            delete thread;
        }
    });
    thread->start();
}

void ZentaApp::abortBackgroundWork()
{
    QList<BackgroundWork> running;
    {
        QMutexLocker locker(&backgroundMutex);
        running = backgroundWork;
        backgroundWork.clear();
    }
    for (const BackgroundWork &work : running)
        work.abort->abort();
    // Aborted requests end within milliseconds; the bound only guards
    // against work that is not a request.
    for (const BackgroundWork &work : running) {
        if (!work.thread->wait(3000))
            blog(LOG_WARNING, "Background work still running at exit");
        else
            delete work.thread;
    }
}

int ZentaApp::backgroundWorkCount()
{
    QMutexLocker locker(&backgroundMutex);
    return backgroundWork.size();
}

void ZentaApp::releaseEngine()
{
    if (obs_initialized())
        obs_shutdown();
    closeObsDisplay();
    if (textLookup) {
        text_lookup_destroy(textLookup);
        textLookup = nullptr;
    }
}

void ZentaApp::initGlobalConfig()
{
    const std::string base = configPath();
    // A folder that cannot be written (read-only, a full disk): the studio
    // goes on with its settings in memory, and the teacher is told.
    for (const char *folder : {"basic", "crashes", "plugin_config"}) {
        try {
            makeDirectories(base + folder);
        } catch (const FileError &error) {
            goOnWithoutSaving(error);
        }
    }

    // An unreadable file would silently lose every setting at the next save:
    // keep it aside first, then go on with whatever could be read.
    const std::string path = base + "global.ini";
    // The start's own save (LastOpenTime) writes the repaired file.
    std::string aside;
    try {
        aside = openIniKeepingDamageAside(globalConfig, path);
    } catch (const FileError &error) {
        // Damaged where it cannot be kept aside: what libobs reads of it.
        goOnWithoutSaving(error);
        globalConfig.open(path, CONFIG_OPEN_ALWAYS);
    }
    if (!aside.empty()) {
        blog(LOG_WARNING, "\"%s\" is damaged; kept as \"%s\"", path.c_str(), aside.c_str());
        globalIniAside = aside;
    }

    IniConfig &c = globalConfig;
    // Only the defaults something reads.
    c.setDefault("General", "Language", "zh-CN");
    c.setDefault("BasicWindow", "SnappingEnabled", true);
    c.setDefault("BasicWindow", "ScreenSnapping", true);
    c.setDefault("BasicWindow", "SourceSnapping", true);
    c.setDefault("BasicWindow", "CenterSnapping", false);
    c.setDefault("BasicWindow", "SnapDistance", 10.0);
}

void ZentaApp::initLocale()
{
    locale = globalConfig.get<std::string>("General", "Language");
    const std::string defaultLocale = config_get_default_string(globalConfig.handle, "General", "Language");
    std::string path = dataPath() + "vexadesk/locale/" + locale + ".ini";
    // Only a language we ship (a plain name, never a path) is used; anything
    // else would stop every start at the text lookup.
    const bool plainName = !locale.empty() && locale.find_first_of("/\\.") == std::string::npos;
    if (locale != defaultLocale && (!plainName || !os_file_exists(path.c_str()))) {
        blog(LOG_WARNING, "Unknown language \"%s\"; using %s", locale.c_str(), defaultLocale.c_str());
        startupNotices << localeQText("StartupNotice.BadLanguage").arg(QString::fromStdString(locale));
        config_remove_value(globalConfig.handle, "General", "Language");
        locale = defaultLocale;
        path = dataPath() + "vexadesk/locale/" + locale + ".ini";
    }

    lookup_t *lookup = text_lookup_create(path.c_str());
    if (!lookup)
        throw std::runtime_error("Failed to create locale from file \"" + path + "\"");
    if (textLookup)
        text_lookup_destroy(textLookup);
    textLookup = lookup;
}

void ZentaApp::initWebEngine()
{
    webProfile = new QWebEngineProfile(QStringLiteral("zenta-v2"), this);
    webProfile->settings()->setAttribute(QWebEngineSettings::PlaybackRequiresUserGesture, false);
    webChannel = new QWebChannel(this);
    webChannel->registerObject(QStringLiteral("zentaApp"), new ZentaAppDelegate(this));
}

void ZentaApp::deleteWindows()
{
    QPointer<QWidget> signIn = loginWindow();
    QList<QPointer<QWidget>> windows;
    for (QWidget *w : topLevelWidgets()) {
        if (!w->parent() && w != signIn)
            windows << w;
    }
    // A window may take others with it.
    for (const QPointer<QWidget> &w : windows)
        delete w.data();
    delete signIn.data();
}

QWidget *ZentaApp::loginWindow() const
{
    return loginWindowGuard.data();
}

void ZentaApp::setLoginWindow(QWidget *window)
{
    loginWindowGuard = window;
}

ZentaAppDelegate::ZentaAppDelegate(ZentaApp *app) : QObject(app), app_(app) {}

void ZentaAppDelegate::openInBrowser(const QString &url)
{
    const QUrl address(url, QUrl::TolerantMode);
    if (!isWebAddress(address)) {
        blog(LOG_WARNING, "openInBrowser: refusing \"%s\"", address.toDisplayString().toUtf8().constData());
        return;
    }
    QDesktopServices::openUrl(address);
}
