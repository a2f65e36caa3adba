#include "CrashReport.h"

#include "app/LocaleQText.h"
#include "Paths.h"

#include <platform/crashreport.h>

#include <util/base.h>

#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QMessageBox>

#include <cstdio>
#include <unistd.h>

namespace {

QString crashFolder()
{
    return QString::fromStdString(configPath() + "crashes");
}

} // namespace

void installCrashReporting()
{
    try {
        const std::string folder = configPath() + "crashes";
        makeDirectories(folder);
        zenta::installCrashHandler(folder, "Program: vexa " ZENTA_VERSION);
    } catch (const std::exception &error) {
        // Without a configuration folder there is nowhere to write a report.
        fprintf(stderr, "Crash reports disabled: %s\n", error.what());
    }
    base_set_crash_handler(crashHandler, nullptr);
}

void crashHandler(const char *format, va_list args, void *)
{
    static char text[153600];
    int length = vsnprintf(text, sizeof text, format, args);
    text[sizeof text - 1] = '\0';
    if (length < 0)
        length = 0;
    if (size_t(length) >= sizeof text)
        length = int(sizeof text - 1);
    zenta::writeCrashReport(text, size_t(length), true);
    _exit(255);
}

void setProcessPrivileges()
{
    blog(LOG_DEBUG, "Process privileges: nothing to adjust on this system");
}

QString pendingCrashReportPath()
{
    QFile list(QDir(crashFolder()).filePath(QString::fromLatin1(zenta::pendingCrashListName)));
    if (!list.open(QIODevice::ReadOnly))
        return QString();
    const QList<QByteArray> names = list.readAll().split('\n');
    for (auto it = names.crbegin(); it != names.crend(); ++it) {
        const QString name = QString::fromUtf8(it->trimmed());
        if (name.isEmpty() || name.contains(QLatin1Char('/')))
            continue;
        const QString path = QDir(crashFolder()).filePath(name);
        if (QFile::exists(path))
            return path;
    }
    return QString();
}

void offerPendingCrashReport()
{
    QString path;
    try {
        path = pendingCrashReportPath();
        QFile::remove(QDir(crashFolder()).filePath(QString::fromLatin1(zenta::pendingCrashListName)));
    } catch (const std::exception &) {
        return;
    }
    if (path.isEmpty())
        return;

    const auto answer = QMessageBox::critical(
        nullptr, localeQText("Crash.Title"),
        localeQText("Crash.Sorry") + QStringLiteral("\n\n") + localeQText("Crash.CopyDetails"),
        QMessageBox::Yes | QMessageBox::No);
    if (answer != QMessageBox::Yes)
        return;
    QFile report(path);
    if (report.open(QIODevice::ReadOnly))
        QGuiApplication::clipboard()->setText(QString::fromUtf8(report.readAll()));
}
