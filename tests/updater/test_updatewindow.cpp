// The update window in-process against the local platform: its states, a
// whole step, and every failure of a step leaving the installation as it was.

#include <QtTest>

#include "LocalPlatform.h"
#include "UpdateFixture.h"
#include "UpdateWindow.h"
#include "UpdaterApp.h"
#include "app/QNetworkError.h"
#include "handoff.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTextEdit>
#include <QTimer>

#include <functional>

#include <unistd.h>

using namespace updtest;

namespace {

// Answers the message boxes the window opens (they are modal), keeping
// their titles and texts.
class BoxCloser : public QObject {
public:
    BoxCloser()
    {
        connect(&timer, &QTimer::timeout, this, [this] {
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            if (!box)
                return;
            seen << box->windowTitle() + "|" + box->text();
            box->done(QMessageBox::Ok);
        });
        timer.start(20);
    }
    QTimer timer;
    QStringList seen;
};

// A box that no BoxCloser answers (an unexpected error) would block the run
// until the ctest timeout; after 10 s it is logged and closed, and the test
// fails where it checks for the error.
class UnansweredBoxes : public QObject {
public:
    UnansweredBoxes()
    {
        connect(&timer, &QTimer::timeout, this, [this] {
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            if (box != open) {
                open = box;
                since.start();
            } else if (box && since.elapsed() > 10000) {
                qWarning().noquote() << "Closing an unanswered message box:" << box->text();
                box->done(QMessageBox::Ok);
            }
        });
        timer.start(500);
    }
    QTimer timer;
    QPointer<QMessageBox> open;
    QElapsedTimer since;
};

// UpdaterApp::exit queues a quit; let it run its course so that later nested
// loops of the test are not cut short. Returns the exit code the program
// would end with.
int drainQueuedQuit()
{
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, qApp, [] { QCoreApplication::exit(-100); });
    limit.start(3000);
    const int code = qApp->exec();
    limit.stop();
    return code;
}

struct Failure {
    QString kind; // "network", "server", "file", "other" or "" (none)
    QString text;
    int networkCode = 0;
};

Failure failureOf(const std::function<void()> &action)
{
    try {
        action();
    } catch (const QNetworkError &e) {
        return {"network", QString::fromStdString(e.what()), int(e.code())};
    } catch (const ServerUpdateError &e) {
        return {"server", QString::fromStdString(e.what())};
    } catch (const FileOperationError &e) {
        return {"file", QString::fromStdString(e.what())};
    } catch (const std::exception &e) {
        return {"other", QString::fromStdString(e.what())};
    }
    return {};
}

} // namespace

// The updater's limit for a server that sends nothing.
constexpr int kStallMs = 10000;

class TestUpdateWindow : public QObject {
    Q_OBJECT

    QTemporaryDir root;
    QString updates; // the version steps the platform serves
    QString install;
    std::unique_ptr<LocalPlatform> platform;

    QString servedVexa(const QByteArray &version)
    {
        return updates + "/" + version + "/vexa";
    }

    void makeInstall(const QByteArray &version)
    {
        install = root.path() + "/inst";
        QDir(install).removeRecursively();
        QVERIFY(copyProgram("vexa", install + "/vexa"));
        QVERIFY(setVersion(install + "/vexa", version));
        QVERIFY(writeFile(install + "/images/logo.png", "old logo", 0640));
        QVERIFY(writeFile(install + "/ustyle.data", "old style", 0600));
        QVERIFY(QDir().mkpath(root.path() + "/outside"));
        QVERIFY(QFile::link(root.path() + "/outside", install + "/linkout"));
        UpdaterApp::instance()->setInstallDir(install);
    }

