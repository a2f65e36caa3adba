#include "StartUp.h"

#include "IniConfig.h"
#include "Paths.h"
#include "ZentaApp.h"

#include "platform/mallocpools.h"
#include "platform/urlmask.h"

#include <QApplication>
#include <QFile>
#include <QMessageBox>

#include <util/base.h>
#include <util/config-file.h>

#include <QRegularExpression>

#include <clocale>
#include <cstdlib>
#include <cstdio>
#include <unistd.h>

std::string storedInterfaceLanguage()
{
    std::string language = "zh-CN";
    // Read as every settings file is: a folder, a FIFO or a huge file in its
    // place is left for the start to move aside, never read here.
    try {
        IniConfig config;
        config.open(configPath() + "global.ini", CONFIG_OPEN_EXISTING);
        const std::string stored = config.get<std::string>("General", "Language");
        // Only a language name; anything else is refused at start anyway.
        static const QRegularExpression plain(QStringLiteral("^[a-z]{2,3}(-[A-Z]{2})?$"));
        if (plain.match(QString::fromStdString(stored)).hasMatch())
            language = stored;
    } catch (const std::exception &) {
    }
    return language;
}

void datesInInterfaceLanguage()
{
    const std::string language = storedInterfaceLanguage();
    // LC_ALL would take the place of LC_TIME: what it said stays the default.
    if (const char *all = getenv("LC_ALL"); all && *all) {
        setenv("LANG", all, 1);
        unsetenv("LC_ALL");
    }
    QString name = QString::fromStdString(language).replace(QLatin1Char('-'), QLatin1Char('_'));
    setenv("LC_TIME", (name + QStringLiteral(".UTF-8")).toUtf8().constData(), 1);
}

void drawOnCallingThread()
{
    // With its pool of one thread per core, libobs's video thread waits
    // every frame for the slowest of them, and on a busy machine one is
    // late: lagged frames. Only that renderer reads it (a GPU driver ignores
    // it); set before any thread can read the environment.
    if (!qEnvironmentVariableIsSet("LP_NUM_THREADS"))
        qputenv("LP_NUM_THREADS", "0");
}

void prepareProcess()
{
    zenta::limitMallocPools();
    setlocale(LC_ALL, "C.UTF-8");
    datesInInterfaceLanguage();

    // libobs and the web engine share the process: both must use EGL on xcb.
    if (qEnvironmentVariableIsEmpty("QT_XCB_GL_INTEGRATION"))
        qputenv("QT_XCB_GL_INTEGRATION", "xcb_egl");

    drawOnCallingThread();

    QByteArray flags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS");
    auto addFlag = [&flags](const QByteArray &flag) {
        if (!flags.split(' ').contains(flag))
            flags += (flags.isEmpty() ? "" : " ") + flag;
    };
    addFlag("--disable-logging");
    // Chromium's sandbox refuses to run as root.
    if (geteuid() == 0 && qEnvironmentVariableIsEmpty("QTWEBENGINE_DISABLE_SANDBOX"))
        addFlag("--no-sandbox");
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", flags);

    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts, true);
    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling, true);
    QCoreApplication::setAttribute(Qt::AA_UseHighDpiPixmaps, true);
    QGuiApplication::setHighDpiScaleFactorRoundingPolicy(Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);
}

void qtMessageHandler(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    const char *label = "";
    switch (type) {
    case QtDebugMsg: label = "Debug:"; break;
    case QtWarningMsg: label = "Warning:"; break;
    case QtCriticalMsg: label = "Critical:"; break;
    case QtFatalMsg: label = "Fatal:"; break;
    case QtInfoMsg: label = "Info:"; break;
    }
    fprintf(stdout, "%s %s\n", label, zenta::maskUrlsIn(message.toStdString()).c_str());
    fflush(stdout);
}

void libobsLogHandler(int level, const char *format, va_list args, void *)
{
    char text[8192];
    vsnprintf(text, sizeof text, format, args);
    const char *label = level <= LOG_ERROR ? "error" : level <= LOG_WARNING ? "warning" : level <= LOG_INFO ? "info" : "debug";
    FILE *out = level <= LOG_ERROR ? stderr : stdout;
    fprintf(out, "%s: %s\n", label, zenta::maskUrlsIn(text).c_str());
    fflush(out);
}

void showStartupError(const QString &text)
{
    qCritical().noquote() << "Startup error:" << text;
    QMessageBox::critical(nullptr, QStringLiteral("Zenta"), text, QMessageBox::Ok);
}

