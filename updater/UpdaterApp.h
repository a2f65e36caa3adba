#pragma once

#include <QApplication>
#include <QList>
#include <QNetworkRequest>
#include <QString>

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
}

class UpdaterApp : public QApplication {
    Q_OBJECT

public:
    UpdaterApp(int &argc, char **argv);

    static UpdaterApp *instance() { return static_cast<UpdaterApp *>(QCoreApplication::instance()); }

    // Blocking GET: waits in a nested event loop, returns the body or throws
    // QNetworkError. Only http and https; gives up when no data arrives for
    // stallTimeoutMs or the whole transfer takes longer than totalTimeoutMs.
    QByteArray getSync(const QNetworkRequest &request);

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
    int totalTimeoutMs = 3600 * 1000;

    // updassa processes started by this instance.
    QList<qint64> helperPids() const { return helperPids_; }

    // Creates the update window, shows it, and runs the update at once when
    // "--update" was given.
    void showUpdateWindow();

public slots:
    void runZenta();
    void runHelper(QString from, QString to);
    void restart(QList<QString> arguments);
    void restart();
    void exit();

private:
    QNetworkAccessManager *network_;
    QString apiBaseUrl_;
    QString installDir_;
    QList<qint64> helperPids_;
};
