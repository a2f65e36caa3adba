#pragma once

#include <QString>

#include <memory>

class QProcess;
class QTemporaryDir;

// The room server (Janus) for one test, configured by the local platform's
// own call_service.py: HTTP on a free port of 127.0.0.1, the VideoRoom
// plugin with rooms "class-3101", "class-3102" and "class-3201", signed
// tokens with a secret of the run. Stopped by its pid.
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
    QString token(int validSeconds = 3600) const;
    QString log() const;
    qint64 pid() const;

private:
    std::unique_ptr<QTemporaryDir> dir_;
    std::unique_ptr<QProcess> process_;
    quint16 port_ = 0;
    // The end of the log, or a word that it is empty.
    QString logTail() const;
};
