#include "UpdaterApp.h"

#include "UpdateFile.h"
#include "UpdateWindow.h"
#include "QNetworkError.h"
#include "fileops.h"
#include "handoff.h"
#include "urlmask.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QEventLoop>
#include <QMetaObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <malloc.h>
#include <deque>
#include <exception>
#include <memory>

namespace updora {

Options options;
const char *const waitPidsVariable = "ZENTA_UPDORA_WAIT_PIDS";
const char *const runStudioVariable = "ZENTA_UPDORA_RUN_STUDIO";

bool parseOptions(int argc, char **argv, Options &result)
{
    Options parsed;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--check") == 0)
            parsed.check = true;
        else if (std::strcmp(argv[i], "--update") == 0)
            parsed.update = true;
        else if (std::strcmp(argv[i], "--silent") == 0)
            parsed.silent = true;
        else
            return false;
    }
    if (parsed.check && parsed.update)
        return false;
    result = parsed;
    return true;
}

} // namespace updora

namespace {

const char defaultApiBaseUrl[] = "http://127.0.0.1:37080/";
constexpr qint64 readBufferBytes = 1 << 20;
constexpr qint64 chunkBytes = 256 << 10;
constexpr int nudgeIntervalMs = 250;
constexpr int silenceBeforeNudgeMs = 500;
constexpr int mallocMapThreshold = 8 << 20;
constexpr int mallocTrimThreshold = 64 << 20;

// Qt's lines as Qt writes them, every address in them masked: an error
// text of Qt's names the whole address, credentials and query included.
void logMasked(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    const std::string line = zenta::maskUrlsIn(qFormatLogMessage(type, context, message).toStdString());
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
    if (type == QtFatalMsg)
        std::abort();
}

std::string secondsText(int ms)
{
    return QString::number(ms / 1000.0, 'g', 4).toStdString() + " s";
}

} // namespace

UpdaterApp::UpdaterApp(int &argc, char **argv)
    : QApplication(argc, argv)
    , network_(new QNetworkAccessManager(this))
{
    qInstallMessageHandler(logMasked);
    // A download passes through blocks of up to a megabyte that are freed as
    // soon as they are read. Left to itself the allocator maps and unmaps (or
    // trims) such blocks again and again, and each of their pages faults in
    // anew, which costs more than the copy itself on some machines. Kept in
    // the heap they are reused; what is kept stays small and bounded.
    ::mallopt(M_MMAP_THRESHOLD, mallocMapThreshold);
    ::mallopt(M_TRIM_THRESHOLD, mallocTrimThreshold);
    const QByteArray fromEnvironment = qgetenv("ZENTA_API_BASE_URL");
    setApiBaseUrl(fromEnvironment.isEmpty() ? QString(defaultApiBaseUrl) : QString::fromUtf8(fromEnvironment));
    installDir_ = QString::fromStdString(updfile::ownDirectory());
    holdDownloads();
}

void UpdaterApp::holdDownloads()
{
    downloadsHold_ = updfile::holdDownloads(QFileInfo(installDir_).canonicalFilePath().toStdString());
}

void UpdaterApp::cleanDownloads()
{
    downloadsHold_ = updfile::Fd();
    updfile::removeFinishedDownloads(QFileInfo(installDir_).canonicalFilePath().toStdString());
    holdDownloads();
}

void UpdaterApp::setApiBaseUrl(const QString &url)
{
    apiBaseUrl_ = url.endsWith('/') ? url : url + '/';
}

QByteArray UpdaterApp::getSync(const QNetworkRequest &request)
{
    QString shown = request.url().toString();
    if (shown.startsWith(apiBaseUrl_))
        shown = shown.mid(apiBaseUrl_.size());
    QByteArray body;
    download(request, [&](const char *data, qint64 size) {
        if (body.size() + size > answerLimitBytes)
            throw ServerUpdateError("The answer of the update service to \"" + shown.toStdString() + "\" is larger than "
                                    + std::to_string(answerLimitBytes >> 20) + " MB");
        body.append(data, int(size));
    });
    return body;
}

