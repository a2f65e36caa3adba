#pragma once

#include <QByteArray>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <QStringList>

#include <memory>

class QProcess;
class QTemporaryDir;

// Runs localplatform/server.py on a free port of 127.0.0.1 for one test, with
// its request and report logs in a temporary folder.
class LocalPlatform {
public:
    struct Options {
        QString latestVersion = ZENTA_VERSION; // answer of pcClient/updateInfo
        bool autoMode = false;                 // the sign-in page makes its bridge calls by itself
        int rtmpPort = 19350;                  // port in the pushUrl it hands out
        QStringList extraArgs;                 // further server switches
    };

    LocalPlatform();                           // default options
    explicit LocalPlatform(const Options &options);
    ~LocalPlatform();                          // stops the server (by pid)
    LocalPlatform(const LocalPlatform &) = delete;
    LocalPlatform &operator=(const LocalPlatform &) = delete;

    bool start(QString *error = nullptr);      // spawns python3 localplatform/server.py --port 0 ..., waits until it listens (< 5 s)
    quint16 port() const;
    QString apiBaseUrl() const;                // "http://127.0.0.1:PORT/"
    QString teacherWebBase() const;            // "http://127.0.0.1:PORT/#/"
    bool setSwitch(const QString &name, const QJsonValue &value); // POST /__control {name: value}
    QStringList requests() const;              // request log lines in order, e.g. "GET /getRoomMsg?uid=1&schedule_id=2"
    QList<QByteArray> reports() const;         // bodies POSTed to log/update, in order
    QString logDir() const;

private:
    void stop();

    Options options_;
    std::unique_ptr<QTemporaryDir> dir_;
    std::unique_ptr<QProcess> process_;
    quint16 port_ = 0;
};
