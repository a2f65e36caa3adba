// The update window in-process against the local platform: its states, a
// whole step, and every failure of a step leaving the installation as it was.

#include <QtTest>

#include "MemoryBound.h"
#include "LocalPlatform.h"
#include "RawAnswerServer.h"
#include "ReleaseNote.h"
#include "UpdateFixture.h"
#include "UpdateWindow.h"
#include "UpdaterApp.h"
#include "QNetworkError.h"
#include "app/UpdateCheck.h"
#include "handoff.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextEdit>
#include <QTextFrame>
#include <QTextList>
#include <QThread>
#include <QTimer>

#include <ctime>
#include <functional>

#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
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
int drainQueuedQuit(int limitMs = 3000)
{
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, qApp, [] { QCoreApplication::exit(-100); });
    limit.start(limitMs);
    const int code = qApp->exec();
    limit.stop();
    return code;
}

// The exit code of a quit queued before now, -100 when none was: the queue
// runs in order, so such a quit ends the loop before the marker is handled
// (the marker must not end it again: the last exit's code would win).
int quitQueuedSoFar()
{
    QEventLoop loop;
    QMetaObject::invokeMethod(
        qApp, [&loop] {
            if (loop.isRunning())
                loop.exit(-100);
        },
        Qt::QueuedConnection);
    const int code = loop.exec();
    if (code != -100) {
        // Lets later loops of the test run again.
        QMetaObject::invokeMethod(qApp, [] { QCoreApplication::exit(-100); }, Qt::QueuedConnection);
        qApp->exec();
    }
    return code;
}