// One GET in flight: the reply, the loop that waits for it, and why it ended.
struct UpdaterApp::Transfer {
    Transfer(QNetworkReply *reply, const std::function<void(const char *, qint64)> &sink)
        : reply(reply), sink(sink), buffer(int(chunkBytes), Qt::Uninitialized)
    {
        clock.start();
    }

    void stop()
    {
        reply->abort();
        loop.quit();
    }

    bool statusIsBad()
    {
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        if (status.isValid() && (status.toInt() < 200 || status.toInt() >= 300))
            badStatus = status.toInt();
        return badStatus != 0;
    }

    // Hands on what has arrived. False when the transfer has to end.
    bool drain()
    {
        if (sinkFailure || badStatus || statusIsBad())
            return false;
        for (;;) {
            const qint64 n = reply->read(buffer.data(), buffer.size());
            if (n <= 0)
                return true;
            received += n;
            try {
                sink(buffer.constData(), n);
            } catch (...) {
                sinkFailure = std::current_exception();
                return false;
            }
        }
    }

    QNetworkReply *reply;
    const std::function<void(const char *, qint64)> &sink;
    QEventLoop loop;
    QByteArray buffer;
    QElapsedTimer clock;
    QTimer stall;
    QTimer rate;
    QTimer nudge;
    // (time, bytes received) within the rate window, oldest first.
    std::deque<std::pair<qint64, qint64>> samples{{0, 0}};
    std::exception_ptr sinkFailure;
    bool stalled = false;
    bool tooSlow = false;
    bool cancelled = false;
    bool restarted = false;
    int badStatus = 0;
    qint64 received = 0;
    qint64 lastDataAt = 0;
};

namespace {

void refuseUnfetchable(const QUrl &url, const std::string &shown)
{
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || (scheme != "http" && scheme != "https") || url.host().isEmpty())
        throw QNetworkError(QNetworkReply::ProtocolUnknownError,
                            "Refused to fetch " + shown + ": only http and https are used");
}

} // namespace

bool UpdaterApp::download(const QNetworkRequest &request, const std::function<void(const char *, qint64)> &sink)
{
    const QUrl url = request.url();
    const std::string shown = "\"" + url.toString().toStdString() + "\"";
    refuseUnfetchable(url, shown);
    if (cancelled_)
        throw UpdateCancelled();

    QNetworkRequest ownRequest(request);
    ownRequest.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    // The body as it was sent, so that its length can be held against the
    // announced one (Qt would unpack a compressed body behind our back).
    ownRequest.setRawHeader("Accept-Encoding", "identity");
    std::unique_ptr<QNetworkReply> reply(network_->get(ownRequest));
    // What the network thread may hold ahead of us: the memory of a download
    // stays this small whatever the file's size.
    reply->setReadBufferSize(readBufferBytes);

    Transfer transfer(reply.get(), sink);
    watchStall(transfer);
    watchRate(transfer);
    watchSilence(transfer);
    followReply(transfer);
    transfer.stall.start();
    transfer.rate.start();
    transfer.nudge.start();
    if (!reply->isFinished())
        transfer.loop.exec();
    transfer.stall.stop();
    transfer.rate.stop();
    transfer.nudge.stop();

    if (transfer.cancelled || cancelled_)
        throw UpdateCancelled();
    throwIfFailed(transfer, shown);
    if (!transfer.drain() && transfer.sinkFailure)
        std::rethrow_exception(transfer.sinkFailure);
    // Qt may take a connection that ends early as the end of the body.
    const QVariant announced = reply->header(QNetworkRequest::ContentLengthHeader);
    if (announced.isValid() && announced.toLongLong() != transfer.received)
        throw QNetworkError(QNetworkReply::RemoteHostClosedError,
                            "The connection to " + shown + " ended after " + std::to_string(transfer.received) + " of "
                                + std::to_string(announced.toLongLong()) + " bytes");
    // Without a length, a body reads the same whether the server ended it or
    // the connection was cut: Qt can take a reset for the end, also of a
    // chunked body that lacks its last chunk.
    return announced.isValid();
}

