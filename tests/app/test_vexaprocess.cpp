// vexa as a process against the local platform: first start, the update check
// starting the updater or failing, the single-instance hand-over, crash reports,
// the software renderer's threads.
#include "LocalPlatform.h"
#include "app/IniConfig.h"
#include "XWindows.h"

#include <QDir>
#include <QFile>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QWidget>

#include <csignal>
#include <functional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString binDir = QStringLiteral(ZENTA_BIN_DIR);
// Bound for a studio to end once told to, or once it handed over to the
// updater: two cores shared with builds took more than the 15-20 s it had.
// The bound only stops a hang.
constexpr int kExitMs = 60000;

// A copy of the program alone, with or without a stand-in updater that notes
// how it was started. Enough for everything that happens before the
// configuration and data folders are used.
struct UpdateTree {
    QTemporaryDir dir;
    QString bin() const { return dir.path() + "/bin/64bit"; }
    QString mark() const { return dir.path() + "/updora-started"; }

    bool make(bool withUpdater)
    {
        if (!QDir().mkpath(bin()) || !QFile::copy(binDir + "/vexa", bin() + "/vexa"))
            return false;
        if (!withUpdater)
            return true;
        QFile script(bin() + "/updora");
        if (!script.open(QIODevice::WriteOnly))
            return false;
        script.write("#!/bin/sh\necho \"$PWD $#\" > \"" + mark().toUtf8() + "\"\n");
        script.close();
        return script.setPermissions(script.permissions() | QFileDevice::ExeOwner);
    }
};

// The OpenGL renderer that a program gets on this display, as the studio
// does (Qt's EGL on xcb, set by the test run); "" when none answers.
QString displayRenderer()
{
    QOffscreenSurface surface;
    surface.create();
    QOpenGLContext context;
    if (!context.create() || !context.makeCurrent(&surface))
        return {};
    const auto *name = context.functions()->glGetString(GL_RENDERER);
    const QString text = name ? QString::fromLatin1(reinterpret_cast<const char *>(name)) : QString();
    context.doneCurrent();
    return text;
}

} // namespace

class TestVexaProcess : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void firstStartAndSecondInstance_data();
    void firstStartAndSecondInstance();
    void unusableConfigurationFolder_data();
    void unusableConfigurationFolder();
    void newerVersionStartsUpdater();
    void updateCheckFailures_data();
    void updateCheckFailures();
    void anUpdateTheUpdaterCannotInstallDoesNotLockTheStudioOut();
    void crashWritesReportAndNextStartOffersIt();
    void startUpErrorShowsBoxAndFails();
    void damagedGlobalIni_data();
    void damagedGlobalIni();
    void softwareRendererThreads();

private:
    // `adjust` changes the environment the program gets from this test's.
    QProcess *startVexa(const QString &workingDir,
                        const std::function<void(QProcessEnvironment &)> &adjust = nullptr);
    // The process running `program` (one the test did not start), or 0.
    static qint64 processOf(const QString &program);
    // The first mapped window of the process with that title.
    XTopLevel waitForWindow(qint64 pid, const QString &title, int timeoutMs = 60000);
    QString config() const { return home_->path() + "/zenta-v2"; }
    // The configuration folder as bytes: the row's own name (configHomeEnd_
    // appended to the home) may be no text.
    QByteArray configBytes() const { return QFile::encodeName(home_->path()) + configHomeEnd_ + "/zenta-v2"; }
    int stackIndex(unsigned long id) const;
    // Everything the process wrote so far.
    QByteArray outputOf(QProcess *process) const
    {
        QFile log(home_->filePath(QStringLiteral("vexa-%1.log").arg(processes_.indexOf(process) + 1)));
        return log.open(QIODevice::ReadOnly) ? log.readAll() : QByteArray();
    }

    std::unique_ptr<QTemporaryDir> home_;
    // Bytes the configuration home's name ends with beyond the home's (as a
    // printf format: given through the shell, the environment of QProcess
    // holds only text).
    QByteArray configHomeEnd_;
    QByteArray configHomeEndFormat_;
    std::unique_ptr<LocalPlatform> platform_;
    QList<QProcess *> processes_;
};

