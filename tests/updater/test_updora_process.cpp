// updora as a process: its command line, and a whole chained update against
// the local platform, with updora itself replaced through updassa.

#include <QtTest>

#include "LocalPlatform.h"
#include "MemoryBound.h"
#include "UpdateFixture.h"
#include "handoff.h"
#include "platform/elfsection.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <ctime>
#include <csignal>
#include <memory>
#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <unistd.h>

using namespace updtest;

namespace {

// Processes running a program file of the folder (the updora and updassa
// instances a test started, directly or through each other).
QList<qint64> processesOf(const QString &dir)
{
    QList<qint64> pids;
    for (const QString &entry : QDir("/proc").entryList(QDir::Dirs)) {
        bool number = false;
        const qint64 pid = entry.toLongLong(&number);
        if (!number)
            continue;
        const QString exe = QFile::symLinkTarget("/proc/" + entry + "/exe");
        if (exe.startsWith(dir + "/"))
            pids << pid;
    }
    return pids;
}

QString exeOf(qint64 pid)
{
    return QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(pid));
}

// Set in main: the test runs in a mount namespace of its own, where it may
// mount a small file system for a full disk.
bool privateMounts = false;

// Whether the process holds a pidfd of the other: it waits for its end.
bool waitsFor(qint64 pid, qint64 other)
{
    const QString fdinfo = QStringLiteral("/proc/%1/fdinfo").arg(pid);
    const QByteArray line = "Pid:\t" + QByteArray::number(other) + "\n";
    for (const QString &fd : QDir(fdinfo).entryList(QDir::Files)) {
        QFile info(fdinfo + "/" + fd);
        if (info.open(QIODevice::ReadOnly) && info.readAll().contains(line))
            return true;
    }
    return false;
}

void stopProcessesOf(const QString &dir)
{
    for (qint64 pid : processesOf(dir))
        ::kill(pid_t(pid), SIGKILL);
    QDeadlineTimer deadline(5000);
    while (!processesOf(dir).isEmpty() && !deadline.hasExpired())
        QTest::qWait(50);
}

} // namespace

class TestUpdoraProcess : public QObject {
    Q_OBJECT

    QTemporaryDir root;
    QString updates;
    QString install;

    void makeInstall()
    {
        install = root.path() + "/inst";
        stopProcessesOf(install);
        QDir(install).removeRecursively();
        QVERIFY(copyProgram("vexa", install + "/vexa"));
        QVERIFY(setVersion(install + "/vexa", "2.0.8"));
        QVERIFY(copyProgram("updora", install + "/updora"));
        QVERIFY(copyProgram("updassa", install + "/updassa"));
        QVERIFY(writeFile(install + "/ustyle.data", readFile(ZENTA_BIN_DIR "/ustyle.data")));
        QVERIFY(writeFile(install + "/images/logo.png", "old logo", 0640));
    }

    // The local platform serving the steps of `dir`; null when it did not start.
    std::unique_ptr<LocalPlatform> startPlatform(const QString &latest, const QString &dir)
    {
        LocalPlatform::Options options;
        options.latestVersion = latest;
        options.extraArgs = QStringList{"--updates-dir", dir};
        auto platform = std::make_unique<LocalPlatform>(options);
        QString error;
        if (!platform->start(&error)) {
            qWarning().noquote() << error;
            return nullptr;
        }
        return platform;
    }

    void startUpdora(QProcess &process, const QStringList &arguments, const LocalPlatform &platform,
                     QProcess::ProcessChannelMode channels = QProcess::ForwardedChannels)
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("ZENTA_API_BASE_URL", platform.apiBaseUrl());
        process.setProcessEnvironment(environment);
        process.setWorkingDirectory(install);
        process.setProcessChannelMode(channels);
        process.start(install + "/updora", arguments);
        QVERIFY(process.waitForStarted());
    }