    void writeManifest(const QByteArray &version, const QJsonObject &manifest)
    {
        QVERIFY(writeFile(updates + "/" + version + ".json", QJsonDocument(manifest).toJson()));
    }

private slots:
    void initTestCase()
    {
        QVERIFY(root.isValid());
        updates = root.path() + "/updates";
        // One step, 2.0.8 -> 2.0.9: a new vexa, a changed image, a new text
        // and a new script.
        QVERIFY(copyProgram("vexa", servedVexa("2.0.9")));
        QVERIFY(setVersion(servedVexa("2.0.9"), "2.0.9"));
        QVERIFY(writeFile(updates + "/2.0.9/images/logo.png", QByteArray(3000, 'L')));
        QVERIFY(writeFile(updates + "/2.0.9/data/readme.txt", "read me\n"));
        QVERIFY(writeFile(updates + "/2.0.9/tools/run.sh", "#!/bin/sh\necho run\n"));

        LocalPlatform::Options options;
        options.latestVersion = "2.1.0";
        options.extraArgs = QStringList{"--updates-dir", updates};
        platform = std::make_unique<LocalPlatform>(options);
        QString error;
        QVERIFY2(platform->start(&error), qPrintable(error));
        UpdaterApp::instance()->setApiBaseUrl(platform->apiBaseUrl());
        // Long enough for a busy machine; the stalling server's case sets a
        // short one of its own.
        UpdaterApp::instance()->stallTimeoutMs = kStallMs;
    }

    void init()
    {
        // A quit queued by a test that failed half-way must not end the next
        // test's requests: the application's own loop takes it.
        QTimer::singleShot(0, qApp, &QCoreApplication::quit);
        qApp->exec();
        QVERIFY(platform->setSwitch("latestVersion", "2.1.0"));
        QFile::remove(updates + "/2.0.9.json");
        UpdaterApp::instance()->setApiBaseUrl(platform->apiBaseUrl());
    }

    void offersTheNextStep()
    {
        makeInstall("2.0.8");
        QVERIFY(platform->setSwitch("latestDescription", "<p>更快的<b>推流</b></p>"));
        UpdateWindow window(nullptr);
        QVERIFY(!window.failed);
        QCOMPARE(window.installedVersion.to_string(), std::string("2.0.8"));
        QCOMPARE(window.nextVersion.to_string(), std::string("2.0.9"));
        QCOMPARE(window.latestVersion.to_string(), std::string("2.1.0"));
        QCOMPARE(window.titleLabel->text(), QString("新版本 2.1.0 更新说明"));
        QCOMPARE(window.contentEdit->toPlainText(), QString("更快的推流"));
        QCOMPARE(window.updateStateLabel->text(), QString("新版本程序大小"));
        const quint64 total = QFileInfo(servedVexa("2.0.9")).size() + 3000 + 8 + 19;
        QCOMPARE(window.total, total);
        QCOMPARE(window.totalSizeLabel->text(), QString::number(total / 1048576.0, 'f', 2) + "MB");
        QCOMPARE(window.files.size(), size_t(4));
        QVERIFY(!window.exitButton);
        QVERIFY(!window.confirmButton->isHidden());
        QCOMPARE(window.confirmButton->text(), QString("立即更新"));
    }

    void decidesWhetherAnUpdateIsOffered_data()
    {
        QTest::addColumn<QByteArray>("installed");
        QTest::addColumn<bool>("offered");
        QTest::newRow("release candidate of the step") << QByteArray("2.0.9-rc") << true;
        QTest::newRow("nothing newer") << QByteArray("2.1.0") << false;
    }

    void decidesWhetherAnUpdateIsOffered()
    {
        QFETCH(QByteArray, installed);
        QFETCH(bool, offered);
        makeInstall(installed);
        UpdateWindow window(nullptr);
        QVERIFY(!window.failed);
        QCOMPARE(window.installedVersion.to_string(), installed.toStdString());
        QCOMPARE(!window.exitButton, offered);
        QCOMPARE(window.confirmButton->isHidden(), !offered);
        QCOMPARE(window.cancelButton->isHidden(), !offered);
        if (!offered) {
            QCOMPARE(window.updateStateLabel->text(), QString("当前已是最新版本，无需更新"));
            QCOMPARE(window.exitButton->text(), QString("退出程序"));
            QVERIFY(window.contentEdit->toPlainText().isEmpty());
            // Nothing to install: a step is refused rather than looping.
            const Failure f = failureOf([&] { window.doUpdate(); });
            QCOMPARE(f.kind, QString("other"));
            QVERIFY(!window.exitButton);
        }
    }

