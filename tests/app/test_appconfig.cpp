// Configuration wrapper, paths, time text and the locale files.
#include "app/IniConfig.h"
#include "app/Paths.h"
#include "app/StartUp.h"
#include "livewindow/SceneCollection.h"

#include <util/text-lookup.h>

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>
#include <QTimeZone>

#include <csignal>
#include <functional>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

// Writes new content to the file at the path the way one of the program's
// writers does; false when it reported a failure.
using Writer = std::function<bool(const std::string &path)>;
// The data table keeps each Writer in a QVariant, so addColumn<Writer> and QFETCH(Writer, ...)
// need the type declared to Qt's meta-type system. The declaration has to stand at global scope
// and ahead of those uses.
Q_DECLARE_METATYPE(Writer)

class TestAppConfig : public QObject {
    Q_OBJECT

private slots:
    void closedWrapperRefusesEverything();
    void openArguments();
    void defaultsStayInMemory();
    void signedValuesStaySigned();
    void doubleDefaultIsTruncatedInteger_data();
    void doubleDefaultIsTruncatedInteger();
    void saveFailureNamesTheFile();
    void everyWriterIsWholeOrNothing_data();
    void everyWriterIsWholeOrNothing();
    void damagedTextIsRecognised_data();
    void damagedTextIsRecognised();
    void damagedFileIsKeptAside();
    void configPathIsUnderXdgConfigHome();
    void configPathWithLongHome();
    void dataPathNeedsTheDataFolder();
    void timeTextIsUtcPlus8();
    void localeFilesAreComplete();
    void localeLookupFallsBackToDefaultLanguage();
    void datesFollowTheInterfaceLanguage_data();
    void datesFollowTheInterfaceLanguage();
};

// A wrapper that was never opened has no file to work on. Reading, writing, setting a default,
// asking for a user value and saving must each throw std::invalid_argument with the same text,
// rather than return an empty value or do nothing.
void TestAppConfig::closedWrapperRefusesEverything()
{
    IniConfig config;
    // Each call is passed in as a lambda so that it gets a try block of its own. QFAIL and
    // QCOMPARE return from this helper only, so the remaining calls are still tried after one has
    // failed.
    auto expectNotOpen = [](auto &&call) {
        try {
            call();
            QFAIL("no exception");
        } catch (const std::invalid_argument &error) {
            QCOMPARE(QString(error.what()), QString("File not open"));
        }
    };
    expectNotOpen([&] { config.get<std::string>("General", "Language"); });
    expectNotOpen([&] { config.set("General", "Language", std::string("en-US")); });
    expectNotOpen([&] { config.setDefault("General", "Language", "zh-CN"); });
    expectNotOpen([&] { config.hasUserValue("General", "Language"); });
    expectNotOpen([&] { config.save("tmp", ""); });
}

// Walks one wrapper through its states: two refused opens leave the handle null, a good open sets
// it, a bad open type changes nothing, and a failed open ends with neither handle nor path. The
// steps share the same object, so their order matters.
void TestAppConfig::openArguments()
{
    QTemporaryDir dir;
    const std::string path = dir.filePath("a.ini").toStdString();
    IniConfig config;
    // The exception type tells the two refusals apart: a bad argument (empty path) is
    // std::invalid_argument, while a file that has to exist and doesn't is std::runtime_error.
    QVERIFY_EXCEPTION_THROWN(config.open("", CONFIG_OPEN_ALWAYS), std::invalid_argument);
    QVERIFY_EXCEPTION_THROWN(config.open(dir.filePath("missing.ini").toStdString(), CONFIG_OPEN_EXISTING),
                             std::runtime_error);
    QVERIFY(!config.handle);

    config.open(path, CONFIG_OPEN_ALWAYS);
    QVERIFY(config.handle);
    // This value is never saved, so it exists only in the open handle. Reading "c" back after the
    // refused open shows that the handle was neither closed nor loaded again from disk.
    config.set("A", "B", std::string("c"));
    // A bad open type leaves the open file alone.
    try {
        // The type has to be checked before the old file is closed. In the other order, the get
        // below would throw "File not open" instead of returning "c".
        config.open(path, 2);
        QFAIL("no exception");
    } catch (const std::invalid_argument &error) {
        QCOMPARE(QString(error.what()), QString("openType"));
    }
    QCOMPARE(config.get<std::string>("A", "B"), std::string("c"));

    // A failed open closes the previous file.
    try {
        // Here the arguments are valid but the folder "nope" does not exist, so the open gets as
        // far as giving up the previous file. The wrapper must then count as closed, with no
        // handle and an empty path, and not go on pointing at a.ini.
        config.open(dir.filePath("nope/missing.ini").toStdString(), CONFIG_OPEN_EXISTING);
        QFAIL("no exception");
    } catch (const std::runtime_error &error) {
        QVERIFY(QString(error.what()).startsWith("Failed to open \""));
    }
    QVERIFY(!config.handle);
    QVERIFY(config.path.empty());
}

