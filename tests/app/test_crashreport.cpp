// Crash reports: names, rotation, the signal handler in a real crashing
// process, libobs's fatal-error path and the offer at the next start.
#include "app/CrashReport.h"
#include "app/Paths.h"
#include "OddFiles.h"
#include "ProcessResources.h"

#include <platform/crashreport.h>

#include <util/base.h>

#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

// Checks crash reports by really crashing: inChild forks a process that installs the handler and
// dies, and the parent then reads what was left in the crashes folder. That folder lies under a
// temporary XDG_CONFIG_HOME, which initTestCase sets before the other tests and which they all
// share, so tests that look at the folder first reset it with makeReports. The handler writes a
// report and adds its name to the .pending list. The last tests play the next start, which reads
// that list and offers the report in a message box.
class TestCrashReport : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void parseNames_data();
    void parseNames();
    void formatNames();
    void signalWritesReport();
    void rotation_data();
    void rotation();
    void sameSecondKeepsBoth();
    void fatalLibobsErrorWritesReport();
    void nextStartOffersReport();
    void oddPendingList_data();
    void oddPendingList();

private:
    QString crashes() const { return home.path() + "/zenta-v2/crashes"; }
    // Runs body in a child process and returns its exit status.
    template <typename Body> int inChild(Body body);
    void makeReports(int count, const QString &firstStamp = QString());

    QTemporaryDir home;
};

void TestCrashReport::initTestCase()
{
    QVERIFY(home.isValid());
    qputenv("XDG_CONFIG_HOME", home.path().toUtf8());
}

// The result packs the date and time digits into one number, so 2024-03-01 18-05-09 gives
// 20240301180509 and a later time is a larger number. Zero means that the name is not a report.
// The ".2" of a second report in the same second does not change the number.
void TestCrashReport::parseNames_data()
{
    QTest::addColumn<bool>("word");
    QTest::addColumn<QString>("name");
    QTest::addColumn<quint64>("number");
    QTest::newRow("report") << true << "Crash 2024-03-01 18-05-09.txt" << quint64(20240301180509);
    QTest::newRow("second of same second") << true << "Crash 2024-03-01 18-05-09.2.txt" << quint64(20240301180509);
    QTest::newRow("no word") << true << "2024-03-01 18-05-09.txt" << quint64(0);
    QTest::newRow("no word wanted") << false << "2024-03-01 18-05-09.txt" << quint64(20240301180509);
    QTest::newRow("underscore") << true << "Crash 2024-03-01_18-05-09.txt" << quint64(0);
    QTest::newRow("notes") << true << "notes.txt" << quint64(0);
    QTest::newRow("short") << true << "Crash 2024-03-01" << quint64(0);
    // The year has too many digits to be packed with the rest, and must give 0 rather than a
    // wrapped number that would pass for some other date.
    QTest::newRow("overflow") << true << "Crash 99999999999-03-01 18-05-09.txt" << quint64(0);
    QTest::newRow("empty") << true << "" << quint64(0);
}

void TestCrashReport::parseNames()
{
    QFETCH(bool, word);
    QFETCH(QString, name);
    QFETCH(quint64, number);
    QCOMPARE(quint64(zenta::parseTimestampedFileName(word, name.toUtf8().constData())), number);
}

void TestCrashReport::formatNames()
{
    char buffer[64];
    // 2024-03-01 18:05:09 as local seconds.
    const std::int64_t t = 1709316309;
    // The seconds are formatted without any zone shift: the value is 65109 seconds into its day,
    // which is 18:05:09. The last argument chooses an underscore instead of the space between date
    // and time.
    QVERIFY(zenta::formatTimestampedFileName(buffer, sizeof buffer, t, "txt", false) > 0);
    QCOMPARE(QString(buffer), QString("2024-03-01 18-05-09.txt"));
    QVERIFY(zenta::formatTimestampedFileName(buffer, sizeof buffer, t, "log", true) > 0);
    QCOMPARE(QString(buffer), QString("2024-03-01_18-05-09.log"));
    // Ten bytes cannot hold the 23 characters of the name. The result is then 0, while success
    // gives a positive number.
    QCOMPARE(int(zenta::formatTimestampedFileName(buffer, 10, t, "txt", false)), 0);
    QVERIFY(zenta::formatTimestampedFileName(buffer, sizeof buffer, 0, "txt", false) > 0);
    QCOMPARE(QString(buffer), QString("1970-01-01 00-00-00.txt"));
    QCOMPARE(QString::fromStdString(zenta::timestampedFileName("txt", false)).size(), 23);
}

