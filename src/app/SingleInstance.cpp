#include "SingleInstance.h"

#include "IniConfig.h"

#include <util/base.h>

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QLocalServer>
#include <QLocalSocket>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QByteArray raiseRequest = "raise\n";
const QByteArray raisedAnswer = "raised\n";

// What the holder wrote: its pid, for the log. Never more than a line.
long holderPid(int fd)
{
    char text[24] = {};
    const ssize_t got = ::pread(fd, text, sizeof text - 1, 0);
    if (got <= 0)
        return 0;
    char *end = nullptr;
    const long pid = std::strtol(text, &end, 10);
    return end != text && pid > 0 ? pid : 0;
}

bool sameEntry(int fd, const std::string &path)
{
    struct stat held {}, named {};
    return ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
           held.st_ino == named.st_ino;
}

} // namespace

SingleInstance::SingleInstance(std::string configFolder, QObject *parent)
    : QObject(parent), folder_(std::move(configFolder))
{
    while (folder_.size() > 1 && folder_.back() == '/')
        folder_.pop_back();
    lockPath_ = folder_ + "/vexa.lock";
    const QByteArray folderHash =
        QCryptographicHash::hash(QByteArray::fromStdString(folder_), QCryptographicHash::Sha1).toHex().left(12);
    serverName_ = QStringLiteral("zenta-v2-%1-%2").arg(getuid()).arg(QString::fromLatin1(folderHash));
}

SingleInstance::~SingleInstance()
{
    if (lockFd_ < 0)
        return;
    // Removed while still held: a copy that opened it meanwhile finds its
    // lock on a file that no longer has the name, and takes a new one.
    if (lockFileOwned_ && sameEntry(lockFd_, lockPath_))
        ::unlink(lockPath_.c_str());
    ::close(lockFd_);
}

SingleInstance::Lock SingleInstance::takeLock()
{
    for (int attempt = 0; attempt < 8; ++attempt) {
        // Anything but a regular file of its own (a folder, a FIFO, a
        // device, a link, a link loop, a second name of another file) is
        // nobody's lock: it goes aside, never opened.
        struct stat st {};
        if (::lstat(lockPath_.c_str(), &st) == 0 && (!S_ISREG(st.st_mode) || st.st_nlink > 1)) {
            try {
                const std::string aside = moveEntryAside(lockPath_);
                blog(LOG_WARNING, "Single-instance lock \"%s\" was no file; kept as \"%s\"", lockPath_.c_str(),
                     aside.c_str());
            } catch (const std::exception &error) {
                blog(LOG_WARNING, "%s", error.what());
                return Lock::Unusable;
            }
            continue;
        }
        bool owned = true;
        int fd = ::open(lockPath_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
        if (fd < 0 && (errno == EACCES || errno == EROFS)) {
            // A folder that cannot be written: its lock file, read-only, or
            // the folder itself.
            owned = false;
            fd = ::open(lockPath_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
            if (fd < 0 && errno == ENOENT)
                fd = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        }
        if (fd < 0) {
            if (errno == ELOOP || errno == ENXIO || errno == EISDIR)
                continue; // replaced since the look: look again
            blog(LOG_WARNING, "Single-instance lock \"%s\" cannot be opened: %s", lockPath_.c_str(),
                 std::strerror(errno));
            return Lock::Unusable;
        }
        if (::fstat(fd, &st) != 0 || !((S_ISREG(st.st_mode) && st.st_nlink <= 1) || (!owned && S_ISDIR(st.st_mode)))) {
            ::close(fd);
            continue;
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int err = errno;
            if (err == EWOULDBLOCK) {
                blog(LOG_INFO, "Single-instance lock \"%s\" is held by process %ld", lockPath_.c_str(), holderPid(fd));
                ::close(fd);
                return Lock::Held;
            }
            ::close(fd);
            blog(LOG_WARNING, "Single-instance lock \"%s\" cannot be taken: %s", lockPath_.c_str(), std::strerror(err));
            return Lock::Unusable;
        }
        // Its holder may have removed it between our open and our lock.
        if (S_ISREG(st.st_mode) && !sameEntry(fd, lockPath_)) {
            ::close(fd);
            continue;
        }
        if (owned) {
            // Our pid, for the log of a second copy; whatever was there goes.
            const std::string pid = std::to_string(::getpid()) + "\n";
            if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != ssize_t(pid.size()))
                blog(LOG_WARNING, "Single-instance lock \"%s\": pid not written", lockPath_.c_str());
        }
        lockFd_ = fd;
        lockFileOwned_ = owned;
        return Lock::Taken;
    }
    blog(LOG_WARNING, "Single-instance lock \"%s\" keeps changing", lockPath_.c_str());
    return Lock::Unusable;
}

bool SingleInstance::acquire()
{
    switch (takeLock()) {
    case Lock::Held:
        return false;
    case Lock::Unusable:
        // The folder cannot hold a lock: run rather than refuse to start.
        blog(LOG_WARNING, "Single-instance guard off");
        return true;
    case Lock::Taken:
        break;
    }
    listen();
    return true;
}

void SingleInstance::listen()
{
    server_ = new QLocalServer(this);
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    // We hold the lock, so a socket of that name is left over from a crash.
    QLocalServer::removeServer(serverName_);
    if (!server_->listen(serverName_)) {
        blog(LOG_WARNING, "Single-instance server \"%s\" failed: %s", serverName_.toUtf8().constData(),
             server_->errorString().toUtf8().constData());
        return;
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