// A default answers get but is not a user value and must not reach the file. A value from set is a
// user value at once and is written by save. The inner block destroys the wrapper before the file
// is read back as plain bytes, so the checks see the disk and not the wrapper's memory.
void TestAppConfig::defaultsStayInMemory()
{
    QTemporaryDir dir;
    const std::string path = dir.filePath("global.ini").toStdString();
    {
        IniConfig config;
        config.open(path, CONFIG_OPEN_ALWAYS);
        config.setDefault("General", "Language", "zh-CN");
        config.setDefault("General", "MaxLogs", 10u);
        config.setDefault("BasicWindow", "SnappingEnabled", true);
        QCOMPARE(config.get<std::string>("General", "Language"), std::string("zh-CN"));
        QCOMPARE(config.get<uint64_t>("General", "MaxLogs"), uint64_t(10));
        QVERIFY(config.get<bool>("BasicWindow", "SnappingEnabled"));
        // Nothing has set this key yet and it has no default: the answer is an empty string, not
        // an exception.
        QCOMPARE(config.get<std::string>("Misc", "LastOpenTime"), std::string());
        QVERIFY(!config.hasUserValue("General", "Language"));

        config.set("Misc", "LastOpenTime", std::string("2024-03-01 18:05:09"));
        QVERIFY(config.hasUserValue("Misc", "LastOpenTime")); // before any save
        // The empty second argument asks for no backup. The checks at the end hold save to that:
        // no global.ini.tmp is left, and global.ini is the only file in the folder.
        config.save("tmp", "");
    }
    QFile file(QString::fromStdString(path));
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray text = file.readAll();
    QVERIFY(text.contains("LastOpenTime=2024-03-01 18:05:09"));
    QVERIFY2(!text.contains("Language"), text.constData());
    QVERIFY(!QFile::exists(QString::fromStdString(path) + ".tmp"));
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList{"global.ini"}); // no backup
}

// A negative number must survive the trip through the file. If -1 were stored as unsigned 64-bit,
// the text would be 18446744073709551615, and the string comparison below would show it.
void TestAppConfig::signedValuesStaySigned()
{
    QTemporaryDir dir;
    const std::string path = dir.filePath("s.ini").toStdString();
    {
        IniConfig config;
        config.open(path, CONFIG_OPEN_ALWAYS);
        config.set("General", "InfoIncrement", -1);
        config.set("General", "Count", 7u);
        config.save("tmp", "");
    }
    // A new wrapper loads the file from disk, so the values below come from the written text and
    // not from the memory of the wrapper that set them.
    IniConfig config;
    config.open(path, CONFIG_OPEN_EXISTING);
    QCOMPARE(config.get<int>("General", "InfoIncrement"), -1);
    QCOMPARE(config.get<int64_t>("General", "InfoIncrement"), int64_t(-1));
    QCOMPARE(config.get<std::string>("General", "InfoIncrement"), std::string("-1"));
    QCOMPARE(config.get<unsigned>("General", "Count"), 7u);
}

// Truncation goes towards zero, which only the negative row can show: -2.9 becomes "-2", where
// rounding down would give "-3". The fraction is lost when the default is stored, so reading it
// back as a double gives 2.0 for 2.9.
void TestAppConfig::doubleDefaultIsTruncatedInteger_data()
{
    QTest::addColumn<double>("value");
    QTest::addColumn<QString>("stored");
    QTest::addColumn<double>("read");
    QTest::newRow("10.0") << 10.0 << "10" << 10.0;
    QTest::newRow("2.9") << 2.9 << "2" << 2.0;
    QTest::newRow("-2.9") << -2.9 << "-2" << -2.0;
}