    void reportsAnUnreachableServiceAndQuits()
    {
        makeInstall("2.0.8");
        UpdaterApp::instance()->setApiBaseUrl("http://127.0.0.1:1/");
        BoxCloser closer;
        {
            UpdateWindow window(nullptr);
            QVERIFY(window.failed);
            QCOMPARE(closer.seen.size(), 1);
            QVERIFY2(closer.seen[0].startsWith("updora|更新失败，请检查网络重试！\n\n"), qPrintable(closer.seen[0]));
            QCOMPARE(window.updateStateLabel->text(), QString("当前已是最新版本，无需更新"));
            QVERIFY(window.exitButton);
        }
        // The queued quit ends the event loop, with a failure's exit code.
        QElapsedTimer t;
        t.start();
        QCOMPARE(drainQueuedQuit(), 1);
        QVERIFY(t.elapsed() < 2000);
    }

    void refusesAnUnreadableInstalledVersion()
    {
        makeInstall("2.0.8");
        QVERIFY(setVersion(install + "/vexa", "2.0"));
        const int requestsBefore = platform->requests().size();
        BoxCloser closer;
        {
            UpdateWindow window(nullptr);
            QVERIFY(window.failed);
        }
        drainQueuedQuit();
        QCOMPARE(closer.seen.size(), 1);
        QVERIFY2(closer.seen[0].startsWith("updora|更新出错，请尝试重新运行主程序，或前往Zenta官网手动下载最新版本。\n\n"
                                           "semver::version::from_string invalid version."),
                 qPrintable(closer.seen[0]));
        QCOMPARE(platform->requests().size(), requestsBefore); // nothing asked without a version
    }

    // The last step (latest = next): everything is installed, modes are
    // right, and the window offers to start the studio.
    void installsAStepAndFinishes()
    {
        makeInstall("2.0.8");
        QVERIFY(platform->setSwitch("latestVersion", "2.0.9"));
        UpdateWindow window(nullptr);
        QVERIFY(!window.failed);
        const Failure f = failureOf([&] { window.doUpdate(); });
        QVERIFY2(f.kind.isEmpty(), qPrintable(f.text));
        QCOMPARE(window.state, 2);
        QCOMPARE(window.updateStateLabel->text(), QString("更新已完成，感谢您的支持！"));
        QCOMPARE(window.confirmButton->text(), QString("开始使用"));
        QVERIFY(window.confirmButton->isEnabled());
        QVERIFY(!window.cancelButton->isHidden());
        QVERIFY(window.progressBar->isHidden());
        QCOMPARE(window.progressBar->value(), 100);
        QCOMPARE(window.installedVersion.to_string(), std::string("2.0.9"));

        for (const QString &file : {"vexa", "images/logo.png", "data/readme.txt", "tools/run.sh"})
            QCOMPARE(readFile(install + "/" + file), readFile(updates + "/2.0.9/" + file));
        QCOMPARE(modeOf(install + "/vexa"), 0755);
        QCOMPARE(modeOf(install + "/images/logo.png"), 0640); // kept from the replaced file
        QCOMPARE(modeOf(install + "/data/readme.txt"), 0644);
        QCOMPARE(modeOf(install + "/tools/run.sh"), 0755);
        QCOMPARE(modeOf(install + "/downloads"), 0700);
        QCOMPARE(readFile(install + "/ustyle.data"), QByteArray("old style"));
        // No temporary files are left beside the installed ones.
        QStringList leftovers;
        for (const QString &dir : {install, install + "/images", install + "/data", install + "/tools"})
            leftovers << QDir(dir).entryList({".*new*"}, QDir::Files | QDir::Hidden);
        QVERIFY2(leftovers.isEmpty(), qPrintable(leftovers.join(' ')));
        // The chain is finished: its downloads are not kept.
        QCOMPARE(QDir(install + "/downloads").entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 QStringList());
    }

