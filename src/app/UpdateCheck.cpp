#include "UpdateCheck.h"

#include "app/LocaleQText.h"
#include "Http.h"
#include "Settings.h"

#include <handoff.h>
#include <platform/elfsection.h>
#include <updateinfo/updateinfo.h>

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QMessageBox>
#include <QProcess>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <stdexcept>
#include <system_error>

semver::version productVersionOf(const std::string &file)
{
    errno = 0;
    const auto text = zenta::readProductVersionText(file);
    if (!text)
        throw std::system_error(errno ? errno : ENODATA, std::system_category(),
                                "Reading the version section of \"" + file + "\" failed");
    return semver::version(*text);
}

semver::version ownProductVersion()
{
    return productVersionOf("/proc/self/exe");
}

semver::version fetchLatestVersion()
{
    const QString address = apiBaseUrl() + QStringLiteral("pcClient/updateInfo");
    qDebug() << "Update request URL: " << address;

    // Read as updora reads it, from the bytes as they came: an answer that
    // is not JSON or names no version is refused, never taken for one.
    updateinfo::Announcement announcement;
    std::string error;
    if (!updateinfo::readAnnouncement(httpGetBytes(QUrl(address, QUrl::TolerantMode), maxJsonAnswerBytes),
                                      announcement, error))
        throw std::invalid_argument(error);
    return announcement.latest;
}

void startUpdater()
{
    const QString updater = QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("updora"));
    const QFileInfo info(updater);
    if (!info.isFile() || !info.isExecutable())
        throw std::runtime_error("The updater \"" + updater.toStdString() + "\" is missing or not executable");
    if (!QProcess::startDetached(updater, {}, QDir::currentPath()))
        throw std::runtime_error("Failed to start the updater \"" + updater.toStdString() + "\"");
}

void checkForUpdate()
{
    const semver::version installed = ownProductVersion();
    const semver::version latest = fetchLatestVersion();
    const std::string install = updfile::canonicalPath(QCoreApplication::applicationDirPath().toStdString());
    if (installed < latest) {
        // The updater failed on this update a short while ago: handing over
        // again would end the studio at every start without updating it.
        if (!updfile::updateHeldOff(install, installed.to_string(), latest.to_string(), ::time(nullptr))) {
            // Until updora shows its window, an end of it (a crash, a kill)
            // counts as a failure on this update: the next start opens the
            // studio instead of handing over again.
            std::string error;
            if (!updfile::recordHandOver(install, installed.to_string(), latest.to_string(),
                                         ::time(nullptr) + updfile::handOverHoldOffSeconds, error))
                qWarning().noquote() << QString::fromStdString(error);
            try {
                startUpdater();
            } catch (...) {
                updfile::removeHandOver(install);
                throw;
            }
            std::exit(0);
        }
        qInfo().noquote() << "The update to" << QString::fromStdString(latest.to_string())
                          << "failed a short while ago; the studio starts without it";
    }
    // A step that updassa completed after the updater ended leaves its
    // downloads behind, a copy cut short its temporary file.
    // A step recorded for a version not newer than this one would take the
    // installation back: dropped, and its downloads with it.
    updfile::dropOutdatedPendingInstall(install);
    updfile::removeFinishedDownloads(install);
    updfile::removeStaleTemporaries(install);
}

void showUpdateNetworkErrorAndExit(const QString &headline, const QString &errorText)
{
    QMessageBox::critical(nullptr, QStringLiteral("Zenta"), headline + QStringLiteral("\n\n") + errorText,
                          QMessageBox::Ok, QMessageBox::NoButton);
    std::exit(1);
}

void showUpdateErrorAndExit(const QString &errorText)
{
    QMessageBox::critical(
        nullptr, QStringLiteral("Zenta"),
        localeQText("Update.Failed") + QStringLiteral("\n\n") + errorText,
        QMessageBox::Ok);
    std::exit(1);
}