namespace {

bool isFolder(const QByteArray &path)
{
    struct stat st {};
    return ::stat(path.constData(), &st) == 0 && S_ISDIR(st.st_mode);
}

QByteArray readRaw(const QByteArray &path)
{
    QByteArray text;
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return text;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
        text.append(buffer, int(n));
    ::close(fd);
    return text;
}

} // namespace

void TestVexaProcess::initTestCase()
{
    QVERIFY2(!qEnvironmentVariableIsEmpty("DISPLAY"), "needs an X display");
    QVERIFY(QFile::exists(binDir + "/vexa"));
}

void TestVexaProcess::init()
{
    home_ = std::make_unique<QTemporaryDir>();
    platform_ = std::make_unique<LocalPlatform>();
    QString error;
    QVERIFY2(platform_->start(&error), qPrintable(error));
}

void TestVexaProcess::cleanup()
{
    for (QProcess *process : processes_) {
        if (process->state() != QProcess::NotRunning) {
            process->kill();
            process->waitForFinished(5000);
        }
        delete process;
    }
    processes_.clear();
    platform_.reset();
    home_.reset();
    configHomeEnd_.clear();
    configHomeEndFormat_.clear();
}

QProcess *TestVexaProcess::startVexa(const QString &workingDir,
                                     const std::function<void(QProcessEnvironment &)> &adjust)
{
    auto *process = new QProcess;
    processes_ << process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_CONFIG_HOME", home_->path());
    // The web profile (cookies, local storage) lives in the data folder: one
    // shared with other copies running at the same time locks them out of
    // its databases.
    env.insert("XDG_DATA_HOME", home_->path() + "/data");
    env.insert("XDG_CACHE_HOME", home_->path() + "/cache");
    env.insert("ZENTA_API_BASE_URL", platform_->apiBaseUrl());
    env.insert("ZENTA_TEACHER_WEB_BASE", platform_->teacherWebBase());
    env.insert("ZENTA_REQUEST_TIMEOUT_MS", "1500");
    if (!env.contains("QTWEBENGINE_DISABLE_SANDBOX"))
        env.insert("QTWEBENGINE_DISABLE_SANDBOX", "1");
    if (adjust)
        adjust(env);
    process->setProcessEnvironment(env);
    process->setWorkingDirectory(workingDir);
    process->setProcessChannelMode(QProcess::MergedChannels);
    process->setStandardOutputFile(home_->filePath(QStringLiteral("vexa-%1.log").arg(processes_.size())));
    if (configHomeEndFormat_.isEmpty()) {
        process->start(workingDir + "/vexa", QStringList());
    } else {
        // The shell puts the bytes into the name and becomes the program.
        process->start("/bin/sh", {"-c", "XDG_CONFIG_HOME=\"$XDG_CONFIG_HOME$(printf \"$1\")\" exec \"$0\"",
                                   workingDir + "/vexa", QString::fromLatin1(configHomeEndFormat_)});
    }
    return process;
}

qint64 TestVexaProcess::processOf(const QString &program)
{
    for (const QString &entry : QDir("/proc").entryList(QDir::Dirs)) {
        bool number = false;
        const qint64 pid = entry.toLongLong(&number);
        if (number && QFile::symLinkTarget("/proc/" + entry + "/exe") == program)
            return pid;
    }
    return 0;
}

XTopLevel TestVexaProcess::waitForWindow(qint64 pid, const QString &title, int timeoutMs)
{
    XTopLevel found;
    (void)QTest::qWaitFor(
        [&] {
            for (const XTopLevel &w : xTopLevelWindows()) {
                if (w.pid == pid && w.title == title) {
                    found = w;
                    return true;
                }
            }
            return false;
        },
        timeoutMs);
    return found;
}

int TestVexaProcess::stackIndex(unsigned long id) const
{
    const QList<XTopLevel> windows = xTopLevelWindows();
    for (int i = 0; i < windows.size(); ++i) {
        if (windows.at(i).id == id)
            return i;
    }
    return -1;
}

void TestVexaProcess::firstStartAndSecondInstance_data()
{
    QTest::addColumn<QByteArray>("homeEnd");       // bytes the configuration home's name ends with
    QTest::addColumn<QByteArray>("homeEndFormat"); // the same as a printf format
    QTest::newRow("plain folder") << QByteArray() << QByteArray();
    // Any name the file system takes is the folder's name.
    QTest::newRow("folder named with a newline and a 0xff byte") << QByteArray("\n\xff") << QByteArray("\\n\\377");
}

