/*
 * Runs a Python server as a child process, learns its port from what it prints, and then talks to
 * it over HTTP on the loopback address. The URLs and setSwitch() rest on port_, which is 0 until
 * start() has read the listening line and is 0 again after stop(). The temporary folder lives
 * longer than the process: stop() leaves it in place, so the request and report logs can still be
 * read until another start() replaces the folder or the object goes.
 */
#include "LocalPlatform.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTemporaryDir>

namespace {

QList<QByteArray> readLines(const QString &path)
{
    QList<QByteArray> lines;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return lines;
    // A log ending in a newline splits into one empty piece too many: "a\nb\n" gives "a", "b" and
    // "". The check drops that piece, and blank lines with it.
    for (const QByteArray &line : file.readAll().split('\n')) {
        if (!line.isEmpty())
            lines.append(line);
    }
    return lines;
}

} // namespace

LocalPlatform::LocalPlatform() : LocalPlatform(Options()) {}

LocalPlatform::LocalPlatform(const Options &options) : options_(options) {}

LocalPlatform::~LocalPlatform()
{
    stop();
}

bool LocalPlatform::start(QString *error)
{
    // Callers build the text before the call, so it can still quote process_->errorString()
    // although stop() then destroys the process.
    auto fail = [&](const QString &text) {
        if (error)
            *error = text;
        stop();
        return false;
    };
    if (process_)
        return fail(QStringLiteral("already started"));

    // Assigning a new folder deletes the previous one together with its logs.
    dir_ = std::make_unique<QTemporaryDir>();
    if (!dir_->isValid())
        return fail(QStringLiteral("no temporary folder: ") + dir_->errorString());

    // Port 0 leaves the choice to the system, which is why the real number has to be read back
    // from stdout below.
    QStringList args{QStringLiteral(ZENTA_SOURCE_DIR "/localplatform/server.py"),
                     QStringLiteral("--port"), QStringLiteral("0"),
                     QStringLiteral("--rtmp-port"), QString::number(options_.rtmpPort),
                     QStringLiteral("--latest-version"), options_.latestVersion,
                     QStringLiteral("--log-dir"), dir_->path(),
                     QStringLiteral("--exit-with-parent")};
    if (options_.autoMode)
        args << QStringLiteral("--auto");
    args << options_.extraArgs;

    process_ = std::make_unique<QProcess>();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("PYTHONDONTWRITEBYTECODE"), QStringLiteral("1"));
    // Python buffers stdout in blocks when it is a pipe; without this the listening line could
    // stay in the server's buffer until the deadline.
    env.insert(QStringLiteral("PYTHONUNBUFFERED"), QStringLiteral("1"));
    process_->setProcessEnvironment(env);
    // What it says on stderr is kept for the failure message.
    process_->setStandardErrorFile(dir_->filePath(QStringLiteral("stderr.log")));
    // The system interpreter starts fastest; version-manager shims add seconds.
    const QString python = QFile::exists(QStringLiteral("/usr/bin/python3")) ? QStringLiteral("/usr/bin/python3")
                                                                              : QStringLiteral("python3");
    process_->start(python, args, QIODevice::ReadOnly);
    if (!process_->waitForStarted(5000))
        return fail(QStringLiteral("python3 did not start: ") + process_->errorString());

    // Joins the stdout lines read so far with the stderr file and keeps the last 2000 bytes, since
    // a Python traceback names its error at the end.
    auto said = [&](const QByteArray &out) {
        QFile err(dir_->filePath(QStringLiteral("stderr.log")));
        const QByteArray text = (out + (err.open(QIODevice::ReadOnly) ? err.readAll() : QByteArray())).trimmed();
        return text.isEmpty() ? QStringLiteral("it said nothing") : QString::fromUtf8(text.right(2000));
    };
    // The first line on stdout tells the port; until then it imports and
    // starts its servers, which a busy machine makes slow. The bound is only
    // against a server that hangs.
    static const QRegularExpression listening(QStringLiteral("^listening on 127\\.0\\.0\\.1:(\\d+)"));
    QDeadlineTimer deadline(90000);
    QByteArray out;
    while (!deadline.hasExpired()) {
        // canReadLine() comes first because a line may already be buffered, and waitForReadyRead()
        // waits only for new data. qMax keeps the wait at 1 ms or more if the deadline passes just
        // after the loop's check.
        if (process_->canReadLine() || process_->waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())))) {
            while (process_->canReadLine()) {
                const QString line = QString::fromUtf8(process_->readLine()).trimmed();
                const QRegularExpressionMatch m = listening.match(line);
                if (m.hasMatch()) {
                    port_ = quint16(m.captured(1).toUInt());
                    return true;
                }
                out += line.toUtf8() + '\n';
            }
        }
        // A server that dies early is reported at once, without waiting out the 90 s. The check
        // follows the reading loop, so complete lines it printed before exiting are in the
        // message.
        if (process_->state() != QProcess::Running)
            return fail(QStringLiteral("the local platform exited: ") + said(out));
    }
    return fail(QStringLiteral("the local platform did not start listening in 90 s: ") + said(out));
}

