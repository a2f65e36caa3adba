#include "Http.h"

#include "Settings.h"

#include <QEventLoop>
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
};

Outcome cancelled(const QUrl &url)
{
    Outcome outcome;
    outcome.error = QNetworkReply::OperationCanceledError;
    outcome.errorText =
        QStringLiteral("Request to %1 cancelled").arg(url.toString(QUrl::RemoveUserInfo | QUrl::RemoveQuery));
    return outcome;
}

// Runs one request to its end (finished, failed, aborted or timed out).
Outcome runRequest(const QUrl &url, const QByteArray *postBody, bool readBody,
                   const QByteArray &contentType = QByteArray(), const RequestAbort *abort = nullptr)
{
    Outcome outcome;
    if (abort && abort->aborted())
        return cancelled(url);
    if (!isWebUrl(url)) {
        outcome.error = QNetworkReply::ProtocolUnknownError;
        outcome.errorText = QStringLiteral("Refusing to request \"%1\": only http and https addresses are allowed")
                                .arg(url.toString(QUrl::RemoveUserInfo));
        return outcome;
    }

    QNetworkAccessManager manager;
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::UserVerifiedRedirectPolicy);
    request.setMaximumRedirectsAllowed(maxRedirects);
    if (!contentType.isEmpty())
        request.setHeader(QNetworkRequest::ContentTypeHeader, contentType);

    std::unique_ptr<QNetworkReply> reply(postBody ? manager.post(request, *postBody) : manager.get(request));

    QUrl refusedRedirect;
    QObject::connect(reply.get(), &QNetworkReply::redirected, reply.get(),
                     [&url, &refusedRedirect, r = reply.get()](const QUrl &target) {
                         // Stay on http/https, and never fall back from https to http.
                         const bool downgrade =
                             url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0 &&
                             target.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) != 0;
                         if (isWebUrl(target) && !downgrade) {
                             emit r->redirectAllowed();
                         } else {
                             refusedRedirect = target;
                             r->abort();
                         }
                     });

    if (abort) {
        // Queued into this thread when aborted from another one.
        QObject::connect(abort, &RequestAbort::abortRequested, reply.get(), [r = reply.get()] { r->abort(); });
        if (abort->aborted())
            reply->abort();
    }

    QEventLoop loop;
    bool timedOut = false;
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, &loop, [&] {
        timedOut = true;
        reply->abort();
        loop.quit();
    });
    QObject::connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QObject::connect(reply.get(), &QNetworkReply::errorOccurred, &loop, &QEventLoop::quit);

    const int limit = requestTimeoutMs();
    deadline.start(limit);
    if (!reply->isFinished())
        loop.exec();
    deadline.stop();

    if (abort && abort->aborted()) {
        outcome = cancelled(url);
    } else if (!refusedRedirect.isEmpty()) {
        outcome.error = QNetworkReply::InsecureRedirectError;
        outcome.errorText = QStringLiteral("Refusing to follow the redirect from %1 to %2")
                                .arg(url.toString(QUrl::RemoveUserInfo | QUrl::RemoveQuery),
                                     refusedRedirect.toString(QUrl::RemoveUserInfo | QUrl::RemoveQuery));
    } else if (timedOut) {
        outcome.error = QNetworkReply::TimeoutError;
        outcome.errorText = QStringLiteral("Request to %1 timed out after %2 s")
                                .arg(url.toString(QUrl::RemoveUserInfo | QUrl::RemoveQuery))
                                .arg(limit / 1000.0);
    } else if (reply->error() != QNetworkReply::NoError) {
        outcome.error = reply->error();
        outcome.errorText = reply->errorString();
    } else if (readBody) {
        outcome.body = reply->readAll();
    }
    reply->disconnect();
    return outcome;
}

Outcome getOrThrow(const QUrl &url, const RequestAbort *abort)
{
    Outcome outcome = runRequest(url, nullptr, true, QByteArray(), abort);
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

QString httpGetString(const QUrl &url, const RequestAbort *abort)
{
    return QString::fromUtf8(getOrThrow(url, abort).body);
}

QByteArray httpGetBytes(const QUrl &url, const RequestAbort *abort)
{
    return getOrThrow(url, abort).body;
}

void httpPost(const QUrl &url, const QByteArray &body, const QByteArray &contentType, const RequestAbort *abort)
{
    runRequest(url, &body, false, contentType, abort);
}