// Ends the transfer when no data arrives for stallTimeoutMs.
void UpdaterApp::watchStall(Transfer &transfer)
{
    transfer.stall.setSingleShot(true);
    transfer.stall.setInterval(stallTimeoutMs);
    connect(&transfer.stall, &QTimer::timeout, &transfer.loop, [&transfer] {
        transfer.stalled = true;
        transfer.stop();
    });
}

// The bytes that arrived within the last rate window must reach the minimum
// rate; samples older than the window are dropped.
void UpdaterApp::watchRate(Transfer &transfer)
{
    transfer.rate.setInterval(std::max(50, rateWindowMs / 10));
    connect(&transfer.rate, &QTimer::timeout, &transfer.loop, [this, &transfer] {
        std::deque<std::pair<qint64, qint64>> &samples = transfer.samples;
        const qint64 now = transfer.clock.elapsed();
        samples.emplace_back(now, transfer.received);
        while (samples.size() >= 2 && samples[1].first <= now - rateWindowMs)
            samples.pop_front();
        const auto &oldest = samples.front();
        if (minimumRate > 0 && now - oldest.first >= rateWindowMs
            && (transfer.received - oldest.second) * 1000 < minimumRate * (now - oldest.first)) {
            transfer.tooSlow = true;
            transfer.stop();
        }
    });
}

// Qt can learn that the connection ended while it holds back reading (its
// buffer was full) and then never say so: the transfer would wait for the
// stall timer. After a short silence a changed buffer size makes it look at
// the connection again, which ends such a transfer at once and costs a live
// one nothing.
void UpdaterApp::watchSilence(Transfer &transfer)
{
    transfer.nudge.setInterval(nudgeIntervalMs);
    connect(&transfer.nudge, &QTimer::timeout, &transfer.loop, [&transfer] {
        if (transfer.clock.elapsed() - transfer.lastDataAt < silenceBeforeNudgeMs)
            return;
        QNetworkReply *reply = transfer.reply;
        reply->setReadBufferSize(reply->readBufferSize() == readBufferBytes ? readBufferBytes + 1 : readBufferBytes);
    });
}

// The reply's answer and body as they arrive, and the teacher's cancel.
void UpdaterApp::followReply(Transfer &transfer)
{
    connect(this, &UpdaterApp::transferCancelled, &transfer.loop, [&transfer] {
        transfer.cancelled = true;
        transfer.stop();
    });
    // A refused answer has its own error in the reply already: the loop just
    // ends (the reply is dropped unread).
    connect(transfer.reply, &QNetworkReply::metaDataChanged, &transfer.loop, [&transfer] {
        transfer.stall.start();
        // Qt sends the request again after some failures of the connection;
        // what arrived of the first answer must not be followed by the second.
        if (transfer.received > 0) {
            transfer.restarted = true;
            transfer.stop();
        } else if (transfer.statusIsBad()) {
            transfer.loop.quit();
        }
    });
    connect(transfer.reply, &QNetworkReply::readyRead, &transfer.loop, [&transfer] {
        transfer.stall.start();
        transfer.lastDataAt = transfer.clock.elapsed();
        if (transfer.drain())
            return;
        if (transfer.sinkFailure)
            transfer.stop();
        else
            transfer.loop.quit();
    });
    connect(transfer.reply, &QNetworkReply::finished, &transfer.loop, &QEventLoop::quit);
}

