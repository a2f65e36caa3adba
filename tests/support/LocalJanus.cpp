/*
 * Runs the room server as a python3 child process and talks to it over HTTP. start writes a random
 * secret, picks a port, launches the script and polls its log until it reports ready. Tokens then
 * come from further runs of the same script on the configuration folder, and room secrets from the
 * rooms.json there. RoomClient needs a successful open before ask, which builds its paths from the
 * session and handle. Its requests block the caller but run an event loop, so Qt events are still
 * handled meanwhile.
 */
#include "LocalJanus.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QUuid>

namespace {
const QString kService = QStringLiteral(ZENTA_SOURCE_DIR "/localplatform/call_service.py");

// Listening on port 0 makes the system choose an unused port; the probe closes on return, which
// frees it for the server.
quint16 freePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}
} // namespace

LocalJanus::LocalJanus() = default;

LocalJanus::~LocalJanus()
{
    stop();
}

bool LocalJanus::start(const QString &mediaAddress, QString *error)
{
    // A new folder for each start, so a "ready" in the log of an earlier run cannot be taken for
    // this one's.
    dir_ = std::make_unique<QTemporaryDir>();
    QFile secret(dir_->filePath("secret"));
    if (!secret.open(QIODevice::WriteOnly) || secret.write(QUuid::createUuid().toByteArray(QUuid::Id128)) <= 0) {
        if (error)
            *error = "cannot write the secret";
        return false;
    }
    // QFile buffers what is written; closing gets the secret into the file before the child is
    // given its path.
    secret.close();
    port_ = freePort();
    process_ = std::make_unique<QProcess>();
    // Error output goes into the same file, so a Python traceback shows up in logTail.
    process_->setProcessChannelMode(QProcess::MergedChannels);
    process_->setStandardOutputFile(dir_->filePath("janus.log"));
    QStringList args{kService, "janus", "--dir", dir_->filePath("config"), "--port", QString::number(port_),
                     "--secret-file", secret.fileName(), "--interface", mediaAddress};
    process_->start("python3", args);
    if (!process_->waitForStarted(5000)) {
        if (error)
            *error = "python3 does not start";
        return false;
    }
    // It says "ready" once the rooms let in only their tokens; on a busy
    // machine that takes a while: wait for it or its exit, the bound only
    // against a server that hangs.
    QElapsedTimer waited;
    waited.start();
    QFile out(dir_->filePath("janus.log"));
    while (waited.elapsed() < 90000) {
        // Checked in each round, so a server that exits early is reported right away and not after
        // the full 90 s.
        if (process_->state() == QProcess::NotRunning) {
            if (error)
                *error = QString("the room server exited (code %1): %2")
                             .arg(process_->exitCode())
                             .arg(logTail());
            return false;
        }
        // Opened afresh and read from the start each time: a "ready" that was only half written is
        // found whole in a later round.
        if (out.open(QIODevice::ReadOnly)) {
            if (out.readAll().contains("ready\n"))
                return true;
            out.close();
        }
        QThread::msleep(50);
    }
    // The process is still running at this point; stop() or the destructor ends it.
    if (error)
        *error = QString("the room server did not answer in %1 s: %2").arg(waited.elapsed() / 1000).arg(logTail());
    return false;
}

QString LocalJanus::logTail() const
{
    const QString text = log().right(2000).trimmed();
    return text.isEmpty() ? QString("its log is empty") : text;
}

void LocalJanus::stop()
{
    // Makes a call before start, or a second call, do nothing.
    if (!process_ || process_->state() == QProcess::NotRunning)
        return;
    // Asks first and kills only after 5 s. The last wait collects the killed process and returns
    // at once if it has already ended.
    process_->terminate();
    if (!process_->waitForFinished(5000))
        process_->kill();
    process_->waitForFinished(2000);
}

QString LocalJanus::url() const
{
    return QString("http://127.0.0.1:%1/janus").arg(port_);
}