    void aFailedStepChangesNothing_data()
    {
        QTest::addColumn<QJsonObject>("manifest");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("text");

        auto override = [](const char *file, const char *key, const QJsonValue &value) {
            return QJsonObject{{"override", QJsonObject{{file, QJsonObject{{key, value}}}}}};
        };
        auto serve = [](const char *file, const char *key, const QJsonValue &value) {
            return QJsonObject{{"serve", QJsonObject{{file, QJsonObject{{key, value}}}}}};
        };
        QTest::newRow("wrong digest") << override("vexa", "sha1", QString(40, '0')) << "server"
                                      << "Hash verification failed on \"vexa\"";
        QTest::newRow("digest of another length") << override("data/readme.txt", "sha1", "abc") << "server"
                                                  << "Hash verification failed on \"readme.txt\"";
        QTest::newRow("wrong stated size") << override("images/logo.png", "size", 2999) << "server"
                                           << "Size verification failed on \"logo.png\"";
        QTest::newRow("truncated body") << serve("vexa", "truncate", 1000) << "server"
                                        << "Size verification failed on \"vexa\"";
        QTest::newRow("longer body") << serve("images/logo.png", "append", "x") << "server"
                                     << "Size verification failed on \"logo.png\"";
        QTest::newRow("name with ../") << override("data/readme.txt", "name", "../readme.txt") << "server"
                                       << "Invalid file name \"../readme.txt\"";
        QTest::newRow("name that is ..") << override("data/readme.txt", "name", "..") << "server"
                                         << "Invalid file name \"..\"";
        QTest::newRow("absolute path") << override("tools/run.sh", "path", "/tmp") << "server"
                                       << "Invalid target folder \"/tmp\" of \"run.sh\"";
        QTest::newRow("path leaving the install") << override("tools/run.sh", "path", "tools/../../x") << "server"
                                                  << "Invalid target folder \"tools/../../x\" of \"run.sh\"";
        QTest::newRow("path through a link out") << override("tools/run.sh", "path", "linkout/sub") << "server"
                                                 << "Invalid target folder \"linkout/sub\" of \"run.sh\"";
        QTest::newRow("path into the downloads") << override("tools/run.sh", "path", "downloads/2.0.9") << "server"
                                                 << "Invalid target folder \"downloads/2.0.9\" of \"run.sh\"";
        QTest::newRow("duplicate") << QJsonObject{{"override", QJsonObject{{"tools/run.sh",
                                                                            QJsonObject{{"path", "./data/"},
                                                                                        {"name", "readme.txt"}}}}}}
                                   << "server" << "Duplicate file \"data/readme.txt\"";
        QTest::newRow("404 mid-step") << serve("tools/run.sh", "status", 404) << "network" << "Not Found";
        QTest::newRow("server error") << serve("images/logo.png", "status", 500) << "network" << "";
        QTest::newRow("stalling server") << serve("vexa", "stallSeconds", 4) << "network" << "Timed out";
        QTest::newRow("file address") << override("data/readme.txt", "url", "file:///etc/hostname") << "network"
                                      << "only http and https";
        QTest::newRow("ftp address") << override("data/readme.txt", "url", "ftp://127.0.0.1/x") << "network"
                                     << "only http and https";
    }

    void aFailedStepChangesNothing()
    {
        QFETCH(QJsonObject, manifest);
        QFETCH(QString, kind);
        QFETCH(QString, text);
        makeInstall("2.0.8");
        writeManifest("2.0.9", manifest);
        const auto before = snapshot(install);
        const int requestsBefore = platform->requests().size();

        const bool stalling = text == "Timed out";
        UpdaterApp::instance()->stallTimeoutMs = stalling ? 1000 : kStallMs;
        UpdateWindow window(nullptr);
        QVERIFY(!window.failed);
        const Failure f = failureOf([&] { window.doUpdate(); });
        UpdaterApp::instance()->stallTimeoutMs = kStallMs;
        QCOMPARE(f.kind, kind);
        QVERIFY2(f.text.contains(text), qPrintable(f.text));
        // A stall is given up after its limit, before the server goes on.
        if (stalling)
            QVERIFY2(f.text.contains("no data for 1 s"), qPrintable(f.text));
        QVERIFY(!window.busy);
        QCOMPARE(snapshot(install), before);
        QCOMPARE(UpdateWindow::versionOfFile(install + "/vexa").to_string(), std::string("2.0.8"));
        // A file that failed its check is not kept.
        if (text.startsWith("Hash") || text.startsWith("Size")) {
            const QString name = text.section('"', 1, 1);
            QDirIterator it(window.downloadDir, {name}, QDir::Files, QDirIterator::Subdirectories);
            QVERIFY(!it.hasNext());
        }
        // Names and paths are refused before anything is downloaded.
        if (text.startsWith("Invalid") || text.startsWith("Duplicate"))
            QCOMPARE(platform->requests().mid(requestsBefore).filter("/updates/").size(), 0);
    }