void LocalPlatform::stop()
{
    // Asks politely first and kills after 3 s, so this can block for about 6 s. With no process it
    // merely clears the port, which lets start()'s failure path and the destructor call it at any
    // stage.
    if (process_ && process_->state() != QProcess::NotRunning) {
        process_->terminate();
        if (!process_->waitForFinished(3000)) {
            process_->kill();
            process_->waitForFinished(3000);
        }
    }
    process_.reset();
    port_ = 0;
}

quint16 LocalPlatform::port() const
{
    return port_;
}

QString LocalPlatform::apiBaseUrl() const
{
    return QStringLiteral("http://127.0.0.1:%1/").arg(port_);
}

QString LocalPlatform::teacherWebBase() const
{
    return QStringLiteral("http://127.0.0.1:%1/#/").arg(port_);
}

bool LocalPlatform::setSwitch(const QString &name, const QJsonValue &value)
{
    if (!port_)
        return false;
    // A single-member object, for example {"name":true}; toJson() takes care of quoting and
    // escaping.
    const QByteArray body = QJsonDocument(QJsonObject{{name, value}}).toJson(QJsonDocument::Compact);
    // The server answers once it runs: on a busy machine (its disk shared
    // with builds) the 3 s to connect and 5 s to answer were not enough.
    // The bound only stops a hang.
    QDeadlineTimer deadline(60000);
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), port_);
    if (!socket.waitForConnected(int(qMax<qint64>(1, deadline.remainingTime()))))
        return false;
    // Content-Length counts the bytes of the encoded JSON, not its characters. "Connection: close"
    // matters to the loop below, which takes the disconnect as the end of the answer.
    socket.write("POST /__control HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                 "Connection: close\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body);
    QByteArray answer;
    while (!deadline.hasExpired() && socket.state() == QAbstractSocket::ConnectedState) {
        if (socket.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime()))))
            answer += socket.readAll();
    }
    // Bytes that arrived together with the disconnect are still in the socket's buffer once the
    // loop ends.
    answer += socket.readAll();
    // Only the status line is judged. An empty answer, as after a timeout, counts as failure.
    return answer.startsWith("HTTP/1.1 200") || answer.startsWith("HTTP/1.0 200");
}

QStringList LocalPlatform::requests() const
{
    QStringList lines;
    // There is no folder before the first start(), so the list is empty then.
    if (!dir_)
        return lines;
    for (const QByteArray &line : readLines(dir_->filePath(QStringLiteral("requests.log"))))
        lines.append(QString::fromUtf8(line));
    return lines;
}

QList<QByteArray> LocalPlatform::reports() const
{
    if (!dir_)
        return {};
    return readLines(dir_->filePath(QStringLiteral("reports.log")));
}

QString LocalPlatform::logDir() const
{
    return dir_ ? dir_->path() : QString();
}