void TestVexaProcess::firstStartAndSecondInstance()
{
    QFETCH(QByteArray, homeEnd);
    QFETCH(QByteArray, homeEndFormat);
    configHomeEnd_ = homeEnd;
    configHomeEndFormat_ = homeEndFormat;
    if (!homeEnd.isEmpty())
        QVERIFY(::mkdir((QFile::encodeName(home_->path()) + homeEnd).constData(), 0700) == 0);
    QProcess *first = startVexa(binDir);
    const XTopLevel firstWindow = waitForWindow(first->processId(), "Zenta");
    QVERIFY2(firstWindow.id, outputOf(first).constData());

    // First start: the folders, and "global.ini" holding only this run's start.
    for (const char *folder : {"basic", "crashes", "plugin_config"})
        QVERIFY2(isFolder(configBytes() + "/" + folder), folder);
    const QByteArray text = readRaw(configBytes() + "/global.ini");
    QVERIFY2(QRegularExpression("^\\[Misc\\]\\s+LastOpenTime=\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\s*$")
                 .match(QString::fromUtf8(text))
                 .hasMatch(),
             text.constData());
    QCOMPARE(platform_->requests().count("GET /pcClient/updateInfo"), 1);
    // Qt's messages reach standard output as "<label> <message>".
    QTRY_VERIFY(outputOf(first).contains(
        "Debug: Update request URL:  \"" + platform_->apiBaseUrl().toUtf8() + "pcClient/updateInfo\"\n"));
    QVERIFY2(!outputOf(first).contains("guard off"), outputOf(first).constData());

    // Cover the first copy's window with one of ours.
    QWidget cover;
    cover.setWindowTitle("cover");
    cover.resize(800, 600);
    cover.show();
    QVERIFY(QTest::qWaitForWindowExposed(&cover));
    const unsigned long coverId = cover.winId();
    QTRY_VERIFY(stackIndex(coverId) > stackIndex(firstWindow.id));

    // The second copy shows its notice and leaves once the notice is closed.
    QProcess *second = startVexa(binDir);
    const XTopLevel notice = waitForWindow(second->processId(), "Zenta");
    QVERIFY2(notice.id, outputOf(second).constData());
    QCOMPARE(second->state(), QProcess::Running);
    QVERIFY(xCloseWindow(notice.id));
    QVERIFY(second->waitForFinished(kExitMs));
    QCOMPARE(second->exitStatus(), QProcess::NormalExit);
    QCOMPARE(second->exitCode(), 0);
    QCOMPARE(platform_->requests().count("GET /pcClient/updateInfo"), 2);

    // ...and the first copy's window came to the front (a busy machine
    // takes seconds to pass the message on).
    QTRY_VERIFY_WITH_TIMEOUT(stackIndex(firstWindow.id) > stackIndex(coverId), 15000);
    QCOMPARE(first->state(), QProcess::Running);

    // Closing the sign-in window ends the program.
    QVERIFY(xCloseWindow(firstWindow.id));
    QVERIFY(first->waitForFinished(kExitMs));
    QCOMPARE(first->exitStatus(), QProcess::NormalExit);
    QCOMPARE(first->exitCode(), 0);
}

void TestVexaProcess::unusableConfigurationFolder_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("a FIFO") << "fifo";
    QTest::newRow("a link loop") << "loop";
}

