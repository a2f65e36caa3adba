#include "UpdaterApp.h"

#include "UpdateWindow.h"
#include "app/QNetworkError.h"
#include "fileops.h"

#include <QDir>
#include <QEventLoop>
#include <QMetaObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTimer>
#include <QUrl>

#include <cstring>

namespace updora {

Options options;
const char *const waitPidsVariable = "ZENTA_UPDORA_WAIT_PIDS";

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

} // namespace

UpdaterApp::UpdaterApp(int &argc, char **argv)
    : QApplication(argc, argv)
    , network_(new QNetworkAccessManager(this))
{
    const QByteArray fromEnvironment = qgetenv("ZENTA_API_BASE_URL");
    setApiBaseUrl(fromEnvironment.isEmpty() ? QString(defaultApiBaseUrl) : QString::fromUtf8(fromEnvironment));
    installDir_ = QString::fromStdString(updfile::ownDirectory());
}

void UpdaterApp::setApiBaseUrl(const QString &url)
{
    apiBaseUrl_ = url.endsWith('/') ? url : url + '/';
}

QByteArray UpdaterApp::getSync(const QNetworkRequest &request)
{
    const QUrl url = request.url();
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || (scheme != "http" && scheme != "https") || url.host().isEmpty())
        throw QNetworkError(QNetworkReply::ProtocolUnknownError,
                            "Refused to fetch \"" + url.toString().toStdString() + "\": only http and https are used");

    QPointer<QNetworkReply> reply = network_->get(request);
    QEventLoop loop;
    QTimer stall;
    stall.setSingleShot(true);
    stall.setInterval(stallTimeoutMs);
    QTimer total;
    total.setSingleShot(true);
    total.setInterval(totalTimeoutMs);
    bool timedOut = false;
    auto giveUp = [&] {
        timedOut = true;
        if (reply)
            reply->abort();
        loop.quit();
    };
    connect(&stall, &QTimer::timeout, &loop, giveUp);
    connect(&total, &QTimer::timeout, &loop, giveUp);
    connect(reply, &QNetworkReply::downloadProgress, &stall, qOverload<>(&QTimer::start));
    connect(reply, &QNetworkReply::metaDataChanged, &stall, qOverload<>(&QTimer::start));
    connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    connect(reply, &QNetworkReply::errorOccurred, &loop, &QEventLoop::quit);
    stall.start();
    total.start();
    if (!reply->isFinished())
        loop.exec();
    stall.stop();
    total.stop();

    if (timedOut) {
        delete reply;
        throw QNetworkError(QNetworkReply::TimeoutError,
                            "Timed out fetching \"" + url.toString().toStdString() + "\"");
    }
    if (reply->error() != QNetworkReply::NoError) {
        const auto code = reply->error();
        const std::string text = reply->errorString().toStdString();
        delete reply;
        throw QNetworkError(code, text);
    }
    if (!reply->isFinished()) {
        // The loop was ended from outside (the application is quitting).
        reply->abort();
        delete reply;
        throw QNetworkError(QNetworkReply::OperationCanceledError,
                            "Canceled fetching \"" + url.toString().toStdString() + "\"");
    }
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status != 0 && (status < 200 || status >= 300)) {
        delete reply;
        throw QNetworkError(QNetworkReply::ProtocolFailure,
                            "Unexpected HTTP status " + std::to_string(status) + " from \""
                                + url.toString().toStdString() + "\"");
    }
    QByteArray body = reply->readAll();
    delete reply;
    return body;
}

void UpdaterApp::showUpdateWindow()
{
    auto *window = new UpdateWindow(nullptr);
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->show();
    if (updora::options.update)
        window->runGuarded([window] { window->doUpdate(); });
}

void UpdaterApp::runZenta()
{
    QProcess::startDetached(installDir_ + "/vexa", {}, QDir::currentPath());
}

void UpdaterApp::runHelper(QString from, QString to)
{
    qint64 pid = 0;
    if (QProcess::startDetached(installDir_ + "/updassa",
                                {QString::number(QCoreApplication::applicationPid()), from, to},
                                QDir::currentPath(), &pid))
        helperPids_.append(pid);
}

void UpdaterApp::restart(QList<QString> arguments)
{
    if (arguments.isEmpty())
        arguments = QCoreApplication::arguments().mid(1);
    exit();
    QProcess process;
    process.setProgram(installDir_ + "/updora");
    process.setArguments(arguments);
    process.setWorkingDirectory(QDir::currentPath());
    if (!helperPids_.isEmpty()) {
        QStringList pids;
        for (qint64 pid : helperPids_)
            pids << QString::number(pid);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(updora::waitPidsVariable, pids.join(','));
        process.setProcessEnvironment(environment);
    }
    process.startDetached();
}

void UpdaterApp::restart()
{
    restart(QList<QString>());
}

void UpdaterApp::exit()
{
    QMetaObject::invokeMethod(this, &QCoreApplication::quit, Qt::QueuedConnection);
}
