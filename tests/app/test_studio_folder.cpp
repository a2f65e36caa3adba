// vexa as a process against odd teacher folders: each row puts one item into
// a fresh configuration folder (a directory, a FIFO or a device where a file
// belongs, a huge sparse file, a link out of the document cache) and starts
// the program against the local platform in automatic mode, which signs in
// and opens a class by itself. The class opens, the teacher is told, nothing
// outside the folder changes, and the program ends when its windows close.
// A process of its own each time: a hang or a crash ends that run only.
// Each row's start time, peak memory and bytes read are printed.

#include "BigPictures.h"
#include "LocalPlatform.h"
#include "MemoryBound.h"
#include "ProcessResources.h"
#include "XWindows.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QApplication>
#include <QElapsedTimer>
#include <QTest>

#include <functional>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString binDir = QStringLiteral(ZENTA_BIN_DIR);

// Whether this test has a mount namespace of its own (root): rows that need
// a small or read-only file system of their own skip without it.
bool privateMounts = false;

// Memory of the whole program with a class open, in MB (peak resident set):
// a file read whole would take gigabytes.
constexpr long processBoundMb = memoryBoundMb(1500);

QString fileType(const QString &path)
{
    struct stat st {};
    if (lstat(QFile::encodeName(path).constData(), &st) != 0)
        return "none";
    if (S_ISLNK(st.st_mode))
        return "link";
    if (S_ISDIR(st.st_mode))
        return "dir";
    if (S_ISFIFO(st.st_mode))
        return "fifo";
    if (S_ISREG(st.st_mode))
        return "file";
    return "other";
}