// A configuration folder that is no folder: the start ends with a box that
// names it and says what to do, in the interface's language; the library's
// words go to the log only.
void TestVexaProcess::unusableConfigurationFolder()
{
    QFETCH(QString, kind);
    const QByteArray folder = QFile::encodeName(config());
    if (kind == "fifo")
        QCOMPARE(::mkfifo(folder.constData(), 0600), 0);
    else
        QCOMPARE(::symlink("zenta-v2", folder.constData()), 0);

    QProcess *vexa = startVexa(binDir);
    const XTopLevel box = waitForWindow(vexa->processId(), "Zenta");
    QVERIFY2(box.id, outputOf(vexa).constData());
    const QString shown = "Critical: Startup error: “" + config() + "”不是文件夹，程序无法在其中保存设置。请将它移走或改名后重试。\n";
    QTRY_VERIFY2(QString::fromUtf8(outputOf(vexa)).contains(shown), outputOf(vexa).constData());
    QVERIFY(xCloseWindow(box.id));
    QVERIFY(vexa->waitForFinished(kExitMs));
    QCOMPARE(vexa->exitStatus(), QProcess::NormalExit);
    QCOMPARE(vexa->exitCode(), 1);
    // Told once, and nothing of the folder changed.
    QCOMPARE(QString::fromUtf8(outputOf(vexa)).count("Startup error:"), 1);
    struct stat st {};
    QCOMPARE(::lstat(folder.constData(), &st), 0);
    QVERIFY(kind == "fifo" ? S_ISFIFO(st.st_mode) : S_ISLNK(st.st_mode));
}

void TestVexaProcess::newerVersionStartsUpdater()
{
    UpdateTree tree;
    QVERIFY(tree.make(true));
    QVERIFY(platform_->setSwitch("latestVersion", "2.0.9"));
    QProcess *vexa = startVexa(tree.bin());
    QVERIFY(vexa->waitForFinished(kExitMs));
    QCOMPARE(vexa->exitStatus(), QProcess::NormalExit);
    QCOMPARE(vexa->exitCode(), 0);
    // updora ran in vexa's working directory without arguments.
    QTRY_VERIFY(QFile::exists(tree.mark()));
    QFile mark(tree.mark());
    QVERIFY(mark.open(QIODevice::ReadOnly));
    QCOMPARE(mark.readAll().trimmed(), (tree.bin() + " 0").toUtf8());
    // Nothing after the update check ran.
    QVERIFY(!QFile::exists(config() + "/global.ini"));
}

void TestVexaProcess::updateCheckFailures_data()
{
    QTest::addColumn<QString>("latest");
    QTest::addColumn<QString>("mode");
    QTest::addColumn<bool>("withUpdater");
    QTest::newRow("update due, updater missing") << "2.0.9" << "ok" << false;
    QTest::newRow("stalled server") << ZENTA_VERSION << "stall" << true;
    QTest::newRow("connection closed") << ZENTA_VERSION << "broken" << true;
    QTest::newRow("malformed answer") << ZENTA_VERSION << "malformed" << true;
}

void TestVexaProcess::updateCheckFailures()
{
    QFETCH(QString, latest);
    QFETCH(QString, mode);
    QFETCH(bool, withUpdater);
    UpdateTree tree;
    QVERIFY(tree.make(withUpdater));
    QVERIFY(platform_->setSwitch("latestVersion", latest));
    QVERIFY(platform_->setSwitch("updateInfo", mode));

    QProcess *vexa = startVexa(tree.bin());
    // The critical box, titled with the product name, stays until closed.
    const XTopLevel box = waitForWindow(vexa->processId(), "Zenta");
    QVERIFY2(box.id, outputOf(vexa).constData());
    QVERIFY(xCloseWindow(box.id));
    QVERIFY(vexa->waitForFinished(kExitMs));
    QCOMPARE(vexa->exitStatus(), QProcess::NormalExit);
    QCOMPARE(vexa->exitCode(), 1);
    QVERIFY(!QFile::exists(tree.mark()));
    QVERIFY(!QFile::exists(config() + "/global.ini"));
}

