/*
 * Starts and stops an RTMP server through a shell script and tracks it by the pid the script
 * prints. A positive pid_ is what running() goes by; stop() sets it back to 0 but keeps the port
 * and the folder, so a later start() serves the same URLs and the earlier recordings stay listed.
 */
#include "LocalRtmp.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTcpServer>
#include <QThread>

#include <cerrno>
#include <csignal>

namespace {

// The listening socket closes on return, so the port is only known to have been free a moment ago.
// start() therefore tries again with another one.
int freePort()
{
    QTcpServer server;
    if (!server.listen(QHostAddress::LocalHost, 0))
        return 0;
    return server.serverPort();
}

QString script()
{
    return QStringLiteral(ZENTA_SOURCE_DIR "/scripts/nginx-rtmp.sh");
}

bool processAlive(qint64 pid)
{
    // Signal 0 delivers nothing and only tests that the process exists. EPERM means it exists but
    // may not be signalled, so it counts as alive.
    if (pid <= 0 || (::kill(pid_t(pid), 0) != 0 && errno != EPERM))
        return false;
    // A zombie waiting for its reaper is gone for our purposes.
    QFile stat(QString("/proc/%1/stat").arg(pid));
    if (stat.open(QIODevice::ReadOnly)) {
        // The line looks like "123 (name) Z 1 ...". The name may itself hold spaces or
        // parentheses, so the state letter is found two characters after the last ')'.
        const QByteArray line = stat.readAll();
        const int close = line.lastIndexOf(')');
        if (close > 0 && close + 2 < line.size() && line.at(close + 2) == 'Z')
            return false;
    }
    return true;
}

} // namespace

LocalRtmp::LocalRtmp() : dir_(std::make_unique<QTemporaryDir>(QDir::tempPath() + "/zenta-rtmp-XXXXXX")) {}

LocalRtmp::~LocalRtmp()
{
    stop();
}

QString LocalRtmp::dir() const
{
    return dir_->path();
}

bool LocalRtmp::start()
{
    if (running())
        return true;
    error_.clear();
    if (!dir_->isValid()) {
        error_ = "no temporary folder";
        return false;
    }
    // Decided before the loop, because the first attempt sets port_ and would make later ones look
    // like a restart. A restart pauses 250 ms after each of up to 20 failures, about 5 s in all; a
    // first start picks a new port for each of its 5 attempts.
    const bool samePort = port_ != 0;
    for (int attempt = 0; attempt < (samePort ? 20 : 5); ++attempt) {
        if (!samePort)
            port_ = freePort();
        if (!port_) {
            error_ = "no free port";
            return false;
        }
        QProcess p;
        p.start("bash", {script(), "start", dir(), QString::number(port_)});
        if (!p.waitForFinished(90000)) {
            p.kill();
            error_ = "nginx-rtmp.sh start did not finish";
            continue;
        }
        const QString out = QString::fromLocal8Bit(p.readAllStandardOutput()).trimmed();
        // toLongLong() gives 0 for text that is not a number, so a script that exits with 0 but
        // prints no pid counts as failed.
        if (p.exitCode() == 0 && out.toLongLong() > 0) {
            // Bash numbers the arguments after a -c script from $0, so in the watcher below $0 is
            // this process and $1 the server. It also ends by itself within about a second of the
            // server stopping.
            pid_ = out.toLongLong();
            // A test that crashes must not leave the server behind: a small
            // watcher stops it once this process is gone.
            QProcess::startDetached("bash", {"-c",
                                             "while kill -0 \"$0\" 2>/dev/null && kill -0 \"$1\" 2>/dev/null; do "
                                             "sleep 1; done; kill \"$1\" 2>/dev/null",
                                             QString::number(QCoreApplication::applicationPid()),
                                             QString::number(pid_)});
            return true;
        }
        error_ = QString::fromLocal8Bit(p.readAllStandardError()).trimmed();
        // The port may have been taken in between, or a restarted server may
        // find it still in TIME_WAIT: try again.
        QThread::msleep(samePort ? 250 : 50);
    }
    return false;
}

void LocalRtmp::stop()
{
    if (!running())
        return;
    QProcess::execute("bash", {script(), "stop", dir()});
    QElapsedTimer t;
    t.start();
    // The script's return does not prove that the server has gone, so its pid is polled for up to
    // 5 s before SIGKILL.
    while (processAlive(pid_) && t.elapsed() < 5000)
        QThread::msleep(20);
    if (processAlive(pid_))
        ::kill(pid_t(pid_), SIGKILL);
    pid_ = 0;
}

QString LocalRtmp::pushServer() const
{
    return QString("rtmp://127.0.0.1:%1/live").arg(port_);
}

QString LocalRtmp::playUrl(const QString &key) const
{
    return pushServer() + "/" + key;
}

QStringList LocalRtmp::recordings() const
{
    QStringList files;
    // QDir::Time alone sorts newest first; Reversed turns that into oldest first. Without a rec
    // folder the list is empty.
    const QFileInfoList infos =
        QDir(dir() + "/rec").entryInfoList(QDir::Files | QDir::NoDotAndDotDot, QDir::Time | QDir::Reversed);
    for (const QFileInfo &fi : infos)
        files << fi.absoluteFilePath();
    return files;
}

QStringList LocalRtmp::recordingsSince(const QDateTime &since) const
{
    QStringList files;
    for (const QString &file : recordings())
        if (QFileInfo(file).lastModified() >= since)
            files << file;
    return files;
}
