#pragma once

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QThread>

#include <algorithm>
#include <cerrno>

#include <poll.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <unistd.h>

// Stops sound players (paplay) that a test started, each by its own pid.
inline void stopPlayers(const QList<QProcess *> &players)
{
    for (QProcess *player : players) {
        player->kill();
        player->waitForFinished(3000);
    }
}

// A PulseAudio server of the test's own, kept in `dir` and reached through
// its socket there; stopped by its pid.
class PulseServer {
public:
    explicit PulseServer(const QString &dir) : dir(dir) {}
    ~PulseServer() { stop(); }
    PulseServer(const PulseServer &) = delete;
    PulseServer &operator=(const PulseServer &) = delete;

    QString socket() const { return dir + "/native"; }

    // Points this process's sound clients (libobs's audio) at the server,
    // whether it runs yet or not.
    void useInThisProcess() const
    {
        qputenv("PULSE_SERVER", ("unix:" + socket()).toUtf8());
        qputenv("PULSE_RUNTIME_PATH", dir.toUtf8());
    }

    // Starts it with the given module lines ("module-null-sink sink_name=x",
    // ...), waits until it answers, then runs each of `pactlAfter` (e.g.
    // {"set-default-sink", "x"}). The waits are for the server's events (its
    // socket made, its exit) with bounds only against a hang: a busy machine
    // may take seconds to start it.
    bool start(const QStringList &modules, const QList<QStringList> &pactlAfter = {})
    {
        lastError.clear();
        QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
        e.insert("HOME", dir);
        e.insert("PULSE_RUNTIME_PATH", dir);
        e.insert("PULSE_STATE_PATH", dir);
        server.setProcessEnvironment(e);
        // Its messages go to a file, so that a start that fails can say why.
        server.setStandardOutputFile(logPath(), QIODevice::Append);
        server.setStandardErrorFile(logPath(), QIODevice::Append);
        const qint64 logStart = QFileInfo(logPath()).size();
        QStringList args{"-n", "--daemonize=no", "--exit-idle-time=-1", "--system=false", "--disallow-exit",
                         "--use-pid-file=false", "--log-target=stderr", "--log-level=error",
                         // Its clock keeps time on a loaded machine (tests run side by side).
                         "--high-priority=yes", "--realtime=yes"};
        for (const QString &module : modules)
            args << "-L" << module;
        args << "-L" << "module-native-protocol-unix auth-anonymous=1 socket=" + socket();
        // A socket left by an earlier server would look like this one's.
        QFile::remove(socket());
        server.start("pulseaudio", args);
        if (!server.waitForStarted(kHangMs))
            return fail("pulseaudio did not start: " + server.errorString());
        // The socket is made by the module loaded last.
        if (!waitForSocketOrExit(kHangMs)) {
            if (server.waitForFinished(1000))
                return fail(server.exitStatus() == QProcess::CrashExit
                                ? QString("pulseaudio crashed")
                                : QString("pulseaudio exited with %1").arg(server.exitCode()));
            return fail(QString("pulseaudio made no socket within %1 s").arg(kHangMs / 1000));
        }
        // Only a connection between the socket's bind and listen is refused.
        bool answers = false;
        for (int i = 0; i < 3 && !answers; ++i)
            answers = pactl({"info"});
        if (!answers)
            return fail("pulseaudio does not answer: " + pactlError);
        // A module that fails to load leaves the server running without it.
        QFile log(logPath());
        if (log.open(QIODevice::ReadOnly) && log.seek(logStart) && log.readAll().contains("E: "))
            return fail("pulseaudio reported errors");
        for (const QStringList &command : pactlAfter)
            if (!pactl(command))
                return fail("pactl " + command.join(' ') + " failed: " + pactlError);
        return true;
    }

    // Why the last start failed, with the end of the server's own log.
    QString error() const { return lastError; }
    // Why the last pactl command failed.
    QString pactlFailure() const { return pactlError; }

    bool pactl(const QStringList &args) const
    {
        QProcess tool;
        QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
        e.insert("PULSE_SERVER", "unix:" + socket());
        tool.setProcessEnvironment(e);
        tool.start("pactl", args);
        const bool ok = tool.waitForFinished(kHangMs) && tool.exitCode() == 0;
        if (!ok)
            pactlError = tool.state() == QProcess::NotRunning
                             ? QString::fromLocal8Bit(tool.readAllStandardError()).trimmed()
                             : QString("no answer within %1 s").arg(kHangMs / 1000);
        return ok;
    }

    void stop()
    {
        if (server.state() == QProcess::NotRunning)
            return;
        server.terminate(); // SIGTERM to its pid
        if (!server.waitForFinished(5000))
            server.kill();
    }

private:
    // What only a hung server or tool takes.
    static constexpr int kHangMs = 60000;

    QString logPath() const { return dir + "/server.log"; }

    // Until the server's socket exists (true) or the server ends or `ms`
    // pass (false): woken by the folder's changes and by the server's exit.
    bool waitForSocketOrExit(int ms)
    {
        const int changes = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        if (changes >= 0)
            inotify_add_watch(changes, QFile::encodeName(dir).constData(), IN_CREATE | IN_MOVED_TO);
        const int exited = int(syscall(SYS_pidfd_open, pid_t(server.processId()), 0));
        QElapsedTimer clock;
        clock.start();
        bool there = false;
        while (!(there = QFileInfo::exists(socket())) && clock.elapsed() < ms) {
            pollfd fds[2] = {{changes, POLLIN, 0}, {exited, POLLIN, 0}};
            const int left = int(ms - clock.elapsed());
            if (poll(fds, 2, changes >= 0 ? left : std::min(left, 50)) < 0 && errno != EINTR)
                break;
            if (fds[1].revents)
                break;
            char events[4096];
            while (changes >= 0 && read(changes, events, sizeof(events)) > 0) {
            }
        }
        if (changes >= 0)
            ::close(changes);
        if (exited >= 0)
            ::close(exited);
        return there;
    }

    bool fail(const QString &why)
    {
        QFile log(logPath());
        QString tail;
        if (log.open(QIODevice::ReadOnly))
            tail = QString::fromLocal8Bit(log.readAll().right(2000)).trimmed();
        lastError = why + (tail.isEmpty() ? QString(" (its log is empty)") : "; its log:\n" + tail);
        return false;
    }

    QString dir;
    QProcess server;
    QString lastError;
    mutable QString pactlError;
};