// The service announces a newer version whose step the updater cannot use:
// the updater says so and records it, and the next start of the studio opens
// it instead of handing over again (and clears what finished or interrupted
// steps left).
void TestVexaProcess::anUpdateTheUpdaterCannotInstallDoesNotLockTheStudioOut()
{
    UpdateTree tree;
    QVERIFY(tree.make(false));
    for (const char *program : {"updora", "updassa"})
        QVERIFY(QFile::copy(binDir + "/" + program, tree.bin() + "/" + program));
    QVERIFY(QFile::link(QStringLiteral(ZENTA_RUN_DIR "/data"), tree.dir.path() + "/data"));
    // The step after this version answers with an array.
    QTemporaryDir updates;
    QVERIFY(QDir().mkpath(updates.path() + "/2.0.9"));
    QFile step(updates.path() + "/2.0.9.json");
    QVERIFY(step.open(QIODevice::WriteOnly));
    step.write(R"({"answer": {"raw": "[]"}})");
    step.close();
    LocalPlatform::Options options;
    options.latestVersion = "2.0.9";
    options.extraArgs = QStringList{"--updates-dir", updates.path()};
    platform_ = std::make_unique<LocalPlatform>(options);
    QString error;
    QVERIFY2(platform_->start(&error), qPrintable(error));

    QProcess *first = startVexa(tree.bin());
    QVERIFY(first->waitForFinished(kExitMs));
    QCOMPARE(first->exitCode(), 0);
    // The updater tells what is wrong and ends.
    XTopLevel box;
    QTRY_VERIFY_WITH_TIMEOUT((box = waitForWindow(processOf(tree.bin() + "/updora"), "updora", 500)).id != 0, 20000);
    QVERIFY(xCloseWindow(box.id));
    QTRY_COMPARE_WITH_TIMEOUT(processOf(tree.bin() + "/updora"), qint64(0), 15000);
    QCOMPARE(platform_->requests().count("GET /pcClient/2.0.8/updateInfo"), 1);

    // What a step that updassa completed, or an updassa cut short, left.
    QVERIFY(QDir().mkpath(tree.bin() + "/downloads/2.0.1"));
    for (const QString &name : {"downloads/2.0.1/old.bin", ".updora.new-AbC123"}) {
        QFile leftover(tree.bin() + "/" + name);
        QVERIFY(leftover.open(QIODevice::WriteOnly));
    }

    // The studio opens: its sign-in window, and no updater again; the
    // leftovers go.
    QProcess *second = startVexa(tree.bin());
    const XTopLevel login = waitForWindow(second->processId(), "Zenta");
    QVERIFY2(login.id, outputOf(second).constData());
    QCOMPARE(second->state(), QProcess::Running);
    QCOMPARE(processOf(tree.bin() + "/updora"), qint64(0));
    QCOMPARE(platform_->requests().count("GET /pcClient/2.0.8/updateInfo"), 1);
    QVERIFY(!QFileInfo::exists(tree.bin() + "/downloads/2.0.1"));
    QVERIFY(!QFileInfo::exists(tree.bin() + "/.updora.new-AbC123"));
    QVERIFY(xCloseWindow(login.id));
    QVERIFY(second->waitForFinished(kExitMs));
    QCOMPARE(second->exitCode(), 0);
}

void TestVexaProcess::crashWritesReportAndNextStartOffersIt()
{
    // 21 reports of earlier crashes: the next one replaces the oldest.
    const QString crashes = config() + "/crashes";
    QVERIFY(QDir().mkpath(crashes));
    for (int day = 1; day <= 21; ++day) {
        QFile old(QString("%1/Crash 2020-01-%2 10-00-00.txt").arg(crashes).arg(day, 2, 10, QChar('0')));
        QVERIFY(old.open(QIODevice::WriteOnly));
    }

    QProcess *vexa = startVexa(binDir);
    QVERIFY(waitForWindow(vexa->processId(), "Zenta").id);
    QCOMPARE(::kill(pid_t(vexa->processId()), SIGSEGV), 0);
    QVERIFY(vexa->waitForFinished(kExitMs));
    QCOMPARE(vexa->exitStatus(), QProcess::NormalExit);
    QCOMPARE(vexa->exitCode(), 255);

    QDir dir(crashes);
    const QStringList reports = dir.entryList({"Crash *.txt"}, QDir::Files, QDir::Name);
    QCOMPARE(reports.size(), 21);
    QVERIFY(!dir.exists("Crash 2020-01-01 10-00-00.txt"));
    QFile report(crashes + "/" + reports.last());
    QVERIFY(report.open(QIODevice::ReadOnly));
    const QByteArray text = report.readAll();
    QVERIFY2(text.contains("Program: vexa " ZENTA_VERSION) && text.contains("Signal: 11 (SIGSEGV)"), text.constData());

    // The next start offers the report once, then starts as usual.
    QProcess *next = startVexa(binDir);
    const XTopLevel offer = waitForWindow(next->processId(), QString::fromUtf8("Zenta已崩溃..."));
    QVERIFY2(offer.id, outputOf(next).constData());
    QVERIFY(xCloseWindow(offer.id));
    const XTopLevel login = waitForWindow(next->processId(), "Zenta");
    QVERIFY(login.id);
    QVERIFY(!QFile::exists(crashes + "/.pending"));
    QVERIFY(xCloseWindow(login.id));
    QVERIFY(next->waitForFinished(kExitMs));
    QCOMPARE(next->exitCode(), 0);
}