void TestAppConfig::doubleDefaultIsTruncatedInteger()
{
    QFETCH(double, value);
    QFETCH(QString, stored);
    QFETCH(double, read);
    QTemporaryDir dir;
    IniConfig config;
    config.open(dir.filePath("d.ini").toStdString(), CONFIG_OPEN_ALWAYS);
    config.setDefault("BasicWindow", "SnapDistance", value);
    // Reading the default as a string shows the stored form itself. The double read after it could
    // not tell "10" from "10.0".
    QCOMPARE(QString::fromStdString(config.get<std::string>("BasicWindow", "SnapDistance")), stored);
    QCOMPARE(config.get<double>("BasicWindow", "SnapDistance"), read);
}

void TestAppConfig::saveFailureNamesTheFile()
{
    QTemporaryDir dir;
    const QString folder = dir.filePath("sub");
    QVERIFY(QDir().mkpath(folder));
    const std::string path = (folder + "/x.ini").toStdString();
    IniConfig config;
    config.open(path, CONFIG_OPEN_ALWAYS);
    config.set("A", "B", 1);
    // The folder goes after the open and before the save, so the open succeeds and only the save
    // can fail. Removing it earlier would test a different error.
    QVERIFY(QDir(folder).removeRecursively());
    try {
        config.save("tmp", "");
        QFAIL("no exception");
    } catch (const std::runtime_error &error) {
        QCOMPARE(QString(error.what()), QString("Failed to save \"%1\"").arg(QString::fromStdString(path)));
    }
    // A failed save must not drop the changed value, so a caller can still use it or try to save
    // again.
    QCOMPARE(config.get<int>("A", "B"), 1); // still in memory
}

namespace {

// The marker keeps a missing or unreadable file from passing for an empty one: comparisons with
// the expected bytes then fail, and the test output shows "<unreadable>".
QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<unreadable>");
}

