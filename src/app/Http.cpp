#include "Http.h"

#include "Settings.h"
#include "platform/urlmask.h"

#include <QDeadlineTimer>
#include <QEventLoop>
#include <QMetaEnum>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QTimer>

#include <memory>

namespace {

constexpr int maxRedirects = 5;

bool isWebUrl(const QUrl &url)
{
    const QString scheme = url.scheme().toLower();
    return url.isValid() && !url.host().isEmpty() && (scheme == QLatin1String("http") || scheme == QLatin1String("https"));
}

struct Outcome {
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    QString errorText;
    QByteArray body;
    // A redirect: where to, and its status.
    QUrl redirect;
    int status = 0;
};

// Every text of this file names an address only so, as the rest of the
// program does: a query may hold a signature or a token, which must not
// reach the log.
QString shownUrl(const QUrl &url)
{
    return QString::fromStdString(zenta::maskUrl(url.toString().toStdString()));
}

// Qt's own error text names the whole address, query and all: what failed
// is told from the status and the error code instead.
QString failureText(QNetworkReply *reply, const QUrl &url)
{
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    QString reason;
    if (status > 0)
        reason = QStringLiteral("the server answered %1 %2")
                     .arg(status)
                     .arg(reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString());
    else
        reason = QString::fromLatin1(QMetaEnum::fromType<QNetworkReply::NetworkError>().valueToKey(reply->error()));
    return QStringLiteral("Request to %1 failed: %2").arg(shownUrl(url), reason.trimmed());
}

Outcome failure(QNetworkReply::NetworkError error, const QString &text)
{
    Outcome outcome;
    outcome.error = error;
    outcome.errorText = text;
    return outcome;
}

Outcome cancelled(const QUrl &url)
{
    return failure(QNetworkReply::OperationCanceledError, QStringLiteral("Request to %1 cancelled").arg(shownUrl(url)));
}

// What the reply holds in memory before this side takes it: the answer
// moves in steps of this size, so that a fast sender cannot run ahead of the
// size check.
constexpr qint64 readStep = 256 << 10;

// Qt hands the step to the connection of a request only once that exists:
// at once for a get, with the next turn of the event loop for a post. Given
// at both times, it is there before any answer can arrive. (Qt would start
// a redirected request without it: redirects are followed here instead.)
void keepReadStep(QNetworkReply *reply)
{
    reply->setReadBufferSize(readStep);
    QMetaObject::invokeMethod(
        reply, [reply] { reply->setReadBufferSize(readStep); }, Qt::QueuedConnection);
}

// One request, without following a redirect, to its end (finished, failed,
// aborted, past the deadline or answered with more than maxBytes). The body
// is kept when readBody.
Outcome runOnce(const QUrl &url, const QByteArray *postBody, bool readBody, qint64 maxBytes,
                const QByteArray &contentType, const RequestAbort *abort, const QDeadlineTimer &deadline)
{
    QNetworkAccessManager manager;
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    if (!contentType.isEmpty())
        request.setHeader(QNetworkRequest::ContentTypeHeader, contentType);
    // Asked for by Qt otherwise, and unpacked whole before the size check
    // could see it.
    request.setRawHeader("Accept-Encoding", "identity");
    if (postBody) {
        // Sent as it is, without a round of buffering first: the request
        // starts with the next turn of the event loop.
        request.setAttribute(QNetworkRequest::DoNotBufferUploadDataAttribute, true);
        request.setHeader(QNetworkRequest::ContentLengthHeader, postBody->size());
    }

    std::unique_ptr<QNetworkReply> reply(postBody ? manager.post(request, *postBody) : manager.get(request));
    keepReadStep(reply.get());

    // The answer as it arrives, up to the bound.
    QByteArray body;
    qint64 received = 0;
    QString oversize;
    auto takeArrived = [&, r = reply.get()]() {
        if (!oversize.isEmpty())
            return;
        while (r->bytesAvailable() > 0) {
            const QByteArray part = r->read(readStep);
            if (part.isEmpty())
                break;
            received += part.size();
            if (received > maxBytes) {
                oversize = QStringLiteral("The answer from %1 is larger than %2 bytes").arg(shownUrl(url)).arg(maxBytes);
                body.clear();
                r->abort();
                return;
            }
            if (readBody)
                body += part;
        }
    };
    QObject::connect(reply.get(), &QNetworkReply::metaDataChanged, reply.get(), [&, r = reply.get()]() {
        bool known = false;
        const qint64 declared = r->rawHeader("Content-Length").toLongLong(&known);
        if (known && declared > maxBytes && oversize.isEmpty()) {
            oversize = QStringLiteral("The answer from %1 declares %2 bytes, more than the %3 taken")
                           .arg(shownUrl(url))
                           .arg(declared)
                           .arg(maxBytes);
            r->abort();
        }
    });
    QObject::connect(reply.get(), &QNetworkReply::readyRead, reply.get(), takeArrived);

    if (abort) {
        // Queued into this thread when aborted from another one.
        QObject::connect(abort, &RequestAbort::abortRequested, reply.get(), [r = reply.get()] { r->abort(); });
        if (abort->aborted())
            reply->abort();
    }

    QEventLoop loop;
    bool timedOut = false;
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, &loop, [&] {
        timedOut = true;
        reply->abort();
        loop.quit();
    });
    QObject::connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QObject::connect(reply.get(), &QNetworkReply::errorOccurred, &loop, &QEventLoop::quit);

