#pragma once

#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QThread>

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
    // {"set-default-sink", "x"}).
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
        QStringList args{"-n", "--daemonize=no", "--exit-idle-time=-1", "--system=false", "--disallow-exit",
                         "--use-pid-file=false", "--log-target=stderr", "--log-level=error",
                         // Its clock keeps time on a loaded machine (tests run side by side).
                         "--high-priority=yes", "--realtime=yes"};
        for (const QString &module : modules)
            args << "-L" << module;
        args << "-L" << "module-native-protocol-unix auth-anonymous=1 socket=" + socket();
        server.start("pulseaudio", args);
        if (!server.waitForStarted(5000))
            return fail("pulseaudio did not start: " + server.errorString());
        bool answers = false;
        for (int i = 0; i < 200 && !answers; ++i) {
            answers = pactl({"info"});
            if (!answers && server.state() == QProcess::NotRunning)
                return fail(QString("pulseaudio exited with %1").arg(server.exitCode()));
            if (!answers)
                QThread::msleep(50);
        }
        if (!answers)
            return fail("pulseaudio does not answer: " + pactlError);
        for (const QStringList &command : pactlAfter)
            if (!pactl(command))
                return fail("pactl " + command.join(' ') + " failed: " + pactlError);
        return true;
    }

    // Why the last start failed, with the end of the server's own log.
    QString error() const { return lastError; }

    bool pactl(const QStringList &args) const
    {
        QProcess tool;
        QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
        e.insert("PULSE_SERVER", "unix:" + socket());
        tool.setProcessEnvironment(e);
        tool.start("pactl", args);
        // A bound against a hang only: on a loaded machine pactl alone takes seconds.
        const bool ok = tool.waitForFinished(30000) && tool.exitCode() == 0;
        if (!ok)
            pactlError = tool.state() == QProcess::NotRunning ? QString::fromLocal8Bit(tool.readAllStandardError()).trimmed()
                                                               : QString("no answer within 30 s");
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
    QString logPath() const { return dir + "/server.log"; }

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