// Why a transfer that ended in its loop failed, thrown; nothing when the
// body arrived.
void UpdaterApp::throwIfFailed(Transfer &transfer, const std::string &shown) const
{
    QNetworkReply *reply = transfer.reply;
    if (transfer.sinkFailure)
        std::rethrow_exception(transfer.sinkFailure);
    if (transfer.restarted)
        throw QNetworkError(QNetworkReply::RemoteHostClosedError, "The answer from " + shown + " started again after "
                                                                      + std::to_string(transfer.received) + " bytes");
    if (transfer.stalled)
        throw QNetworkError(QNetworkReply::TimeoutError, "Timed out fetching " + shown + ": no data for "
                                                             + secondsText(stallTimeoutMs));
    if (transfer.tooSlow)
        throw QNetworkError(QNetworkReply::TimeoutError,
                            "Timed out fetching " + shown + ": less than " + std::to_string(minimumRate)
                                + " bytes per second for " + secondsText(rateWindowMs));
    if (transfer.badStatus || transfer.statusIsBad()) {
        const QString reason = reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString();
        throw QNetworkError(QNetworkReply::ProtocolFailure,
                            "Unexpected HTTP status " + std::to_string(transfer.badStatus)
                                + (reason.isEmpty() ? std::string() : " (" + reason.toStdString() + ")") + " from "
                                + shown);
    }
    if (reply->error() != QNetworkReply::NoError)
        throw QNetworkError(reply->error(), reply->errorString().toStdString());
    if (!reply->isFinished()) {
        // The loop was ended from outside (the application is quitting).
        reply->abort();
        throw QNetworkError(QNetworkReply::OperationCanceledError, "Canceled fetching " + shown);
    }
}

void UpdaterApp::cancelTransfer()
{
    cancelled_ = true;
    emit transferCancelled();
}

void UpdaterApp::showUpdateWindow()
{
    auto *window = new UpdateWindow(nullptr);
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->show();
    // A start that failed has said why; a start with nothing to install has
    // no step to run.
    if (updora::options.update && !window->failed && window->offersUpdate())
        window->runGuarded([window] { window->doUpdate(); });
}

void UpdaterApp::runZenta()
{
    QProcess::startDetached(installDir_ + "/vexa", {}, QDir::currentPath());
}

void UpdaterApp::runHelper(QString from, QString to)
{
    // The assistant inherits this process's hold on the download folder: the
    // staged copies stay until every assistant of the step has ended.
    const int hold = downloadsHold_.get();
    if (hold >= 0)
        ::fcntl(hold, F_SETFD, 0);
    qint64 pid = 0;
    if (QProcess::startDetached(installDir_ + "/updassa",
                                {QString::number(QCoreApplication::applicationPid()), from, to},
                                QDir::currentPath(), &pid))
        helperPids_.append(pid);
    if (hold >= 0)
        ::fcntl(hold, F_SETFD, FD_CLOEXEC);
}

void UpdaterApp::restart(QList<QString> arguments)
{
    if (arguments.isEmpty())
        arguments = QCoreApplication::arguments().mid(1);
    exit();
    startSelf(arguments, false);
}

void UpdaterApp::restartToRunZenta()
{
    exit();
    startSelf({QStringLiteral("--check")}, true);
}

void UpdaterApp::startSelf(const QStringList &arguments, bool runStudio)
{
    QProcess process;
    process.setProgram(installDir_ + "/updora");
    process.setArguments(arguments);
    process.setWorkingDirectory(QDir::currentPath());
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    if (!helperPids_.isEmpty()) {
        QStringList pids;
        for (qint64 pid : helperPids_)
            pids << QString::number(pid);
        environment.insert(updora::waitPidsVariable, pids.join(','));
    }
    if (runStudio)
        environment.insert(updora::runStudioVariable, QStringLiteral("1"));
    process.setProcessEnvironment(environment);
    process.startDetached();
}

void UpdaterApp::restart()
{
    restart(QList<QString>());
}

void UpdaterApp::fail()
{
    failed_ = true;
    QMetaObject::invokeMethod(this, [] { QCoreApplication::exit(1); }, Qt::QueuedConnection);
}

void UpdaterApp::exit()
{
    QMetaObject::invokeMethod(this, &QCoreApplication::quit, Qt::QueuedConnection);
}