bool writeBytes(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

// Whether this test has a mount namespace of its own (root), where a small
// file system can be filled up.
bool privateMounts = false;

// Takes every free byte of the file system that holds folder.
bool fillUp(const QString &folder)
{
    // Unbuffered, so that each write goes straight to the file system and its failure comes back
    // from write itself. With QFile's buffer, a full disk would show up only at a later flush.
    QFile filler(folder + "/filler");
    if (!filler.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        return false;
    // Whole 4096-byte blocks fill the space quickly, and single bytes then take what is left when
    // another block no longer fits. The filler file is left in place, since deleting it would free
    // the space again.
    const QByteArray block(4096, 'x'), byte(1, 'x');
    while (filler.write(block) > 0) {
    }
    while (filler.write(byte) > 0) {
    }
    return true;
}

} // namespace

// Each writer of the teacher's settings: the settings files (a save, the
// repair of a damaged one) and the scene collection. A link planted where
// it writes (its temporary names, its backup, the file itself) is replaced,
// never written through; on a full disk the write fails and the file keeps
// every byte it had, with nothing left beside it.
void TestAppConfig::everyWriterIsWholeOrNothing_data()
{
    QTest::addColumn<Writer>("write");
    QTest::addColumn<QByteArray>("old");       // what the file holds before
    QTest::addColumn<QByteArray>("written");   // a part of what it holds after
    // Builds one section with the lines "Key0=value 0" to "Key29=value 29". The last of them
    // serves as the sign that the repair kept the readable lines down to the end of the file.
    QByteArray settings = "[Misc]\n";
    for (int i = 0; i < 30; ++i)
        settings += "Key" + QByteArray::number(i) + "=value " + QByteArray::number(i) + "\n";

    // The writer turns exceptions into false, so that all the rows report failure in the same way
    // and the test body needs no case of its own for each writer.
    QTest::newRow("settings file") << Writer([](const std::string &path) {
        try {
            IniConfig config;
            config.open(path, CONFIG_OPEN_ALWAYS);
            config.set("Misc", "LastOpenTime", std::string("2024-03-01 18:05:09"));
            config.save("tmp", "");
            return true;
        } catch (const std::exception &) {
            return false;
        }
    }) << settings << QByteArray("LastOpenTime=2024-03-01 18:05:09");
    // keepDamagedIniAside returns the path of the copy, and an empty string when there was nothing
    // to set aside. The two bytes ff fe are not valid UTF-8, so the file counts as damaged and an
    // empty result means failure here.
    QTest::newRow("damaged settings file repaired") << Writer([](const std::string &path) {
        try {
            return !keepDamagedIniAside(path).empty();
        } catch (const std::exception &) {
            return false;
        }
    }) << settings + "\xff\xfe junk\n" << QByteArray("Key29=value 29\n");
    // Spaces before the opening brace are plain whitespace in JSON, so the text stays valid while
    // growing to over 2000 bytes. The expected part stands at the very end, so a file cut short
    // would not contain it.
    QTest::newRow("scene collection") << Writer([](const std::string &path) {
        return scenecollection::write(std::string(2000, ' ') + "{\"current_scene\": \"课堂\"}", path);
    }) << QByteArray("{\"current_scene\": \"旧场景\"}") << QByteArray("\"current_scene\": \"课堂\"");
}

void TestAppConfig::everyWriterIsWholeOrNothing()
{
    QFETCH(Writer, write);
    QFETCH(QByteArray, old);
    QFETCH(QByteArray, written);
    QTemporaryDir dir;
    const QString path = dir.filePath("file");
    const QString victim = dir.filePath("elsewhere");
    const QByteArray kept = "the teacher's own file\n";
    QVERIFY(writeBytes(victim, kept));
    QVERIFY(writeBytes(path, old));
    // All three links lead to the same victim file. A writer that opened any of these names and
    // wrote through it would change the victim, which is compared with its old bytes after each
    // round.
    for (const char *name : {".tmp", ".readable", ".bak"})
        QVERIFY(QFile::link(victim, path + name));

    // Hidden and System are needed here: the first lists names that start with a dot, such as the
    // ".file." temporaries, and the second lists links whose target is gone. A plain listing would
    // miss both.
    const auto entries = [](const QString &folder) {
        return QDir(folder).entryList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot);
    };

    // With room: written whole, through no link.    // With room: written whole, through no link.
    QVERIFY(write(path.toStdString()));
    const QByteArray now = readAll(path);
    QVERIFY2(now.contains(written), now.constData());
    QCOMPARE(readAll(victim), kept);
    QCOMPARE(QFileInfo(path).isSymLink(), false);
    for (const QString &name : entries(dir.path()))
        QVERIFY2(!name.startsWith(".file."), qPrintable(name)); // no temporary left

    // The file itself a link: replaced, never written through.
    QVERIFY(QFile::remove(path));
    QVERIFY(writeBytes(dir.filePath("target"), old));
    QVERIFY(QFile::link(dir.filePath("target"), path));
    QVERIFY(write(path.toStdString()));
    QCOMPARE(QFileInfo(path).isSymLink(), false);
    QVERIFY(readAll(path).contains(written));
    QCOMPARE(readAll(dir.filePath("target")), old);
    QCOMPARE(readAll(victim), kept);

    // On a full disk: the write fails, and the file keeps every byte it had
    // with nothing left beside it.
    if (!privateMounts)
        QSKIP("a full file system needs a mount namespace of its own (root)");
    const QString small = dir.filePath("small");
    QVERIFY(QDir().mkpath(small));
    // A file system of 64 KiB fills up at once and leaves the real disk alone. It is mounted in
    // the namespace that main set up, so other processes do not see it.
    QCOMPARE(::mount("tmpfs", QFile::encodeName(small).constData(), "tmpfs", 0, "size=64k"), 0);
    // The guard unmounts on each way out, including the early returns of QVERIFY and QCOMPARE. It
    // is declared after dir and so destroyed before it, which means the mount is gone when
    // QTemporaryDir deletes the folder. MNT_DETACH works even while something in the mount is
    // still open.
    struct Unmount {
        QByteArray path;
        ~Unmount() { ::umount2(path.constData(), MNT_DETACH); }
    } unmount{QFile::encodeName(small)};
    const QString onFull = small + "/file";
    QVERIFY(writeBytes(onFull, old));
    QVERIFY(fillUp(small));
    // Listed after the disk was filled, so the filler and the old file are both in it. An equal
    // list after the failed write means that no temporary, backup or copy was added.
    const QStringList before = entries(small);
    QVERIFY(!write(onFull.toStdString()));
    QCOMPARE(readAll(onFull), old);
    QCOMPARE(entries(small), before);
}



