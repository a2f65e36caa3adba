#pragma once

#include <QElapsedTimer>
#include <QHash>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QUrl>

#include <atomic>
#include <functional>
#include <memory>

class QNetworkAccessManager;
class QNetworkReply;
class QThread;

namespace zcall {

class Link;

// One session on the room server's HTTP interface: requests with
// transactions, the long-poll for events and the keepalives. The keepalives
// go out from a thread of their own: the owner's thread (the studio's
// window thread) can be held for seconds on a busy machine, and the room
// server drops a session that is silent for its timeout, ending a call whose
// media still flows.
class JanusClient : public QObject {
    Q_OBJECT

public:
    using Reply = std::function<void(const QJsonObject &answer)>;

    explicit JanusClient(QObject *parent = nullptr);
    ~JanusClient() override;

    // Creates the session; `done` gets the server's answer (janus "success"
    // or "error"; transport failures come as an "error" with code 0).
    void createSession(const QUrl &server, const QString &token, Reply done);
    void attach(const QString &plugin, Reply done);
    // A plugin message; `done` gets the synchronous answer ("ack", "success" or "error").
    void message(qint64 handle, const QJsonObject &body, const QJsonObject &jsep, Reply done);
    void trickle(qint64 handle, const QJsonObject &candidate);
    void detach(qint64 handle);
    // Ends the session (best effort) and stops polling.
    void destroySession();
    // Leaves the room on `handle` (when not 0), ends the session and then
    // deletes this client, which no longer belongs to its parent: the room
    // hears of it also when the owner goes right away or its thread is held.
    // `left` runs once the room took the leave, or after a bound when it
    // does not answer.
    void close(qint64 handle, std::function<void()> left = nullptr);

    const QString &sessionToken() const { return token; }

signals:
    // Every asynchronous message of the session ("event", "webrtcup", "hangup", ...).
    void eventReceived(const QJsonObject &event);
    // The long-poll failed: the server went away or dropped the session.
    void sessionLost(const QString &reason);

private:
    void post(const QString &path, QJsonObject body, Reply done);
    void poll();
    QString nextTransaction();
    void startKeepalive();
    void stopKeepalive();

    QNetworkAccessManager *network;
    QUrl server;
    QString token;
    qint64 sessionId = 0;
    QPointer<QNetworkReply> pollReply;
    QPointer<QThread> keepaliveThread;
    // When this thread last ran (monotonic ms), for the keepalive thread: a
    // session whose owner hangs for good is left to time out.
    std::shared_ptr<std::atomic<qint64>> ownerSeen;
    QTimer ownerTick;
    int pollFailures = 0;
    bool closing = false;
    std::shared_ptr<Link> closeLink; // the closing thread's way back here

    quint64 transactionCounter = 0;
};

} // namespace zcall