    // A step that leaves the installed version as it was would be offered
    // again and again: it ends with an error instead of restarting.
    void aStepThatDoesNotAdvanceStops()
    {
        makeInstall("2.0.8");
        writeManifest("2.0.9", QJsonObject{{"override", QJsonObject{{"vexa", QJsonObject{{"path", "data"}}}}}});
        UpdateWindow window(nullptr);
        const Failure f = failureOf([&] { window.doUpdate(); });
        QCOMPARE(f.kind, QString("server"));
        QCOMPARE(f.text, QString("The installed version is still 2.0.8 after installing 2.0.9"));
        QCOMPARE(UpdateWindow::versionOfFile(install + "/vexa").to_string(), std::string("2.0.8"));
    }

    // Each kind of failure names its cause in the box, keeps the detail, and
    // ends the program with a non-zero code.
    void aFailureSaysWhereItLiesAndExitsNonZero_data()
    {
        QTest::addColumn<QJsonObject>("manifest");
        QTest::addColumn<bool>("foreignDownloads");
        QTest::addColumn<QString>("box");
        const QJsonObject wrongDigest{{"override", QJsonObject{{"vexa", QJsonObject{{"sha1", QString(40, 'f')}}}}}};
        const QJsonObject wrongPath{{"override", QJsonObject{{"tools/run.sh", QJsonObject{{"path", "../x"}}}}}};
        const QJsonObject missing{{"serve", QJsonObject{{"vexa", QJsonObject{{"status", 404}}}}}};
        QTest::newRow("bad digest on the server")
            << wrongDigest << false
            << "更新失败，服务器上的更新文件有误，请稍后重试或前往Zenta官网手动下载最新版本。\n\n"
               "Hash verification failed on \"vexa\"";
        QTest::newRow("bad path on the server")
            << wrongPath << false
            << "更新失败，服务器上的更新文件有误，请稍后重试或前往Zenta官网手动下载最新版本。\n\n"
               "Invalid target folder \"../x\" of \"run.sh\"";
        QTest::newRow("network") << missing << false
                                 << "更新失败，请检查网络重试！\n\nUnexpected HTTP status 404 (Not Found) from \"";
        QTest::newRow("this machine") << QJsonObject() << true
                                      << "更新失败，请关闭杀毒软件并尝试右键以管理员身份运行程序！\n\n"
                                         "Cannot create temporary downloads folder.";
    }

    void aFailureSaysWhereItLiesAndExitsNonZero()
    {
        QFETCH(QJsonObject, manifest);
        QFETCH(bool, foreignDownloads);
        QFETCH(QString, box);
        makeInstall("2.0.8");
        writeManifest("2.0.9", manifest);
        if (foreignDownloads) {
            // A download folder that belongs to someone else is not used.
            QVERIFY(QDir().mkpath(install + "/downloads"));
            if (::chown(QFile::encodeName(install + "/downloads").constData(), 65534, 65534) != 0)
                QSKIP("needs root to hand the folder to another user");
        }
        BoxCloser closer;
        {
            UpdateWindow window(nullptr);
            QVERIFY(!window.failed);
            QVERIFY(!window.runGuarded([&] { window.doUpdate(); }));
        }
        QCOMPARE(closer.seen.size(), 1);
        QVERIFY2(closer.seen[0].startsWith("updora|" + box), qPrintable(closer.seen[0]));
        QCOMPARE(drainQueuedQuit(), 1);
        QVERIFY(UpdaterApp::instance()->hasFailed());
        QCOMPARE(UpdateWindow::versionOfFile(install + "/vexa").to_string(), std::string("2.0.8"));
    }

    // A server that sends a trickle fails once the rate over the window is too
    // low, long before the file could be complete.
    void aTricklingServerFailsWithinTheRateWindow()
    {
        makeInstall("2.0.8");
        writeManifest("2.0.9", QJsonObject{{"serve", QJsonObject{{"vexa", QJsonObject{{"trickle", 400},
                                                                                     {"trickleSeconds", 8}}}}}});
        const auto before = snapshot(install);
        UpdaterApp *app = UpdaterApp::instance();
        app->stallTimeoutMs = 5000;
        app->rateWindowMs = 1500;
        UpdateWindow window(nullptr);
        QElapsedTimer timer;
        timer.start();
        const Failure f = failureOf([&] { window.doUpdate(); });
        const qint64 elapsed = timer.elapsed();
        app->stallTimeoutMs = kStallMs;
        app->rateWindowMs = 30000;
        QCOMPARE(f.kind, QString("network"));
        QVERIFY2(f.text.contains("less than 1024 bytes per second for 1.5 s"), qPrintable(f.text));
        QVERIFY2(elapsed >= 1500 && elapsed < 5000, qPrintable(QString::number(elapsed)));
        QCOMPARE(snapshot(install), before);
        QVERIFY(!QFile::exists(window.downloadDir + "/vexa"));
    }