// The first five rows are texts that must pass as they are, among them an empty file, Windows line
// ends, a byte order mark and a key without a value. Treating any of these as damaged would set
// aside a good settings file. The other rows each hold a single kind of damage.
void TestAppConfig::damagedTextIsRecognised_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("damaged");
    QTest::newRow("empty") << QByteArray() << false;
    QTest::newRow("sections, comments, blanks") << QByteArray("; note\n\n[General]\nLanguage=zh-CN\n# x\n[Misc]\nA = b c\n") << false;
    QTest::newRow("CRLF and BOM") << QByteArray("\xEF\xBB\xBF[General]\r\nLanguage=zh-CN\r\n") << false;
    QTest::newRow("Chinese value") << QByteArray("[Audio]\nMonitoringDeviceName=默认\n") << false;
    QTest::newRow("empty value") << QByteArray("[Misc]\nLastStreamTime=\n") << false;
    // The text is built in two parts because a QByteArray made from a plain C string ends at the
    // first zero byte. The 21 counts "[General]" and its line end (10), "Language=" (9) and "zh"
    // (2).
    QTest::newRow("zero byte") << QByteArray("[General]\nLanguage=zh", 21) + QByteArray(1, '\0') + "CN\n" << true;
    QTest::newRow("not UTF-8") << QByteArray("[General]\nLanguage=\xff\xfe\n") << true;
    // c0 af is a two-byte spelling of "/", which UTF-8 allows only as the single byte 2f. The next
    // row stops after two bytes of a three-byte character.
    QTest::newRow("overlong UTF-8") << QByteArray("[General]\nA=\xc0\xaf\n") << true;
    QTest::newRow("cut UTF-8") << QByteArray("[General]\nA=\xe4\xb8") << true;
    QTest::newRow("line without =") << QByteArray("[General]\nLanguage zh-CN\n") << true;
    QTest::newRow("value before any section") << QByteArray("Language=zh-CN\n[General]\n") << true;
    QTest::newRow("open section") << QByteArray("[General\nLanguage=zh-CN\n") << true;
    QTest::newRow("no key") << QByteArray("[General]\n=zh-CN\n") << true;
    QTest::newRow("prose") << QByteArray("this is not a settings file\n") << true;
}

void TestAppConfig::damagedTextIsRecognised()
{
    QFETCH(QByteArray, text);
    QFETCH(bool, damaged);
    QCOMPARE(iniTextDamaged(text.toStdString()), damaged);
}