template <typename Body> int TestCrashReport::inChild(Body body)
{
    const pid_t pid = fork();
    if (pid == 0) {
        body();
        // 77 differs from the 255 that the handler exits with, so a body that returned is told
        // apart from a handled crash. _exit skips destructors and exit handlers, so the child
        // cannot delete the temporary folder it shares with the parent.
        _exit(77); // the body was expected not to return
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

void TestCrashReport::makeReports(int count, const QString &)
{
    QDir(crashes()).removeRecursively();
    QVERIFY(QDir().mkpath(crashes()));
    for (int i = 0; i < count; ++i) {
        // The day is padded to two digits, so the reports run from 2020-01-01 upwards, with the
        // first one the oldest. All of them are older than a report written during the test.
        QFile f(QString("%1/Crash 2020-01-%2 10-00-00.txt").arg(crashes()).arg(i + 1, 2, 10, QChar('0')));
        QVERIFY(f.open(QIODevice::WriteOnly));
    }
}

// A real invalid write: the sanitizer build must not turn it into its own report.
__attribute__((no_sanitize("undefined", "address"))) static void crashNow()
{
    // volatile makes the compiler carry out the write instead of dropping it or assuming that it
    // cannot happen.
    volatile int *nowhere = nullptr;
    *nowhere = 1;
}

void TestCrashReport::signalWritesReport()
{
    makeReports(0);
    const std::string folder = crashes().toStdString();
    const int status = inChild([&] {
        zenta::installCrashHandler(folder, "Program: vexa test");
        crashNow();
    });
    // The process must exit by itself with 255: the handler ends it after writing the report, and
    // it is not killed by the signal.
    QVERIFY(WIFEXITED(status));
    QCOMPARE(WEXITSTATUS(status), 255);

    const QStringList reports = QDir(crashes()).entryList({"Crash *.txt"}, QDir::Files);
    QCOMPARE(reports.size(), 1);
    QFile report(crashes() + "/" + reports.first());
    QVERIFY(report.open(QIODevice::ReadOnly));
    const QByteArray text = report.readAll();
    QVERIFY2(text.contains("Program: vexa test"), text.constData());
    QVERIFY2(text.contains("Signal: 11 (SIGSEGV)"), text.constData());
    // The fault address comes from the null pointer in crashNow. More than eight line ends in the
    // text mean that frames follow the header lines, not just the word "Stack:".
    QVERIFY2(text.contains("address 0x0000000000000000"), text.constData());
    QVERIFY2(text.contains("Stack:\n") && text.count('\n') > 8, text.constData()); // frames follow

    QFile pending(crashes() + "/.pending");
    QVERIFY(pending.open(QIODevice::ReadOnly));
    // One file name per line, without its folder. This is the form that the next start reads.
    QCOMPARE(pending.readAll(), reports.first().toUtf8() + "\n");
}

// The limit is 21 with the new report included. With 20 present nothing is deleted and 21 remain.
// With 21 present the oldest goes first, leaving 20, and the new one makes 21 again.
void TestCrashReport::rotation_data()
{
    QTest::addColumn<int>("present");
    QTest::addColumn<int>("after");
    QTest::addColumn<bool>("oldestDeleted");
    QTest::newRow("20 present: the 21st is added") << 20 << 21 << false;
    QTest::newRow("21 present: the oldest goes first") << 21 << 21 << true;
    QTest::newRow("a few") << 3 << 4 << false;
}

void TestCrashReport::rotation()
{
    QFETCH(int, present);
    QFETCH(int, after);
    QFETCH(bool, oldestDeleted);
    makeReports(present);
    // Neither counted nor touched: other files, a folder, a name without the word.
    QFile(crashes() + "/notes.txt").open(QIODevice::WriteOnly);
    // Its date is older than any report's, as is that of the folder below. If rotation counted
    // either of them, it would be the first to go, and the checks at the end would find it
    // missing.
    QFile(crashes() + "/2019-01-01 10-00-00.txt").open(QIODevice::WriteOnly);
    QVERIFY(QDir(crashes()).mkdir("Crash 2000-01-01 10-00-00.txt"));

    const std::string folder = crashes().toStdString();
    const int status = inChild([&] {
        zenta::installCrashHandler(folder, "Program: vexa test");
        // Raised by hand, so there is no real memory fault behind it: the handler has to deal with
        // this signal as well and still end with 255.
        raise(SIGBUS);
    });
    QCOMPARE(WEXITSTATUS(status), 255);

    QDir dir(crashes());
    const QStringList reports = dir.entryList({"Crash *.txt"}, QDir::Files);
    QCOMPARE(reports.size(), after);
    QCOMPARE(dir.exists("Crash 2020-01-01 10-00-00.txt"), !oldestDeleted);
    QVERIFY(dir.exists("Crash 2020-01-02 10-00-00.txt"));
    QVERIFY(dir.exists("notes.txt"));
    QVERIFY(dir.exists("2019-01-01 10-00-00.txt"));
    QVERIFY(QFileInfo(crashes() + "/Crash 2000-01-01 10-00-00.txt").isDir());
}

// Names go down to the second only, so the second report needs a different one or it would replace
// the first. Both files must be there, and .pending must have one line for each, which also shows
// that a crash adds to the list and does not rewrite it.
void TestCrashReport::sameSecondKeepsBoth()
{
    makeReports(0);
    const std::string folder = crashes().toStdString();
    // Two reports in quick succession (the same second, almost always).
    for (int i = 0; i < 2; ++i) {
        const int status = inChild([&] {
            zenta::installCrashHandler(folder, "Program: vexa test");
            raise(SIGFPE);
        });
        QCOMPARE(WEXITSTATUS(status), 255);
    }
    QCOMPARE(QDir(crashes()).entryList({"Crash *.txt"}, QDir::Files).size(), 2);
    QFile pending(crashes() + "/.pending");
    QVERIFY(pending.open(QIODevice::ReadOnly));
    QCOMPARE(pending.readAll().count('\n'), 2);
}

void TestCrashReport::fatalLibobsErrorWritesReport()
{
    makeReports(0);
    const int status = inChild([&] {
        installCrashReporting();
        // bcrash is the fatal-error call of libobs and does not return. No signal is raised by the
        // test here, yet the report must start with the formatted message and the process must end
        // with 255, as after a signal.
        bcrash("engine fault %d in %s", 42, "graphics");
    });
    QVERIFY(WIFEXITED(status));
    QCOMPARE(WEXITSTATUS(status), 255);
    const QStringList reports = QDir(crashes()).entryList({"Crash *.txt"}, QDir::Files);
    QCOMPARE(reports.size(), 1);
    QFile report(crashes() + "/" + reports.first());
    QVERIFY(report.open(QIODevice::ReadOnly));
    QVERIFY(report.readAll().startsWith("engine fault 42 in graphics"));
}

void TestCrashReport::nextStartOffersReport()
{
    makeReports(0);
    const std::string folder = crashes().toStdString();
    inChild([&] {
        zenta::installCrashHandler(folder, "Program: vexa test");
        crashNow();
    });
    const QString path = pendingCrashReportPath();
    QVERIFY(!path.isEmpty());
    QFile report(path);
    QVERIFY(report.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(report.readAll());

    QString title;
    // The timer has to be started before the offer, because the message box blocks in its own
    // event loop. That loop runs the timer, which finds the active box, notes its title and
    // answers Yes.
    QTimer::singleShot(200, [&] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        QVERIFY(box);
        title = box->windowTitle();
        box->button(QMessageBox::Yes)->click();
    });
    // Cleared first, so that the report text found afterwards can only have come from answering
    // Yes.
    QApplication::clipboard()->clear();
    offerPendingCrashReport();
    QCOMPARE(title, QString("Zenta已崩溃..."));
    QCOMPARE(QApplication::clipboard()->text(), text);

    // Offered once: the list is gone and the report stays.
    QVERIFY(pendingCrashReportPath().isEmpty());
    QVERIFY(!QFile::exists(crashes() + "/.pending"));
    QVERIFY(QFile::exists(path));
}

// Lets the enum be a column of the data table below.
Q_DECLARE_METATYPE(oddfiles::Odd)

void TestCrashReport::oddPendingList_data()
{
    QTest::addColumn<oddfiles::Odd>("odd");
    for (oddfiles::Odd odd : {oddfiles::Odd::Directory, oddfiles::Odd::Fifo, oddfiles::Odd::DevZero,
                              oddfiles::Odd::Sparse2G, oddfiles::Odd::SwappedForFifo})
        QTest::newRow(oddfiles::oddName(odd)) << odd;
}

// The list of reports to offer is read before the single-instance check, at
// every start: an odd item there neither blocks the start nor is read past
// its bound, and the next crash is offered at the next start.
void TestCrashReport::oddPendingList()
{
    QFETCH(oddfiles::Odd, odd);
    makeReports(1);
    const QString report = crashes() + "/Crash 2020-01-01 10-00-00.txt";
    std::unique_ptr<oddfiles::SwapForFifo> swap;
    QVERIFY(oddfiles::put(odd, crashes() + "/.pending", "Crash 2020-01-01 10-00-00.txt\n", &swap));

    // Keeps a blocked open or read from stalling the whole test run. The checks below want
    // released() to be 0 after the offer and again after the crash, so neither may depend on its
    // help.
    oddfiles::HangBreaker breaker({crashes()}, 10000);
    const qint64 readBefore = ProcessResources::bytesRead();
    QTimer answer;
    // It is not certain that a box appears for each odd item, so the timer repeats and answers No
    // only when one is there. Without it, a box that did appear would wait forever.
    connect(&answer, &QTimer::timeout, [] {
        if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget()))
            box->button(QMessageBox::No)->click();
    });
    answer.start(100);
    offerPendingCrashReport();
    answer.stop();
    QVERIFY2(breaker.released() == 0, "the start hung on the list");
    const qint64 read = ProcessResources::bytesRead() - readBefore;
    // The bound is 1 MiB for the whole offer. A reader that followed an endless device or a sparse
    // file to its end would go far past it.
    QVERIFY2(read < (qint64(1) << 20), qPrintable(QString("%1 bytes read").arg(read)));
    // swap is set only by the case that exchanges the file while it is being used. The check makes
    // sure that the exchange really took place, as the case would otherwise prove nothing.
    if (swap)
        QVERIFY(swap->swapped());

    // The next crash reaches the list, and the next start offers it.
    const std::string folder = crashes().toStdString();
    const int status = inChild([&] {
        zenta::installCrashHandler(folder, "Program: vexa test");
        crashNow();
    });
    QVERIFY(WIFEXITED(status));
    QVERIFY2(breaker.released() == 0, "the crash hung on the list");
    const QString path = pendingCrashReportPath();
    // The path must be that of the new crash: not empty, and not the 2020 report that makeReports
    // created and the odd list may have named.
    QVERIFY2(!path.isEmpty() && path != report, qPrintable(path));
}

// Supplies main with the application object that the message box and clipboard tests need.
QTEST_MAIN(TestCrashReport)
#include "test_crashreport.moc"
