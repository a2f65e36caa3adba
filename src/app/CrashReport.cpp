/*
 * Carries a crash from the run it ends to the next start through files in the crashes folder.
 * Installation makes that folder and registers both handlers, so crashes before it go unreported
 * here. At the next start the newest usable report in the pending list is picked and the list
 * deleted before the user is asked, so either answer ends the offer.
 */
#include "CrashReport.h"

#include "IniConfig.h"
#include "Paths.h"
#include "app/LocaleQText.h"

#include <platform/crashreport.h>
#include <platform/regularfile.h>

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
    // Outside the try, so libobs's fatal errors reach crashHandler even when the folder could not
    // be made.
    base_set_crash_handler(crashHandler, nullptr);
}

void crashHandler(const char *format, va_list args, void *)
{
    static char text[153600];
    int length = vsnprintf(text, sizeof text, format, args);
    text[sizeof text - 1] = '\0';
    if (length < 0)
        length = 0;
    // vsnprintf returns the length the whole text would need, not what it stored: 200000 becomes
    // 153599, the characters actually in the buffer.
    if (size_t(length) >= sizeof text)
        length = int(sizeof text - 1);
    zenta::writeCrashReport(text, size_t(length), true);
    // Skips exit handlers and static destructors, which could hang or crash again in a broken
    // process.
    _exit(255);
}

void setProcessPrivileges()
{
    blog(LOG_DEBUG, "Process privileges: nothing to adjust on this system");
}

namespace {

// The list holds a line per report; a report is text of a few hundred KB.
constexpr int64_t maxPendingListBytes = 64 << 10;
constexpr int64_t maxReportBytes = 4 << 20;

} // namespace

QString pendingCrashReportPath()
{
    const QString listPath = QDir(crashFolder()).filePath(QString::fromLatin1(zenta::pendingCrashListName));
    std::string text;
    const regularfile::Verdict verdict =
        regularfile::read(QFile::encodeName(listPath).constData(), maxPendingListBytes, text);
    if (verdict != regularfile::Verdict::Ok) {
        if (verdict != regularfile::Verdict::Missing) {
            // Unread, and out of the way of the next report's line.
            const std::string aside = keepUnusableFileAside(QFile::encodeName(listPath).toStdString(), maxPendingListBytes);
            blog(LOG_WARNING, "Crash report list %s is %s; moved to %s", qPrintable(listPath),
                 regularfile::describe(verdict), aside.c_str());
        }
        return QString();
    }
    const QList<QByteArray> names = QByteArray::fromStdString(text).split('\n');
    // Walks from the end, where the newest names stand; the empty piece after a final line break
    // is skipped.
    for (auto it = names.crbegin(); it != names.crend(); ++it) {
        const QString name = QString::fromUtf8(it->trimmed());
        // A slash could let a line point outside the crashes folder.
        if (name.isEmpty() || name.contains(QLatin1Char('/')))
            continue;
        const QString path = QDir(crashFolder()).filePath(name);
        if (regularfile::check(QFile::encodeName(path).constData(), maxReportBytes) == regularfile::Verdict::Ok)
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
        // A list that could not be moved aside ends the offer here, and start-up goes on.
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
    std::string report;
    // Checked again, as the file may have changed while the question was open; when unreadable,
    // the clipboard keeps its content.
    if (regularfile::read(QFile::encodeName(path).constData(), maxReportBytes, report) == regularfile::Verdict::Ok)
        QGuiApplication::clipboard()->setText(QString::fromStdString(report));
}
