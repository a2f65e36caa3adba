#include "LocalJanus.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>
#include <QUuid>

namespace {
const QString kService = QStringLiteral(ZENTA_SOURCE_DIR "/localplatform/call_service.py");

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
    dir_ = std::make_unique<QTemporaryDir>();
    QFile secret(dir_->filePath("secret"));
    if (!secret.open(QIODevice::WriteOnly) || secret.write(QUuid::createUuid().toByteArray(QUuid::Id128)) <= 0) {
        if (error)
            *error = "cannot write the secret";
        return false;
    }
    secret.close();
    port_ = freePort();
    process_ = std::make_unique<QProcess>();
    process_->setProcessChannelMode(QProcess::MergedChannels);
    process_->setStandardOutputFile(dir_->filePath("janus.log"));
    process_->start("python3", {kService, "janus", "--dir", dir_->filePath("config"), "--port",
                                QString::number(port_), "--secret-file", secret.fileName(), "--interface",
                                mediaAddress});
    if (!process_->waitForStarted(5000)) {
        if (error)
            *error = "python3 does not start";
        return false;
    }
    // Janus answers once it has loaded its plug-ins, which on a busy machine
    // takes a while: wait for its answer or its exit, the bound only against
    // a server that hangs.
    QNetworkAccessManager network;
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < 90000) {
        if (process_->state() == QProcess::NotRunning) {
            if (error)
                *error = QString("the room server exited (code %1): %2")
                             .arg(process_->exitCode())
                             .arg(logTail());
            return false;
        }
        QNetworkReply *reply = network.get(QNetworkRequest(QUrl(url() + "/info")));
        QElapsedTimer one;
        one.start();
        while (!reply->isFinished() && one.elapsed() < 1000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        const bool ok = reply->isFinished() && reply->error() == QNetworkReply::NoError;
        reply->abort();
        reply->deleteLater();
        if (ok)
            return true;
        QThread::msleep(50);
    }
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
    if (!process_ || process_->state() == QProcess::NotRunning)
        return;
    process_->terminate();
    if (!process_->waitForFinished(5000))
        process_->kill();
    process_->waitForFinished(2000);
}

QString LocalJanus::url() const
{
    return QString("http://127.0.0.1:%1/janus").arg(port_);
}

QString LocalJanus::token(int validSeconds) const
{
    QProcess tool;
    tool.start("python3", {kService, "token", "--secret-file", dir_->filePath("secret"), "--valid",
                           QString::number(validSeconds)});
    // Python starting on a busy machine can take seconds; an empty token
    // would be refused and look like a fault of the call.
    if (!tool.waitForFinished(60000) || tool.exitCode() != 0)
        qWarning("no token: %s", tool.readAllStandardError().constData());
    return QString::fromUtf8(tool.readAllStandardOutput()).trimmed();
}

QString LocalJanus::log() const
{
    QFile file(dir_ ? dir_->filePath("janus.log") : QString());
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

qint64 LocalJanus::pid() const
{
    return process_ ? process_->processId() : 0;
}
