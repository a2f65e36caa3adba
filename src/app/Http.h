#pragma once

#include "QNetworkError.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QUrl>

#include <atomic>

// Blocking HTTP requests. Each waits in a local event loop on the calling
// thread with its own network access manager, so any thread that can run a Qt
// event loop may call them. Only http and https addresses are requested, each
// request ends after requestTimeoutMs(), and redirects are followed only
// within http/https and never from https to http. An answer is taken up to a
// size bound suited to what it holds: one that declares more (Content-Length)
// fails before its body is read, one that sends more fails as soon as the
// bound is passed, with QNetworkReply::UnknownContentError. Answers arrive
// uncompressed (a small compressed body could unpack to any size).

// The service's JSON answers (update information, class information).
constexpr qint64 maxJsonAnswerBytes = 4 << 20;
// A picture: a document page, the share image. Well above a page of the
// largest size the studio decodes.
constexpr qint64 maxImageAnswerBytes = 64 << 20;
// An answer that is not read (the machine report's).
constexpr qint64 maxIgnoredAnswerBytes = 64 << 10;

// Ends requests from any thread: a request given the token stops at once when
// abort() is called (also one that has not started yet), failing with
// QNetworkReply::OperationCanceledError.
class RequestAbort : public QObject {
    Q_OBJECT

public:
    void abort();
    bool aborted() const { return flag.load(); }

signals:
    void abortRequested();

private:
    std::atomic<bool> flag{false};
};

// GET; the body decoded from UTF-8. Throws QNetworkError on any failure,
// also an answer over maxBytes.
QString httpGetString(const QUrl &url, qint64 maxBytes, const RequestAbort *abort = nullptr);

// GET; the body as bytes. Throws QNetworkError on any failure, also an
// answer over maxBytes.
QByteArray httpGetBytes(const QUrl &url, qint64 maxBytes, const RequestAbort *abort = nullptr);

// POST of the body; the answer is not read (and not kept beyond
// maxIgnoredAnswerBytes) and a failure is not reported. Every body this
// program posts is JSON.
void httpPost(const QUrl &url, const QByteArray &body, const QByteArray &contentType = "application/json",
              const RequestAbort *abort = nullptr);
