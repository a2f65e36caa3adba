#pragma once

// Test installations and version steps for the updater's tests.

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QProcess>
#include <QString>

#include "handoff.h"

#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>

namespace updtest {

inline bool writeFile(const QString &path, const QByteArray &data, int mode = 0644)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(data) != data.size())
        return false;
    f.close();
    return ::chmod(QFile::encodeName(path).constData(), mode_t(mode)) == 0;
}

inline QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

inline int modeOf(const QString &path)
{
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

// Writes `version` into the version section of a copy of vexa.
inline bool setVersion(const QString &vexa, const QByteArray &version)
{
    const QString section = vexa + ".section";
    QByteArray bytes = version;
    bytes.resize(32);
    if (!writeFile(section, bytes))
        return false;
    const int rc = QProcess::execute("objcopy", {"--update-section", ".zenta_version=" + section, vexa});
    QFile::remove(section);
    return rc == 0;
}

#ifdef SMALL_VEXA_PATH
// The small program that stands in for the studio (small_vexa.cpp) as the
// updater sees it: a copy at `to`.
inline bool copySmallVexa(const QString &to)
{
    const QByteArray program = readFile(QStringLiteral(SMALL_VEXA_PATH));
    return program != "<missing>" && writeFile(to, program, 0755);
}

// A copy of it carrying `version`, made once in `dir`.
inline QString smallVexa(const QString &dir, const QByteArray &version)
{
    const QString prepared = dir + "/vexa-" + version;
    if (!QFile::exists(prepared) && !(copySmallVexa(prepared) && setVersion(prepared, version)))
        QFile::remove(prepared);
    return prepared;
}
#endif

inline bool copyProgram(const QString &name, const QString &to, const QByteArray &appended = {})
{
    QByteArray data = readFile(QStringLiteral(ZENTA_BIN_DIR "/") + name);
    if (data == "<missing>")
        return false;
    return writeFile(to, data + appended, 0755);
}

// Every file and folder of a folder (links not followed) with its digest and
// mode, leaving out the download folder.
inline QMap<QString, QString> snapshot(const QString &dir)
{
    QMap<QString, QString> result;
    QDirIterator it(dir, QDir::Files | QDir::Hidden | QDir::System | QDir::Dirs | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString relative = QDir(dir).relativeFilePath(path);
        if (relative == "downloads" || relative.startsWith("downloads/"))
            continue;
        const QFileInfo info(path);
        QString value;
        if (info.isSymLink())
            value = "link " + info.symLinkTarget();
        else if (info.isDir())
            value = "dir " + QString::number(modeOf(path), 8);
        else
            value = QString::fromLatin1(QCryptographicHash::hash(readFile(path), QCryptographicHash::Sha1).toHex())
                    + " " + QString::number(modeOf(path), 8);
        result.insert(relative, value);
    }
    return result;
}

// Writes the hand-off record of step `version` for staged copies as they lie
// now (staged path and target, both relative to the installation).
inline bool writeRecord(const QString &install, const QString &version,
                        const std::vector<std::pair<QString, QString>> &files)
{
    std::vector<updfile::PendingFile> pending;
    for (const auto &[staged, target] : files) {
        const QByteArray data = readFile(install + "/" + staged);
        pending.push_back({staged.toStdString(), target.toStdString(), data.size(),
                           QCryptographicHash::hash(data, QCryptographicHash::Sha1).toHex().toStdString()});
    }
    std::string error;
    return updfile::writePendingInstall(install.toStdString(), version.toStdString(), pending, error);
}

} // namespace updtest