void TestAppConfig::damagedFileIsKeptAside()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("global.ini");
    // With no file at the path there is nothing to keep: the result is empty and no exception is
    // thrown. The healthy file below gives the same empty result, and the folder must still hold
    // just that one file.
    QCOMPARE(QString::fromStdString(keepDamagedIniAside(path.toStdString())), QString()); // no file

    QFile good(path);
    QVERIFY(good.open(QIODevice::WriteOnly));
    good.write("[General]\nLanguage=zh-CN\n");
    good.close();
    QCOMPARE(QString::fromStdString(keepDamagedIniAside(path.toStdString())), QString());
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files).size(), 1);

    // Each damaged state gets a copy of its own, byte for byte.
    QByteArray junk(4096, '\0');
    // Fills the block with a fixed pattern: 07 for i = 0, 8a for i = 1, 0d for i = 2. As 131 is
    // odd, any 256 bytes in a row hold each byte value once, zero and line ends included, so a
    // copy that treated the data as text would differ.
    for (int i = 0; i < junk.size(); ++i)
        junk[i] = char((i * 131 + 7) & 0xff);
    QList<QString> asides;
    for (int round = 0; round < 2; ++round) {
        QFile bad(path);
        QVERIFY(bad.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // The round number at the end makes the two damaged states differ by one byte. The second
        // copy needs a name of its own even though both are made in quick succession, and the
        // first is read again after the loop to show that it was not overwritten.
        bad.write(junk + QByteArray::number(round));
        bad.close();
        const QString aside = QString::fromStdString(keepDamagedIniAside(path.toStdString()));
        QVERIFY(aside.startsWith(path + ".damaged-"));
        QVERIFY(!asides.contains(aside));
        asides << aside;
        QFile copy(aside);
        QVERIFY(copy.open(QIODevice::ReadOnly));
        QCOMPARE(copy.readAll(), junk + QByteArray::number(round));
    }
    QFile first(asides.first());
    QVERIFY(first.open(QIODevice::ReadOnly));
    QCOMPARE(first.readAll(), junk + "0");

    // The file itself keeps the lines that read as settings, nothing else.
    const QByteArray mixed = QByteArray("[General]\r\nLanguage=zh-CN\r\n\xff\xfe=junk\nstray words\n[Misc]\nA=") +
                             QByteArray(1, '\0') + "\nLastOpenTime=2024-01-02 03:04:05\n";
    QFile bad(path);
    QVERIFY(bad.open(QIODevice::WriteOnly | QIODevice::Truncate));
    bad.write(mixed);
    bad.close();
    QVERIFY(!keepDamagedIniAside(path.toStdString()).empty());
    QVERIFY(bad.open(QIODevice::ReadOnly));
    QCOMPARE(bad.readAll(), QByteArray("[General]\nLanguage=zh-CN\n[Misc]\nLastOpenTime=2024-01-02 03:04:05\n"));
}

void TestAppConfig::configPathIsUnderXdgConfigHome()
{
    QTemporaryDir dir;
    qputenv("XDG_CONFIG_HOME", dir.path().toUtf8());
    QCOMPARE(QString::fromStdString(configPath()), dir.path() + "/zenta-v2/");
    // configPath ends with a slash, so a folder name can be added directly. The parent zenta-v2
    // does not exist yet and is made as well. The result is 0 for a folder that was created and 1
    // for one already there.
    QCOMPARE(makeDirectories(configPath() + "crashes"), 0);
    QCOMPARE(makeDirectories(configPath() + "crashes"), 1); // exists: no error
    QVERIFY(QFileInfo(dir.path() + "/zenta-v2/crashes").isDir());
}

void TestAppConfig::configPathWithLongHome()
{
    // Longer than any fixed path buffer: the whole path comes back, nothing more.
    const QString longHome = "/tmp/" + QString(600, 'h');
    qputenv("XDG_CONFIG_HOME", longHome.toUtf8());
    QCOMPARE(QString::fromStdString(configPath()), longHome + "/zenta-v2/");
}

void TestAppConfig::dataPathNeedsTheDataFolder()
{
    const QString old = QDir::currentPath();
    QTemporaryDir dir;
    QVERIFY(QDir().mkpath(dir.filePath("a/b")));
    // dataPath looks relative to the working directory. From a/b, "../../data/" leads to the data
    // folder directly under dir, which is missing for the first call and created before the
    // second.
    QVERIFY(QDir::setCurrent(dir.filePath("a/b")));
    try {
        dataPath();
        QFAIL("no exception");
    } catch (const std::runtime_error &error) {
        QCOMPARE(QString(error.what()), QString("Could not find file \"../../data/\""));
    }
    QVERIFY(QDir().mkpath(dir.filePath("data")));
    QCOMPARE(QString::fromStdString(dataPath()), QString("../../data/"));
    QDir::setCurrent(old);
}

