#pragma once

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

// nginx's RTMP module on 127.0.0.1 for tests and benchmarks: application
// "live", every published stream recorded into dir()/rec. Runs through
// scripts/nginx-rtmp.sh in a temporary folder and is stopped by its pid.
class LocalRtmp {
public:
    LocalRtmp();
    ~LocalRtmp();
    LocalRtmp(const LocalRtmp &) = delete;
    LocalRtmp &operator=(const LocalRtmp &) = delete;

    // Starts the server on a free port; after stop(), starts it again on the
    // same port and folder (a server that comes back). False with error() set
    // when it did not come up.
    bool start();
    // Stops the server and waits until its process is gone.
    void stop();
    bool running() const { return pid_ > 0; }

    int port() const { return port_; }
    QString dir() const;
    QString error() const { return error_; }
    // "rtmp://127.0.0.1:PORT/live"
    QString pushServer() const;
    // "rtmp://127.0.0.1:PORT/live/KEY"
    QString playUrl(const QString &key) const;
    // Files recorded so far, oldest first (absolute paths).
    QStringList recordings() const;
    // The files of those written to since the given time.
    QStringList recordingsSince(const QDateTime &since) const;

private:
    std::unique_ptr<QTemporaryDir> dir_;
    int port_ = 0;
    qint64 pid_ = 0;
    QString error_;
};