void TestVexaProcess::startUpErrorShowsBoxAndFails()
{
    // A program without its data folder (no texts) ends the start after the
    // update check.
    UpdateTree tree;
    QVERIFY(tree.make(false));

    QProcess *vexa = startVexa(tree.bin());
    const XTopLevel box = waitForWindow(vexa->processId(), "Zenta");
    QVERIFY2(box.id, outputOf(vexa).constData());
    QCOMPARE(vexa->state(), QProcess::Running); // the box is shown before the process ends
    QVERIFY(xCloseWindow(box.id));
    QVERIFY(vexa->waitForFinished(kExitMs));
    QCOMPARE(vexa->exitStatus(), QProcess::NormalExit);
    QCOMPARE(vexa->exitCode(), 1);
    // No sign-in window was shown, and the lock is free again.
    QVERIFY(!QFile::exists(config() + "/vexa.lock"));
}

void TestVexaProcess::damagedGlobalIni_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<bool>("keptAside");
    QTest::addColumn<QString>("told");
    QTest::addColumn<QString>("kept"); // a line the repaired file still holds
    QTest::addColumn<QString>("title");

    QByteArray random(4096, '\0');
    for (int i = 0; i < random.size(); ++i)
        random[i] = char((i * 97 + 31) & 0xff);
    const QString restored = QStringLiteral("设置已恢复");
    QTest::newRow("random bytes") << random << true << "程序设置文件已损坏，原文件已另存为：\n" << "" << restored;
    QTest::newRow("junk lines beside good ones")
        << QByteArray("[Misc]\nLastStreamTime=2024-01-02 04:00:00\n<html>not a settings file</html>\n") << true
        << "程序设置文件已损坏" << "LastStreamTime=2024-01-02 04:00:00" << restored;
    // Told in the language the readable part of the file keeps.
    QTest::newRow("junk beside an English interface")
        << QByteArray("[General]\nLanguage=en-US\n<html>not a settings file</html>\n") << true
        << "The program's settings file was damaged; the original was kept as:\n" << "Language=en-US"
        << "Settings restored";
    QTest::newRow("unknown language") << QByteArray("[General]\nLanguage=xx-XX\n") << false
                                      << "界面语言设置“xx-XX”无效，已恢复为默认语言。" << "" << restored;
    QTest::newRow("language as a path") << QByteArray("[General]\nLanguage=../../../../etc/passwd\n") << false
                                        << "界面语言设置" << "" << restored;
}