    timer.start(int(qMax<qint64>(deadline.remainingTime(), 0)));
    if (!reply->isFinished())
        loop.exec();
    timer.stop();

    if (reply->error() == QNetworkReply::NoError)
        takeArrived();

    Outcome outcome;
    if (abort && abort->aborted()) {
        outcome = cancelled(url);
    } else if (!oversize.isEmpty()) {
        outcome = failure(QNetworkReply::UnknownContentError, oversize);
    } else if (timedOut) {
        outcome = failure(QNetworkReply::TimeoutError, QString());
    } else if (reply->error() != QNetworkReply::NoError) {
        outcome = failure(reply->error(), failureText(reply.get(), url));
    } else {
        outcome.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        const QUrl target = reply->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl();
        if (outcome.status >= 300 && outcome.status < 400 && target.isValid())
            outcome.redirect = url.resolved(target);
        else
            outcome.body = std::move(body);
    }
    reply->disconnect();
    return outcome;
}

// A request to its end, following redirects within http/https (never from
// https to http), all of it within requestTimeoutMs().
Outcome runRequest(const QUrl &url, const QByteArray *postBody, bool readBody, qint64 maxBytes,
                   const QByteArray &contentType = QByteArray(), const RequestAbort *abort = nullptr)
{
    if (abort && abort->aborted())
        return cancelled(url);
    if (!isWebUrl(url))
        return failure(QNetworkReply::ProtocolUnknownError,
                       QStringLiteral("Refusing to request \"%1\": only http and https addresses are allowed")
                           .arg(shownUrl(url)));

    const int limit = requestTimeoutMs();
    const QDeadlineTimer deadline(limit);
    QUrl current = url;
    const QByteArray *body = postBody;
    for (int redirects = 0;; ++redirects) {
        Outcome outcome = runOnce(current, body, readBody, maxBytes, contentType, abort, deadline);
        if (outcome.error == QNetworkReply::TimeoutError && outcome.errorText.isEmpty())
            outcome.errorText = QStringLiteral("Request to %1 timed out after %2 s").arg(shownUrl(url)).arg(limit / 1000.0);
        if (outcome.redirect.isEmpty())
            return outcome;
        const QUrl target = outcome.redirect;
        const bool downgrade = current.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0 &&
                               target.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) != 0;
        if (!isWebUrl(target) || downgrade)
            return failure(QNetworkReply::InsecureRedirectError,
                           QStringLiteral("Refusing to follow the redirect from %1 to %2").arg(shownUrl(current), shownUrl(target)));
        if (redirects == maxRedirects)
            return failure(QNetworkReply::TooManyRedirectsError,
                           QStringLiteral("Too many redirects from %1").arg(shownUrl(url)));
        // As Qt and browsers do: only these two repeat a post.
        if (outcome.status != 307 && outcome.status != 308)
            body = nullptr;
        current = target;
    }
}

Outcome getOrThrow(const QUrl &url, qint64 maxBytes, const RequestAbort *abort)
{
    Outcome outcome = runRequest(url, nullptr, true, maxBytes, QByteArray(), abort);
    if (outcome.error != QNetworkReply::NoError)
        throw QNetworkError(outcome.error, outcome.errorText.toStdString());
    return outcome;
}

} // namespace

void RequestAbort::abort()
{
    flag.store(true);
    emit abortRequested();
}

QString httpGetString(const QUrl &url, qint64 maxBytes, const RequestAbort *abort)
{
    return QString::fromUtf8(getOrThrow(url, maxBytes, abort).body);
}

QByteArray httpGetBytes(const QUrl &url, qint64 maxBytes, const RequestAbort *abort)
{
    return getOrThrow(url, maxBytes, abort).body;
}

void httpPost(const QUrl &url, const QByteArray &body, const QByteArray &contentType, const RequestAbort *abort)
{
    runRequest(url, &body, false, maxIgnoredAnswerBytes, contentType, abort);
}
