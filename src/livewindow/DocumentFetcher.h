#pragma once

#include "app/Http.h"
#include "tools/DocumentInfo.h"

#include <QList>
#include <QObject>
#include <QString>

#include <memory>

class QThread;

// The class's document downloads into the document cache: each on a thread
// of its own, ended by its token. None outlives the fetcher: stopAll (also at
// its end) ends every download and waits for its thread.
class DocumentFetcher : public QObject {
    Q_OBJECT

public:
    explicit DocumentFetcher(QObject *parent = nullptr);
    ~DocumentFetcher() override;

    void start(const DocumentInfo &info);
    void stopAll();
    int running() const { return fetches.size(); }

signals:
    // From the download's thread: percent done, or -1 when it failed.
    void progressChanged(int documentId, int value);
    // The document's folder is whole in the cache.
    void finished(int documentId);
    // What the teacher is told when a download failed.
    void failed(const QString &message);

private:
    void fetch(const DocumentInfo &info, const RequestAbort &abort);

    struct Fetch {
        QThread *thread;
        std::shared_ptr<RequestAbort> abort;
    };
    QList<Fetch> fetches;
};
