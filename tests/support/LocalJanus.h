#pragma once

#include <QJsonObject>
#include <QString>

#include <memory>

class QProcess;
class QTemporaryDir;

// The room server (Janus) for one test, configured by the local platform's
// own call_service.py: HTTP on a free port of 127.0.0.1, the VideoRoom
// plugin with rooms "class-3101", "class-3102" and "class-3201", each letting
// in only the tokens handed out for it (signed with a secret of the run).
// Stopped by its pid.
class LocalJanus {
public:
    LocalJanus();
    ~LocalJanus();
    LocalJanus(const LocalJanus &) = delete;
    LocalJanus &operator=(const LocalJanus &) = delete;

    // mediaAddress: the one address it offers for media (see CallNetwork).
    bool start(const QString &mediaAddress, QString *error = nullptr);
    void stop();
    quint16 port() const { return port_; }
    QString url() const; // "http://127.0.0.1:PORT/janus"
    // A token for the room and role, let in by the room.
    QString token(const QString &room, const QString &role, int validSeconds = 3600) const;
    // The room's own secret, which only the server side knows.
    QString roomSecret(const QString &room) const;
    QString log() const;
    QString folder() const; // its configuration folder

    // The same for the room server of a configuration folder of
    // call_service.py's (the local platform's --janus-dir).
    static QString tokenIn(const QString &folder, const QString &room, const QString &role, int validSeconds = 3600);
    static QString roomSecretIn(const QString &folder, const QString &room);

private:
    std::unique_ptr<QTemporaryDir> dir_;
    std::unique_ptr<QProcess> process_;
    quint16 port_ = 0;
    // The end of the log, or a word that it is empty.
    QString logTail() const;
};

// Requests to a room server with one token, as a client would make them:
// a session, a handle on the video rooms, and their answers (blocking).
class RoomClient {
public:
    RoomClient(const QString &server, const QString &token) : server(server), token(token) {}
    ~RoomClient(); // ends the session

    bool open();
    // The plugin's answer to a request, or for an asynchronous one (a join)
    // its first event.
    QJsonObject ask(const QJsonObject &body);

private:
    QJsonObject post(const QString &path, QJsonObject body);
    QString server, token;
    qint64 session = 0, handle = 0;
    int transaction = 0;
};
