#pragma once

#include <QApplication>
#include <QList>
#include <QNetworkRequest>
#include <QString>
#include <QStringList>

#include "fileops.h"

#include <functional>
#include <string>

class QNetworkAccessManager;

// updora's options, set from the command line before the application exists.
namespace updora {
struct Options {
    bool check = false;
    bool update = false;
    bool silent = false;
};
// False for an unknown argument or "--check" together with "--update".
bool parseOptions(int argc, char **argv, Options &options);
extern Options options;

// Hand-off pids that a restarted updora waits for before it starts (so it reads
// and runs the files that updassa put in place).
extern const char *const waitPidsVariable;
// Set for an updora started only to see the last hand-off through and then
// start vexa in its own place.
extern const char *const runStudioVariable;
}

class UpdaterApp : public QApplication {
    Q_OBJECT

public:
    UpdaterApp(int &argc, char **argv);

    static UpdaterApp *instance() { return static_cast<UpdaterApp *>(QCoreApplication::instance()); }

    // Blocking GET of an answer of the update service: waits in a nested
    // event loop, returns the body or throws QNetworkError. Only http and
    // https; gives up when no data arrives for stallTimeoutMs, or when less
    // than minimumRate bytes per second arrive over rateWindowMs. An answer
    // longer than answerLimitBytes is a fault of the server
    // (ServerUpdateError).
    QByteArray getSync(const QNetworkRequest &request);
    static constexpr qint64 answerLimitBytes = 4 << 20;

    // As getSync, but hands the body to `sink` piece by piece as it arrives,
    // so that no more than a small buffer is held. When the sink throws, the
    // transfer is aborted and the exception passed on. cancelTransfer() ends
    // it with UpdateCancelled. A body that ends before its announced length,
    // or that the connection starts again, is a QNetworkError. True when the
    // body's length was announced; false for a body without one (ended by
    // the close, or chunked), which may have been cut.
    bool download(const QNetworkRequest &request, const std::function<void(const char *, qint64)> &sink);

    // The teacher's cancel: ends the running transfer and any started before
    // clearCancel().
    void cancelTransfer();
    void clearCancel() { cancelled_ = false; }

    // The base address of the update service ("http://host/"): the built-in
    // default or ZENTA_API_BASE_URL.
    QString apiBaseUrl() const { return apiBaseUrl_; }
    void setApiBaseUrl(const QString &url);

    // The installation: updora's own folder. vexa, updassa and the download
    // folder live here; every target of an update must stay inside it.
    QString installDir() const { return installDir_; }
    void setInstallDir(const QString &dir) { installDir_ = dir; }
    QString downloadsRoot() const { return installDir_ + QStringLiteral("/downloads"); }

    int stallTimeoutMs = 30000;
    qint64 minimumRate = 1024;
    int rateWindowMs = 30000;

    // This process holds the download folder while it runs (and the updassa
    // processes it starts inherit the hold), so that no other start cleans
    // it under a step. holdDownloads() takes the hold on the folder as it is
    // now; cleanDownloads() removes what finished steps left unless another
    // process holds it.
    void holdDownloads();
    void cleanDownloads();

    // updassa processes started by this instance.
    QList<qint64> helperPids() const { return helperPids_; }

    // Creates the update window, shows it, and runs the update at once when
    // "--update" was given.
    void showUpdateWindow();

    // A failure was shown: the program ends with a non-zero exit code.
    void fail();
    bool hasFailed() const { return failed_; }

    // Restarts updora to wait for the hand-offs and then start vexa (the
    // version vexa carries is in place only after them).
    void restartToRunZenta();

public slots:
    void runZenta();
    void runHelper(QString from, QString to);
    void restart(QList<QString> arguments);
    void restart();
    void exit();

private:
    void startSelf(const QStringList &arguments, bool runStudio);
    // The steps of download().
    struct Transfer;
    void watchStall(Transfer &transfer);
    void watchRate(Transfer &transfer);
    void watchSilence(Transfer &transfer);
    void followReply(Transfer &transfer);
    void throwIfFailed(Transfer &transfer, const std::string &shown) const;

    QNetworkAccessManager *network_;
    QString apiBaseUrl_;
    QString installDir_;
    QList<qint64> helperPids_;
    updfile::Fd downloadsHold_;
    bool failed_ = false;
    bool cancelled_ = false;

signals:
    void transferCancelled();
};