int modeOf(const QString &path)
{
    struct stat st {};
    return lstat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

bool makeFifo(const QString &path)
{
    QDir().mkpath(QFileInfo(path).path());
    return mkfifo(QFile::encodeName(path).constData(), 0600) == 0;
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

QJsonObject sceneWith(const QString &name, const QStringList &items)
{
    QJsonArray list;
    int id = 1;
    for (const QString &item : items)
        list.append(QJsonObject{{"name", item}, {"id", id++}, {"visible", true}});
    return QJsonObject{{"id", "scene"}, {"name", name}, {"settings", QJsonObject{{"items", list}}}};
}

// A collection of one scene "课堂" showing the given source.
QByteArray collectionWith(const QJsonObject &source)
{
    const QJsonArray sources{sceneWith("课堂", {source["name"].toString()}), source};
    return QJsonDocument(QJsonObject{{"sources", sources}, {"current_scene", "课堂"}}).toJson();
}

// The slide source of a class, showing page 1 of the document `shown`.
QJsonObject slideSource(const QString &page, int shown)
{
    QJsonArray ppts{QJsonObject{{"id", 0}, {"last_selected", 0}}};
    if (shown != 0)
        ppts.append(QJsonObject{{"id", shown}, {"last_selected", 0}});
    return QJsonObject{{"id", "image_source"},
                       {"name", "课件"},
                       {"settings", QJsonObject{{"file", page}, {"ppts", ppts}, {"last_selected", shown}}}};
}

} // namespace

// What a row puts into the folder before the start, and checks after the
// end; given the row's fresh home and its "zenta-v2" folder.
using Setup = std::function<void(const QString &home, const QString &config)>;
Q_DECLARE_METATYPE(Setup)

class TestStudioFolder : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> home;
    std::unique_ptr<LocalPlatform> platform;
    std::unique_ptr<QProcess> vexa;
    QString logPath;
    QStringList mounts;      // file systems of this row, unmounted after it
    QString needsMountsWhy;  // set by a row that cannot have its file system

    // A file system of `megabytes` at path, for this row only.
    bool mountSmall(const QString &path, int megabytes)
    {
        if (!privateMounts) {
            needsMountsWhy = "needs a mount namespace of its own (root) for a small file system";
            return false;
        }
        const QByteArray options = "size=" + QByteArray::number(megabytes) + "m,mode=0755";
        if (::mount("tmpfs", QFile::encodeName(path).constData(), "tmpfs", 0, options.constData()) != 0)
            return false;
        mounts.prepend(path);
        return true;
    }

    QString config() const { return home->path() + "/zenta-v2"; }
    QString basic() const { return config() + "/basic"; }
    QByteArray output() const
    {
        QFile log(logPath);
        return log.open(QIODevice::ReadOnly) ? log.readAll() : QByteArray();
    }

    // The end of the program's output, short enough that a failure message
    // (cut at about a kilobyte) still shows where it stopped.
    QByteArray outputTail() const { return output().right(900); }

    void start()
    {
        vexa = std::make_unique<QProcess>();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_CONFIG_HOME", home->path());
        // The web profile (cookies, local storage) lives in the data folder:
        // one shared with other copies running at the same time locks them
        // out of its databases.
        env.insert("XDG_DATA_HOME", home->path() + "/data");
        env.insert("XDG_CACHE_HOME", home->path() + "/cache");
        env.insert("ZENTA_API_BASE_URL", platform->apiBaseUrl());
        env.insert("ZENTA_TEACHER_WEB_BASE", platform->teacherWebBase());
        env.insert("ZENTA_REQUEST_TIMEOUT_MS", "8000");
        if (!env.contains("QTWEBENGINE_DISABLE_SANDBOX"))
            env.insert("QTWEBENGINE_DISABLE_SANDBOX", "1");
        vexa->setProcessEnvironment(env);
        vexa->setWorkingDirectory(binDir);
        vexa->setProcessChannelMode(QProcess::MergedChannels);
        vexa->setStandardOutputFile(logPath);
        vexa->start(binDir + "/vexa", QStringList());
    }

    // Whether the class window came up within the time; false as soon as the
    // program ends.
    bool waitForClass(int timeoutMs)
    {
        return QTest::qWaitFor(
            [&] { return vexa->state() == QProcess::NotRunning || output().contains("Main preview created"); },
            timeoutMs) &&
               vexa->state() == QProcess::Running;
    }

    // What a failed waitForClass says: how the program ended (or that it
    // still runs), then the end of its output.
    QByteArray noClass() const
    {
        QByteArray why;
        if (vexa->state() != QProcess::NotRunning)
            why = "no class window yet, still running";
        else if (vexa->exitStatus() == QProcess::CrashExit)
            why = "ended by signal " + QByteArray::number(vexa->exitCode());
        else
            why = "ended with exit code " + QByteArray::number(vexa->exitCode());
        // A crash leaves its report in the folder, not in the output.
        const QDir crashes(config() + "/crashes");
        for (const QString &name : crashes.entryList({"*.txt"}, QDir::Files, QDir::Time)) {
            QFile report(crashes.filePath(name));
            if (report.open(QIODevice::ReadOnly))
                why += "\ncrash report " + name.toUtf8() + ":\n" + report.read(1500);
        }
        return why + "\n" + output().right(3000);
    }

    // The number after "<key>:" in the program's /proc/<pid>/<file>, or -1.
    qint64 procValue(const char *file, const QByteArray &key) const
    {
        QFile values(QString("/proc/%1/%2").arg(vexa->processId()).arg(file));
        if (!values.open(QIODevice::ReadOnly))
            return -1;
        for (const QByteArray &line : values.readAll().split('\n')) {
            if (line.startsWith(key + ":"))
                return line.mid(key.size() + 1).trimmed().split(' ').first().toLongLong();
        }
        return -1;
    }

    // Bytes the program has read so far (every file and socket), in MB.

    long peakMb() const { return long(procValue("status", "VmHWM") / 1024); }

    // Closes the program's windows as a teacher does (notices, the class
    // window, then sign-in); true when it has ended within the time, else
    // the titles of the windows left in *left.
    bool closeAll(int timeoutMs, QStringList *left)
    {
        const bool ended = QTest::qWaitFor(
            [&] {
                if (vexa->state() == QProcess::NotRunning)
                    return true;
                for (const XTopLevel &w : xTopLevelWindows()) {
                    if (w.pid == vexa->processId())
                        xCloseWindow(w.id);
                }
                return vexa->waitForFinished(500);
            },
            timeoutMs);
        left->clear();
        for (const XTopLevel &w : xTopLevelWindows()) {
            if (!ended && w.pid == vexa->processId())
                *left << w.title;
        }
        return ended;
    }

private slots:
    void initTestCase()
    {
        QVERIFY2(!qEnvironmentVariableIsEmpty("DISPLAY"), "needs an X display");
        LocalPlatform::Options options;
        options.autoMode = true;
        platform = std::make_unique<LocalPlatform>(options);
        QString error;
        QVERIFY2(platform->start(&error), qPrintable(error));
    }

    void init()
    {
        home = std::make_unique<QTemporaryDir>();
        logPath = home->filePath("vexa.log");
        QVERIFY(QDir().mkpath(basic()));
    }

    void cleanup()
    {
        if (vexa && vexa->state() != QProcess::NotRunning) {
            vexa->kill();
            vexa->waitForFinished(5000);
        }
        vexa.reset();
        for (const QString &path : std::exchange(mounts, {}))
            ::umount2(QFile::encodeName(path).constData(), MNT_DETACH);
        needsMountsWhy.clear();
        home.reset();
    }

    void cleanupTestCase() { platform.reset(); }

    // A full disk under the settings: entering and closing a class changes
    // no settings file (each is written whole or not at all), the teacher is
    // told once, and once there is room again the next run keeps every
    // line. The lines before, while full and after are printed.
    void fullDiskKeepsEverySetting()
    {
        if (!mountSmall(config(), 8))
            QSKIP(qPrintable(needsMountsWhy.isEmpty() ? QString("cannot mount a file system") : needsMountsWhy));
        const QString recordings = home->path() + "/录课";
        QVERIFY(QDir().mkpath(recordings));
        const QByteArray global = "[General]\nLanguage=zh-CN\n"
                                  "[Misc]\nLastOpenTime=2024-01-02 03:04:05\nLastStreamTime=2024-01-02 04:00:00\n"
                                  "[BasicWindow]\nSnappingEnabled=false\nSnapDistance=15\nCenterSnapping=true\n";
        const QByteArray basic = "[Video]\nBaseCX=1920\nBaseCY=1080\nOutputCX=1280\nOutputCY=720\nZentaFPS=25\n"
                                 "ScaleType=lanczos\nColorFormat=NV12\nColorSpace=709\nColorRange=Partial\n"
                                 "[Output]\nMode=Advanced\nZentaBitrate=1500\nRetryDelay=5\nMaxRetries=8\n"
                                 "[AdvOut]\nRecFilePath=" + recordings.toUtf8() + "\nRecFormat=mkv\n"
                                 "Encoder=obs_x264\nRecEncoder=none\nTrackIndex=1\nRecTracks=1\nTrack1Bitrate=192\n"
                                 "[Audio]\nSampleRate=44100\nChannelSetup=Stereo\nMonitoringDeviceName=默认\n";
        QVERIFY(writeFile(config() + "/global.ini", global));
        QVERIFY(writeFile(config() + "/basic/basic.ini", basic));
        auto lines = [](const QByteArray &text) {
            QStringList all = QString::fromUtf8(text).split('\n', Qt::SkipEmptyParts);
            all.sort();
            return all;
        };
        auto fileLines = [&](const QString &path) {
            QFile f(path);
            return f.open(QIODevice::ReadOnly) ? lines(f.readAll()) : QStringList{"<unreadable>"};
        };
        const QString globalPath = config() + "/global.ini", basicPath = config() + "/basic/basic.ini";
        qInfo("before: global.ini %d lines, basic.ini %d lines", int(fileLines(globalPath).size()),
              int(fileLines(basicPath).size()));

        // Every page of the file system taken.
        {
            QFile filler(config() + "/filler");
            QVERIFY(filler.open(QIODevice::WriteOnly | QIODevice::Unbuffered));
            const QByteArray block(65536, 'x');
            while (filler.write(block) > 0) {
            }
            const QByteArray byte(1, 'x');
            while (filler.write(byte) > 0) {
            }
        }
        const QString told = QStringLiteral("磁盘空间已满，设置无法保存到文件夹“%1”").arg(config());

        start();
        QVERIFY2(waitForClass(90000), noClass().constData());
        QTRY_VERIFY2_WITH_TIMEOUT(QString::fromUtf8(output()).contains(told), outputTail().constData(), 10000);
        QStringList left;
        QVERIFY2(closeAll(30000, &left), qPrintable("still open: " + left.join(", ")));
        QCOMPARE(vexa->exitCode(), 0);
        QCOMPARE(QString::fromUtf8(output()).count(told), 1);
        QCOMPARE(fileLines(globalPath), lines(global));
        QCOMPARE(fileLines(basicPath), lines(basic));
        qInfo("disk full: global.ini %d lines, basic.ini %d lines", int(fileLines(globalPath).size()),
              int(fileLines(basicPath).size()));

        // Room again: the next run saves, and every line of the teacher's
        // stays (the start time is this run's).
        QVERIFY(QFile::remove(config() + "/filler"));
        start();
        QVERIFY2(waitForClass(90000), noClass().constData());
        QVERIFY2(closeAll(30000, &left), qPrintable("still open: " + left.join(", ")));
        QCOMPARE(vexa->exitCode(), 0);
        QVERIFY2(!QString::fromUtf8(output()).contains(told), outputTail().constData());
        const QStringList globalNow = fileLines(globalPath), basicNow = fileLines(basicPath);
        for (const QString &line : lines(global)) {
            if (!line.startsWith("LastOpenTime="))
                QVERIFY2(globalNow.contains(line), qPrintable(line + " lost: " + globalNow.join(" | ")));
        }
        for (const QString &line : lines(basic))
            QVERIFY2(basicNow.contains(line), qPrintable(line + " lost: " + basicNow.join(" | ")));
        qInfo("room again: global.ini %d lines, basic.ini %d lines", int(globalNow.size()), int(basicNow.size()));
    }

    void oddFolderItem_data()
    {
        QTest::addColumn<Setup>("setup");
        QTest::addColumn<QString>("told"); // in the program's output, "" for nothing
        QTest::addColumn<Setup>("check");

        // The item is moved aside whole, as it was.
        auto keptAside = [](const QString &dir, const QString &name, const QString &type) {
            return Setup([=](const QString &, const QString &config) {
                const QStringList asides =
                    QDir(config + dir).entryList({name + ".damaged-*"}, QDir::AllEntries | QDir::System | QDir::Hidden);
                QCOMPARE(asides.size(), 1);
                QCOMPARE(fileType(config + dir + "/" + asides.first()), type);
                QCOMPARE(fileType(config + dir + "/" + name), QString("file"));
            });
        };
        auto directory = [](const QString &path) {
            return Setup([=](const QString &, const QString &config) {
                QVERIFY(QDir().mkpath(config + path + "/inside"));
                QVERIFY(writeFile(config + path + "/inside/kept.txt", "kept"));
            });
        };
        auto fifo = [](const QString &path) {
            return Setup([=](const QString &, const QString &config) { QVERIFY(makeFifo(config + path)); });
        };
        auto link = [](const QString &path, const QString &target) {
            return Setup([=](const QString &, const QString &config) {
                QDir().mkpath(QFileInfo(config + path).path());
                QVERIFY(QFile::link(target, config + path));
            });
        };
        auto sparse = [](const QString &path) {
            return Setup([=](const QString &, const QString &config) {
                QFile f(config + path);
                QVERIFY(f.open(QIODevice::WriteOnly));
                QVERIFY(f.write("[Video]\nZentaFPS=25\n") > 0);
                QVERIFY(f.resize(qint64(2) << 30));
            });
        };
        // The item went aside whole and nothing took its place.
        auto movedAside = [](const QString &dir, const QString &name, const QString &type) {
            return Setup([=](const QString &, const QString &config) {
                const QStringList asides =
                    QDir(config + dir).entryList({name + ".damaged-*"}, QDir::AllEntries | QDir::System | QDir::Hidden);
                QCOMPARE(asides.size(), 1);
                QCOMPARE(fileType(config + dir + "/" + asides.first()), type);
                QCOMPARE(fileType(config + dir + "/" + name), QString("none"));
            });
        };
        const QString classSettings = QStringLiteral("课堂设置");
        const QString programSettings = QStringLiteral("程序设置文件已损坏");

        QTest::newRow("basic.ini a directory") << directory("/basic/basic.ini") << classSettings
                                               << keptAside("/basic", "basic.ini", "dir");
        QTest::newRow("global.ini a directory") << directory("/global.ini") << programSettings
                                                << keptAside("", "global.ini", "dir");
        QTest::newRow("basic.ini is /dev/zero") << link("/basic/basic.ini", "/dev/zero") << classSettings
                                                << keptAside("/basic", "basic.ini", "link");
        QTest::newRow("global.ini is /dev/zero") << link("/global.ini", "/dev/zero") << programSettings
                                                 << keptAside("", "global.ini", "link");
        QTest::newRow("basic.ini 2 GB sparse") << sparse("/basic/basic.ini") << classSettings
                                               << keptAside("/basic", "basic.ini", "file");
        QTest::newRow("global.ini 2 GB sparse") << sparse("/global.ini") << programSettings
                                                << keptAside("", "global.ini", "file");
        QTest::newRow("basic.ini a FIFO") << fifo("/basic/basic.ini") << classSettings
                                          << keptAside("/basic", "basic.ini", "fifo");
        QTest::newRow("global.ini a FIFO") << fifo("/global.ini") << programSettings
                                           << keptAside("", "global.ini", "fifo");
        QTest::newRow("record_encoder.json a directory")
            << directory("/basic/record_encoder.json") << classSettings
            << movedAside("/basic", "record_encoder.json", "dir");
        QTest::newRow("record_encoder.json a FIFO")
            << fifo("/basic/record_encoder.json") << classSettings << movedAside("/basic", "record_encoder.json", "fifo");
        QTest::newRow("record_encoder.json 2 GB sparse")
            << sparse("/basic/record_encoder.json") << classSettings
            << movedAside("/basic", "record_encoder.json", "file");
        // The list of crash reports to offer, read before the single-instance
        // check at every start.
        QTest::newRow("crashes/.pending a FIFO") << fifo("/crashes/.pending") << QString()
                                                 << movedAside("/crashes", ".pending", "fifo");
        QTest::newRow("crashes/.pending is /dev/zero") << link("/crashes/.pending", "/dev/zero") << QString()
                                                       << movedAside("/crashes", ".pending", "link");
        QTest::newRow("scenes.json a FIFO") << fifo("/basic/scenes.json") << QStringLiteral("场景文件已损坏")
                                            << keptAside("/basic", "scenes.json", "fifo");

        // The single-instance lock: what is no live lock of a running copy
        // is taken over (a file) or moved aside unread (anything else); the
        // class opens, nothing is read whole, and the lock goes at the end.
        auto lockTakenOver = Setup([](const QString &, const QString &config) {
            QCOMPARE(QDir(config).entryList({"vexa.lock.damaged-*"}, QDir::AllEntries | QDir::System).size(), 0);
            QCOMPARE(fileType(config + "/vexa.lock"), QString("none"));
        });
        QTest::newRow("vexa.lock empty") << Setup([](const QString &, const QString &config) {
            QVERIFY(writeFile(config + "/vexa.lock", ""));
        }) << QString() << lockTakenOver;
        QTest::newRow("vexa.lock garbage") << Setup([](const QString &, const QString &config) {
            QByteArray junk(4096, '\0');
            for (int i = 0; i < junk.size(); ++i)
                junk[i] = char((i * 131 + 7) & 0xff);
            QVERIFY(writeFile(config + "/vexa.lock", junk));
        }) << QString() << lockTakenOver;
        QTest::newRow("vexa.lock of a copy long gone") << Setup([](const QString &, const QString &config) {
            QProcess gone;
            gone.start("true", QStringList());
            QVERIFY(gone.waitForStarted(10000));
            const qint64 pid = gone.processId();
            QVERIFY(gone.waitForFinished(10000));
            QVERIFY(writeFile(config + "/vexa.lock",
                              QByteArray::number(pid) + "\nvexa\n" + QSysInfo::machineHostName().toUtf8() + "\n"));
        }) << QString() << lockTakenOver;
        QTest::newRow("vexa.lock 2 GB sparse") << sparse("/vexa.lock") << QString() << lockTakenOver;
        QTest::newRow("vexa.lock a directory") << directory("/vexa.lock") << QString()
                                               << movedAside("", "vexa.lock", "dir");
        QTest::newRow("vexa.lock a FIFO") << fifo("/vexa.lock") << QString() << movedAside("", "vexa.lock", "fifo");
        QTest::newRow("vexa.lock is /dev/zero") << link("/vexa.lock", "/dev/zero") << QString()
                                                << movedAside("", "vexa.lock", "link");
        QTest::newRow("vexa.lock a link loop") << Setup([](const QString &, const QString &config) {
            QCOMPARE(::symlink("vexa.lock", QFile::encodeName(config + "/vexa.lock").constData()), 0);
        }) << QString() << movedAside("", "vexa.lock", "link");

        // JSON settings that no parser reads: kept aside and told.
        QTest::newRow("record_encoder.json nested 100 000 deep")
            << Setup([](const QString &, const QString &config) {
                   QVERIFY(writeFile(config + "/basic/record_encoder.json",
                                     QByteArray(100000, '[') + QByteArray(100000, ']')));
               })
            << classSettings << movedAside("/basic", "record_encoder.json", "file");

        // A folder that cannot be written: the studio goes on with the
        // settings it read, tells the teacher they will not be saved, and
        // changes nothing.
        const QByteArray teacherGlobal = "[General]\nLanguage=zh-CN\n[Misc]\nLastOpenTime=2024-01-02 03:04:05\n";
        const QByteArray teacherBasic = "[Video]\nZentaFPS=25\n[Output]\nZentaBitrate=1500\n";
        QTest::newRow("configuration folder read-only")
            << Setup([this, teacherGlobal, teacherBasic](const QString &, const QString &config) {
                   if (!mountSmall(config, 16))
                       return;
                   QVERIFY(writeFile(config + "/global.ini", teacherGlobal));
                   QVERIFY(writeFile(config + "/basic/basic.ini", teacherBasic));
                   QCOMPARE(::mount(nullptr, QFile::encodeName(config).constData(), nullptr, MS_REMOUNT | MS_RDONLY,
                                    nullptr),
                            0);
               })
            << QStringLiteral("”无法写入，设置不会被保存") << Setup([teacherGlobal, teacherBasic](const QString &, const QString &config) {
                   QFile global(config + "/global.ini"), basic(config + "/basic/basic.ini");
                   QVERIFY(global.open(QIODevice::ReadOnly) && basic.open(QIODevice::ReadOnly));
                   QCOMPARE(global.readAll(), teacherGlobal);
                   QCOMPARE(basic.readAll(), teacherBasic);
               });

        // A source whose file is a FIFO is shown as missing; the program
        // never waits on it, neither at the start nor at the end.
        auto sourceOnFifo = [](const QJsonObject &source, const QString &fifoName) {
            return Setup([=](const QString &home, const QString &config) {
                QVERIFY(makeFifo(home + "/" + fifoName));
                QJsonObject s = source;
                QJsonObject settings = s["settings"].toObject();
                for (const QString &key : settings.keys()) {
                    if (settings[key].toString() == "FIFO")
                        settings[key] = home + "/" + fifoName;
                }
                s["settings"] = settings;
                QVERIFY(writeFile(config + "/basic/scenes.json", collectionWith(s)));
            });
        };
        auto fifoStays = [](const QString &fifoName) {
            return Setup([=](const QString &home, const QString &) { QCOMPARE(fileType(home + "/" + fifoName), QString("fifo")); });
        };
        QTest::newRow("image file a FIFO")
            << sourceOnFifo(QJsonObject{{"id", "image_source"}, {"name", "挂图"}, {"settings", QJsonObject{{"file", "FIFO"}}}},
                            "picture.png")
            << QStringLiteral("未能显示：挂图") << fifoStays("picture.png");
        QTest::newRow("media file a FIFO")
            << sourceOnFifo(QJsonObject{{"id", "ffmpeg_source"},
                                        {"name", "讲解视频"},
                                        {"settings", QJsonObject{{"local_file", "FIFO"}, {"is_local_file", true}}}},
                            "lesson.mp4")
            << QStringLiteral("未能显示：讲解视频") << fifoStays("lesson.mp4");
        // An input address that names a local path is a local file.
        QTest::newRow("media input a FIFO path")
            << sourceOnFifo(QJsonObject{{"id", "ffmpeg_source"},
                                        {"name", "讲解视频"},
                                        {"settings", QJsonObject{{"input", "FIFO"}, {"is_local_file", false}}}},
                            "lesson.mp4")
            << QStringLiteral("未能显示：讲解视频") << fifoStays("lesson.mp4");
        QTest::newRow("media input a file: address of a FIFO")
            << Setup([](const QString &home, const QString &config) {
                   QVERIFY(makeFifo(home + "/lesson.mp4"));
                   QVERIFY(writeFile(config + "/basic/scenes.json",
                                     collectionWith(QJsonObject{
                                         {"id", "ffmpeg_source"},
                                         {"name", "讲解视频"},
                                         {"settings", QJsonObject{{"input", "file:" + home + "/lesson.mp4"},
                                                                  {"is_local_file", false}}}})));
               })
            << QStringLiteral("未能显示：讲解视频") << fifoStays("lesson.mp4");
        // A playlist names other files: none of them is opened (a FIFO there
        // held the program for good, a link to /dev/zero was read without
        // end), the source fails and the teacher is told.
        auto playlist = [](const QString &name, const QString &listed) {
            return Setup([=](const QString &home, const QString &config) {
                const QString folder = home + "/课件";
                QVERIFY(makeFifo(folder + "/live.ts"));
                QVERIFY(QFile::link("/dev/zero", folder + "/zero.mp4"));
                QString list = "#EXTM3U\n#EXT-X-TARGETDURATION:10\n";
                for (const QString &file : listed.split(' '))
                    list += "#EXTINF:10,\n" + folder + "/" + file + "\n";
                QVERIFY(writeFile(folder + "/" + name, list.toUtf8() + "#EXT-X-ENDLIST\n"));
                QVERIFY(writeFile(config + "/basic/scenes.json",
                                  collectionWith(QJsonObject{{"id", "ffmpeg_source"},
                                                             {"name", "讲解视频"},
                                                             {"settings", QJsonObject{{"local_file", folder + "/" + name},
                                                                                      {"is_local_file", true}}}})));
            });
        };
        const Setup fifoListed = [](const QString &home, const QString &) {
            QCOMPARE(fileType(home + "/课件/live.ts"), QString("fifo"));
        };
        QTest::newRow("media file a playlist of a FIFO")
            << playlist("lesson.m3u8", "live.ts zero.mp4") << QStringLiteral("未能显示：讲解视频") << fifoListed;
        QTest::newRow("media file a playlist of /dev/zero, named .mp4")
            << playlist("lesson.mp4", "zero.mp4 live.ts") << QStringLiteral("未能显示：讲解视频") << fifoListed;
        // An animated picture keeps every frame whole on its canvas, which
        // grows to the frames whatever the header says.
        auto gif = [](const QByteArray &bytes) {
            return Setup([=](const QString &home, const QString &config) {
                QVERIFY(writeFile(home + "/moving.gif", bytes));
                QVERIFY(writeFile(config + "/basic/scenes.json",
                                  collectionWith(QJsonObject{{"id", "image_source"},
                                                             {"name", "挂图"},
                                                             {"settings", QJsonObject{{"file", home + "/moving.gif"}}}})));
            });
        };
        QTest::newRow("image file a GIF of 120 frames on 2048 x 2048")
            << gif(bigpictures::gif(2048, 2048, 120, 1, 1)) << QStringLiteral("未能显示：挂图")
            << Setup([](const QString &, const QString &) {});
        QTest::newRow("image file a GIF saying 1 x 1 with 5 frames of 4000 x 4000")
            << gif(bigpictures::gif(1, 1, 5, 4000, 4000)) << QStringLiteral("未能显示：挂图")
            << Setup([](const QString &, const QString &) {});
        QTest::newRow("slide page a FIFO")
            << Setup([](const QString &, const QString &config) {
                   const QString folder = config + "/ppt_cache/101";
                   QVERIFY(writeFile(folder + "/第一章.name", ""));
                   QVERIFY(makeFifo(folder + "/1.jpg"));
                   QVERIFY(writeFile(config + "/basic/scenes.json", collectionWith(slideSource(folder + "/1.jpg", 101))));
               })
            << QStringLiteral("未能显示：课件") << Setup([](const QString &, const QString &config) {
                   QCOMPARE(fileType(config + "/ppt_cache/101/1.jpg"), QString("fifo"));
               });

        // The whiteboard's pages under a link to a folder of the teacher's:
        // the link goes, the folder keeps every file.
        QTest::newRow("whiteboard folder a link")
            << Setup([](const QString &home, const QString &config) {
                   QVERIFY(writeFile(home + "/教案/第一课.docx", "lesson"));
                   QVERIFY(writeFile(home + "/教案/1.jpg", "not a page"));
                   QVERIFY(QDir().mkpath(config + "/ppt_cache"));
                   QVERIFY(QFile::link(home + "/教案", config + "/ppt_cache/0"));
                   QVERIFY(writeFile(config + "/basic/scenes.json", collectionWith(slideSource(QString(), 0))));
               })
            << QString() << Setup([](const QString &home, const QString &config) {
                   QCOMPARE(QDir(home + "/教案").entryList(QDir::Files), QStringList({"1.jpg", "第一课.docx"}));
                   QCOMPARE(fileType(config + "/ppt_cache/0"), QString("dir"));
                   QCOMPARE(modeOf(config + "/ppt_cache/0"), 0700);
                   QCOMPARE(modeOf(config + "/ppt_cache/0/1.jpg"), 0600);
                   QCOMPARE(QDir(config + "/ppt_cache/0").entryList({"*.jpg"}, QDir::Files).size(), 50);
               });
    }

    void oddFolderItem()
    {
        QFETCH(Setup, setup);
        QFETCH(QString, told);
        QFETCH(Setup, check);
        setup(home->path(), config());
        if (!needsMountsWhy.isEmpty())
            QSKIP(qPrintable(needsMountsWhy));
        if (QTest::currentTestFailed())
            return;

        QElapsedTimer clock;
        clock.start();
        start();
        QVERIFY2(waitForClass(90000), noClass().constData());
        const qint64 classMs = clock.elapsed();
        const bool toldIt =
            told.isEmpty() || QTest::qWaitFor([&] { return QString::fromUtf8(output()).contains(told); }, 10000);
        const QByteArray toldOutput = outputTail();
        const long peak = peakMb();
        const qint64 read = ProcessResources::bytesRead(QString::number(vexa->processId()));
        QStringList left;
        clock.restart();
        const bool ended = closeAll(30000, &left);
        qInfo("class up after %lld ms; peak %ld MB, %lld MB read; %s %lld ms after its windows were closed", classMs,
              peak, read >> 20, ended ? "ended" : "still running", clock.elapsed());
        QVERIFY2(toldIt, toldOutput.constData());
        QVERIFY2(ended, qPrintable("still open: " + left.join(", ")));
        QCOMPARE(vexa->exitStatus(), QProcess::NormalExit);
        QCOMPARE(vexa->exitCode(), 0);
        QVERIFY2(peak < processBoundMb, qPrintable(QString("%1 MB").arg(peak)));
        QVERIFY2(read >= 0 && (read >> 20) < 256, qPrintable(QString("%1 MB read").arg(read >> 20)));
        check(home->path(), config());

        // The next start is sound: no copy of the program is left behind
        // (it would be told the program runs), and the class opens again.
        start();
        QVERIFY2(waitForClass(90000), noClass().constData());
        QVERIFY2(closeAll(30000, &left), qPrintable("still open: " + left.join(", ")));
        QCOMPARE(vexa->exitStatus(), QProcess::NormalExit);
        QCOMPARE(vexa->exitCode(), 0);
    }
};

int main(int argc, char **argv)
{
    // Before any thread exists: a mount namespace of the test's own, where
    // a row's small or read-only file system stays with the test.
    privateMounts = ::geteuid() == 0 && ::unshare(CLONE_NEWNS) == 0 &&
                    ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    QApplication app(argc, argv);
    TestStudioFolder test;
    return QTest::qExec(&test, argc, argv);
}
#include "test_studio_folder.moc"
