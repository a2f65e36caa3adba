// updassa as a process: argument handling, waiting, and where it may copy.

#include <QtTest>

#include "UpdateFixture.h"
#include "handoff.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <memory>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

using namespace updtest;

class TestUpdassa : public QObject {
    Q_OBJECT

    QTemporaryDir root;
    QString install, source;

    // A small program carrying `version` as vexa does, made once.
    QString vexaOf(const QByteArray &version) { return smallVexa(root.path(), version); }

    // A record of step 2.0.9 for `files`, ending with the step's vexa as
    // every step does.
    bool writeStepRecord(std::vector<std::pair<QString, QString>> files)
    {
        files.push_back({"downloads/2.0.9/vexa", "vexa"});
        return writeRecord(install, "2.0.9", files);
    }

    int run(const QStringList &arguments, QByteArray *errors = nullptr, qint64 *elapsedMs = nullptr)
    {
        QProcess p;
        QElapsedTimer timer;
        timer.start();
        p.start(install + "/updassa", arguments);
        if (!p.waitForFinished(20000)) {
            p.kill();
            p.waitForFinished();
            return -1000;
        }
        if (elapsedMs)
            *elapsedMs = timer.elapsed();
        if (errors)
            *errors = p.readAllStandardError();
        return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -2000;
    }

    QString endedPid()
    {
        QProcess p;
        p.start("true", QStringList());
        p.waitForFinished();
        return QString::number(p.processId() ? p.processId() : 999999);
    }

private slots:
    void init()
    {
        QVERIFY(root.isValid());
        install = root.path() + "/inst";
        QDir(install).removeRecursively();
        QDir(root.path() + "/outside").removeRecursively();
        QVERIFY(QDir().mkpath(install + "/downloads/2.0.9"));
        QVERIFY(QDir().mkpath(install + "/tools"));
        QVERIFY(QDir().mkpath(root.path() + "/outside"));
        QVERIFY(QFile::copy(ZENTA_BIN_DIR "/updassa", install + "/updassa"));
        source = install + "/downloads/2.0.9/updora";
        QVERIFY(writeFile(source, "new updora", 0600));
        QVERIFY(writeFile(install + "/updora", "old updora", 0751));
        QVERIFY(writeFile(root.path() + "/outside/file", "outside", 0644));
        // The installed studio and the step's.
        QVERIFY(writeFile(install + "/vexa", readFile(vexaOf("2.0.8")), 0755));
        QVERIFY(writeFile(install + "/downloads/2.0.9/vexa", readFile(vexaOf("2.0.9")), 0755));
    }

    void refusals_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<bool>("message");