    // Cancel during the download: nothing installed, nothing staged kept, the
    // offer shown again, and a second try runs through.
    void theTeacherCancelsADownload()
    {
        makeInstall("2.0.8");
        QVERIFY(platform->setSwitch("latestVersion", "2.0.9"));
        writeManifest("2.0.9", QJsonObject{{"serve", QJsonObject{{"vexa", QJsonObject{{"trickle", 20000},
                                                                                     {"trickleSeconds", 30}}}}}});
        const auto before = snapshot(install);
        UpdaterApp::instance()->stallTimeoutMs = 5000;
        UpdateWindow window(nullptr);
        window.show();
        QString cancelText;
        QTimer poll;
        connect(&poll, &QTimer::timeout, &window, [&] {
            if (!window.downloading || window.updateStateLabel->text() != "正在下载：vexa")
                return;
            poll.stop();
            cancelText = window.cancelButton->isVisible() ? window.cancelButton->text() : QString("<hidden>");
            QTest::mouseClick(window.cancelButton, Qt::LeftButton);
        });
        poll.start(20);
        QElapsedTimer timer;
        timer.start();
        const Failure f = failureOf([&] { window.doUpdate(); });
        QVERIFY2(f.kind.isEmpty(), qPrintable(f.text));
        QVERIFY2(timer.elapsed() < 5000, qPrintable(QString::number(timer.elapsed())));
        QCOMPARE(cancelText, QString("取消更新"));
        QCOMPARE(window.state, 0);
        QVERIFY(!window.busy);
        QCOMPARE(window.updateStateLabel->text(), QString("新版本程序大小"));
        QCOMPARE(window.confirmButton->text(), QString("立即更新"));
        QVERIFY(window.confirmButton->isEnabled());
        QCOMPARE(window.cancelButton->text(), QString("退出程序"));
        QVERIFY(window.progressBar->isHidden());
        QCOMPARE(snapshot(install), before);
        QVERIFY(!QFileInfo::exists(window.downloadDir));
        QCOMPARE(UpdateWindow::versionOfFile(install + "/vexa").to_string(), std::string("2.0.8"));

        QFile::remove(updates + "/2.0.9.json");
        QTest::mouseClick(window.confirmButton, Qt::LeftButton);
        UpdaterApp::instance()->stallTimeoutMs = kStallMs;
        QCOMPARE(window.state, 2);
        QCOMPARE(UpdateWindow::versionOfFile(install + "/vexa").to_string(), std::string("2.0.9"));
    }

    // Links planted under the download folder are replaced, never followed:
    // nothing outside the installation changes, and the step succeeds.
    void plantedLinksLeaveTheOutsideAlone_data()
    {
        QTest::addColumn<QString>("link");
        QTest::addColumn<QString>("to");
        QTest::newRow("the download folder") << "downloads" << "dl";
        QTest::newRow("the step folder") << "downloads/2.0.9" << "step";
        QTest::newRow("a folder of the step") << "downloads/2.0.9/images" << "images";
        QTest::newRow("a file") << "downloads/2.0.9/vexa" << "file.bin";
        QTest::newRow("a file in a folder") << "downloads/2.0.9/data/readme.txt" << "readme.txt";
    }

