#include "JanusClient.h"
#include "MediaPipelines.h"

#include <QDeadlineTimer>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRandomGenerator>
#include <QThread>
#include <QUrlQuery>

#include <algorithm>
#include <memory>
#include <utility>

namespace zcall {

namespace {
// The session times out on the server after 10 s without a request (its
// configuration); a long-poll counts only when it starts.
constexpr int kKeepaliveMs = 4000;
constexpr int kRequestTimeoutMs = 10000;
// An owner thread that has not run for this long hangs: its session is no
// longer kept alive, so the room sees the user go.
constexpr qint64 kOwnerSilentMs = 60000;
constexpr int kOwnerTickMs = 1000;
// How long a closing client waits for the room's answers before it goes.
constexpr int kCloseMs = 3000;
// The room's answers are small JSON; anything past this is not one.
constexpr qint64 kMaxAnswerBytes = 4 * 1024 * 1024;
const char *const kTooLarge = "zentaTooLarge";

// Stops reading an answer that outgrows the bound; finished() follows.
void boundAnswer(QNetworkReply *reply)
{
    // Qt reads no further ahead than this; set again once the request is
    // under way, as Qt takes the first setting only for requests not yet sent.
    reply->setReadBufferSize(kMaxAnswerBytes + 1);
    QMetaObject::invokeMethod(
        reply, [reply] { reply->setReadBufferSize(kMaxAnswerBytes + 1); }, Qt::QueuedConnection);
    QObject::connect(reply, &QNetworkReply::downloadProgress, reply, [reply](qint64 received, qint64 total) {
        if (received > kMaxAnswerBytes || total > kMaxAnswerBytes) {
            reply->setProperty(kTooLarge, true);
            reply->abort();
        }
    });
}

// Sends one JSON request to the room server: the transaction and the
// session's token go in the body, the answer is bounded.
QNetworkReply *postJson(QNetworkAccessManager &network, const QUrl &url, QJsonObject body, const QString &transaction,
                        const QString &token, int timeoutMs)
{
    body.insert("transaction", transaction);
    if (!token.isEmpty())
        body.insert("token", token);
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    request.setTransferTimeout(timeoutMs);
    QNetworkReply *reply = network.post(request, QJsonDocument(body).toJson(QJsonDocument::Compact));
    boundAnswer(reply);
    return reply;
}

QString replyError(QNetworkReply *reply)
{
    if (reply->property(kTooLarge).toBool())
        return QStringLiteral("the room server's answer is too large");
    // Qt's text names the address, whose query holds the session's token:
    // it goes to the log and the callbacks without it.
    QString text = reply->errorString();
    const QUrl url = reply->url();
    for (const QUrl::FormattingOptions form :
         {QUrl::FormattingOptions(QUrl::PrettyDecoded), QUrl::FormattingOptions(QUrl::FullyEncoded)})
        text.replace(url.toString(form), url.toString(form | QUrl::RemoveQuery));
    return text;
}

QJsonObject transportError(const QString &text)
{
    return QJsonObject{{"janus", "error"}, {"error", QJsonObject{{"code", 0}, {"reason", text}}}};
}

// A request of a closing client, on the thread that runs it, waited for
// until `deadline`.
void askBeforeDeadline(QNetworkAccessManager &network, const QUrl &url, QJsonObject body, const QString &token,
                       const QDeadlineTimer &deadline)
{
    if (deadline.hasExpired())
        return;
    QNetworkReply *reply =
        postJson(network, url, std::move(body),
                 QString("c%1").arg(QRandomGenerator::global()->generate(), 8, 16, QChar('0')), token,
                 int(std::max<qint64>(1, deadline.remainingTime())));
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    if (!reply->isFinished())
        loop.exec();
    delete reply;
}

// Lives on the keepalive thread, with a network access of its own.
class KeepaliveSender : public QObject {
public:
    KeepaliveSender(const QUrl &session, const QString &token, std::shared_ptr<std::atomic<qint64>> ownerSeen)
        : session(session), token(token), ownerSeen(std::move(ownerSeen))
    {
    }

    void begin()
    {
        network = new QNetworkAccessManager(this);
        auto *timer = new QTimer(this);
        connect(timer, &QTimer::timeout, this, [this]() { send(); });
        timer->start(kKeepaliveMs);
    }

private:
    void send()
    {
        if (QDeadlineTimer::current().deadline() - ownerSeen->load() > kOwnerSilentMs)
            return;
        QNetworkReply *reply = postJson(*network, session, QJsonObject{{"janus", "keepalive"}},
                                        QString("k%1").arg(++sent), token, kRequestTimeoutMs);
        connect(reply, &QNetworkReply::finished, reply, &QObject::deleteLater);
    }