void TestAppConfig::timeTextIsUtcPlus8()
{
    // The machine's zone must not matter.
    qputenv("TZ", "America/Los_Angeles");
    tzset();
    const QDateTime before = QDateTime::currentDateTimeUtc();
    const QString text = currentTimeString();
    QVERIFY(QRegularExpression("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d$").match(text).hasMatch());
    QDateTime parsed = QDateTime::fromString(text, "yyyy-MM-dd hh:mm:ss");
    // setTimeZone keeps the clock reading and changes only what it means: 28800 seconds is 8
    // hours, so 18:05:09 stands for 10:05:09 UTC. The two seconds of tolerance cover the dropped
    // fraction and the time between the two clock readings.
    parsed.setTimeZone(QTimeZone(28800));
    QVERIFY(qAbs(parsed.toUTC().secsTo(before)) <= 2);
    qunsetenv("TZ");
    tzset();
}

namespace {
QString localeFolder()
{
    return QStringLiteral(ZENTA_SOURCE_DIR "/data/vexadesk/locale/");
}

QSet<QString> localeKeys(const QString &file)
{
    QSet<QString> keys;
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly))
        return keys;
    // The key is what stands before the first "=", so a value may hold more of them. Lines without
    // "=" or starting with it are skipped. An unreadable file gives an empty set, which the caller
    // reports with the file's name.
    for (const QByteArray &line : f.readAll().split('\n')) {
        const int eq = line.indexOf('=');
        if (eq > 0)
            keys.insert(QString::fromUtf8(line.left(eq).trimmed()));
    }
    return keys;
}
} // namespace

void TestAppConfig::localeFilesAreComplete()
{
    // Every key the code looks up, in every language the settings offer.
    QSet<QString> used;
    // Matches a key written as a string literal in the call itself, with an optional first
    // argument ending in textLookup and an optional QStringLiteral around the key. For
    // localeText("General.AppName") it captures General.AppName. A key passed in a variable is not
    // collected.
    const QRegularExpression call(
        "(?:localeText|uiText|text_lookup_getstr)\\s*\\((?:[^,()]*textLookup\\s*,\\s*)?\\s*(?:QStringLiteral\\()?\"([^\"]+)\"");
    for (const char *folder : {"/src", "/updater"}) {
        QDirIterator it(QStringLiteral(ZENTA_SOURCE_DIR) + folder, {"*.cpp", "*.h"}, QDir::Files,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            QFile source(it.next());
            QVERIFY(source.open(QIODevice::ReadOnly));
            auto matches = call.globalMatch(QString::fromUtf8(source.readAll()));
            while (matches.hasNext())
                used.insert(matches.next().captured(1));
        }
    }
    // Guards the scan itself. If the pattern or the folders stopped matching, the set would be
    // empty and the loop over its keys would pass without checking anything.
    QVERIFY(used.contains("General.AppName"));

    QSet<QString> reference;
    for (const QString language : {"zh-CN", "zh-TW", "en-US"}) {
        const QString file = localeFolder() + language + ".ini";
        const QSet<QString> keys = localeKeys(file);
        QVERIFY2(!keys.isEmpty(), qPrintable(file));
        for (const QString &key : used)
            QVERIFY2(keys.contains(key), qPrintable(language + ": missing " + key));
        // The first language, zh-CN, becomes the reference, so its own comparison holds trivially.
        // The others must have the same set, which catches surplus keys as well as missing ones.
        if (reference.isEmpty())
            reference = keys;
        QVERIFY2(keys == reference, qPrintable(language + ": keys differ from zh-CN"));

        // Loads the file through libobs too, since localeKeys only splits lines and would not
        // notice a file the real parser refuses. The text belongs to the lookup, so it is compared
        // before the lookup is destroyed.
        lookup_t *lookup = text_lookup_create(file.toUtf8().constData());
        QVERIFY(lookup);
        const char *text = nullptr;
        QVERIFY(text_lookup_getstr(lookup, "General.AppName", &text));
        QCOMPARE(QString::fromUtf8(text), QString("Zenta"));
        text_lookup_destroy(lookup);
    }
}

