#pragma once

#include <QColor>
#include <QElapsedTimer>
#include <QHash>
#include <QProcess>
#include <QStringList>
#include <QTest>

#include <csignal>

// The student of a call test: the call_peer program on the call layer, run
// as its own process. It sends a solid colour and a tone and reports what it
// receives (see call_peer.cpp).
class StudentPeer {
public:
    ~StudentPeer() { kill(); }

    bool start(const QString &server, const QString &room, const QString &user, const QString &token,
               const QString &color = "00c000", const QString &size = "640x360", const QStringList &extra = {})
    {
        this->user = user;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("ZENTA_CALL_AUDIO_SINK", "fakesink sync=false");
        process.setProcessEnvironment(env);
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QObject::connect(&process, &QProcess::readyReadStandardOutput, [this]() { read(); });
        process.start(QStringLiteral(CALL_PEER_PATH),
                      QStringList{"--server", server, "--room", room, "--user", user, "--token", token, "--color",
                                  color, "--size", size} +
                          extra);
        return process.waitForStarted(5000);
    }

    void send(const QString &command)
    {
        if (command == "leave")
            leaving = true;
        process.write((command + "\n").toUtf8());
    }

    // kill -9: the peer vanishes without a word to the room server.
    void crash()
    {
        if (process.state() != QProcess::NotRunning)
            ::kill(pid_t(process.processId()), SIGKILL);
        process.waitForFinished(3000);
    }

    void kill()
    {
        if (process.state() == QProcess::NotRunning)
            return;
        // One told to leave ends on its own: cut short, its exit checks
        // (the sanitizer's leak check among them) would never run.
        if (leaving && process.waitForFinished(10000))
            return;
        process.kill();
        process.waitForFinished(3000);
    }

    bool has(const QString &prefix) const
    {
        for (const QString &line : lines)
            if (line.startsWith(prefix))
                return true;
        return false;
    }

    // The newest line that starts with the prefix, split at blanks.
    QStringList last(const QString &prefix) const
    {
        for (int i = lines.size() - 1; i >= 0; --i)
            if (lines[i].startsWith(prefix))
                return lines[i].split(' ');
        return {};
    }

    int volumeOf(const QString &remote) const { return last("volume " + remote + " ").value(2, "-1").toInt(); }

    // Colour of the middle of the newest received frame of `remote`.
    QColor frameColor(const QString &remote) const
    {
        const QStringList f = last("frame " + remote + " ");
        return f.size() < 4 ? QColor() : QColor("#" + f[3]);
    }

    QString user;
    bool leaving = false;
    QStringList lines;
    QProcess process;

private:
    void read()
    {
        while (process.canReadLine()) {
            const QString line = QString::fromUtf8(process.readLine()).trimmed();
            lines.append(line);
            if (qEnvironmentVariableIsSet("CALL_TEST_VERBOSE") || (!line.startsWith("frame ") && !line.startsWith("volume ")))
                qInfo("[student] %s", qPrintable(line));
        }
    }
};
