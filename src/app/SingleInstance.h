#pragma once

#include <QLockFile>
#include <QObject>
#include <QString>

#include <memory>

class QLocalServer;

// One running copy per user and configuration folder: a lock file in the
// configuration folder says who runs, and a local socket named after the user
// and the folder lets a second copy ask the first to bring its window forward.
class SingleInstance : public QObject {
    Q_OBJECT

public:
    explicit SingleInstance(const QString &configFolder, QObject *parent = nullptr);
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
    QString lockPath_;
    QString serverName_;
    std::unique_ptr<QLockFile> lock_;
    QLocalServer *server_ = nullptr;
};