        QTest::newRow("two arguments") << QStringList{"1", "SRC"} << false;
        QTest::newRow("four arguments") << QStringList{"1", "SRC", "TGT", "x"} << false;
        QTest::newRow("no number") << QStringList{"abc", "SRC", "TGT"} << false;
        QTest::newRow("empty id") << QStringList{"", "SRC", "TGT"} << false;
        QTest::newRow("source outside downloads") << QStringList{"PID", "ROOT/outside/file", "TGT"} << true;
        QTest::newRow("source in the install") << QStringList{"PID", "INST/updora", "TGT"} << true;
        QTest::newRow("missing source") << QStringList{"PID", "INST/downloads/2.0.9/none", "TGT"} << true;
        QTest::newRow("target outside") << QStringList{"PID", "SRC", "ROOT/outside/file"} << true;
        QTest::newRow("target through ..") << QStringList{"PID", "SRC", "INST/../outside/file"} << true;
        QTest::newRow("absolute target elsewhere") << QStringList{"PID", "SRC", "/tmp/updassa-test-target"} << true;
        QTest::newRow("target in downloads") << QStringList{"PID", "SRC", "INST/downloads/2.0.9/other"} << true;
        QTest::newRow("target folder missing") << QStringList{"PID", "SRC", "INST/nofolder/updora"} << true;
        QTest::newRow("target is a folder") << QStringList{"PID", "SRC", "INST/tools"} << true;
    }

    void refusals()
    {
        QFETCH(QStringList, arguments);
        QFETCH(bool, message);
        for (QString &a : arguments) {
            a.replace("PID", "0"); // no process to wait for
            a.replace("SRC", source).replace("TGT", install + "/updora");
            a.replace("ROOT", root.path()).replace("INST", install);
        }
        QByteArray errors;
        QCOMPARE(run(arguments, &errors), 255);
        QCOMPARE(!errors.isEmpty(), message);
        if (message) {
            QVERIFY2(errors.startsWith("Error occurred: "), errors.constData());
            // The next updora reports what went wrong from the log.
            const QByteArray log = readFile(install + "/updassa.log");
            QVERIFY2(log.contains("updassa: " + errors.trimmed()), log.constData());
        }
        QCOMPARE(readFile(install + "/updora"), QByteArray("old updora"));
        QCOMPARE(readFile(root.path() + "/outside/file"), QByteArray("outside"));
        QVERIFY(!QFile::exists("/tmp/updassa-test-target"));
        QVERIFY(!QFile::exists(install + "/downloads/2.0.9/other"));
        // No temporary files left: the programs, the old file and the log.
        QCOMPARE(QDir(install).entryList(QDir::Files | QDir::Hidden).size(), message ? 4 : 3);
    }

    // updassa copies only what a valid record of a step lists, checked
    // against its digest: without one nothing is copied.
    void copiesOnlyWhatAValidRecordLists_data()
    {
        QTest::addColumn<QString>("record"); // "none", "old", "others", "elsewhere", "changed"
        QTest::newRow("no record") << "none";
        QTest::newRow("a record of the old format, without digests") << "old";
        QTest::newRow("a record of other files") << "others";
        QTest::newRow("a record with another target") << "elsewhere";
        QTest::newRow("a record whose digest no longer holds") << "changed";
    }

    void copiesOnlyWhatAValidRecordLists()
    {
        QFETCH(QString, record);
        QVERIFY(writeFile(install + "/downloads/2.0.9/tools/helper", "new helper", 0700));
        if (record == "old")
            QVERIFY(writeFile(install + "/downloads/pending-install",
                              "zenta-pending-install 1\nversion\t2.0.9\nfile\tdownloads/2.0.9/updora\tupdora\n"));
        if (record == "others")
            QVERIFY(writeStepRecord({{"downloads/2.0.9/tools/helper", "tools/helper"}}));
        if (record == "elsewhere")
            QVERIFY(writeStepRecord({{"downloads/2.0.9/updora", "tools/updora"}}));
        if (record == "changed") {
            QVERIFY(writeStepRecord({{"downloads/2.0.9/updora", "updora"}}));
            QVERIFY(writeFile(source, "other updora", 0600));
        }
        QByteArray errors;
        QCOMPARE(run({"0", source, install + "/updora"}, &errors), 255);
        QVERIFY2(errors.startsWith("Error occurred: "), errors.constData());
        QCOMPARE(readFile(install + "/updora"), QByteArray("old updora"));
        QVERIFY(!QFile::exists(install + "/tools/updora"));
        QVERIFY(!QFile::exists(install + "/tools/helper"));
    }

    void replacesAfterAnEndedProcessAtOnce()
    {
        QVERIFY(writeStepRecord({{"downloads/2.0.9/updora", "updora"}}));
        qint64 elapsed = 0;
        QCOMPARE(run({endedPid(), source, install + "/updora"}, nullptr, &elapsed), 0);
        QVERIFY2(elapsed < 2000, QByteArray::number(elapsed).constData());
        QCOMPARE(readFile(install + "/updora"), QByteArray("new updora"));
        QCOMPARE(modeOf(install + "/updora"), 0751); // the replaced file's mode
        // The step is finished: its download goes.
        QVERIFY(!QFileInfo::exists(install + "/downloads/2.0.9"));
    }

    void createsAMissingTargetWithTheSourceMode()
    {
        QVERIFY(writeFile(install + "/downloads/2.0.9/run.sh", "#!/bin/sh\n", 0755));
        QVERIFY(writeStepRecord({{"downloads/2.0.9/run.sh", "tools/run.sh"}}));
        QCOMPARE(run({"0", install + "/downloads/2.0.9/run.sh", install + "/tools/run.sh"}), 0);
        QCOMPARE(readFile(install + "/tools/run.sh"), QByteArray("#!/bin/sh\n"));
        QCOMPARE(modeOf(install + "/tools/run.sh"), 0755);
    }

    // The real case: the target is the running program of the process to wait
    // for; the id is followed by characters that are ignored.
    void waitsForTheProcessThenReplacesItsProgram()
    {
        QVERIFY(QFile::copy("/usr/bin/sleep", install + "/sleeper"));
        QVERIFY(::chmod(QFile::encodeName(install + "/sleeper").constData(), 0755) == 0);
        QProcess sleeper;
        sleeper.start(install + "/sleeper", {"1.2"});
        QVERIFY(sleeper.waitForStarted());
        const QString pid = QString::number(sleeper.processId());
        QVERIFY(writeStepRecord({{"downloads/2.0.9/updora", "sleeper"}}));
        qint64 elapsed = 0;
        QCOMPARE(run({pid + "abc", source, install + "/sleeper"}, nullptr, &elapsed), 0);
        QVERIFY2(elapsed >= 1000, QByteArray::number(elapsed).constData());
        QCOMPARE(readFile(install + "/sleeper"), QByteArray("new updora"));
        QCOMPARE(modeOf(install + "/sleeper"), 0755);
        sleeper.waitForFinished();
    }

    // A link anywhere on the way to the source could bring a file from
    // outside into the installation.
    void refusesALinkOnTheWayToTheSource_data()
    {
        QTest::addColumn<QString>("link");
        QTest::addColumn<QString>("to");
        QTest::newRow("the download folder") << "downloads" << "outside";
        QTest::newRow("the step folder") << "downloads/2.0.9" << "outside/2.0.9";
        QTest::newRow("the file") << "downloads/2.0.9/updora" << "outside/2.0.9/updora";
    }

    void refusesALinkOnTheWayToTheSource()
    {
        QFETCH(QString, link);
        QFETCH(QString, to);
        QVERIFY(QDir().mkpath(root.path() + "/outside/2.0.9"));
        QVERIFY(writeFile(root.path() + "/outside/2.0.9/updora", "planted", 0755));
        QVERIFY(writeFile(root.path() + "/outside/2.0.9/vexa", readFile(vexaOf("2.0.9")), 0755));
        QVERIFY(QDir(install + "/downloads").removeRecursively());
        QVERIFY(QDir().mkpath(QFileInfo(install + "/" + link).path()));
        QVERIFY(QFile::link(root.path() + "/" + to, install + "/" + link));
        // Even a record that lists what lies behind the link.
        if (link != "downloads")
            QVERIFY(writeStepRecord({{"downloads/2.0.9/updora", "updora"}}));
        QByteArray errors;
        QCOMPARE(run({"0", install + "/downloads/2.0.9/updora", install + "/updora"}, &errors), 255);
        QVERIFY2(errors.startsWith("Error occurred: "), errors.constData());
        QCOMPARE(readFile(install + "/updora"), QByteArray("old updora"));
    }

    // The step's record: after its own file updassa puts the rest in place,
    // the version carrier last; two assistants of one step do it once.
    void completesTheRecordedStep_data()
    {
        QTest::addColumn<int>("assistants");
        QTest::addColumn<bool>("together");
        QTest::addColumn<bool>("carrierStaged");
        QTest::newRow("one assistant") << 1 << true << true;
        QTest::newRow("two assistants at once") << 2 << true << true;
        // As when the machine is busy: the first has finished the step before
        // the second gets to run.
        QTest::newRow("the second once the first is done") << 2 << false << true;
        QTest::newRow("carrier copy gone") << 1 << true << false;
    }

    void completesTheRecordedStep()
    {
        QFETCH(int, assistants);
        QFETCH(bool, together);
        QFETCH(bool, carrierStaged);
        QVERIFY(writeFile(install + "/downloads/2.0.9/tools/helper", "new helper", 0700));
        QVERIFY(writeStepRecord({{"downloads/2.0.9/updora", "updora"}, {"downloads/2.0.9/tools/helper", "tools/helper"}}));
        if (!carrierStaged)
            QVERIFY(QFile::remove(install + "/downloads/2.0.9/vexa"));
        QVERIFY(updfile::hasPendingInstall(install.toStdString()));

        // All of them wait for one process, then race for the record.
        QProcess sleeper;
        sleeper.start("sleep", {"0.5"});
        QVERIFY(sleeper.waitForStarted());
        const QString pid = QString::number(sleeper.processId());
        std::vector<std::unique_ptr<QProcess>> running;
        const QStringList sources{source, install + "/downloads/2.0.9/tools/helper"};
        const QStringList targets{install + "/updora", install + "/tools/helper"};
        // Started as updora starts them: each holds the download folder from
        // its start, with the hold it inherits.
        updfile::Fd hold = updfile::holdDownloads(install.toStdString());
        QVERIFY(hold.valid());
        QCOMPARE(::fcntl(hold.get(), F_SETFD, 0), 0);
        for (int i = 0; i < assistants; ++i) {
            running.push_back(std::make_unique<QProcess>());
            const QStringList arguments{pid, sources[i], targets[i]};
            if (together || i == 0) {
                running.back()->start(install + "/updassa", arguments);
            } else {
                // Started with the others, it runs only once the first has
                // completed the step.
                running.back()->start("sh", QStringList{"-c", "while [ -e \"$1\" ]; do sleep 0.05; done; shift; exec \"$@\"",
                                                        "sh", install + "/downloads/pending-install", install + "/updassa"}
                                                + arguments);
            }
            QVERIFY(running.back()->waitForStarted());
        }
        hold = updfile::Fd(); // updora has ended
        for (auto &p : running) {
            QVERIFY(p->state() == QProcess::NotRunning || p->waitForFinished(20000));
            QCOMPARE(p->exitCode(), carrierStaged ? 0 : 255);
        }
        QVERIFY(!updfile::hasPendingInstall(install.toStdString()));
        if (carrierStaged) {
            QCOMPARE(readFile(install + "/updora"), QByteArray("new updora"));
            QCOMPARE(readFile(install + "/vexa"), readFile(vexaOf("2.0.9")));
            QCOMPARE(readFile(install + "/tools/helper"), QByteArray("new helper"));
            QCOMPARE(modeOf(install + "/tools/helper"), 0700);
            QVERIFY(!QFile::exists(install + "/updassa.log"));
            // The step is finished: its downloads go at once.
            QVERIFY(!QFileInfo::exists(install + "/downloads/2.0.9"));
        } else {
            // Not all there: nothing of the record is installed, so the next
            // run does the step again, and it learns why from the log.
            QCOMPARE(readFile(install + "/updora"), QByteArray("old updora"));
            QCOMPARE(readFile(install + "/vexa"), readFile(vexaOf("2.0.8")));
            QVERIFY(readFile(install + "/updassa.log").contains("could not be completed"));
        }
    }

    // A record is no proof of what a step installs: a record naming 2.0.10
    // whose copy of vexa carries 2.0.7, its digests all matching, would take
    // the installation back. What vexa carries is read from the program
    // itself, and nothing older than (or as old as) the installed version is
    // installed; nor is a step without its vexa.
    void aForgedRecordNeverTakesTheStudioBack_data()
    {
        QTest::addColumn<QByteArray>("carried"); // empty: the record lists no vexa
        QTest::addColumn<QString>("logged");
        QTest::newRow("an older vexa") << QByteArray("2.0.7") << "carries vexa 2.0.7";
        QTest::newRow("the installed vexa") << QByteArray("2.0.8") << "carries vexa 2.0.8";
        QTest::newRow("another newer vexa") << QByteArray("2.0.9") << "carries vexa 2.0.9";
        QTest::newRow("no vexa") << QByteArray() << "does not end with vexa";
    }

    void aForgedRecordNeverTakesTheStudioBack()
    {
        QFETCH(QByteArray, carried);
        QFETCH(QString, logged);
        QVERIFY(QDir(install + "/downloads/2.0.9").removeRecursively());
        QVERIFY(writeFile(install + "/downloads/2.0.10/updora", "new updora", 0755));
        std::vector<std::pair<QString, QString>> listed{{"downloads/2.0.10/updora", "updora"}};
        if (!carried.isEmpty()) {
            QVERIFY(writeFile(install + "/downloads/2.0.10/vexa", readFile(vexaOf(carried)), 0755));
            listed.push_back({"downloads/2.0.10/vexa", "vexa"});
        }
        QVERIFY(writeRecord(install, "2.0.10", listed));
        QByteArray errors;
        QCOMPARE(run({"0", install + "/downloads/2.0.10/updora", install + "/updora"}, &errors), 255);
        QVERIFY2(errors.contains(logged.toUtf8()), errors.constData());
        QCOMPARE(readFile(install + "/vexa"), readFile(vexaOf("2.0.8")));
        QCOMPARE(readFile(install + "/updora"), QByteArray("old updora"));
        QVERIFY(!updfile::hasPendingInstall(install.toStdString()));
    }

    // A source or a log that is a FIFO (no writer, no reader) never blocks
    // the assistant: it is no regular file, and refused.
    void aFifoNeverBlocks_data()
    {
        QTest::addColumn<QString>("fifo");
        QTest::newRow("the source") << "downloads/2.0.9/updora.fifo";
        QTest::newRow("the log") << "updassa.log";
    }

    void aFifoNeverBlocks()
    {
        QFETCH(QString, fifo);
        QCOMPARE(::mkfifo(QFile::encodeName(install + "/" + fifo).constData(), 0600), 0);
        const QString from = fifo.startsWith("downloads/") ? install + "/" + fifo : install + "/downloads/2.0.9/none";
        QByteArray errors;
        qint64 elapsed = 0;
        QCOMPARE(run({"0", from, install + "/updora"}, &errors, &elapsed), 255);
        QVERIFY2(elapsed < 5000, QByteArray::number(elapsed).constData());
        QVERIFY2(errors.startsWith("Error occurred: "), errors.constData());
        QCOMPARE(readFile(install + "/updora"), QByteArray("old updora"));
    }

    void anIdOutOfRangeWaitsForNothing()
    {
        QVERIFY(writeStepRecord({{"downloads/2.0.9/updora", "updora"}}));
        qint64 elapsed = 0;
        QCOMPARE(run({"99999999999999", source, install + "/updora"}, nullptr, &elapsed), 0);
        QVERIFY(elapsed < 2000);
        QCOMPARE(readFile(install + "/updora"), QByteArray("new updora"));
    }
};

QTEST_GUILESS_MAIN(TestUpdassa)
#include "test_updassa.moc"