QString LocalJanus::tokenIn(const QString &folder, const QString &room, const QString &role, int validSeconds)
{
    QProcess tool;
    // Python and four requests to the room server: seconds on a busy
    // machine. Waited for with the events running, so that a call of the
    // test goes on meanwhile instead of the whole test standing still.
    QEventLoop loop;
    // Both signals are needed: a process that fails to start reports errorOccurred but never
    // finished.
    QObject::connect(&tool, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), &loop, &QEventLoop::quit);
    QObject::connect(&tool, &QProcess::errorOccurred, &loop, &QEventLoop::quit);
    QTimer bound;
    bound.setSingleShot(true);
    QObject::connect(&bound, &QTimer::timeout, &loop, &QEventLoop::quit);
    tool.start("python3", {kService, "token", "--dir", folder, "--room", room, "--role", role, "--valid",
                           QString::number(validSeconds)});
    bound.start(60000);
    // A failed start can be signalled before the loop runs, where quit has no effect; entering the
    // loop then would wait out the whole minute.
    if (tool.state() != QProcess::NotRunning)
        loop.exec();
    if (tool.state() != QProcess::NotRunning) {
        qWarning("no token from %s within 60 s", qPrintable(kService));
        tool.kill();
        tool.waitForFinished(3000);
    }
    if (tool.exitCode() != 0)
        qWarning("token: %s", tool.readAllStandardError().constData());
    // A failure is only logged, so callers get whatever reached standard output, which may be
    // empty.
    return QString::fromUtf8(tool.readAllStandardOutput()).trimmed();
}

QString LocalJanus::roomSecretIn(const QString &folder, const QString &room)
{
    QFile file(folder + "/rooms.json");
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    // Missing keys turn into empty values along the chain, so an unknown room or broken JSON gives
    // an empty string, as an unreadable file does.
    return QJsonDocument::fromJson(file.readAll()).object().value("rooms").toObject().value(room).toString();
}

QString LocalJanus::folder() const
{
    return dir_ ? dir_->filePath("config") : QString();
}

QString LocalJanus::token(const QString &room, const QString &role, int validSeconds) const
{
    return tokenIn(folder(), room, role, validSeconds);
}

QString LocalJanus::roomSecret(const QString &room) const
{
    return roomSecretIn(folder(), room);
}

// ---- RoomClient ----------------------------------------------------------------

namespace {
QByteArray blockingRequest(const QByteArray &method, const QString &url, const QByteArray &body)
{
    QNetworkAccessManager manager;
    QNetworkRequest request{QUrl(url)};
    request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    // When no data moves for 40 s the request is aborted, which also emits finished, so the loop
    // below ends.
    request.setTransferTimeout(40000);
    QNetworkReply *reply = manager.sendCustomRequest(request, method, body);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    loop.exec();
    const QByteArray answer = reply->readAll();
    delete reply;
    return answer;
}
} // namespace

RoomClient::~RoomClient()
{
    // 0 means that open got no session, so there is nothing to end.
    if (session)
        post(QString("/%1").arg(session), {{"janus", "destroy"}});
}

QJsonObject RoomClient::post(const QString &path, QJsonObject body)
{
    // body is a copy, so the caller's object stays unchanged. The counter gives each request of
    // this client a different transaction.
    body.insert("transaction", QString::number(++transaction));
    body.insert("token", token);
    return QJsonDocument::fromJson(blockingRequest("POST", server + path, QJsonDocument(body).toJson())).object();
}

bool RoomClient::open()
{
    // A failed request parses to an empty object, whose missing id converts to 0 and so counts as
    // failure.
    session = post("", {{"janus", "create"}}).value("data").toObject().value("id").toVariant().toLongLong();
    if (!session)
        return false;
    handle = post(QString("/%1").arg(session), {{"janus", "attach"}, {"plugin", "janus.plugin.videoroom"}})
                 .value("data")
                 .toObject()
                 .value("id")
                 .toVariant()
                 .toLongLong();
    return handle != 0;
}

QJsonObject RoomClient::ask(const QJsonObject &body)
{
    const QJsonObject answer =
        post(QString("/%1/%2").arg(session).arg(handle), {{"janus", "message"}, {"body", body}});
    // Janus answers an asynchronous request with a bare "ack" and delivers the result as an event
    // of the session, fetched by the GET below.
    if (answer.value("janus").toString() != "ack")
        return answer.value("plugindata").toObject().value("data").toObject();
    // The encoded token is filled in last: a later arg() would take the "%2" of a "%2B" in it for
    // a place marker.
    const QJsonDocument events = QJsonDocument::fromJson(blockingRequest(
        "GET", QString("%1/%2?maxev=1&token=%3").arg(server).arg(session).arg(QString(QUrl::toPercentEncoding(token))),
        {}));
    // The reply may be a list of events or a single object. An event without plugin data gives an
    // empty object.
    const QJsonObject event = events.isArray() ? events.array().first().toObject() : events.object();
    return event.value("plugindata").toObject().value("data").toObject();
}

QString LocalJanus::log() const
{
    QString text;
    // The script's output comes first and the log in the configuration folder second, so logTail
    // favours the latter. A file that cannot be opened is passed over, as both are before start.
    for (const char *name : {"janus.log", "config/janus.log"}) {
        QFile file(dir_ ? dir_->filePath(name) : QString());
        if (file.open(QIODevice::ReadOnly))
            text += QString::fromUtf8(file.readAll());
    }
    return text;
}