void TestAppConfig::localeLookupFallsBackToDefaultLanguage()
{
    // No application text lookup in this process: a key has the default
    // language's text, one that no file has is its own text. The texts come
    // from the build, whatever lies against the working directory.
    const QString old = QDir::currentPath();
    QTemporaryDir dir;
    QVERIFY(QDir().mkpath(dir.filePath("a/b")));
    QVERIFY(QDir().mkpath(dir.filePath("data/vexadesk/locale")));
    QFile decoy(dir.filePath("data/vexadesk/locale/zh-CN.ini"));
    QVERIFY(decoy.open(QIODevice::WriteOnly));
    decoy.write("ControlBar.StartStreaming=\"not the build's\"\n");
    decoy.close();
    // From a/b, the decoy lies exactly where "../../data/vexadesk/locale/" leads, so a lookup that
    // went by the working directory would return its text. The old directory is restored before
    // the comparisons, so a failed one cannot leave the process inside a deleted folder.
    QVERIFY(QDir::setCurrent(dir.filePath("a/b")));
    const std::string text = localeText("ControlBar.StartStreaming");
    QDir::setCurrent(old);
    QCOMPARE(text, std::string("开始直播"));
    QCOMPARE(localeText("No.Such.Key"), std::string("No.Such.Key"));
}

void TestAppConfig::datesFollowTheInterfaceLanguage_data()
{
    QTest::addColumn<QByteArray>("globalIni");
    QTest::addColumn<QByteArray>("lcAll");
    QTest::addColumn<QString>("date");
    QTest::newRow("Chinese") << QByteArray("[General]\nLanguage=zh-CN\n") << QByteArray() << "2026年12月15日";
    QTest::newRow("English") << QByteArray("[General]\nLanguage=en-US\n") << QByteArray() << "December 15, 2026";
    // LC_ALL normally outranks the other locale variables, so this row shows that the stored
    // language wins even over it. In the last row, "../x" must not be used as a language and the
    // default applies.
    QTest::newRow("English over LC_ALL") << QByteArray("[General]\nLanguage=en-US\n") << QByteArray("zh_CN.UTF-8")
                                         << "December 15, 2026";
    QTest::newRow("no file: the default language") << QByteArray() << QByteArray("C.UTF-8") << "2026年12月15日";
    QTest::newRow("not a language name") << QByteArray("[General]\nLanguage=../x\n") << QByteArray()
                                         << "2026年12月15日";
}

// A process started with a stored language shows dates in it (the file
// dialog's "modified" column takes the same locale).
void TestAppConfig::datesFollowTheInterfaceLanguage()
{
    QFETCH(QByteArray, globalIni);
    QFETCH(QByteArray, lcAll);
    QFETCH(QString, date);
    QTemporaryDir home;
    QVERIFY(QDir().mkpath(home.path() + "/zenta-v2"));
    if (!globalIni.isEmpty()) {
        QFile file(home.path() + "/zenta-v2/global.ini");
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(globalIni);
    }
    // The locale is settled when a process starts up, so each row needs a fresh one. The test
    // program runs itself with --print-date, and main answers that argument without running any
    // tests.
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_CONFIG_HOME", home.path());
    env.insert("LANG", "C.UTF-8");
    env.remove("LC_TIME");
    if (lcAll.isEmpty())
        env.remove("LC_ALL");
    else
        env.insert("LC_ALL", QString::fromUtf8(lcAll));
    child.setProcessEnvironment(env);
    child.start(QCoreApplication::applicationFilePath(), {"--print-date"});
    QVERIFY(child.waitForFinished(20000));
    QCOMPARE(child.exitCode(), 0);
    const QString printed = QString::fromUtf8(child.readAllStandardOutput()).trimmed();
    // Looks for the date within the line because the long format may also print the weekday.
    QVERIFY2(printed.contains(date), qPrintable(printed));
}

int main(int argc, char **argv)
{
    // The child of datesFollowTheInterfaceLanguage: set up as the program
    // does, then a date in the system locale.
    if (argc > 1 && qstrcmp(argv[1], "--print-date") == 0) {
        datesInInterfaceLanguage();
        QCoreApplication app(argc, argv);
        printf("%s\n", QLocale::system().toString(QDate(2026, 12, 15), QLocale::LongFormat).toUtf8().constData());
        return 0;
    }
    // Before any thread exists: a mount namespace of the test's own.
    privateMounts = ::geteuid() == 0 && ::unshare(CLONE_NEWNS) == 0 &&
                    ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    QCoreApplication app(argc, argv);
    TestAppConfig test;
    return QTest::qExec(&test, argc, argv);
}
#include "test_appconfig.moc"
