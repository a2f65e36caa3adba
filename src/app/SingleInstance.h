#pragma once

#include <QObject>
#include <QString>

#include <string>

class QLocalServer;

// One running copy per user and configuration folder: the running copy
// holds a lock on "vexa.lock" in the configuration folder, and a local
// socket named after the user and the folder lets a second copy ask the
// first to bring its window forward.
//
// The lock is the file's advisory lock (flock), which ends with its
// holder: whatever the file holds (nothing after a power cut, a pid of a
// copy long gone, garbage) is no lock. What is no regular file there (a
// folder, a FIFO, a link) is moved aside unread. Taking the lock never
// blocks and reads at most the few bytes of the holder's pid.
class SingleInstance : public QObject {
    Q_OBJECT

public:
    // The folder's path as bytes: any name the file system takes.
    explicit SingleInstance(std::string configFolder, QObject *parent = nullptr);
    ~SingleInstance() override;

    // True when this process is the first copy; it then listens for requests
    // and emits raiseRequested for each.
    bool acquire();

    // From a second copy: asks the first to restore and raise its window and
    // waits for its answer. False when no running copy answered in time.
    bool askRunningToRaise(int timeoutMs = 3000) const;

signals:
    void raiseRequested();

private:
    enum class Lock { Taken, Held, Unusable };
    Lock takeLock();
    void listen();

    std::string folder_;
    std::string lockPath_;
    QString serverName_;
    int lockFd_ = -1;
    bool lockFileOwned_ = false; // the lock file is ours to remove at the end
    QLocalServer *server_ = nullptr;
};