// The program starts, the unreadable file is kept aside byte for byte, the
// repaired file keeps what was readable, and the teacher is told once.
void TestVexaProcess::damagedGlobalIni()
{
    QFETCH(QByteArray, content);
    QFETCH(bool, keptAside);
    QFETCH(QString, told);
    QFETCH(QString, kept);
    QFETCH(QString, title);
    QVERIFY(QDir().mkpath(config()));
    QFile ini(config() + "/global.ini");
    QVERIFY(ini.open(QIODevice::WriteOnly));
    ini.write(content);
    ini.close();

    QProcess *vexa = startVexa(binDir);
    QVERIFY2(waitForWindow(vexa->processId(), "Zenta").id, outputOf(vexa).constData());
    const XTopLevel notice = waitForWindow(vexa->processId(), title);
    QVERIFY2(notice.id, outputOf(vexa).constData());
    const QString log = QString::fromUtf8(outputOf(vexa));
    QCOMPARE(log.count("Info: Notice:"), 1);
    QVERIFY2(log.contains(told), qPrintable(log));

    const QStringList asides = QDir(config()).entryList({"global.ini.damaged-*"}, QDir::Files);
    QCOMPARE(asides.size(), keptAside ? 1 : 0);
    if (keptAside) {
        QFile copy(config() + "/" + asides.first());
        QVERIFY(copy.open(QIODevice::ReadOnly));
        QCOMPARE(copy.readAll(), content);
        QVERIFY2(log.contains(config() + "/" + asides.first()), qPrintable(log));
    }
    QVERIFY(ini.open(QIODevice::ReadOnly));
    const QByteArray repaired = ini.readAll();
    ini.close();
    QVERIFY2(!iniTextDamaged(repaired.toStdString()), repaired.constData());
    QVERIFY2(repaired.contains("LastOpenTime="), repaired.constData());
    if (!kept.startsWith("Language="))
        QVERIFY2(!repaired.contains("Language="), repaired.constData());
    if (!kept.isEmpty())
        QVERIFY2(repaired.contains(kept.toUtf8()), repaired.constData());

    QVERIFY(xCloseWindow(notice.id));
    const XTopLevel login = waitForWindow(vexa->processId(), "Zenta");
    QVERIFY(xCloseWindow(login.id));
    QVERIFY(vexa->waitForFinished(kExitMs));
    QCOMPARE(vexa->exitCode(), 0);

    // Told once: the next start is a plain one.
    QProcess *next = startVexa(binDir);
    const XTopLevel nextLogin = waitForWindow(next->processId(), "Zenta");
    QVERIFY2(nextLogin.id, outputOf(next).constData());
    QVERIFY(!waitForWindow(next->processId(), title, 1500).id);
    QVERIFY(!outputOf(next).contains("Notice:"));
    QCOMPARE(QDir(config()).entryList({"global.ini.damaged-*"}, QDir::Files).size(), keptAside ? 1 : 0);
    QVERIFY(xCloseWindow(nextLogin.id));
    QVERIFY(next->waitForFinished(kExitMs));
}

// Mesa's software renderer draws on the thread that asks for a drawing
// (libobs's would otherwise wait each frame for the slowest of a pool of one
// thread per core); a count the user set stays.
void TestVexaProcess::softwareRendererThreads()
{
    // The distinct names of the renderer's threads in a running process.
    auto rendererThreads = [](qint64 pid) {
        QStringList names;
        const QString tasks = QStringLiteral("/proc/%1/task").arg(pid);
        for (const QString &task : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            QFile comm(tasks + "/" + task + "/comm");
            const QString name = comm.open(QIODevice::ReadOnly) ? QString::fromUtf8(comm.readAll()).trimmed() : "";
            if (name.startsWith("llvmpipe") && !names.contains(name))
                names << name;
        }
        names.sort();
        return names;
    };
    // Each copy up to its sign-in page, then closed. The renderer's threads
    // name themselves as they start, so `expected` is waited for (a bound
    // only against a hang); what was last seen is returned.
    auto threadsOfACopy = [&](const std::function<void(QProcessEnvironment &)> &adjust,
                              const QStringList &expected) {
        QProcess *vexa = startVexa(binDir, adjust);
        const XTopLevel window = waitForWindow(vexa->processId(), "Zenta");
        QStringList names{"no window"};
        if (window.id)
            (void)QTest::qWaitFor([&] { return (names = rendererThreads(vexa->processId())) == expected; }, kExitMs);
        if (!window.id || !xCloseWindow(window.id) || !vexa->waitForFinished(kExitMs))
            return QStringList{"did not start and close: " + QString::fromUtf8(outputOf(vexa))};
        return names;
    };

    // Decided apart from the threads: a studio that overwrote the teacher's
    // count would show none, as another renderer does.
    const QString renderer = displayRenderer();
    if (!renderer.contains("llvmpipe"))
        QSKIP(qPrintable("the display's OpenGL is not Mesa's software renderer: \"" + renderer + "\""));
    const QStringList two{"llvmpipe-0", "llvmpipe-1"};
    const QStringList own = threadsOfACopy([](QProcessEnvironment &env) { env.insert("LP_NUM_THREADS", "2"); }, two);
    QVERIFY2(own == two, qPrintable(QString("renderer %1, threads \"%2\"").arg(renderer, own.join(", "))));

    const QStringList unset = threadsOfACopy([](QProcessEnvironment &env) { env.remove("LP_NUM_THREADS"); }, {});
    QCOMPARE(unset, QStringList());
}

QTEST_MAIN(TestVexaProcess)
#include "test_vexaprocess.moc"
