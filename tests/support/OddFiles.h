#pragma once

// Odd items where a file belongs, for the tests of every file the studio
// reads: a directory, a FIFO, a link to /dev/zero, a 2 GB sparse file, and a
// good file that turns into a FIFO the moment it is first opened (what a
// reader that checks and then opens the path again trips over). Also a
// breaker for readers blocked on a FIFO, so that a hang fails its row, and
// the bytes the process has read.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace oddfiles {

enum class Odd { Directory, Fifo, DevZero, Sparse2G, SwappedForFifo };

inline const char *oddName(Odd odd)
{
    switch (odd) {
    case Odd::Directory:
        return "a directory";
    case Odd::Fifo:
        return "a FIFO";
    case Odd::DevZero:
        return "a link to /dev/zero";
    case Odd::Sparse2G:
        return "2 GB sparse";
    case Odd::SwappedForFifo:
        return "swapped for a FIFO after the check";
    }
    return "";
}

// Turns the file at `path` into a FIFO when it is first opened, after the
// opener's path lookup: the opener gets the file, whoever opens the path
// again gets the FIFO. Needs fanotify's permission events (root).
class SwapForFifo {
public:
    explicit SwapForFifo(const QString &path) : path_(QFile::encodeName(path).toStdString())
    {
        fan_ = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK, O_RDONLY | O_CLOEXEC);
        if (fan_ < 0)
            return;
        if (fanotify_mark(fan_, FAN_MARK_ADD, FAN_OPEN_PERM, AT_FDCWD, path_.c_str()) != 0) {
            ::close(fan_);
            fan_ = -1;
            return;
        }
        thread_ = std::thread([this] { run(); });
    }
    ~SwapForFifo()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        if (fan_ >= 0)
            ::close(fan_);
    }
    bool ok() const { return fan_ >= 0; }
    bool swapped() const { return swapped_; }

private:
    void run()
    {
        alignas(fanotify_event_metadata) char buffer[4096];
        while (!stop_) {
            pollfd p{fan_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            const ssize_t n = ::read(fan_, buffer, sizeof buffer);
            if (n <= 0)
                continue;
            auto *event = reinterpret_cast<fanotify_event_metadata *>(buffer);
            ssize_t left = n;
            while (FAN_EVENT_OK(event, left)) {
                if (!swapped_) {
                    const std::string temp = path_ + ".swap-fifo";
                    ::unlink(temp.c_str());
                    if (::mkfifo(temp.c_str(), 0600) == 0 && ::rename(temp.c_str(), path_.c_str()) == 0)
                        swapped_ = true;
                }
                if (event->fd >= 0) {
                    fanotify_response answer{event->fd, FAN_ALLOW};
                    (void)!::write(fan_, &answer, sizeof answer);
                    ::close(event->fd);
                }
                event = FAN_EVENT_NEXT(event, left);
            }
        }
    }

    std::string path_;
    int fan_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<bool> swapped_{false};
    std::thread thread_;
};

// Puts the odd item at path (its folder made first); `good` is the content
// of the file that is swapped. False when it could not be made.
inline bool put(Odd odd, const QString &path, const QByteArray &good, std::unique_ptr<SwapForFifo> *swap)
{
    QDir().mkpath(QFileInfo(path).path());
    const QByteArray name = QFile::encodeName(path);
    switch (odd) {
    case Odd::Directory:
        return QDir().mkpath(path + "/inside") && QFile(path + "/inside/kept.txt").open(QIODevice::WriteOnly);
    case Odd::Fifo:
        return ::mkfifo(name.constData(), 0600) == 0;
    case Odd::DevZero:
        return QFile::link("/dev/zero", path);
    case Odd::Sparse2G: {
        QFile f(path);
        return f.open(QIODevice::WriteOnly) && f.write(good) == good.size() && f.resize(qint64(2) << 30);
    }
    case Odd::SwappedForFifo: {
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly) || f.write(good) != good.size())
            return false;
        f.close();
        *swap = std::make_unique<SwapForFifo>(path);
        return (*swap)->ok();
    }
    }
    return false;
}

// Releases readers blocked in opening a FIFO under the given folders once
// the time is up (opening the other end, then closing it: the reader sees
// an empty file), and counts them: a hang ends and fails its check.
class HangBreaker {
public:
    HangBreaker(QStringList folders, int afterMs) : folders_(std::move(folders))
    {
        thread_ = std::thread([this, afterMs] {
            std::unique_lock<std::mutex> lock(mutex_);
            if (wake_.wait_for(lock, std::chrono::milliseconds(afterMs), [this] { return stop_; }))
                return;
            while (!stop_) {
                lock.unlock();
                releaseAll();
                lock.lock();
                wake_.wait_for(lock, std::chrono::milliseconds(100), [this] { return stop_; });
            }
        });
    }
    ~HangBreaker()
    {
        {
            std::lock_guard<std::mutex> g(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    int released() const { return released_; }

private:
    void releaseAll()
    {
        for (const QString &folder : folders_)
            releaseUnder(folder, 0);
    }
    void releaseUnder(const QString &folder, int depth)
    {
        if (depth > 4)
            return;
        const QFileInfoList entries = QDir(folder).entryInfoList(QDir::AllEntries | QDir::System | QDir::Hidden |
                                                                 QDir::NoDotAndDotDot | QDir::NoSymLinks);
        for (const QFileInfo &entry : entries) {
            const QByteArray name = QFile::encodeName(entry.filePath());
            struct stat st {};
            if (::lstat(name.constData(), &st) != 0)
                continue;
            if (S_ISDIR(st.st_mode)) {
                releaseUnder(entry.filePath(), depth + 1);
            } else if (S_ISFIFO(st.st_mode)) {
                // Succeeds only while a reader waits on the other end.
                const int fd = ::open(name.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                if (fd >= 0) {
                    ++released_;
                    ::close(fd);
                }
            }
        }
    }

    QStringList folders_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::atomic<int> released_{0};
    std::thread thread_;
};

} // namespace oddfiles