    const QUrl session;
    const QString token;
    const std::shared_ptr<std::atomic<qint64>> ownerSeen;
    QNetworkAccessManager *network = nullptr;
    quint64 sent = 0;
};
} // namespace

JanusClient::JanusClient(QObject *parent)
    : QObject(parent), network(new QNetworkAccessManager(this)),
      ownerSeen(std::make_shared<std::atomic<qint64>>(0))
{
    ownerTick.setInterval(kOwnerTickMs);
    connect(&ownerTick, &QTimer::timeout, this,
            [this]() { ownerSeen->store(QDeadlineTimer::current().deadline()); });
}

JanusClient::~JanusClient()
{
    if (closeLink)
        closeLink->cut();
    stopKeepalive();
    if (pollReply)
        pollReply->abort();
}

void JanusClient::startKeepalive()
{
    stopKeepalive();
    QUrl url = server;
    url.setPath(server.path() + "/" + QString::number(sessionId));
    ownerSeen->store(QDeadlineTimer::current().deadline());
    ownerTick.start();
    // It ends on its own once told to: nothing here waits for it.
    auto *thread = new QThread;
    thread->setObjectName(QStringLiteral("call keepalive"));
    auto *sender = new KeepaliveSender(url, token, ownerSeen);
    sender->moveToThread(thread);
    connect(thread, &QThread::started, sender, [sender]() { sender->begin(); });
    connect(thread, &QThread::finished, sender, &QObject::deleteLater);
    connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    keepaliveThread = thread;
    thread->start();
}

void JanusClient::stopKeepalive()
{
    ownerTick.stop();
    if (keepaliveThread)
        keepaliveThread->quit();
    keepaliveThread = nullptr;
}

QString JanusClient::nextTransaction()
{
    return QString("t%1-%2").arg(++transactionCounter).arg(QRandomGenerator::global()->generate(), 8, 16, QChar('0'));
}

void JanusClient::post(const QString &path, QJsonObject body, Reply done)
{
    QUrl url = server;
    if (!path.isEmpty())
        url.setPath(server.path() + "/" + path);
    QNetworkReply *reply = postJson(*network, url, std::move(body), nextTransaction(), token, kRequestTimeoutMs);
    connect(reply, &QNetworkReply::finished, this, [reply, done]() {
        reply->deleteLater();
        const QByteArray data = reply->readAll();
        QJsonParseError parseError;
        const QJsonDocument doc = QJsonDocument::fromJson(data, &parseError);
        QJsonObject answer;
        if (reply->property(kTooLarge).toBool())
            answer = transportError(replyError(reply));
        else if (doc.isObject())
            answer = doc.object();
        else if (reply->error() != QNetworkReply::NoError)
            answer = transportError(replyError(reply));
        else
            answer = transportError(QStringLiteral("unreadable answer from the room server"));
        if (done)
            done(answer);
    });
}

void JanusClient::createSession(const QUrl &serverUrl, const QString &sessionToken, Reply done)
{
    server = serverUrl;
    token = sessionToken;
    sessionId = 0;
    pollFailures = 0;
    post(QString(), QJsonObject{{"janus", "create"}}, [this, done](const QJsonObject &answer) {
        if (answer.value("janus").toString() == "success") {
            sessionId = answer.value("data").toObject().value("id").toVariant().toLongLong();
            startKeepalive();
            poll();
        }
        done(answer);
    });
}

void JanusClient::attach(const QString &plugin, Reply done)
{
    post(QString::number(sessionId), QJsonObject{{"janus", "attach"}, {"plugin", plugin}}, std::move(done));
}

void JanusClient::message(qint64 handle, const QJsonObject &body, const QJsonObject &jsep, Reply done)
{
    QJsonObject request{{"janus", "message"}, {"body", body}};
    if (!jsep.isEmpty())
        request.insert("jsep", jsep);
    post(QString("%1/%2").arg(sessionId).arg(handle), request, std::move(done));
}

void JanusClient::trickle(qint64 handle, const QJsonObject &candidate)
{
    if (!sessionId)
        return;
    post(QString("%1/%2").arg(sessionId).arg(handle), QJsonObject{{"janus", "trickle"}, {"candidate", candidate}},
         nullptr);
}

void JanusClient::detach(qint64 handle)
{
    if (!sessionId)
        return;
    post(QString("%1/%2").arg(sessionId).arg(handle), QJsonObject{{"janus", "detach"}}, nullptr);
}

void JanusClient::destroySession()
{
    stopKeepalive();
    if (pollReply) {
        QNetworkReply *reply = pollReply;
        pollReply = nullptr;
        reply->abort();
    }
    if (sessionId)
        post(QString::number(sessionId), QJsonObject{{"janus", "destroy"}}, nullptr);
    sessionId = 0;
}

void JanusClient::close(qint64 handle, std::function<void()> left)
{
    setParent(nullptr);
    disconnect();
    stopKeepalive();
    if (pollReply) {
        QNetworkReply *reply = pollReply;
        pollReply = nullptr;
        reply->abort();
    }
    auto once = std::make_shared<std::function<void()>>(std::move(left));
    auto reportLeft = [once]() {
        if (*once)
            std::exchange(*once, nullptr)();
    };
    auto finish = [this]() {
        if (closing)
            return;
        closing = true;
        deleteLater();
    };
    QTimer::singleShot(kCloseMs, this, [reportLeft, finish]() {
        reportLeft();
        finish();
    });
    if (!sessionId) {
        QTimer::singleShot(0, this, [reportLeft, finish]() {
            reportLeft();
            finish();
        });
        return;
    }
    QUrl sessionUrl = server;
    sessionUrl.setPath(server.path() + "/" + QString::number(sessionId));
    sessionId = 0;
    // Sent from a thread of its own: this thread goes on to tear down the
    // window that ended the call, which on a busy machine holds it for
    // seconds, and the other side would hear of the leave only after that.
    closeLink = std::make_shared<Link>(this);
    runInBackground("call-leave", [sessionUrl, handle, sessionToken = token, link = closeLink, reportLeft, finish]() {
        const QDeadlineTimer deadline(kCloseMs);
        QNetworkAccessManager network;
        if (handle) {
            QUrl handleUrl = sessionUrl;
            handleUrl.setPath(sessionUrl.path() + "/" + QString::number(handle));
            askBeforeDeadline(network, handleUrl,
                              QJsonObject{{"janus", "message"}, {"body", QJsonObject{{"request", "leave"}}}},
                              sessionToken, deadline);
        }
        link->post(reportLeft);
        askBeforeDeadline(network, sessionUrl, QJsonObject{{"janus", "destroy"}}, sessionToken, deadline);
        link->post(finish);
    });
}

void JanusClient::poll()
{
    if (!sessionId)
        return;
    QUrl url = server;
    url.setPath(server.path() + "/" + QString::number(sessionId));
    // The token's base64 holds '+' and '/': encoded in full.
    QByteArray query = "maxev=10&rid=" + QByteArray::number(QRandomGenerator::global()->generate());
    if (!token.isEmpty())
        query += "&token=" + QUrl::toPercentEncoding(token);
    url.setQuery(QString::fromLatin1(query), QUrl::StrictMode);
    QNetworkRequest request(url);
    // The server answers an idle poll after 30 s.
    request.setTransferTimeout(45000);
    QNetworkReply *reply = network->get(request);
    boundAnswer(reply);
    pollReply = reply;
    const qint64 session = sessionId;
    connect(reply, &QNetworkReply::finished, this, [this, reply, session]() {
        reply->deleteLater();
        if (pollReply != reply || session != sessionId)
            return; // aborted on purpose, or an older session
        pollReply = nullptr;
        const QJsonDocument doc = QJsonDocument::fromJson(reply->readAll());
        if (reply->error() != QNetworkReply::NoError || doc.isNull()) {
            // One retry covers a dropped connection; a server that is gone
            // refuses the next one at once.
            if (++pollFailures >= 2) {
                stopKeepalive();
                sessionId = 0;
                emit sessionLost(replyError(reply));
                return;
            }
        } else {
            pollFailures = 0;
        }
        QJsonArray events;
        if (doc.isArray())
            events = doc.array();
        else if (doc.isObject())
            events.append(doc.object());
        for (const QJsonValue &value : events) {
            const QJsonObject event = value.toObject();
            const QString kind = event.value("janus").toString();
            if (kind == "keepalive")
                continue;
            if (kind == "error" && event.value("error").toObject().value("code").toInt() == 458) {
                // No such session: it timed out or the server restarted.
                stopKeepalive();
                sessionId = 0;
                emit sessionLost(event.value("error").toObject().value("reason").toString());
                return;
            }
            emit eventReceived(event);
            if (!sessionId || session != sessionId)
                return;
        }
        poll();
    });
}

} // namespace zcall