    void plantedLinksLeaveTheOutsideAlone()
    {
        QFETCH(QString, link);
        QFETCH(QString, to);
        makeInstall("2.0.8");
        QVERIFY(platform->setSwitch("latestVersion", "2.0.9"));
        const QString outside = root.path() + "/outside";
        QDir(outside).removeRecursively();
        QVERIFY(writeFile(outside + "/dl/2.0.9/vexa", "outside vexa", 0644));
        QVERIFY(writeFile(outside + "/step/keep.txt", "keep", 0644));
        QVERIFY(writeFile(outside + "/images/logo.png", "outside logo", 0644));
        QVERIFY(writeFile(outside + "/file.bin", "outside file", 0644));
        QVERIFY(writeFile(outside + "/readme.txt", "outside readme", 0600));
        for (const QString &folder : {outside + "/dl", outside + "/step", outside + "/images"})
            QVERIFY(::chmod(QFile::encodeName(folder).constData(), 0755) == 0);
        const auto before = snapshot(outside);

        // Planted once the window is up (a start removes what it finds).
        UpdateWindow window(nullptr);
        QVERIFY(!window.failed);
        QVERIFY(QDir().mkpath(QFileInfo(install + "/" + link).path()));
        QVERIFY(QFile::link(outside + "/" + to, install + "/" + link));
        const Failure f = failureOf([&] { window.doUpdate(); });
        QVERIFY2(f.kind.isEmpty(), qPrintable(f.text));
        QCOMPARE(window.state, 2);
        QCOMPARE(snapshot(outside), before);
        for (const QString &file : {"vexa", "images/logo.png", "data/readme.txt", "tools/run.sh"})
            QCOMPARE(readFile(install + "/" + file), readFile(updates + "/2.0.9/" + file));
        QVERIFY(!QFileInfo(install + "/downloads").isSymLink());
        QCOMPARE(modeOf(install + "/downloads"), 0700);
    }

    // What a crash or an earlier chain left behind goes at the next start:
    // finished downloads and old temporary files of a replacement.
    void aNewRunRemovesLeftovers()
    {
        makeInstall("2.0.8");
        QVERIFY(writeFile(install + "/downloads/2.0.7/old.bin", "old step"));
        QVERIFY(writeFile(install + "/downloads/2.0.9/images/logo.png", "half"));
        const QStringList stale{".vexa.new-AbC123", "images/.logo.png.new-x1Y2z3"};
        const QStringList kept{".ustyle.data.new-QQQQQQ", ".notes.new-ab", "images/notes.new-abcdef"};
        for (const QString &name : stale + kept)
            QVERIFY(writeFile(install + "/" + name, "temporary"));
        const QDateTime hourAgo = QDateTime::currentDateTime().addSecs(-3600);
        for (const QString &name : stale + kept.mid(1)) {
            QFile file(install + "/" + name);
            QVERIFY(file.open(QIODevice::ReadWrite));
            QVERIFY(file.setFileTime(hourAgo, QFileDevice::FileModificationTime));
        }
        UpdateWindow window(nullptr);
        QVERIFY(!window.failed);
        QCOMPARE(QDir(install + "/downloads").entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 QStringList());
        for (const QString &name : stale)
            QVERIFY2(!QFile::exists(install + "/" + name), qPrintable(name));
        // A fresh one may belong to a copy that is running; others are not ours.
        for (const QString &name : kept)
            QVERIFY2(QFile::exists(install + "/" + name), qPrintable(name));
    }

