#include "SingleInstance.h"

#include <util/base.h>

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QLocalServer>
#include <QLocalSocket>

#include <unistd.h>

namespace {
const QByteArray raiseRequest = "raise\n";
const QByteArray raisedAnswer = "raised\n";
} // namespace

SingleInstance::SingleInstance(const QString &configFolder, QObject *parent)
    : QObject(parent), lockPath_(QDir(configFolder).filePath(QStringLiteral("vexa.lock")))
{
    const QByteArray folderHash =
        QCryptographicHash::hash(QDir(configFolder).absolutePath().toUtf8(), QCryptographicHash::Sha1).toHex().left(12);
    serverName_ = QStringLiteral("zenta-v2-%1-%2").arg(getuid()).arg(QString::fromLatin1(folderHash));
}

SingleInstance::~SingleInstance() = default;

bool SingleInstance::acquire()
{
    lock_ = std::make_unique<QLockFile>(lockPath_);
    // Never stale by age: only a holder that no longer runs gives the lock up.
    lock_->setStaleLockTime(0);
    if (!lock_->tryLock(0)) {
        if (lock_->error() == QLockFile::LockFailedError)
            return false;
        // The folder cannot hold a lock: run rather than refuse to start.
        blog(LOG_WARNING, "Single-instance lock \"%s\" unusable (error %d)", lockPath_.toUtf8().constData(),
             int(lock_->error()));
        return true;
    }

    server_ = new QLocalServer(this);
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    // We hold the lock, so a socket of that name is left over from a crash.
    QLocalServer::removeServer(serverName_);
    if (!server_->listen(serverName_)) {
        blog(LOG_WARNING, "Single-instance server \"%s\" failed: %s", serverName_.toUtf8().constData(),
             server_->errorString().toUtf8().constData());
        return true;
    }
    connect(server_, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket *socket = server_->nextPendingConnection()) {
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
                if (!socket->canReadLine()) {
                    if (socket->bytesAvailable() > 64)
                        socket->abort();
                    return;
                }
                if (socket->readLine(64) == raiseRequest) {
                    emit raiseRequested();
                    socket->write(raisedAnswer);
                    socket->flush();
                }
                socket->disconnectFromServer();
            });
        }
    });
    return true;
}

bool SingleInstance::askRunningToRaise(int timeoutMs) const
{
    QElapsedTimer timer;
    timer.start();
    auto remaining = [&] { return int(qMax<qint64>(0, timeoutMs - timer.elapsed())); };

    QLocalSocket socket;
    socket.connectToServer(serverName_);
    if (!socket.waitForConnected(remaining()))
        return false;
    socket.write(raiseRequest);
    if (!socket.waitForBytesWritten(remaining()))
        return false;
    while (!socket.canReadLine()) {
        if (!socket.waitForReadyRead(remaining()))
            return false;
    }
    return socket.readLine(64) == raisedAnswer;
}