private slots:
    void initTestCase()
    {
        QVERIFY(root.isValid());
        updates = root.path() + "/updates";
        // 2.0.8 -> 2.0.9: a new updora (the running one: handed to updassa),
        // vexa and a changed image.
        QVERIFY(copyProgram("updora", updates + "/2.0.9/updora", "\n# served 2.0.9\n"));
        QVERIFY(copyProgram("vexa", updates + "/2.0.9/vexa"));
        QVERIFY(setVersion(updates + "/2.0.9/vexa", "2.0.9"));
        QVERIFY(writeFile(updates + "/2.0.9/images/logo.png", QByteArray(5000, 'N')));
        // 2.0.9 -> 2.1.0: vexa, updassa, a new script and a new text file.
        QVERIFY(copyProgram("vexa", updates + "/2.1.0/vexa"));
        QVERIFY(setVersion(updates + "/2.1.0/vexa", "2.1.0"));
        QVERIFY(copyProgram("updassa", updates + "/2.1.0/updassa", "\n# served 2.1.0\n"));
        QVERIFY(writeFile(updates + "/2.1.0/tools/run.sh", "#!/bin/sh\necho run\n"));
        QVERIFY(writeFile(updates + "/2.1.0/data/notes.txt", "notes\n"));
        // The version file is listed first; it is still installed last.
        QVERIFY(writeFile(updates + "/2.1.0.json", R"({"order": ["vexa"]})"));
    }

    void cleanup()
    {
        if (!install.isEmpty())
            stopProcessesOf(install);
    }

    void refusesInvalidOptions_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::newRow("check with update") << QStringList{"--check", "--update"};
        QTest::newRow("update with check, silent") << QStringList{"--update", "--silent", "--check"};
        QTest::newRow("unknown") << QStringList{"--force"};
        QTest::newRow("unknown after valid") << QStringList{"--update", "x"};
        QTest::newRow("case differs") << QStringList{"--Update"};
        QTest::newRow("single dash") << QStringList{"-update"};
    }

    void refusesInvalidOptions()
    {
        QFETCH(QStringList, arguments);
        QProcess p;
        p.setProcessChannelMode(QProcess::SeparateChannels);
        p.start(ZENTA_BIN_DIR "/updora", arguments);
        QVERIFY(p.waitForFinished(10000));
        QCOMPARE(p.exitStatus(), QProcess::NormalExit);
        QCOMPARE(p.exitCode(), 255);
        QCOMPARE(p.readAllStandardError(), QByteArray("invalid options..."
                                                      "\n"));
    }

    // Without "--update" the window waits for the user; with it the step runs
    // at once.
    void startsTheStepOnlyWhenTold_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<bool>("updates");
        QTest::newRow("no arguments") << QStringList{} << false;
        QTest::newRow("check") << QStringList{"--check"} << false;
        QTest::newRow("silent") << QStringList{"--silent"} << false;
        QTest::newRow("update, silent") << QStringList{"--update", "--silent"} << true;
        QTest::newRow("update twice") << QStringList{"--update", "--update"} << true;
    }

    void startsTheStepOnlyWhenTold()
    {
        QFETCH(QStringList, arguments);
        QFETCH(bool, updates);
        makeInstall();
        std::unique_ptr<LocalPlatform> served = startPlatform("2.0.9", this->updates); // a single step
        QVERIFY(served);
        LocalPlatform &platform = *served;
        QProcess updora;
        startUpdora(updora, arguments, platform);
        if (updates) {
            // The step is done but updora itself is in use: the version stays
            // until updassa has put every handed-off file in place.
            QTRY_VERIFY_WITH_TIMEOUT(processRunning(install + "/updassa") != 0, 15000);
            QCOMPARE(readFile(install + "/images/logo.png"), readFile(this->updates + "/2.0.9/images/logo.png"));
            QCOMPARE(installedVersionText(), QString("2.0.8"));
            QVERIFY(QFile::exists(pendingRecord()));
        } else {
            QTRY_COMPARE_WITH_TIMEOUT(platform.requests().size(), 2, 10000);
            QTest::qWait(1000);
        }
        const QStringList requests = platform.requests();
        QCOMPARE(requests.mid(0, 2), (QStringList{"GET /pcClient/updateInfo", "GET /pcClient/2.0.8/updateInfo"}));
        QCOMPARE(requests.filter("/updates/").size(), updates ? 3 : 0);
        // Either way the window then waits for the user.
        QCOMPARE(updora.state(), QProcess::Running);
        updora.kill();
        updora.waitForFinished();
        if (updates) {
            QTRY_COMPARE_WITH_TIMEOUT(installedVersionText(), QString("2.0.9"), 10000);
            QCOMPARE(readFile(install + "/updora"), readFile(this->updates + "/2.0.9/updora"));
            QTRY_VERIFY(!QFile::exists(pendingRecord()));
            // The step is finished once updassa is: its downloads go with it,
            // not at the next update.
            QTRY_COMPARE(processRunning(install + "/updassa"), qint64(0));
            QVERIFY(!QFileInfo::exists(install + "/downloads/2.0.9"));
        }
    }

    // updassa killed before it copied: the installation still says 2.0.8 (it
    // has the old updora), and the next start, as vexa makes it, completes the
    // step from what was downloaded.
    void theNextRunCompletesAHandOffThatWasKilled()
    {
        makeInstall();
        std::unique_ptr<LocalPlatform> served = startPlatform("2.0.9", updates);
        QVERIFY(served);
        LocalPlatform &platform = *served;
        const QByteArray oldUpdora = readFile(install + "/updora");

        QProcess first;
        startUpdora(first, {"--update"}, platform);
        qint64 assistant = 0;
        QTRY_VERIFY_WITH_TIMEOUT((assistant = processRunning(install + "/updassa")) != 0, 15000);
        ::kill(pid_t(assistant), SIGKILL);
        first.kill();
        first.waitForFinished();
        QTRY_COMPARE(processRunning(install + "/updassa"), qint64(0));
        QCOMPARE(installedVersionText(), QString("2.0.8"));
        QCOMPARE(readFile(install + "/updora"), oldUpdora);
        const int downloads = platform.requests().filter("/updates/").size();

        QProcess next;
        startUpdora(next, {}, platform);
        QTRY_COMPARE_WITH_TIMEOUT(installedVersionText(), QString("2.0.9"), 15000);
        QCOMPARE(readFile(install + "/updora"), readFile(updates + "/2.0.9/updora"));
        QCOMPARE(readFile(install + "/vexa"), readFile(updates + "/2.0.9/vexa"));
        QTRY_VERIFY(!QFile::exists(pendingRecord()));
        QCOMPARE(platform.requests().filter("/updates/").size(), downloads); // nothing fetched again
        QCOMPARE(next.state(), QProcess::Running);
        next.kill();
        next.waitForFinished();
    }

    // "开始使用" after a hand-off restarts updora to wait for updassa: it puts
    // what is left in place and then becomes vexa.
    void startsTheStudioOnlyAfterTheHandOffs()
    {
        makeInstall();
        // The studio notes when it started (studio-started-at).
        const QByteArray studio = readFile(smallVexa(root.path(), "2.0.9"));
        QVERIFY(writeFile(install + "/downloads/2.0.9/vexa", studio, 0755));
        QVERIFY(writeRecord(install, "2.0.9", {{"downloads/2.0.9/vexa", "vexa"}}));
        // A hand-off that ends when the test ends it.
        QProcess handingOff;
        handingOff.start("sleep", {"600"});
        QVERIFY(handingOff.waitForStarted());

        QProcess updora;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("ZENTA_UPDORA_WAIT_PIDS", QString::number(handingOff.processId()));
        environment.insert("ZENTA_UPDORA_RUN_STUDIO", "1");
        environment.insert("ZENTA_API_BASE_URL", "http://127.0.0.1:1/");
        environment.insert("ZENTA_SMALL_VEXA_MARK", "studio-started");
        updora.setProcessEnvironment(environment);
        updora.setWorkingDirectory(install);
        updora.start(install + "/updora", {"--check"});
        QVERIFY(updora.waitForStarted());
        // Once it waits for the hand-off, nothing of the step is in place.
        QTRY_VERIFY_WITH_TIMEOUT(waitsFor(updora.processId(), handingOff.processId()), 15000);
        QCOMPARE(installedVersionText(), QString("2.0.8"));
        const qint64 handOffEnds = QDateTime::currentMSecsSinceEpoch();
        handingOff.kill();

        QVERIFY(updora.waitForFinished(15000));
        QCOMPARE(updora.exitCode(), 0);
        QCOMPARE(readFile(install + "/studio-started"), QByteArray("started 0\n"));
        // Started after the hand-off ended, not while it ran.
        const qint64 startedAt = readFile(install + "/studio-started-at").trimmed().toLongLong();
        QVERIFY2(startedAt >= handOffEnds, qPrintable(QString("%1 ms early").arg(handOffEnds - startedAt)));
        QCOMPARE(readFile(install + "/vexa"), studio);
        QVERIFY(!QFile::exists(pendingRecord()));
        QVERIFY(!QFile::exists(install + "/downloads/2.0.9"));
        handingOff.waitForFinished();
    }

    // A release note of up to 4 MB, plain or markup however nested, shows at
    // once in little memory. The window is up when the hand-over record goes
    // (after its first paint).
    void aHugeReleaseNoteShowsAtOnce_data()
    {
        QTest::addColumn<QString>("note");
        const int fourMb = 4000000;
        // For comparison: what the window itself takes.
        QTest::newRow("plain, short") << QString("修复了已知问题，提升了稳定性。");
        QTest::newRow("plain, one line") << QString(fourMb, 'x');
        QTest::newRow("HTML, nested tables")
            << QString("<table><tr><td>").repeated(fourMb / 33) + "x" + QString("</td></tr></table>").repeated(fourMb / 33);
        QTest::newRow("HTML, paragraphs") << QString("<p>更快的<b>推流</b></p>").repeated(fourMb / 29);
    }

    void aHugeReleaseNoteShowsAtOnce()
    {
        QFETCH(QString, note);
        makeInstall();
        std::unique_ptr<LocalPlatform> served = startPlatform("2.0.9", updates);
        QVERIFY(served);
        QVERIFY(served->setSwitch("latestDescription", note));
        const QString handOver = install + "/downloads/handed-over";
        std::string error;
        QVERIFY(updfile::recordHandOver(install.toStdString(), "2.0.8", "2.0.9", ::time(nullptr) + 3600, error));
        QProcess updora;
        QElapsedTimer timer;
        timer.start();
        startUpdora(updora, {}, *served);
        long peakKb = 0;
        QTRY_VERIFY_WITH_TIMEOUT((peakKb = std::max(peakKb, peakResidentKb(updora.processId())),
                                  !QFile::exists(handOver) || updora.state() != QProcess::Running),
                                 120000);
        const qint64 elapsed = timer.elapsed();
        QCOMPARE(updora.state(), QProcess::Running);
        peakKb = std::max(peakKb, peakResidentKb(updora.processId()));
        qInfo("%s: window after %lld ms, peak resident memory of updora %.1f MB", QTest::currentDataTag(), elapsed,
              peakKb / 1024.0);
        updora.kill();
        updora.waitForFinished();
        QVERIFY2(elapsed < 20000, qPrintable(QString::number(elapsed)));
        QVERIFY2(peakKb > 0 && peakKb < memoryBoundMb(100) * 1024, qPrintable(QString::number(peakKb)));
    }

    // updora ended before its window (killed while the service answers
    // nothing): the studio's next start opens the studio instead of handing
    // over again for that update, while a newer update it hands over at once.
    void anUpdoraThatEndsBeforeItsWindowDoesNotLockTheStudioOut()
    {
        makeInstall();
        const QString stalling = root.path() + "/stalling";
        QDir(stalling).removeRecursively();
        QVERIFY(QDir().mkpath(stalling + "/2.0.9"));
        QVERIFY(writeFile(stalling + "/2.0.9.json", R"({"answer": {"stallSeconds": 120}})"));
        std::unique_ptr<LocalPlatform> served = startPlatform("2.0.9", stalling);
        QVERIFY(served);
        QTemporaryDir home;
        auto startVexa = [&](QProcess &vexa) {
            QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
            environment.insert("ZENTA_API_BASE_URL", served->apiBaseUrl());
            environment.insert("XDG_CONFIG_HOME", home.path());
            environment.insert("XDG_DATA_HOME", home.path() + "/data");
            environment.insert("XDG_CACHE_HOME", home.path() + "/cache");
            environment.insert("QTWEBENGINE_DISABLE_SANDBOX", "1");
            vexa.setProcessEnvironment(environment);
            vexa.setWorkingDirectory(install);
            vexa.setProcessChannelMode(QProcess::MergedChannels);
            vexa.start(install + "/vexa", QStringList());
            QVERIFY(vexa.waitForStarted());
        };
        qint64 updora = 0;
        // vexa ends and updora runs.
        auto handsOver = [&](QProcess &vexa) {
            QVERIFY(vexa.waitForFinished(60000));
            QCOMPARE(vexa.exitCode(), 0);
            QTRY_VERIFY_WITH_TIMEOUT((updora = processRunning(install + "/updora")) != 0, 20000);
        };

        QProcess first;
        startVexa(first);
        handsOver(first);
        // Killed while it waits for the step answer, before its window.
        QTRY_VERIFY_WITH_TIMEOUT(served->requests().contains("GET /pcClient/2.0.8/updateInfo"), 30000);
        ::kill(pid_t(updora), SIGKILL);
        QTRY_COMPARE(processRunning(install + "/updora"), qint64(0));

        QProcess second;
        startVexa(second);
        QByteArray output;
        QTRY_VERIFY_WITH_TIMEOUT((output += second.readAll()).contains("the studio starts without it")
                                     || second.state() == QProcess::NotRunning,
                                 60000);
        QVERIFY2(output.contains("the studio starts without it"), output.constData());
        second.kill();
        second.waitForFinished();
        QCOMPARE(processRunning(install + "/updora"), qint64(0));

        // A newer release is handed over at once.
        QVERIFY(served->setSwitch("latestVersion", "2.0.10"));
        QProcess third;
        startVexa(third);
        handsOver(third);
        ::kill(pid_t(updora), SIGKILL);
    }

    // A file far larger than the memory updora may use goes to disk as it
    // arrives.
    void aLargeFileDownloadsInLittleMemory()
    {
        makeInstall();
        const QString big = root.path() + "/big";
        QVERIFY(copyProgram("vexa", big + "/2.0.9/vexa"));
        QVERIFY(setVersion(big + "/2.0.9/vexa", "2.0.9"));
        const qint64 size = qint64(1) << 30;
        {
            // Sparse: made at once, and it reads as zeros.
            QVERIFY(QDir().mkpath(big + "/2.0.9/data"));
            QFile file(big + "/2.0.9/data/big.bin");
            QVERIFY(file.open(QIODevice::WriteOnly));
            QVERIFY(file.resize(size));
        }
        struct Cleanup {
            QString a, b;
            ~Cleanup() { QDir(a).removeRecursively(), QFile::remove(b); }
        } cleanup{big, install + "/data/big.bin"};

        // Listed with its digest (that of 2^30 zero bytes) so that the server
        // does not spend seconds of CPU reading it for the listing; updora
        // still checks it against what it receives.
        QVERIFY(writeFile(big + "/2.0.9.json",
                          R"({"override": {"data/big.bin": {"size": 1073741824,
                                 "sha1": "2a492f15396a6768bcbca016993f4b4c8b0b5307"}}})"));
        std::unique_ptr<LocalPlatform> served = startPlatform("2.0.9", big);
        QVERIFY(served);
        LocalPlatform &platform = *served;
        QProcess updora;
        QElapsedTimer timer;
        timer.start();
        startUpdora(updora, {"--update"}, platform);
        long peakKb = 0;
        // About 12 s on an idle 8-core machine, 42 s beside stress-ng on every
        // core, over 90 s with other tests running as well.
        QTRY_VERIFY_WITH_TIMEOUT((peakKb = std::max(peakKb, peakResidentKb(updora.processId())),
                                  installedVersionText() == "2.0.9"),
                                 300000);
        peakKb = std::max(peakKb, peakResidentKb(updora.processId()));
        qInfo("1 GiB step in %lld ms, peak resident memory of updora %.1f MB", timer.elapsed(), peakKb / 1024.0);
        QCOMPARE(QFileInfo(install + "/data/big.bin").size(), size);
        QCOMPARE(updora.state(), QProcess::Running);
        updora.kill();
        updora.waitForFinished();
        QVERIFY2(peakKb > 0 && peakKb < memoryBoundMb(150) * 1024, qPrintable(QString::number(peakKb)));
    }

    // A step of thousands of files installs under a low limit of open files
    // (256, a quarter of the usual 1024): what updora holds open while it
    // installs stays a few descriptors, however many files the step has.
    // Killed while it installs, it leaves the installation saying 2.0.8, and
    // the next run does the step whole.
    void aStepOfThousandsOfFilesInstallsUnderALowFileLimit()
    {
        makeInstall();
        const QString many = root.path() + "/many";
        QDir(many).removeRecursively();
        struct Cleanup {
            QString dir;
            ~Cleanup() { QDir(dir).removeRecursively(); }
        } cleanup{many};
        QVERIFY(copyProgram("vexa", many + "/2.0.9/vexa"));
        QVERIFY(setVersion(many + "/2.0.9/vexa", "2.0.9"));
        constexpr int count = 2400;
        auto relative = [](int i) {
            return QString("many/d%1/f%2").arg(i / 100, 3, 10, QChar('0')).arg(i, 6, 10, QChar('0'));
        };
        for (int i = 0; i < count; ++i)
            QVERIFY(writeFile(many + "/2.0.9/" + relative(i), "file " + QByteArray::number(i) + "\n"));
        std::unique_ptr<LocalPlatform> served = startPlatform("2.0.9", many);
        QVERIFY(served);

        auto startLimited = [&](QProcess &updora) {
            QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
            environment.insert("ZENTA_API_BASE_URL", served->apiBaseUrl());
            updora.setProcessEnvironment(environment);
            updora.setWorkingDirectory(install);
            updora.setProcessChannelMode(QProcess::ForwardedChannels);
            updora.start("sh", {"-c", "ulimit -Sn 256 && exec \"$0\" \"$@\"", install + "/updora", "--update"});
            return updora.waitForStarted();
        };
        const QString failed = install + "/downloads/failed-update";
        {
            QProcess killed;
            QVERIFY(startLimited(killed));
            const QString firstPlaced = install + "/" + relative(0);
            QElapsedTimer waited;
            waited.start();
            while (!QFile::exists(firstPlaced) && !QFile::exists(failed) && waited.elapsed() < 300000)
                QThread::msleep(2);
            QVERIFY2(QFile::exists(firstPlaced), readFile(failed).constData());
            QCOMPARE(::kill(pid_t(killed.processId()), SIGKILL), 0);
            QVERIFY(killed.waitForFinished());
            int placed = 0;
            for (int i = 0; i < count; ++i)
                placed += QFile::exists(install + "/" + relative(i)) ? 1 : 0;
            qInfo("killed with %d of %d files in place", placed, count);
            QCOMPARE(installedVersionText(), QString("2.0.8"));
        }

        QProcess updora;
        QElapsedTimer timer;
        timer.start();
        QVERIFY(startLimited(updora));
        int peak = 0;
        QTRY_VERIFY_WITH_TIMEOUT(
            (peak = std::max(peak, int(QDir(QStringLiteral("/proc/%1/fd").arg(updora.processId()))
                                           .entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)
                                           .size())),
             installedVersionText() == "2.0.9" || QFile::exists(failed) || updora.state() != QProcess::Running),
            300000);
        const QString limits = readFile(QStringLiteral("/proc/%1/limits").arg(updora.processId()));
        qInfo("%d files in %lld ms, at most %d descriptors open", count, timer.elapsed(), peak);
        QVERIFY2(!QFile::exists(failed), readFile(failed).constData());
        QCOMPARE(installedVersionText(), QString("2.0.9"));
        QCOMPARE(updora.state(), QProcess::Running); // done, waiting for the teacher
        QVERIFY2(QRegularExpression("Max open files +256 ").match(limits).hasMatch(), qPrintable(limits));
        for (int i = 0; i < count; ++i)
            QVERIFY2(readFile(install + "/" + relative(i)) == "file " + QByteArray::number(i) + "\n",
                     qPrintable(relative(i)));
        QVERIFY2(peak > 0 && peak < 100, qPrintable(QString::number(peak)));
        updora.kill();
        updora.waitForFinished();
    }

    // The running updora is a file in use: updassa copies it, and the version
    // file with it, once updora has ended. When those copies cannot fit on
    // the disk the step is refused before anything is installed, instead of
    // showing "更新已完成" while updassa fails on the full disk later.
    void aHandOffThatCannotFitIsRefusedUpFront()
    {
        if (!privateMounts)
            QSKIP("needs a mount namespace of its own (root) for a small file system");
        install = root.path() + "/inst";
        stopProcessesOf(install);
        QDir(install).removeRecursively();
        QVERIFY(QDir().mkpath(install));
        const QByteArray path = QFile::encodeName(install);
        QCOMPARE(::mount("tmpfs", path.constData(), "tmpfs", 0, "size=256m"), 0);
        struct Unmount {
            QString dir;
            ~Unmount()
            {
                stopProcessesOf(dir);
                ::umount2(QFile::encodeName(dir).constData(), MNT_DETACH);
            }
        } unmount{install};
        makeInstall();
        // Room for the step's downloads and a little more, not for the copies.
        qint64 step = 0;
        for (const QString &file : {"updora", "vexa", "images/logo.png"})
            step += QFileInfo(updates + "/2.0.9/" + file).size();
        struct statvfs fs {};
        QCOMPARE(::statvfs(path.constData(), &fs), 0);
        const qint64 used = qint64(fs.f_blocks - fs.f_bfree) * qint64(fs.f_frsize);
        const QByteArray size = "size=" + QByteArray::number(used + step + (3 << 20));
        QCOMPARE(::mount("tmpfs", path.constData(), "tmpfs", MS_REMOUNT, size.constData()), 0);
        const auto before = snapshot(install);

        std::unique_ptr<LocalPlatform> served = startPlatform("2.0.9", updates);
        QVERIFY(served);
        QProcess updora;
        startUpdora(updora, {"--update"}, *served);
        const QString failed = install + "/downloads/failed-update";
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(failed) || processRunning(install + "/updassa") != 0, 30000);
        QCOMPARE(processRunning(install + "/updassa"), qint64(0));
        QVERIFY(QFile::exists(failed));
        QCOMPARE(snapshot(install), before);
        QVERIFY(!QFile::exists(pendingRecord()));
        QCOMPARE(updora.state(), QProcess::Running); // its box waits for the teacher
        updora.kill();
        updora.waitForFinished();
        QTRY_COMPARE(processRunning(install + "/updassa"), qint64(0));
        QVERIFY(!QFile::exists(install + "/updassa.log"));
        QCOMPARE(installedVersionText(), QString("2.0.8"));
    }

    // A step whose file's address carries a password and a signature, and
    // fails: what updora writes to its log names the address masked.
    void aSignedAddressStaysOutOfTheLog()
    {
        makeInstall();
        std::unique_ptr<LocalPlatform> served = startPlatform("2.0.9", updates);
        QVERIFY(served);
        const QString host = QUrl(served->apiBaseUrl()).authority();
        const QString manifest = updates + "/2.0.9.json";
        QVERIFY(writeFile(manifest, QJsonDocument(QJsonObject{
                                                      {"override", QJsonObject{{"vexa", QJsonObject{{"url",
                                                          "http://zentaupd:Pw-upd-4417@" + host +
                                                              "/updates/2.0.9/vexa?expires=1797000000&sign=Sig-upd-3b9"}}}}},
                                                      {"serve", QJsonObject{{"vexa", QJsonObject{{"status", 404}}}}}})
                                        .toJson()));
        struct Remove {
            QString path;
            ~Remove() { QFile::remove(path); }
        } remove{manifest};
        QProcess updora;
        startUpdora(updora, {"--update"}, *served, QProcess::SeparateChannels);
        QByteArray log;
        // Its box waits for the teacher, once the failure is in the log.
        QTRY_VERIFY_WITH_TIMEOUT((log += updora.readAllStandardError()).contains("/updates/2.0.9/vexa"), 30000);
        updora.kill();
        updora.waitForFinished();
        log += updora.readAllStandardError() + updora.readAllStandardOutput();
        QVERIFY2(log.contains("http://***@" + host.toUtf8() + "/updates/2.0.9/vexa?***"), log.constData());
        for (const char *secret : {"zentaupd", "Pw-upd-4417", "Sig-upd-3b9", "sign="})
            QVERIFY2(!log.contains(secret), log.constData());
    }

    void chainsTwoStepsAndReplacesItselfThroughUpdassa()
    {
        makeInstall();
        std::unique_ptr<LocalPlatform> served = startPlatform("2.1.0", updates);
        QVERIFY(served);
        LocalPlatform &platform = *served;

        QProcess updora;
        startUpdora(updora, {"--update"}, platform);
        // The first instance hands itself to updassa, restarts and ends.
        QVERIFY(updora.waitForFinished(20000));
        QCOMPARE(updora.exitCode(), 0);
        QTRY_COMPARE_WITH_TIMEOUT(installedVersionText(), QString("2.1.0"), 20000);
        QTRY_COMPARE_WITH_TIMEOUT(readFile(install + "/updassa"), readFile(updates + "/2.1.0/updassa"), 5000);

        const QStringList expected{
            "GET /pcClient/updateInfo",
            "GET /pcClient/2.0.8/updateInfo",
            "GET /updates/2.0.9/images/logo.png",
            "GET /updates/2.0.9/updora",
            "GET /updates/2.0.9/vexa",
            "GET /pcClient/updateInfo",
            "GET /pcClient/2.0.9/updateInfo",
            "GET /updates/2.1.0/vexa",
            "GET /updates/2.1.0/data/notes.txt",
            "GET /updates/2.1.0/tools/run.sh",
            "GET /updates/2.1.0/updassa",
        };
        QCOMPARE(platform.requests(), expected);

        // Byte for byte what was served, the newest copy of each.
        const QMap<QString, QString> from{{"images/logo.png", "2.0.9"}, {"updora", "2.0.9"}, {"vexa", "2.1.0"},
                                          {"updassa", "2.1.0"},         {"tools/run.sh", "2.1.0"},
                                          {"data/notes.txt", "2.1.0"}};
        for (auto it = from.begin(); it != from.end(); ++it)
            QVERIFY2(readFile(install + "/" + it.key()) == readFile(updates + "/" + it.value() + "/" + it.key()),
                     qPrintable(it.key()));
        QCOMPARE(modeOf(install + "/updora"), 0755);
        QCOMPARE(modeOf(install + "/updassa"), 0755);
        QCOMPARE(modeOf(install + "/vexa"), 0755);
        QCOMPARE(modeOf(install + "/tools/run.sh"), 0755);
        QCOMPARE(modeOf(install + "/data/notes.txt"), 0644);
        QCOMPARE(modeOf(install + "/images/logo.png"), 0640);
        QVERIFY(QProcess::execute(install + "/tools/run.sh", {}) == 0);

        // The last instance waits for the user in the final state; it runs the
        // updora that updassa installed, not the file it replaced.
        const QList<qint64> running = processesOf(install);
        QCOMPARE(running.size(), 1);
        QCOMPARE(exeOf(running[0]), install + "/updora");
    }

private:
    QString pendingRecord() const { return install + "/downloads/pending-install"; }

    // The process running `program`, or 0.
    static qint64 processRunning(const QString &program)
    {
        for (qint64 pid : processesOf(QFileInfo(program).path()))
            if (exeOf(pid) == program)
                return pid;
        return 0;
    }

    static long peakResidentKb(qint64 pid)
    {
        QFile status(QStringLiteral("/proc/%1/status").arg(pid));
        if (!status.open(QIODevice::ReadOnly))
            return 0;
        for (const QByteArray &line : status.readAll().split('\n'))
            if (line.startsWith("VmHWM:"))
                return line.mid(6).trimmed().split(' ').value(0).toLong();
        return 0;
    }

    QString installedVersionText()
    {
        return QString::fromStdString(zenta::readProductVersionText((install + "/vexa").toStdString()).value_or(""));
    }
};

int main(int argc, char **argv)
{
    // Before any thread exists: a mount namespace of the test's own.
    privateMounts = ::unshare(CLONE_NEWNS) == 0 && ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    QCoreApplication app(argc, argv);
    TestUpdoraProcess test;
    return QTest::qExec(&test, argc, argv);
}
#include "test_updora_process.moc"
