// updora as a process: its command line, and a whole chained update against
// the local platform, with updora itself replaced through updassa.

#include <QtTest>

#include "LocalPlatform.h"
#include "UpdateFixture.h"
#include "platform/elfsection.h"

#include <QDeadlineTimer>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <csignal>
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

    void startUpdora(QProcess &process, const QStringList &arguments, const LocalPlatform &platform)
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("ZENTA_API_BASE_URL", platform.apiBaseUrl());
        process.setProcessEnvironment(environment);
        process.setWorkingDirectory(install);
        process.setProcessChannelMode(QProcess::ForwardedChannels);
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
        LocalPlatform::Options options;
        options.latestVersion = "2.0.9"; // a single step
        options.extraArgs = QStringList{"--updates-dir", this->updates};
        LocalPlatform platform(options);
        QString error;
        QVERIFY2(platform.start(&error), qPrintable(error));
        QProcess updora;
        startUpdora(updora, arguments, platform);
        if (updates) {
            QTRY_COMPARE_WITH_TIMEOUT(installedVersionText(), QString("2.0.9"), 15000);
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
    }

    void chainsTwoStepsAndReplacesItselfThroughUpdassa()
    {
        makeInstall();
        LocalPlatform::Options options;
        options.latestVersion = "2.1.0";
        options.extraArgs = QStringList{"--updates-dir", updates};
        LocalPlatform platform(options);
        QString error;
        QVERIFY2(platform.start(&error), qPrintable(error));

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
    QString installedVersionText()
    {
        return QString::fromStdString(zenta::readProductVersionText((install + "/vexa").toStdString()).value_or(""));
    }
};

QTEST_GUILESS_MAIN(TestUpdoraProcess)
#include "test_updora_process.moc"