// A click as the window system hands it on, stamped with the time it was
// made (the X server's milliseconds), whenever the window handles it.
void clickStamped(QWidget *button, quint32 madeAt)
{
    const QPointF at = QRectF(button->rect()).center();
    const QPointF global = button->mapToGlobal(at.toPoint());
    QMouseEvent press(QEvent::MouseButtonPress, at, at, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    press.setTimestamp(madeAt);
    QApplication::sendEvent(button, &press);
    QMouseEvent release(QEvent::MouseButtonRelease, at, at, global, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    release.setTimestamp(madeAt + 60);
    QApplication::sendEvent(button, &release);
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

const QString serverFault = "更新失败，服务器上的更新文件有误，请稍后重试或前往Zenta官网手动下载最新版本。";
const QString diskFull = "磁盘空间不足，请清理磁盘空间后重试！";

// Kilobytes of a line of /proc/self/status ("VmRSS:", "VmHWM:").
long statusKb(const char *key)
{
    QFile status("/proc/self/status");
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith(key))
            return line.mid(int(strlen(key))).trimmed().split(' ').value(0).toLong();
    return -1;
}

// Set in main: the test runs in a mount namespace of its own, where it may
// mount a small file system for a full disk.
bool privateMounts = false;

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

    // The program a step carries as vexa, carrying `version`, made once.
    QString preparedVexa(const QByteArray &version) { return smallVexa(root.path(), version); }

    void makeInstall(const QByteArray &version)
    {
        install = root.path() + "/inst";
        QDir(install).removeRecursively();
        QVERIFY(writeFile(install + "/vexa", readFile(preparedVexa(version)), 0755));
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
        QVERIFY(copySmallVexa(servedVexa("2.0.9")));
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
        QCOMPARE(window.contentEdit->wordWrapMode(), QTextOption::WrapAtWordBoundaryOrAnywhere);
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
        // As vexa hands over: for the update to 2.1.0.
        std::string error;
        QVERIFY(updfile::recordHandOver(install.toStdString(), "2.0.8", "2.1.0", ::time(nullptr) + 60, error));
        UpdaterApp::instance()->setApiBaseUrl("http://127.0.0.1:1/");
        BoxCloser closer;
        {
            UpdateWindow window(nullptr);
            QVERIFY(window.failed);
            QCOMPARE(closer.seen.size(), 1);
            QVERIFY2(closer.seen[0].startsWith("updora|更新失败，请检查网络重试！\n\n"), qPrintable(closer.seen[0]));
            // The box said what is wrong: the window does not claim that
            // nothing is newer.
            QCOMPARE(window.updateStateLabel->text(), QString());
            QVERIFY(window.exitButton);
        }
        // The queued quit ends the event loop, with a failure's exit code.
        QElapsedTimer t;
        t.start();
        QCOMPARE(drainQueuedQuit(), 1);
        QVERIFY(t.elapsed() < 2000);
        // vexa does not hand over again for that update for an hour (the
        // network may be back by then); a newer one it hands over at once.
        const long long now = ::time(nullptr);
        updfile::removeHandOver(install.toStdString());
        QVERIFY(updfile::updateHeldOff(install.toStdString(), "2.0.8", "2.1.0", now));
        QVERIFY(!updfile::updateHeldOff(install.toStdString(), "2.0.8", "2.1.0", now + 3700));
        QVERIFY(!updfile::updateHeldOff(install.toStdString(), "2.0.8", "2.1.1", now));
    }

    // A failure before the step's files (the answers, the versions in them)
    // holds off the update it happened on, never a newer one: the version
    // the first answer named, or else the one vexa handed over for.
    void aFailureBeforeTheStepHoldsOffOnlyThatUpdate_data()
    {
        QTest::addColumn<QJsonObject>("answer"); // the step answer's fault
        QTest::addColumn<QString>("latest");     // what the first answer names
        QTest::addColumn<bool>("handedOver");    // vexa handed over for 2.1.0
        QTest::addColumn<int>("hours");          // the hold-off; 0: none
        QTest::newRow("step answer over 4 MB") << QJsonObject{{"bytes", 64 << 20}} << "2.1.0" << false << 24;
        QTest::newRow("step answer 404") << QJsonObject{{"status", 404}} << "2.1.0" << false << 1;
        QTest::newRow("step answer stalls") << QJsonObject{{"stallSeconds", 4}} << "2.1.0" << false << 1;
        QTest::newRow("latestVersion invalid, handed over") << QJsonObject() << "2.1" << true << 24;
        QTest::newRow("latestVersion invalid, started by hand") << QJsonObject() << "2.1" << false << 0;
    }

    void aFailureBeforeTheStepHoldsOffOnlyThatUpdate()
    {
        QFETCH(QJsonObject, answer);
        QFETCH(QString, latest);
        QFETCH(bool, handedOver);
        QFETCH(int, hours);
        makeInstall("2.0.8");
        const std::string at = install.toStdString();
        QVERIFY(platform->setSwitch("latestVersion", latest));
        if (!answer.isEmpty())
            writeManifest("2.0.9", QJsonObject{{"answer", answer}});
        std::string error;
        if (handedOver)
            QVERIFY(updfile::recordHandOver(at, "2.0.8", "2.1.0", ::time(nullptr) + 60, error));
        UpdaterApp::instance()->stallTimeoutMs = 1000;
        BoxCloser closer;
        {
            UpdateWindow window(nullptr);
            QVERIFY(window.failed);
        }
        UpdaterApp::instance()->stallTimeoutMs = kStallMs;
        QCOMPARE(closer.seen.size(), 1);
        QCOMPARE(drainQueuedQuit(), 1);
        // What the failure itself recorded.
        updfile::removeHandOver(at);
        const long long now = ::time(nullptr);
        QCOMPARE(updfile::updateHeldOff(at, "2.0.8", "2.1.0", now), hours > 0);
        QCOMPARE(updfile::updateHeldOff(at, "2.0.8", "2.1.0", now + hours * 3600 - 120), hours > 0);
        QVERIFY(!updfile::updateHeldOff(at, "2.0.8", "2.1.0", now + hours * 3600 + 120));
        for (const char *newer : {"2.1.1", "2.0.10", "3.0.0"})
            QVERIFY2(!updfile::updateHeldOff(at, "2.0.8", newer, now), newer);
    }

    // The hand-over's hold-off ends once the window has been painted: an end
    // of updora before it (a crash, a kill) keeps vexa from handing over
    // again for that update, one after it does not.
    void theFirstPaintEndsTheHandOverHoldOff()
    {
        makeInstall("2.0.8");
        const std::string at = install.toStdString();
        std::string error;
        QVERIFY(updfile::recordHandOver(at, "2.0.8", "2.1.0", ::time(nullptr) + 3600, error));
        const long long now = ::time(nullptr);
        QVERIFY(updfile::updateHeldOff(at, "2.0.8", "2.1.0", now));
        QVERIFY(!updfile::updateHeldOff(at, "2.0.8", "2.1.1", now));
        QVERIFY(!updfile::updateHeldOff(at, "2.0.9", "2.1.0", now));
        UpdateWindow window(nullptr);
        QVERIFY(!window.failed);
        // Built, not yet shown: still held.
        QCoreApplication::processEvents();
        QVERIFY(updfile::updateHeldOff(at, "2.0.8", "2.1.0", now));
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QTRY_VERIFY(!updfile::updateHeldOff(at, "2.0.8", "2.1.0", now));
        QVERIFY(!QFile::exists(install + "/downloads/handed-over"));
    }

    // A hold-off record holds off the one release it names. A record that
    // names no latest version ("*", as an older updora wrote, or nothing) is
    // dropped: it would keep every newer release from being offered. "*" for
    // the installed version (one that could not be read) still holds off
    // only the release named.
    void aHoldOffRecordHoldsOffOnlyTheReleaseItNames_data()
    {
        QTest::addColumn<QString>("record");    // "failed-update" or "handed-over"
        QTest::addColumn<QString>("installed");
        QTest::addColumn<QString>("latest");
        QTest::addColumn<bool>("holds");        // holds off 2.0.10 with 2.0.8 installed
        QTest::newRow("failed, installed 2.0.8, latest *") << "failed-update" << "2.0.8" << "*" << false;
        QTest::newRow("failed, * *") << "failed-update" << "*" << "*" << false;
        QTest::newRow("failed, no latest") << "failed-update" << "2.0.8" << "" << false;
        QTest::newRow("failed, a latest that is no version") << "failed-update" << "2.0.8" << "2.0" << false;
        QTest::newRow("handed over, * *") << "handed-over" << "*" << "*" << false;
        QTest::newRow("handed over, 2.0.8 *") << "handed-over" << "2.0.8" << "*" << false;
        QTest::newRow("failed, 2.0.8 to 2.0.10") << "failed-update" << "2.0.8" << "2.0.10" << true;
        QTest::newRow("failed, * to 2.0.10") << "failed-update" << "*" << "2.0.10" << true;
        QTest::newRow("handed over, 2.0.8 to 2.0.10") << "handed-over" << "2.0.8" << "2.0.10" << true;
    }

    void aHoldOffRecordHoldsOffOnlyTheReleaseItNames()
    {
        QFETCH(QString, record);
        QFETCH(QString, installed);
        QFETCH(QString, latest);
        QFETCH(bool, holds);
        makeInstall("2.0.8");
        const std::string at = install.toStdString();
        const long long now = ::time(nullptr);
        const QString header = record == "failed-update" ? "zenta-failed-update 1" : "zenta-hand-over 1";
        const QString file = install + "/downloads/" + record;
        const long long until = now + (record == "failed-update" ? 24 : 1) * 3600 - 60;
        QVERIFY(writeFile(file, QString("%1\ninstalled\t%2\nlatest\t%3\nuntil\t%4\n")
                                    .arg(header, installed, latest)
                                    .arg(until)
                                    .toUtf8()));
        // What vexa asks at its start.
        QCOMPARE(updfile::updateHeldOff(at, "2.0.8", "2.0.10", now), holds);
        QCOMPARE(QFile::exists(file), holds);
        QVERIFY(!updfile::updateHeldOff(at, "2.0.8", "2.0.11", now));
        // Nothing writes such a record either.
        std::string error;
        if (record == "failed-update" && !holds)
            QVERIFY(!updfile::recordFailedUpdate(at, installed.toStdString(), latest.toStdString(), until, error));
        if (record == "handed-over" && !holds)
            QVERIFY(!updfile::recordHandOver(at, installed.toStdString(), latest.toStdString(), until, error));
        QVERIFY(!updfile::updateHeldOff(at, "2.0.8", "2.0.10", now) || holds);
    }

    // No release note, however large or deeply nested, keeps the window from
    // showing at once in little memory: only a bounded, flat form of it is
    // laid out.
    void aReleaseNoteShowsAtOnceInLittleMemory_data()
    {
        QTest::addColumn<QString>("note");
        QTest::addColumn<QString>("starts"); // the shown text's start
        auto tables = [](int levels) {
            return QString("<table><tr><td>").repeated(levels) + "x" + QString("</td></tr></table>").repeated(levels);
        };
        const int fourMb = 4000000;
        QTest::newRow("tables 20 deep") << tables(20) << "x";
        QTest::newRow("tables 25 deep") << tables(25) << "x";
        QTest::newRow("tables 4000 deep") << tables(4000) << "x";
        QTest::newRow("4 MB on one line") << QString(fourMb, 'x') << "xxxxxxxx";
        QTest::newRow("4 MB of words") << QString("更新说明第一行 ").repeated(fourMb / 24) << "更新说明第一行";
        QTest::newRow("4 MB of lines") << QString("修复了已知问题\n").repeated(fourMb / 24) << "修复了已知问题";
        QTest::newRow("4 MB of paragraphs") << QString("<p>更快的<b>推流</b></p>").repeated(fourMb / 40) << "更快的推流";
        QTest::newRow("4 MB of nested lists") << QString("<ul><li>项").repeated(fourMb / 30) << "项";
        QTest::newRow("4 MB of tags") << "<p>" + QString("<b></b><i>").repeated(fourMb / 10) << "";
        QTest::newRow("4 MB in a script") << "<p>新</p><script>" + QString(fourMb, 's') << "新";
        // Directions (and scripts) that change at every character, with no
        // place to break a line: Qt's cost grows with the square of such a run.
        const QString arabic = QString::fromUtf8("aب");
        QTest::newRow("70 kB of mixed directions") << arabic.repeated(70000 / 3) << arabic.repeated(4);
        QTest::newRow("4 MB of mixed directions") << arabic.repeated(fourMb / 3) << arabic.repeated(4);
        QTest::newRow("Hebrew and digits") << QString::fromUtf8("ש1").repeated(70000 / 3)
                                           << QString::fromUtf8("ש1").repeated(4);
        QTest::newRow("Hebrew words run together") << QString::fromUtf8("abcשלום").repeated(70000 / 11)
                                                   << QString::fromUtf8("abcשלום");
        QTest::newRow("mixed directions in a paragraph") << "<p>" + arabic.repeated(70000 / 3) + "</p>"
                                                         << arabic.repeated(4);
        QTest::newRow("mixed directions across bold text")
            << "<p>" + QString::fromUtf8("<b>a</b>ب").repeated(70000 / 10) << arabic.repeated(4);
        QTest::newRow("a long mixed word in a short note")
            << QString::fromUtf8("修复了已知问题。\n") + arabic.repeated(10000) + QString::fromUtf8("\n提升了稳定性。")
            << QString::fromUtf8("修复了已知问题。");
    }

    void aReleaseNoteShowsAtOnceInLittleMemory()
    {
        QFETCH(QString, note);
        QFETCH(QString, starts);
        makeInstall("2.0.8");
        {
            // What the first window of the process takes (fonts, styles) is
            // not counted.
            UpdateWindow warmUp(nullptr);
            warmUp.show();
            QVERIFY(QTest::qWaitForWindowExposed(&warmUp));
        }
        QVERIFY(platform->setSwitch("latestDescription", note));
        note.clear();
        note.squeeze();
        QFile clear("/proc/self/clear_refs");
        QVERIFY(clear.open(QIODevice::WriteOnly) && clear.write("5") == 1);
        clear.close();
        const long start = statusKb("VmRSS:");
        // The window's own work on this thread, whatever else the machine
        // runs (the note's server is another process).
        timespec before {};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &before);
        QElapsedTimer wall;
        wall.start();
        UpdateWindow window(nullptr);
        QVERIFY(!window.failed);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window, 120000));
        window.contentEdit->viewport()->repaint();
        QCoreApplication::processEvents();
        timespec after {};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &after);
        const double cpu = double(after.tv_sec - before.tv_sec) + double(after.tv_nsec - before.tv_nsec) / 1e9;
        const long grown = statusKb("VmHWM:") - start;
        qInfo("window after %lld ms, %.2f s of CPU, grew by %ld kB", wall.elapsed(), cpu, grown);
        QVERIFY2(cpu < cpuBoundS(1.0), qPrintable(QString::number(cpu)));
        QVERIFY2(grown < memoryBoundMb(48) * 1024, qPrintable(QString("grew by %1 kB").arg(grown)));
        QTextDocument *shown = window.contentEdit->document();
        QVERIFY2(shown->characterCount() <= noteCharacterLimit + 2, qPrintable(QString::number(shown->characterCount())));
        QVERIFY(shown->toPlainText().startsWith(starts));
        QVERIFY(shown->rootFrame()->childFrames().isEmpty()); // no tables
        QVERIFY(!shown->toPlainText().contains("sss"));
    }

    // The markup a release note needs stays: paragraphs, headings, lists,
    // bold, italic; nothing that loads or nests deeply does (tables, images,
    // links, styles, scripts), and text stays text.
    void aReleaseNoteKeepsOnlySimpleMarkup()
    {
        makeInstall("2.0.8");
        QVERIFY(platform->setSwitch(
            "latestDescription",
            "<h2 style='color:red'>新功能</h2><p>更快的<b>推流</b>与<i>录制</i></p><ul><li>一</li><li>二</li></ul>"
            "<table border=1><tr><td>表</td></tr></table><img src='file:///etc/hostname'>"
            "<a href='http://127.0.0.1:1/'>链接</a><script>alert(1)</script><style>p{color:red}</style>"
            "<p>&lt;tag&gt; &amp; a < b &copy;</p><!-- 注释 --><p>末</p>"));
        UpdateWindow window(nullptr);
        QVERIFY(!window.failed);
        QTextDocument *shown = window.contentEdit->document();
        const QString text = shown->toPlainText();
        for (const char *kept : {"新功能", "更快的推流与录制", "一", "二", "表", "链接", "<tag> & a < b ©", "末"})
            QVERIFY2(text.contains(QString::fromUtf8(kept)), qPrintable(text));
        for (const char *dropped : {"alert", "color", "注释", "hostname"})
            QVERIFY2(!text.contains(QString::fromUtf8(dropped)), qPrintable(text));
        QVERIFY(shown->rootFrame()->childFrames().isEmpty());
        bool bold = false, italic = false, list = false;
        for (QTextBlock block = shown->begin(); block.isValid(); block = block.next()) {
            list = list || block.textList();
            for (auto it = block.begin(); !it.atEnd(); ++it) {
                const QTextCharFormat format = it.fragment().charFormat();
                QVERIFY(!format.isImageFormat());
                QVERIFY(!format.isAnchor());
                QVERIFY(format.foreground().color() != QColor(Qt::red));
                bold = bold || (it.fragment().text() == "推流" && format.fontWeight() == QFont::Bold);
                italic = italic || (it.fragment().text() == "录制" && format.fontItalic());
            }
        }
        QVERIFY(bold && italic && list);
    }

    // vexa and updora read the first answer of the service one way: one that
    // is not valid UTF-8, not JSON or names no version is refused by both as
    // the service's fault, never read as a version (nor shown as one).
    void bothProgramsReadAnAnnouncementOneWay_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("latest"); // what both read; empty: refused
        QTest::newRow("a version") << QByteArray(R"({"latestVersion": "2.0.9", "latestDescription": "说明"})")
                                   << "2.0.9";
        QTest::newRow("invalid UTF-8 in the note")
            << QByteArray("{\"latestVersion\": \"2.0.9\", \"latestDescription\": \"\xff\xfe\"}") << "";
        QTest::newRow("invalid UTF-8 in the version") << QByteArray("{\"latestVersion\": \"2.0.9\xc0\"}") << "";
        QTest::newRow("an encoded surrogate")
            << QByteArray("{\"latestVersion\": \"2.0.9\", \"latestDescription\": \"\xed\xa0\x80\"}") << "";
        QTest::newRow("an overlong encoding")
            << QByteArray("{\"latestVersion\": \"2.0.9\", \"latestDescription\": \"\xc0\xaf\"}") << "";
        QTest::newRow("HTML") << QByteArray("<html>服务维护中</html>") << "";
        QTest::newRow("cut short") << QByteArray(R"({"latestVersion": "2.0.9")") << "";
        QTest::newRow("more after the object") << QByteArray(R"({"latestVersion": "2.0.9"} {})") << "";
        QTest::newRow("an array") << QByteArray(R"([{"latestVersion": "2.0.9"}])") << "";
        QTest::newRow("no latestVersion") << QByteArray(R"({"latestDescription": "说明"})") << "";
        QTest::newRow("an empty latestVersion") << QByteArray(R"({"latestVersion": ""})") << "";
        QTest::newRow("a number") << QByteArray(R"({"latestVersion": 209})") << "";
        QTest::newRow("empty") << QByteArray() << "";
    }

    void bothProgramsReadAnAnnouncementOneWay()
    {
        QFETCH(QByteArray, body);
        QFETCH(QString, latest);
        makeInstall("2.0.8");
        // The body answers every request (the step's too, where it names no step).
        RawAnswerServer server(body);
        QVERIFY(server.listening());

        qputenv("ZENTA_API_BASE_URL", server.base().toUtf8());
        QString vexaRead;
        try {
            vexaRead = QString::fromStdString(fetchLatestVersion().to_string());
        } catch (const std::invalid_argument &error) {
            QVERIFY(std::string(error.what()).find("update service") != std::string::npos);
        }
        qunsetenv("ZENTA_API_BASE_URL");
        QCOMPARE(vexaRead, latest);

        UpdaterApp::instance()->setApiBaseUrl(server.base());
        const int requestsBefore = server.requests();
        BoxCloser closer;
        {
            UpdateWindow window(nullptr);
            QVERIFY(window.failed);
            QCOMPARE(window.titleLabel->text(), latest.isEmpty() ? QString() : "新版本 " + latest + " 更新说明");
            QVERIFY(window.exitButton);
            if (latest.isEmpty()) {
                // Refused at the first answer: the step is not asked for.
                QCOMPARE(server.requests(), requestsBefore + 1);
            } else {
                QCOMPARE(window.latestVersion.to_string(), latest.toStdString());
            }
        }
        QCOMPARE(closer.seen.size(), 1);
        QVERIFY2(closer.seen[0].startsWith("updora|" + serverFault + "\n\n"), qPrintable(closer.seen[0]));
        QCOMPARE(drainQueuedQuit(), 1);
        QCOMPARE(UpdateWindow::versionOfFile(install + "/vexa").to_string(), std::string("2.0.8"));
    }

    // While a newer version is announced, a step answer that cannot be used is
    // the server's fault: said as such, with a failure's exit code, and the
    // window behind the box does not claim that nothing is newer.
    void anUnusableStepAnswerIsAServerFault_data()
    {
        QTest::addColumn<QJsonObject>("manifest");
        QTest::addColumn<QString>("details");
        auto answer = [](const QJsonObject &fields) { return QJsonObject{{"answer", fields}}; };
        auto raw = [&](const char *text) { return answer({{"raw", text}}); };
        auto vexaEntry = [](const char *key, const QJsonValue &value) {
            return QJsonObject{{"override", QJsonObject{{"vexa", QJsonObject{{key, value}}}}}};
        };
        const QString answerOf = "The answer of the update service to \"pcClient/2.0.8/updateInfo\" ";
        QTest::newRow("truncated") << raw("{\"nextVersion\": \"2.0.9\", \"fi") << answerOf + "is not a JSON object";
        QTest::newRow("an array") << raw("[{\"nextVersion\": \"2.0.9\"}]") << answerOf + "is not a JSON object";
        QTest::newRow("empty") << raw("") << answerOf + "is not a JSON object";
        QTest::newRow("no nextVersion") << raw("{\"files\": []}") << answerOf + "names no nextVersion";
        QTest::newRow("nextVersion a number") << answer({{"nextVersion", 209}})
                                              << "Invalid nextVersion 209 in the answer of the update service";
        QTest::newRow("nextVersion going back") << answer({{"nextVersion", "2.0.7"}})
                                                << "The update service offers 2.0.7 as the step after 2.0.8 towards 2.1.0";
        QTest::newRow("nextVersion the installed one")
            << answer({{"nextVersion", "2.0.8"}}) << "The update service offers 2.0.8 as the step after 2.0.8 towards 2.1.0";
        QTest::newRow("negative size") << vexaEntry("size", -5) << "Invalid size -5 of \"vexa\"";
        QTest::newRow("fractional size") << vexaEntry("size", 1.5) << "Invalid size 1.5 of \"vexa\"";
        QTest::newRow("size as text") << vexaEntry("size", "3000") << "Invalid size \"3000\" of \"vexa\"";
    }

    void anUnusableStepAnswerIsAServerFault()
    {
        QFETCH(QJsonObject, manifest);
        QFETCH(QString, details);
        makeInstall("2.0.8");
        writeManifest("2.0.9", manifest);
        BoxCloser closer;
        {
            UpdateWindow window(nullptr);
            QVERIFY(window.failed);
            QVERIFY(window.updateStateLabel->text().isEmpty());
        }
        QCOMPARE(closer.seen.size(), 1);
        QCOMPARE(closer.seen[0], "updora|" + serverFault + "\n\n" + details);
        QCOMPARE(drainQueuedQuit(), 1);
        // vexa does not hand over for this update for a day; a newer update,
        // or another installed version, it hands over at once.
        const std::string at = install.toStdString();
        const long long now = ::time(nullptr);
        QVERIFY(updfile::updateHeldOff(at, "2.0.8", "2.1.0", now));
        QVERIFY(updfile::updateHeldOff(at, "2.0.8", "2.1.0", now + 23 * 3600));
        QVERIFY(!updfile::updateHeldOff(at, "2.0.8", "2.1.0", now + 25 * 3600));
        QVERIFY(!updfile::updateHeldOff(at, "2.0.8", "2.1.1", now));
        QVERIFY(!updfile::updateHeldOff(at, "2.0.9", "2.1.0", now));
    }

    // An answer far larger than any list of files fails at once, in little
    // memory, however much the server would send.
    void anOversizedAnswerIsRefused_data()
    {
        QTest::addColumn<QJsonObject>("answer");
        QTest::newRow("64 MB with its length") << QJsonObject{{"bytes", 64 << 20}};
        QTest::newRow("endless") << QJsonObject{{"bytes", 0}, {"endless", true}};
    }

    void anOversizedAnswerIsRefused()
    {
        QFETCH(QJsonObject, answer);
        makeInstall("2.0.8");
        {
            // What the first window of the process takes (fonts, styles) is
            // not counted.
            UpdateWindow warmUp(nullptr);
            warmUp.show();
            QVERIFY(QTest::qWaitForWindowExposed(&warmUp));
        }
        writeManifest("2.0.9", QJsonObject{{"answer", answer}});
        // The peak is counted from here.
        QFile clear("/proc/self/clear_refs");
        QVERIFY(clear.open(QIODevice::WriteOnly) && clear.write("5") == 1);
        clear.close();
        const long start = statusKb("VmRSS:");
        BoxCloser closer;
        QElapsedTimer timer;
        timer.start();
        {
            UpdateWindow window(nullptr);
            QVERIFY(window.failed);
        }
        const qint64 elapsed = timer.elapsed();
        const long grown = statusKb("VmHWM:") - start;
        QCOMPARE(closer.seen.size(), 1);
        QCOMPARE(closer.seen[0], "updora|" + serverFault
                                     + "\n\nThe answer of the update service to \"pcClient/2.0.8/updateInfo\" is "
                                       "larger than 4 MB");
        QCOMPARE(drainQueuedQuit(), 1);
        QVERIFY2(grown < memoryBoundMb(32) * 1024, qPrintable(QString("grew by %1 kB").arg(grown)));
        QVERIFY2(elapsed < 10000, qPrintable(QString::number(elapsed)));
    }

    // With "--update", a start that already failed shows its one box; no step
    // is tried after it.
    void anUpdateStartAfterAFailedStartShowsOneBox()
    {
        makeInstall("2.0.8");
        UpdaterApp::instance()->setApiBaseUrl("http://127.0.0.1:1/");
        BoxCloser closer;
        updora::options.update = true;
        UpdaterApp::instance()->showUpdateWindow();
        updora::options.update = false;
        QCOMPARE(closer.seen.size(), 1);
        QVERIFY2(closer.seen[0].startsWith("updora|更新失败，请检查网络重试！\n\n"), qPrintable(closer.seen[0]));
        QCOMPARE(drainQueuedQuit(), 1);
        for (QWidget *widget : QApplication::topLevelWidgets())
            if (qobject_cast<UpdateWindow *>(widget))
                widget->close();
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
        // An earlier failure on this update is forgotten once it is installed.
        std::string error;
        QVERIFY(updfile::recordFailedUpdate(install.toStdString(), "2.0.8", "2.0.9", ::time(nullptr) + 60, error));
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
        // The chain is finished: its downloads are not kept, nor the record
        // of the earlier failure.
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
        // A name both a file and a folder of the step, either listed first.
        const QJsonObject fileAndFolder{{"tools/run.sh", QJsonObject{{"name", "newdir"}, {"path", "."}}},
                                        {"data/readme.txt", QJsonObject{{"name", "x"}, {"path", "newdir/sub"}}}};
        QTest::newRow("a file and a folder of one name, folder first")
            << QJsonObject{{"override", fileAndFolder}} << "server"
            << "The update lists \"newdir\" both as a file and as a folder";
        QTest::newRow("a file and a folder of one name, file first")
            << QJsonObject{{"override", fileAndFolder}, {"order", QJsonArray{"tools/run.sh"}}} << "server"
            << "The update lists \"newdir\" both as a file and as a folder";
        QTest::newRow("a name of 300 characters") << override("data/readme.txt", "name", QString(300, 'n')) << "server"
                                                  << "is too long";
        QTest::newRow("a folder name of 300 characters")
            << override("data/readme.txt", "path", "data/" + QString(300, 'd')) << "server" << "is too long";
        QTest::newRow("a path of 5000 characters")
            << override("data/readme.txt", "path", QString("d123456789/").repeated(500)) << "server" << "is too long";
        for (const char *reserved : {"updassa.log", "downloads", "pending-install"})
            QTest::newRow(qPrintable(QString("reserved name %1").arg(reserved)))
                << QJsonObject{{"override", QJsonObject{{"tools/run.sh", QJsonObject{{"name", reserved}, {"path", "."}}}}}}
                << "server" << QString("Invalid file name \"%1\"").arg(reserved);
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
        QVERIFY2(f.kind == kind, qPrintable(f.kind + ": " + f.text));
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
        if (kind == "server" && !text.startsWith("Hash") && !text.startsWith("Size"))
            QCOMPARE(platform->requests().mid(requestsBefore).filter("/updates/").size(), 0);
        // What the failed step downloaded goes with it.
        QVERIFY(!QFileInfo::exists(window.downloadDir));
    }

    // An address of the step that carries a password or a signature reaches
    // the failure's dialog masked, however the failure names it.
    void addressesInTheDialogAreMasked_data()
    {
        QTest::addColumn<QJsonObject>("manifest");
        QTest::addColumn<QString>("shown"); // the address as the dialog shows it
        const QString host = QUrl(platform->apiBaseUrl()).authority();
        const QString signedUrl = "http://zentaupd:Pw-upd-4417@" + host + "/updates/2.0.9/vexa?expires=1797000000&sign=Sig-upd-3b9";
        auto url = [](const QString &address) {
            return QJsonObject{{"vexa", QJsonObject{{"url", address}}}};
        };
        QTest::newRow("a file not found") << QJsonObject{{"override", url(signedUrl)},
                                                         {"serve", QJsonObject{{"vexa", QJsonObject{{"status", 404}}}}}}
                                          << "http://***@" + host + "/updates/2.0.9/vexa?***";
        QTest::newRow("a refused scheme") << QJsonObject{{"override", url("ftp://zentaupd:Pw-upd-4417@" + host +
                                                                          "/vexa#sign=Sig-upd-3b9")}}
                                          << "ftp://***@" + host + "/vexa?***";
    }

    void addressesInTheDialogAreMasked()
    {
        QFETCH(QJsonObject, manifest);
        QFETCH(QString, shown);
        makeInstall("2.0.8");
        writeManifest("2.0.9", manifest);
        BoxCloser closer;
        {
            UpdateWindow window(nullptr);
            QVERIFY(!window.failed);
            QVERIFY(!window.runGuarded([&] { window.doUpdate(); }));
        }
        drainQueuedQuit();
        QCOMPARE(closer.seen.size(), 1);
        QVERIFY2(closer.seen[0].contains(shown), qPrintable(closer.seen[0]));
        for (const char *secret : {"zentaupd", "Pw-upd-4417", "Sig-upd-3b9", "sign="})
            QVERIFY2(!closer.seen[0].contains(secret), qPrintable(closer.seen[0]));
    }

    // A step installs only what carries the announced version: anything else
    // is refused before the installation is touched (a step that did not
    // advance would be offered again and again).
    void aStepMustCarryTheAnnouncedVersion_data()
    {
        QTest::addColumn<QByteArray>("carried"); // version in the served vexa; "-": no program at all
        QTest::addColumn<QJsonObject>("manifest");
        QTest::addColumn<QString>("details");
        const QString step = "The update 2.0.9 on the server ";
        QTest::newRow("older vexa") << QByteArray("2.0.7") << QJsonObject() << step + "carries vexa 2.0.7";
        QTest::newRow("the installed vexa") << QByteArray("2.0.8") << QJsonObject() << step + "carries vexa 2.0.8";
        QTest::newRow("a newer vexa than announced") << QByteArray("2.1.0") << QJsonObject()
                                                     << step + "carries vexa 2.1.0";
        QTest::newRow("vexa that is no program") << QByteArray("-") << QJsonObject()
                                                 << step + "carries a vexa without a version";
        QTest::newRow("vexa elsewhere") << QByteArray("2.0.9")
                                        << QJsonObject{{"override", QJsonObject{{"vexa", QJsonObject{{"path", "data"}}}}}}
                                        << step + "has no vexa";
        QTest::newRow("no files") << QByteArray("2.0.9") << QJsonObject{{"answer", QJsonObject{{"files", QJsonArray()}}}}
                                  << step + "lists no files";
    }

    void aStepMustCarryTheAnnouncedVersion()
    {
        QFETCH(QByteArray, carried);
        QFETCH(QJsonObject, manifest);
        QFETCH(QString, details);
        // The served vexa is put aside for the case and back after it.
        const QString served = servedVexa("2.0.9");
        const QString aside = root.path() + "/served-vexa";
        QVERIFY(QFile::rename(served, aside));
        struct Restore {
            QString served, aside;
            ~Restore() { QFile::remove(served), QFile::rename(aside, served); }
        } restore{served, aside};
        if (carried == "-")
            QVERIFY(writeFile(served, "#!/bin/sh\n", 0755));
        else
            QCOMPARE(::link(QFile::encodeName(preparedVexa(carried)).constData(), QFile::encodeName(served).constData()),
                     0);
        makeInstall("2.0.8");
        writeManifest("2.0.9", manifest);
        const auto before = snapshot(install);
        UpdateWindow window(nullptr);
        QVERIFY(!window.failed);
        const Failure f = failureOf([&] { window.doUpdate(); });
        QCOMPARE(f.kind, QString("server"));
        QCOMPARE(f.text, details);
        QCOMPARE(snapshot(install), before);
        QVERIFY(!QFileInfo::exists(window.downloadDir));
    }

    // A body that ends before its announced length, by a close or a reset,
    // is the network's fault, whatever the list states and however Qt's
    // connection handling takes it: never installed, never blamed on the
    // server.
    void anInterruptedBodyIsANetworkFault_data()
    {
        QTest::addColumn<QJsonObject>("serve");
        QTest::addColumn<bool>("stated"); // the list states the file's size (its digest always)
        const int size = 2 << 20;
        QTest::newRow("closed 1000 bytes early, no size stated") << QJsonObject{{"closeEarly", 1000}} << false;
        QTest::newRow("closed 1000 bytes early") << QJsonObject{{"closeEarly", 1000}} << true;
        QTest::newRow("reset after the headers") << QJsonObject{{"resetAfter", 0}} << true;
        QTest::newRow("reset mid-body") << QJsonObject{{"resetAfter", size / 2}} << true;
        QTest::newRow("reset mid-body, no size stated") << QJsonObject{{"resetAfter", size / 2}} << false;
        QTest::newRow("reset near the end") << QJsonObject{{"resetAfter", size - 1000}} << true;
    }

    void anInterruptedBodyIsANetworkFault()
    {
        QFETCH(QJsonObject, serve);
        QFETCH(bool, stated);
        makeInstall("2.0.8");
        QVERIFY(platform->setSwitch("latestVersion", "2.0.9"));
        const QString logo = updates + "/2.0.9/images/logo.png";
        struct Restore {
            QString path;
            ~Restore() { writeFile(path, QByteArray(3000, 'L')); }
        } restore{logo};
        QVERIFY(writeFile(logo, QByteArray(2 << 20, 'B')));
        QJsonObject manifest{{"serve", QJsonObject{{"images/logo.png", serve}}}};
        if (!stated)
            manifest["override"] = QJsonObject{{"images/logo.png", QJsonObject{{"size", QJsonValue::Null}}}};
        writeManifest("2.0.9", manifest);
        const auto before = snapshot(install);
        // How Qt takes a connection that ends early depends on timing (in
        // about one try of ten it took a short body as whole, or a reset as a
        // short answer): each case is tried several times.
        UpdateWindow window(nullptr);
        QVERIFY(!window.failed);
        for (int attempt = 0; attempt < 8; ++attempt) {
            const Failure f = failureOf([&] { window.doUpdate(); });
            QVERIFY2(f.kind == "network", qPrintable(QString("attempt %1: %2: %3").arg(attempt).arg(f.kind, f.text)));
        }
        QCOMPARE(snapshot(install), before);
    }

    // A body without a length of its own (ended by the close, or chunked)
    // may have been cut: a file the list gives neither a size nor a digest
    // for is refused (nothing could tell a cut copy), one short of its
    // stated size is a cut connection. A chunked body must end with its last
    // chunk.
    void aBodyWithoutALengthMustEndCleanly_data()
    {
        QTest::addColumn<QJsonObject>("serve");
        QTest::addColumn<QString>("listed"); // "size", "sha1", "both" or "none"
        QTest::addColumn<QString>("kind");   // "refused" at the offer, a failure's kind, "" installed
        const QJsonObject noLength{{"noLength", true}};
        const QJsonObject chunked{{"chunked", true}};
        auto with = [](QJsonObject serve, const char *key, int value) {
            serve[key] = value;
            return serve;
        };
        const int size = 2 << 20;
        QTest::newRow("no length, cut, nothing listed") << with(noLength, "closeEarly", 1000) << "none" << "refused";
        QTest::newRow("no length, whole, nothing listed") << noLength << "none" << "refused";
        QTest::newRow("no length, cut, size listed") << with(noLength, "closeEarly", 1000) << "size" << "network";
        QTest::newRow("no length, reset, size listed") << with(noLength, "resetAfter", size / 2) << "size" << "network";
        QTest::newRow("no length, cut, digest listed") << with(noLength, "closeEarly", 1000) << "sha1" << "server";
        QTest::newRow("no length, whole") << noLength << "both" << "";
        QTest::newRow("chunked, cut, digest listed") << with(chunked, "closeEarly", 1000) << "sha1" << "network";
        QTest::newRow("chunked, reset, size listed") << with(chunked, "resetAfter", size / 2) << "size" << "network";
        // Qt can take a reset after a chunk for the end of the body: short of
        // its listed size, a chunked body reads as cut however it ended.
        QTest::newRow("chunked, short, size listed") << with(chunked, "truncate", size / 2) << "size" << "network";
        QTest::newRow("chunked, whole") << chunked << "both" << "";
    }

    void aBodyWithoutALengthMustEndCleanly()
    {
        QFETCH(QJsonObject, serve);
        QFETCH(QString, listed);
        QFETCH(QString, kind);
        makeInstall("2.0.8");
        QVERIFY(platform->setSwitch("latestVersion", "2.0.9"));
        const QString logo = updates + "/2.0.9/images/logo.png";
        struct Restore {
            QString path;
            ~Restore() { writeFile(path, QByteArray(3000, 'L')); }
        } restore{logo};
        QVERIFY(writeFile(logo, QByteArray(2 << 20, 'B')));
        QJsonObject unlisted;
        if (listed == "sha1" || listed == "none")
            unlisted["size"] = QJsonValue::Null;
        if (listed == "size" || listed == "none")
            unlisted["sha1"] = "";
        writeManifest("2.0.9", QJsonObject{{"serve", QJsonObject{{"images/logo.png", serve}}},
                                           {"override", QJsonObject{{"images/logo.png", unlisted}}}});
        const auto before = snapshot(install);
        const int requestsBefore = platform->requests().size();
        BoxCloser closer;
        UpdateWindow window(nullptr);
        if (kind == "refused") {
            QVERIFY(window.failed);
            QCOMPARE(closer.seen.size(), 1);
            QCOMPARE(closer.seen[0], "updora|" + serverFault
                                         + "\n\nThe update 2.0.9 on the server lists \"logo.png\" with neither a size "
                                           "nor a digest");
            QCOMPARE(drainQueuedQuit(), 1);
            QCOMPARE(platform->requests().mid(requestsBefore).filter("/updates/").size(), 0);
            QCOMPARE(snapshot(install), before);
            return;
        }
        QVERIFY(!window.failed);
        const Failure f = failureOf([&] { window.doUpdate(); });
        QVERIFY2(f.kind == kind, qPrintable(f.kind + ": " + f.text));
        if (kind.isEmpty()) {
            QCOMPARE(readFile(install + "/images/logo.png"), QByteArray(2 << 20, 'B'));
            QCOMPARE(UpdateWindow::versionOfFile(install + "/vexa").to_string(), std::string("2.0.9"));
        } else {
            QCOMPARE(snapshot(install), before);
        }
    }

    // A chunked body cut by a reset ends its transfer as soon as the
    // connection ends, however slowly it is taken (a slow disk), never only
    // when nothing has come for the stall limit: Qt, holding back its reading
    // when the reset comes, may not say that the connection ended. Whether
    // Qt then takes the cut for an error or for the end of a body without a
    // length, the step holds it against the listed size (see above).
    void aChunkedBodyCutByAResetEndsAtOnce()
    {
        QByteArray body(2 << 20, Qt::Uninitialized);
        for (int i = 0; i < body.size(); ++i)
            body[i] = char(i * 7 + (i >> 9));
        RawAnswerServer server(body, RawAnswerServer::Ending::ChunkedThenReset);
        QVERIFY(server.listening());
        UpdaterApp *app = UpdaterApp::instance();
        app->stallTimeoutMs = 8000;
        for (int attempt = 0; attempt < 10; ++attempt) {
            qint64 received = 0;
            bool delimited = true;
            QElapsedTimer timer;
            timer.start();
            const Failure f = failureOf([&] {
                delimited = app->download(QNetworkRequest(QUrl(server.base() + "file")), [&](const char *, qint64 n) {
                    received += n;
                    QThread::msleep(100);
                });
            });
            const qint64 elapsed = timer.elapsed();
            const QString what = QString("attempt %1: %2 after %3 ms, %4 bytes: %5")
                                     .arg(attempt)
                                     .arg(f.kind.isEmpty() ? QString("ended") : f.kind)
                                     .arg(elapsed)
                                     .arg(received)
                                     .arg(f.text);
            QVERIFY2(f.kind.isEmpty() || (f.kind == "network" && f.networkCode != QNetworkReply::TimeoutError),
                     qPrintable(what));
            QVERIFY2(f.kind == "network" || (!delimited && received <= body.size()), qPrintable(what));
            QVERIFY2(elapsed < 6000, qPrintable(what));
        }
        app->stallTimeoutMs = kStallMs;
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

    // A file operation that fails for a cause the teacher can be told names
    // it, with a remedy that can mend it: never the advice about antivirus
    // software and administrator rights, which mends none of them. Each is
    // shown as it happened, once the cause is gone again.
    void aFileFailureNamesItsCause_data()
    {
        QTest::addColumn<QString>("cause");
        QTest::addColumn<QString>("headline");
        QTest::newRow("too many open files")
            << "EMFILE" << "更新失败，更新程序同时打开的文件数超出了系统的限制，请提高可打开文件数的上限后重试！";
        QTest::newRow("no permission") << "EACCES"
                                       << "更新失败，没有写入安装文件夹的权限，请以有权限的用户（如管理员）运行程序后重试！";
        QTest::newRow("a read-only file system") << "EROFS"
                                                 << "更新失败，安装文件夹所在的磁盘是只读的，请将其设为可写后重试！";
    }

    void aFileFailureNamesItsCause()
    {
        QFETCH(QString, cause);
        QFETCH(QString, headline);
        if (cause == "EROFS" && !privateMounts)
            QSKIP("needs a mount namespace of its own (root) to make the installation read-only");
        makeInstall("2.0.8");
        QVERIFY(platform->setSwitch("latestVersion", "2.0.9"));
        const auto before = snapshot(install);
        const QByteArray installPath = QFile::encodeName(install);
        BoxCloser closer;
        {
            UpdateWindow window(nullptr);
            QVERIFY(!window.failed);
            std::exception_ptr failure;
            auto update = [&] {
                try {
                    window.doUpdate();
                } catch (...) {
                    failure = std::current_exception();
                }
            };
            if (cause == "EMFILE") {
                rlimit limit {};
                QCOMPARE(::getrlimit(RLIMIT_NOFILE, &limit), 0);
                rlimit none = limit;
                none.rlim_cur = 0;
                QCOMPARE(::setrlimit(RLIMIT_NOFILE, &none), 0);
                update();
                QCOMPARE(::setrlimit(RLIMIT_NOFILE, &limit), 0);
            } else if (cause == "EACCES") {
                // An installation this user may read but not write.
                if (::geteuid() == 0) {
                    QCOMPARE(::chmod(QFile::encodeName(root.path()).constData(), 0755), 0);
                    QCOMPARE(::seteuid(65534), 0);
                    update();
                    QCOMPARE(::seteuid(0), 0);
                    QCOMPARE(::chmod(QFile::encodeName(root.path()).constData(), 0700), 0);
                } else {
                    QCOMPARE(::chmod(installPath.constData(), 0555), 0);
                    update();
                    QCOMPARE(::chmod(installPath.constData(), 0755), 0);
                }
            } else {
                QCOMPARE(::mount(installPath.constData(), installPath.constData(), nullptr, MS_BIND, nullptr), 0);
                QCOMPARE(::mount(nullptr, installPath.constData(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr),
                         0);
                update();
                QCOMPARE(::umount2(installPath.constData(), MNT_DETACH), 0);
            }
            QVERIFY(failure);
            QVERIFY(!window.runGuarded([&] { std::rethrow_exception(failure); }));
        }
        QCOMPARE(closer.seen.size(), 1);
        QVERIFY2(closer.seen[0].startsWith("updora|" + headline + "\n\n"), qPrintable(closer.seen[0]));
        QVERIFY2(!closer.seen[0].contains("杀毒软件"), qPrintable(closer.seen[0]));
        QCOMPARE(drainQueuedQuit(), 1);
        QCOMPARE(snapshot(install), before);
        QCOMPARE(UpdateWindow::versionOfFile(install + "/vexa").to_string(), std::string("2.0.8"));
    }

    // A step that fails once it has made folders in the installation takes
    // them away again, with whatever it had put in them.
    void aFailedInstallRemovesTheFoldersItMade()
    {
        makeInstall("2.0.8");
        QVERIFY(platform->setSwitch("latestVersion", "2.0.9"));
        // The text goes into new nested folders and is taken first; the
        // image, whose staged copy goes missing, last.
        writeManifest("2.0.9", QJsonObject{{"override", QJsonObject{{"data/readme.txt",
                                                                     QJsonObject{{"path", "many/d000"}}}}},
                                           {"order", QJsonArray{"data/readme.txt", "tools/run.sh", "vexa"}}});
        const auto before = snapshot(install);
        UpdateWindow window(nullptr);
        QVERIFY(!window.failed);
        QCOMPARE(QString::fromStdString(window.files.back().name), QString("logo.png"));
        Failure f = failureOf([&] { window.downloadFiles(); });
        QVERIFY2(f.kind.isEmpty(), qPrintable(f.text));
        QVERIFY(QFile::remove(window.downloadDir + "/images/logo.png"));
        f = failureOf([&] { window.installFiles(); });
        QCOMPARE(f.kind, QString("file"));
        QVERIFY2(f.text.startsWith("Cannot copy \"logo.png\""), qPrintable(f.text));
        QVERIFY(!QFileInfo::exists(install + "/many"));
        QVERIFY(!QFileInfo::exists(install + "/tools"));
        QCOMPARE(snapshot(install), before);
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
        // The second click of a double click lands on "退出程序", which took
        // the place of "取消更新": it does not quit.
        QTest::mouseClick(window.cancelButton, Qt::LeftButton);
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

        QCOMPARE(drainQueuedQuit(1000), -100);

        QFile::remove(updates + "/2.0.9.json");
        QTest::mouseClick(window.confirmButton, Qt::LeftButton);
        UpdaterApp::instance()->stallTimeoutMs = kStallMs;
        QCOMPARE(window.state, 2);
        QCOMPARE(UpdateWindow::versionOfFile(install + "/vexa").to_string(), std::string("2.0.9"));
    }

    // A double click whose first click changed the buttons: the second, made
    // within a double click's time, is not meant for the new button however
    // late the window handles it (on a busy machine, after that time has
    // passed). On "退出程序" (first click "取消更新") it does not quit; on
    // "开始使用" (first click "立即更新", the step done within it) it neither
    // quits nor starts the studio. A click made later quits.
    void theSecondClickOfADoubleClickIsNotForTheNewButton_data()
    {
        QTest::addColumn<QString>("first");
        QTest::addColumn<int>("secondAfterMs");
        QTest::addColumn<bool>("quits");
        const int interval = QApplication::doubleClickInterval();
        QTest::newRow("取消更新, then 退出程序 within the interval") << "取消更新" << interval / 2 << false;
        QTest::newRow("取消更新, then 退出程序 past the interval") << "取消更新" << interval + 300 << true;
        QTest::newRow("立即更新, then 开始使用 within the interval") << "立即更新" << interval / 2 << false;
    }

    void theSecondClickOfADoubleClickIsNotForTheNewButton()
    {
        QFETCH(QString, first);
        QFETCH(int, secondAfterMs);
        QFETCH(bool, quits);
        makeInstall("2.0.8");
        QVERIFY(platform->setSwitch("latestVersion", "2.0.9"));
        const bool cancels = first == "取消更新";
        if (cancels)
            writeManifest("2.0.9", QJsonObject{{"serve", QJsonObject{{"vexa", QJsonObject{{"trickle", 20000},
                                                                                         {"trickleSeconds", 30}}}}}});
        UpdaterApp::instance()->stallTimeoutMs = 5000;
        UpdateWindow window(nullptr);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // Well away from zero, like the server's clock.
        const quint32 firstAt = 7200000;
        QString firstOn;
        if (cancels) {
            QTimer poll;
            connect(&poll, &QTimer::timeout, &window, [&] {
                if (!window.downloading || window.updateStateLabel->text() != "正在下载：vexa")
                    return;
                poll.stop();
                firstOn = window.cancelButton->text();
                clickStamped(window.cancelButton, firstAt);
            });
            poll.start(20);
            const Failure f = failureOf([&] { window.doUpdate(); });
            QVERIFY2(f.kind.isEmpty(), qPrintable(f.text));
        } else {
            firstOn = window.confirmButton->text();
            clickStamped(window.confirmButton, firstAt);
        }
        UpdaterApp::instance()->stallTimeoutMs = kStallMs;
        QCOMPARE(firstOn, first);
        QCOMPARE(window.state, cancels ? 0 : 2);
        QPushButton *second = cancels ? window.cancelButton : window.confirmButton;
        QCOMPARE(second->text(), QString(cancels ? "退出程序" : "开始使用"));
        QCOMPARE(quitQueuedSoFar(), -100);

        // Handled only once a double click's time has passed since the change.
        QTest::qWait(QApplication::doubleClickInterval() + 100);
        clickStamped(second, firstAt + quint32(secondAfterMs));
        QCOMPARE(quitQueuedSoFar(), quits ? 0 : -100);
        QCOMPARE(window.state, cancels ? 0 : 2);
        QCOMPARE(UpdateWindow::versionOfFile(install + "/vexa").to_string(), std::string(cancels ? "2.0.8" : "2.0.9"));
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
    // finished downloads, and temporary files of a replacement whose writer
    // is gone, however young (a killed updassa's); one whose writer still
    // runs stays.
    void aNewRunRemovesLeftovers()
    {
        makeInstall("2.0.8");
        QVERIFY(writeFile(install + "/downloads/2.0.7/old.bin", "old step"));
        QVERIFY(writeFile(install + "/downloads/2.0.9/images/logo.png", "half"));
        const QStringList ownerless{".vexa.new-AbC123", "images/.logo.png.new-x1Y2z3", ".updora.new-QQQQQQ"};
        const QString held = ".ustyle.data.new-HeLd01";
        const QStringList notOurs{".notes.new-ab", "images/notes.new-abcdef"};
        for (const QString &name : ownerless + notOurs + QStringList{held})
            QVERIFY(writeFile(install + "/" + name, "temporary"));
        const QDateTime hourAgo = QDateTime::currentDateTime().addSecs(-3600);
        for (const QString &name : ownerless.mid(0, 2) + notOurs) {
            QFile file(install + "/" + name);
            QVERIFY(file.open(QIODevice::ReadWrite));
            QVERIFY(file.setFileTime(hourAgo, QFileDevice::FileModificationTime));
        }
        QFile writer(install + "/" + held);
        QVERIFY(writer.open(QIODevice::ReadWrite));
        QCOMPARE(::flock(writer.handle(), LOCK_EX), 0);

        UpdateWindow window(nullptr);
        QVERIFY(!window.failed);
        QCOMPARE(QDir(install + "/downloads").entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 QStringList());
        for (const QString &name : ownerless)
            QVERIFY2(!QFile::exists(install + "/" + name), qPrintable(name));
        for (const QString &name : notOurs + QStringList{held})
            QVERIFY2(QFile::exists(install + "/" + name), qPrintable(name));
    }

    // A step whose last files were handed to updassa is completed by the next
    // start, which also reports what updassa logged. A record that cannot be
    // completed safely is dropped and the step runs again whole.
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
        QTest::newRow("downloaded vexa cut short") << "truncated" << "" << "2.0.8" << 0;
        QTest::newRow("downloaded vexa replaced") << "replaced" << "" << "2.0.8" << 0;
        QTest::newRow("target is a folder") << "target" << "" << "2.0.8" << 0;
        QTest::newRow("record is a folder") << "record" << "" << "2.0.8" << 0;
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
        const QString stagedVexa = install + "/downloads/2.0.9/vexa";
        QVERIFY(writeFile(install + "/downloads/2.0.9/images/logo.png", "handed-off logo"));
        QVERIFY(writeFile(stagedVexa, readFile(servedVexa("2.0.9")), 0755));
        QVERIFY(writeFile(install + "/data/readme.txt", "a folder where a file is due"));
        QVERIFY(writeRecord(install, "2.0.9",
                            {{"downloads/2.0.9/images/logo.png", fault == "target" ? "data" : "images/logo.png"},
                             {"downloads/2.0.9/vexa", "vexa"}}));
        if (fault == "staged")
            QVERIFY(QFile::remove(stagedVexa));
        if (fault == "truncated")
            QVERIFY(QFile::resize(stagedVexa, QFileInfo(stagedVexa).size() / 2));
        if (fault == "replaced") {
            QByteArray other = readFile(stagedVexa);
            other[other.size() - 1] = char(other[other.size() - 1] ^ 1);
            QVERIFY(QFile::remove(stagedVexa));
            QVERIFY(writeFile(stagedVexa, other, 0755));
        }
        if (fault == "record") {
            QVERIFY(QFile::remove(install + "/downloads/pending-install"));
            QVERIFY(QDir().mkpath(install + "/downloads/pending-install"));
            QVERIFY(writeFile(install + "/downloads/2.0.7/old.bin", "old step"));
        }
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
            QVERIFY(!window.failed);
            QCOMPARE(window.installedVersion.to_string(), version.toStdString());
            QCOMPARE(window.state, state);
            QVERIFY(!updfile::hasPendingInstall(install.toStdString()));
            if (state == 2)
                QCOMPARE(window.confirmButton->text(), QString("开始使用"));
            if (fault == "record") {
                // Nothing stops the download folder from being cleaned.
                QCOMPARE(QDir(install + "/downloads").entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                         QStringList());
            }
            if (state == 0) {
                // The step is offered again and runs whole.
                QVERIFY(!window.exitButton);
                const Failure f = failureOf([&] { window.doUpdate(); });
                QVERIFY2(f.kind.isEmpty(), qPrintable(f.text));
            }
        }
        QCOMPARE(closer.seen.size(), box.isEmpty() ? 0 : 1);
        if (!box.isEmpty()) {
            QVERIFY2(closer.seen[0].startsWith(box), qPrintable(closer.seen[0]));
            QVERIFY2(closer.seen[0].contains("updassa: Error occurred: "), qPrintable(closer.seen[0]));
        }
        QVERIFY(!QFile::exists(install + "/updassa.log"));
        QVERIFY(!updfile::hasPendingInstall(install.toStdString()));
        QCOMPARE(UpdateWindow::versionOfFile(install + "/vexa").to_string(), std::string("2.0.9"));
        QCOMPARE(readFile(install + "/vexa"), readFile(servedVexa("2.0.9")));
        QCOMPARE(readFile(install + "/images/logo.png"),
                 state == 0 ? readFile(updates + "/2.0.9/images/logo.png") : QByteArray("handed-off logo"));
    }

    // A record left from a step that is not newer than what is installed
    // (another version was installed meanwhile) is dropped, never completed:
    // by the next updora, by vexa's start, and by updassa. What a step
    // installs is the version its copy of vexa carries, whatever the record
    // names: a record that names a newer step but brings an older vexa (or
    // none) is dropped alike.
    void aRecordNotAheadOfTheInstalledVersionIsDropped_data()
    {
        QTest::addColumn<QByteArray>("installed");
        QTest::addColumn<QString>("recorded"); // the step the record names
        QTest::addColumn<QString>("carried");  // what its copy of vexa carries; empty: no vexa listed
        QTest::addColumn<QString>("logged");   // what updassa says
        for (const char *by : {"updora", "vexa", "updassa"}) {
            QTest::newRow(qPrintable(QString("newer installed, %1").arg(by)))
                << QByteArray("2.0.10") << "2.0.9" << "2.0.9" << "is not newer than the installed";
            QTest::newRow(qPrintable(QString("same installed, %1").arg(by)))
                << QByteArray("2.0.9") << "2.0.9" << "2.0.9" << "is not newer than the installed";
            QTest::newRow(qPrintable(QString("names 2.0.10, carries 2.0.7, %1").arg(by)))
                << QByteArray("2.0.8") << "2.0.10" << "2.0.7" << "carries vexa 2.0.7";
            QTest::newRow(qPrintable(QString("names 2.0.10, carries 2.0.9, %1").arg(by)))
                << QByteArray("2.0.8") << "2.0.10" << "2.0.9" << "carries vexa 2.0.9";
            QTest::newRow(qPrintable(QString("names 2.0.10, lists no vexa, %1").arg(by)))
                << QByteArray("2.0.8") << "2.0.10" << "" << "does not end with vexa";
        }
    }

    void aRecordNotAheadOfTheInstalledVersionIsDropped()
    {
        QFETCH(QByteArray, installed);
        QFETCH(QString, recorded);
        QFETCH(QString, carried);
        QFETCH(QString, logged);
        const QString by = QString(QTest::currentDataTag()).section(", ", -1);
        makeInstall(installed);
        QVERIFY(platform->setSwitch("latestVersion", QString(installed)));
        QVERIFY(copyProgram("updassa", install + "/updassa"));
        const QString step = "downloads/" + recorded;
        QVERIFY(writeFile(install + "/" + step + "/images/logo.png", "stepped logo"));
        std::vector<std::pair<QString, QString>> listed{{step + "/images/logo.png", "images/logo.png"}};
        if (!carried.isEmpty()) {
            QVERIFY(writeFile(install + "/" + step + "/vexa", readFile(preparedVexa(carried.toUtf8())), 0755));
            listed.push_back({step + "/vexa", "vexa"});
        }
        QVERIFY(writeRecord(install, recorded, listed));
        const auto before = snapshot(install);
        if (by == "updora") {
            UpdateWindow window(nullptr);
            QVERIFY(!window.failed);
            QCOMPARE(window.installedVersion.to_string(), installed.toStdString());
            // Offered is only what the service offers (2.0.9).
            QCOMPARE(window.offersUpdate(), semver::version(installed.toStdString()) < semver::version(2, 0, 9));
        } else if (by == "vexa") {
            // What vexa's start does once it is up to date.
            QVERIFY(updfile::dropOutdatedPendingInstall(install.toStdString()));
            updfile::removeFinishedDownloads(install.toStdString());
        } else {
            QCOMPARE(QProcess::execute(install + "/updassa",
                                       {"0", install + "/" + step + "/images/logo.png", install + "/images/logo.png"}),
                     255);
            QVERIFY2(readFile(install + "/updassa.log").contains(logged.toUtf8()),
                     readFile(install + "/updassa.log").constData());
            QVERIFY(QFile::remove(install + "/updassa.log"));
        }
        QVERIFY(!updfile::hasPendingInstall(install.toStdString()));
        QCOMPARE(snapshot(install), before);
        QCOMPARE(UpdateWindow::versionOfFile(install + "/vexa").to_string(), installed.toStdString());
        if (by != "updassa")
            QVERIFY(!QFileInfo::exists(install + "/" + step));
    }

    // vexa leaves a record of a step still ahead of it for the updater.
    void aRecordAheadIsKeptByVexa()
    {
        makeInstall("2.0.8");
        QVERIFY(writeFile(install + "/downloads/2.0.9/vexa", readFile(preparedVexa("2.0.9")), 0755));
        QVERIFY(writeRecord(install, "2.0.9", {{"downloads/2.0.9/vexa", "vexa"}}));
        QVERIFY(!updfile::dropOutdatedPendingInstall(install.toStdString()));
        QVERIFY(updfile::hasPendingInstall(install.toStdString()));
    }

    // A full disk is named as such, and nothing of the step is installed:
    // not when a download fills it, and not when the copy of a file in use
    // that updassa would make later cannot fit.
    void aFullDiskIsNamedAndChangesNothing_data()
    {
        QTest::addColumn<bool>("handOff");
        QTest::newRow("a download fills the disk") << false;
        QTest::newRow("no room for a file in use") << true;
    }

    void aFullDiskIsNamedAndChangesNothing()
    {
        QFETCH(bool, handOff);
        if (!privateMounts)
            QSKIP("needs a mount namespace of its own (root) for a small file system");
        const QString small = root.path() + "/inst";
        QDir(small).removeRecursively();
        QVERIFY(QDir().mkpath(small));
        const qint64 vexaSize = QFileInfo(servedVexa("2.0.9")).size();
        const qint64 bigScript = 4 << 20;
        // Room for the installation and a little more than a vexa: with a
        // file in use the whole step fits, but not the copy of that file;
        // without it the step does not fit.
        const qint64 room = 2 * vexaSize + (handOff ? bigScript : 0) + (2 << 20);
        QCOMPARE(::mount("tmpfs", QFile::encodeName(small).constData(), "tmpfs", 0,
                         QByteArray("size=" + QByteArray::number(room)).constData()),
                 0);
        struct Unmount {
            QString path;
            ~Unmount() { ::umount2(QFile::encodeName(path).constData(), MNT_DETACH); }
        } unmount{small};
        QProcess running;
        struct Restore {
            QString script;
            QProcess &process;
            ~Restore()
            {
                process.kill();
                process.waitForFinished();
                writeFile(script, "#!/bin/sh\necho run\n");
            }
        } restore{updates + "/2.0.9/tools/run.sh", running};
        makeInstall("2.0.8");
        QVERIFY(platform->setSwitch("latestVersion", "2.0.9"));
        // The step brings a big new tools/run.sh; with a hand-off the old one
        // runs (a program in use).
        QVERIFY(writeFile(updates + "/2.0.9/tools/run.sh", "#!/bin/sh\n" + QByteArray(int(bigScript), '#')));
        if (handOff) {
            QVERIFY(writeFile(install + "/tools/run.sh", readFile("/usr/bin/sleep"), 0755));
            running.start(install + "/tools/run.sh", {"60"});
            QVERIFY(running.waitForStarted());
        }
        const auto before = snapshot(install);
        BoxCloser closer;
        {
            UpdateWindow window(nullptr);
            QVERIFY(!window.failed);
            QVERIFY(!window.runGuarded([&] { window.doUpdate(); }));
            QVERIFY(window.state != 2);
        }
        QCOMPARE(closer.seen.size(), 1);
        QVERIFY2(closer.seen[0].startsWith("updora|" + diskFull + "\n\n"), qPrintable(closer.seen[0]));
        QCOMPARE(drainQueuedQuit(), 1);
        QCOMPARE(snapshot(install), before);
        QVERIFY(!updfile::hasPendingInstall(install.toStdString()));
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
    // Before any thread exists: a mount namespace of the test's own.
    privateMounts = ::unshare(CLONE_NEWNS) == 0 && ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    UpdaterApp app(argc, argv);
    UnansweredBoxes unanswered;
    TestUpdateWindow test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_updatewindow.moc"