    // A step whose last files were handed to updassa is completed by the next
    // start, which also reports what updassa logged.
    void theNextStartCompletesAHandedOffStep_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("box");
        QTest::addColumn<QString>("version");
        QTest::addColumn<int>("state");
        QTest::newRow("updassa never ran") << "" << "" << "2.0.9" << 2;
        QTest::newRow("updassa failed") << "updassa" << "updora|上次更新没有全部完成，现已补全。\n\n"
                                        << "2.0.9" << 2;
        QTest::newRow("downloaded copy gone") << "staged" << "updora|上次更新没有全部完成。\n\n" << "2.0.8" << 0;
        QTest::newRow("target cannot be replaced")
            << "target" << "updora|更新失败，请关闭杀毒软件并尝试右键以管理员身份运行程序！\n\n"
                           "Cannot complete the update to 2.0.9: Cannot copy \"data\""
            << "2.0.8" << 0;
    }

    void theNextStartCompletesAHandedOffStep()
    {
        QFETCH(QString, fault);
        QFETCH(QString, box);
        QFETCH(QString, version);
        QFETCH(int, state);
        makeInstall("2.0.8");
        QVERIFY(platform->setSwitch("latestVersion", "2.0.9"));
        QVERIFY(copyProgram("updassa", install + "/updassa"));
        QVERIFY(writeFile(install + "/downloads/2.0.9/images/logo.png", "handed-off logo"));
        QVERIFY(writeFile(install + "/downloads/2.0.9/vexa", readFile(servedVexa("2.0.9")), 0755));
        QVERIFY(writeFile(install + "/data/readme.txt", "a folder where a file is due"));
        std::string error;
        QVERIFY(updfile::writePendingInstall(
            install.toStdString(), "2.0.9",
            {{"downloads/2.0.9/images/logo.png", fault == "target" ? "data" : "images/logo.png"},
             {"downloads/2.0.9/vexa", "vexa"}},
            error));
        if (fault == "staged")
            QVERIFY(QFile::remove(install + "/downloads/2.0.9/vexa"));
        if (fault == "updassa" || fault == "staged") {
            // The real assistant, failing on a copy that is not there.
            QCOMPARE(QProcess::execute(install + "/updassa",
                                       {"0", install + "/downloads/2.0.9/none", install + "/images/logo.png"}),
                     255);
            QVERIFY(QFile::exists(install + "/updassa.log"));
        }

        BoxCloser closer;
        {
            UpdateWindow window(nullptr);
            QCOMPARE(window.failed, fault == "target");
            QCOMPARE(window.installedVersion.to_string(), fault == "target" ? std::string("0.1.0") : version.toStdString());
            QCOMPARE(window.state, state);
            if (state == 2)
                QCOMPARE(window.confirmButton->text(), QString("开始使用"));
            if (fault == "staged") {
                // The step is offered again and runs whole.
                QVERIFY(!window.exitButton);
                const Failure f = failureOf([&] { window.doUpdate(); });
                QVERIFY2(f.kind.isEmpty(), qPrintable(f.text));
            }
        }
        QCOMPARE(closer.seen.size(), box.isEmpty() ? 0 : 1);
        if (!box.isEmpty()) {
            QVERIFY2(closer.seen[0].startsWith(box), qPrintable(closer.seen[0]));
            if (fault != "target")
                QVERIFY2(closer.seen[0].contains("updassa: Error occurred: copy_file"), qPrintable(closer.seen[0]));
        }
        if (fault == "target") {
            QCOMPARE(drainQueuedQuit(), 1);
            QVERIFY(updfile::hasPendingInstall(install.toStdString())); // tried again next time
            QCOMPARE(UpdateWindow::versionOfFile(install + "/vexa").to_string(), std::string("2.0.8"));
            return;
        }
        QVERIFY(!QFile::exists(install + "/updassa.log"));
        QVERIFY(!updfile::hasPendingInstall(install.toStdString()));
        QCOMPARE(UpdateWindow::versionOfFile(install + "/vexa").to_string(), std::string("2.0.9"));
        QCOMPARE(readFile(install + "/images/logo.png"),
                 fault == "staged" ? readFile(updates + "/2.0.9/images/logo.png") : QByteArray("handed-off logo"));
    }

    void theWindowStaysOpenWhileAStepRuns()
    {
        makeInstall("2.0.8");
        QVERIFY(platform->setSwitch("latestVersion", "2.0.9"));
        writeManifest("2.0.9", QJsonObject{{"serve", QJsonObject{{"vexa", QJsonObject{{"stallSeconds", 0.6}}}}}});
        UpdaterApp::instance()->stallTimeoutMs = 5000;
        auto *window = new UpdateWindow(nullptr);
        window->setAttribute(Qt::WA_DeleteOnClose);
        window->show();
        QPointer<UpdateWindow> guard(window);
        bool closeAccepted = true;
        QTimer::singleShot(200, window, [&] {
            QVERIFY(window->busy);
            closeAccepted = window->close();
        });
        const Failure f = failureOf([&] { window->doUpdate(); });
        UpdaterApp::instance()->stallTimeoutMs = kStallMs;
        QVERIFY2(f.kind.isEmpty(), qPrintable(f.text));
        QVERIFY(!closeAccepted);
        QVERIFY(guard);
        QCOMPARE(window->state, 2);
        QVERIFY(window->close());
        QTRY_VERIFY(!guard);
    }
};

int main(int argc, char **argv)
{
    UpdaterApp app(argc, argv);
    UnansweredBoxes unanswered;
    TestUpdateWindow test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_updatewindow.moc"
