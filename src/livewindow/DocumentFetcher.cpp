/*
 * Runs each document download on its own thread and reports back through signals emitted from that
 * thread. start() files the thread with its abort token in `fetches`; the entry leaves when the
 * thread's finished signal is handled or when stopAll() takes the list. `fetches` has no lock, so
 * start() and stopAll() belong on one thread, where the finished handler runs too.
 */
#include "DocumentFetcher.h"

#include "DocumentCache.h"

#include <QDeadlineTimer>
#include <QThread>

#include <obs.h>
#include <unistd.h>

#include <utility>

DocumentFetcher::DocumentFetcher(QObject *parent)
    : QObject(parent)
{
}

DocumentFetcher::~DocumentFetcher()
{
    stopAll();
}

void DocumentFetcher::start(const DocumentInfo &info)
{
    auto abort = std::make_shared<RequestAbort>();
    // The lambda holds its own share of the token, so fetch() can read it after the list entry has
    // gone.
    QThread *thread = QThread::create([this, info, abort]() { fetch(info, *abort); });
    // Queued to the thread object: a thread deleted by stopAll() takes the
    // call with it.
    connect(thread, &QThread::finished, thread, [this, thread]() {
        for (int i = 0; i < fetches.size(); ++i) {
            if (fetches.at(i).thread == thread)
                fetches.removeAt(i--);
        }
        thread->deleteLater();
    });
    fetches.append({thread, abort});
    thread->start(QThread::InheritPriority);
}

void DocumentFetcher::stopAll()
{
    const QList<Fetch> running = std::exchange(fetches, {});
    // Tokens are set before the first wait, so the downloads wind down together rather than one
    // after another.
    for (const Fetch &each : running)
        each.abort->abort();
    for (const Fetch &each : running) {
        // Deleting a QThread that still runs ends the program, hence the wait without limit.
        each.thread->wait(QDeadlineTimer(QDeadlineTimer::Forever));
        delete each.thread;
    }
}

// Runs on a document thread of its own.
void DocumentFetcher::fetch(const DocumentInfo &info, const RequestAbort &abort)
{
    const int threadId = int(gettid());
    blog(LOG_INFO, "fetchDocumentImages running on thread [%d]", threadId);
    auto progress = [&](int value) { emit progressChanged(info.id, value); };
    const documentcache::Result result = documentcache::download(info, documentcache::rootDir(), progress, abort);
    switch (result.status) {
    case documentcache::Result::Present:
        progress(100);
        break;
    case documentcache::Result::Downloaded:
        if (info.pageCount <= 0)
            progress(100);
        break;
    case documentcache::Result::Interrupted:
        blog(LOG_INFO, "fetchDocumentImages interrupted on thread [%d]", threadId);
        return;
    case documentcache::Result::Failed:
        blog(LOG_WARNING, "Document %d was not downloaded: %s", info.id, result.detail.toUtf8().constData());
        progress(-1);
        emit failed(result.message);
        return;
    }
    emit finished(info.id);
}
