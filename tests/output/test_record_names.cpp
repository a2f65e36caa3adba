/*
 * Checks how a recording's path is built from a folder, a name format and an extension, and when a
 * folder counts as having room to record. Tests with a matching _data function run once per row,
 * fetching their inputs and expected result by column name. Files are made inside one temporary
 * directory that lives for the whole run, so tests use separate sub-folders where leftovers would
 * change a result. The libobs environment is started before the first test and released after the
 * last.
 */
#include <QtTest>

#include "ObsTestEnv.h"
#include "scene/RecordFileName.h"

#include <util/config-file.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <memory>
#include <stdexcept>

namespace {
// Creates an empty file, or empties an existing one, so it can be called again for the same path.
// The file closes when the local QFile goes out of scope.
void touch(const QString &path)
{
    QFile file(path);
    QVERIFY2(file.open(QIODevice::WriteOnly), qPrintable(path));
}

QString fileNameOf(const std::string &path)
{
    return QFileInfo(QString::fromStdString(path)).fileName();
}

// The replacement callback is a plain function and can't capture a value, so the test passes the
// wanted size through this variable.
uint64_t freeBytes = 0;
uint64_t fakeFreeSpace(const char *)
{
    return freeBytes;
}
} // namespace

// The temporary directory is shared by all rows and tests. A new test that depends on which files
// exist needs a sub-folder name that no other test uses.
class TestRecordNames : public QObject {
    Q_OBJECT

    QTemporaryDir tmp;
    // The name formatter reads libobs's video settings.
    std::unique_ptr<ObsTestEnv> obs;

private slots:
    void initTestCase()
    {
        // This has to succeed before any name is formatted; a failure here makes Qt Test skip the
        // test functions.
        obs = std::make_unique<ObsTestEnv>(ObsTestEnv::Video(), false);
        QVERIFY2(obs->ok(), qPrintable(obs->error()));
    }

    void cleanupTestCase() { obs.reset(); }

    void init() { QVERIFY(tmp.isValid()); }

    // The default format names the file after the local date and time.
    void defaultFormatIsDateAndTime()
    {
        const QString folder = tmp.filePath("default");
        QVERIFY(QDir().mkpath(folder));
        const QDateTime before = QDateTime::currentDateTime();
        const std::string path =
            recordFilePath(folder.toStdString(), "mp4", false, false, "%CCYY-%MM-%DD %hh-%mm-%ss", false, false);
        const QDateTime after = QDateTime::currentDateTime();
        const QString name = fileNameOf(path);
        // Any second from before the call to after it: a busy machine can
        // hold the call for more than one.
        QVERIFY2(name.endsWith(".mp4"), qPrintable(name));
        // Dropping the last four characters removes ".mp4" and leaves only the date and time to
        // parse.
        const QDateTime named = QDateTime::fromString(name.chopped(4), "yyyy-MM-dd hh-mm-ss");
        QVERIFY2(named.isValid(), qPrintable(name));
        // The name holds whole seconds, so the lower bound is cut to its second. A call started at
        // 10:00:00.700 may be named 10:00:00, which is earlier than the uncut start time.
        QVERIFY2(named >= before.addMSecs(-before.time().msec()) && named <= after,
                 qPrintable(QString("%1 named between %2 and %3")
                                .arg(name, before.toString(Qt::ISODateWithMs), after.toString(Qt::ISODateWithMs))));
        QCOMPARE(QString::fromStdString(path), folder + "/" + name);
    }

    void existingNames_data()
    {
        QTest::addColumn<QStringList>("existing");
        QTest::addColumn<bool>("noSpace");
        QTest::addColumn<bool>("overwrite");
        QTest::addColumn<QString>("expected");

        QTest::newRow("free") << QStringList{} << false << false << "class 1.mp4";
        QTest::newRow("taken") << QStringList{"class 1.mp4"} << false << false << "class 1 (2).mp4";
        // Numbering starts at 2, because the plain name counts as the first. With "class 1.mp4"
        // and "class 1 (2).mp4" present, 3 is the next free number.
        QTest::newRow("taken twice") << QStringList{"class 1.mp4", "class 1 (2).mp4"} << false << false
                                     << "class 1 (3).mp4";
        // The lowest free number wins, not the highest plus one: 3 is taken but 2 is not, so 2 is
        // used.
        QTest::newRow("gap is reused") << QStringList{"class 1.mp4", "class 1 (3).mp4"} << false << false
                                       << "class 1 (2).mp4";
        QTest::newRow("no space free") << QStringList{} << true << false << "class_1.mp4";
        // Without spaces the suffix changes form too: "_3" takes the place of " (3)".
        QTest::newRow("no space taken") << QStringList{"class_1.mp4", "class_1_2.mp4"} << true << false
                                        << "class_1_3.mp4";
        QTest::newRow("overwrite") << QStringList{"class 1.mp4"} << false << true << "class 1.mp4";
    }

    void existingNames()
    {
        QFETCH(QStringList, existing);
        QFETCH(bool, noSpace);
        QFETCH(bool, overwrite);
        QFETCH(QString, expected);
        // Each row gets its own folder, named after its tag, so files made for one row can't take
        // names in another.
        const QString folder = tmp.filePath(QTest::currentDataTag());
        QVERIFY(QDir().mkpath(folder));
        for (const QString &name : existing)
            touch(folder + "/" + name);
        const std::string path =
            recordFilePath(folder.toStdString(), "mp4", noSpace, overwrite, "class 1", false, false);
        QCOMPARE(QString::fromStdString(path), folder + "/" + expected);
    }

    void remuxExtension_data()
    {
        QTest::addColumn<QString>("extension");
        QTest::addColumn<bool>("ffmpegFile");
        QTest::addColumn<bool>("autoRemux");
        QTest::addColumn<QString>("expected");
        QTest::newRow("mp4 remuxed") << "mp4" << false << true << "rec.mkv";
        QTest::newRow("mp4 kept") << "mp4" << false << false << "rec.mp4";
        // The same input as the first row apart from the FFmpeg flag, which wins over automatic
        // remuxing.
        QTest::newRow("ffmpeg file keeps mp4") << "mp4" << true << true << "rec.mp4";
        QTest::newRow("flv untouched") << "flv" << false << true << "rec.flv";
        // The extension is compared with case, so "MP4" is not swapped for mkv and keeps its
        // capitals.
        QTest::newRow("MP4 is not mp4") << "MP4" << false << true << "rec.MP4";
    }

    void remuxExtension()
    {
        QFETCH(QString, extension);
        QFETCH(bool, ffmpegFile);
        QFETCH(bool, autoRemux);
        QFETCH(QString, expected);
        // Rows share this folder and two of them expect "rec.mp4" with overwriting off, so the
        // call must only return a path. If it created the file, the second would become "rec
        // (2).mp4".
        const std::string path = recordFilePath(tmp.path().toStdString(), extension.toStdString(), false, false,
                                                "rec", ffmpegFile, autoRemux);
        QCOMPARE(fileNameOf(path), expected);
    }

    void invalidFolder_data()
    {
        QTest::addColumn<QString>("folder");
        QTest::newRow("empty") << "";
        QTest::newRow("missing") << "missing/folder";
        QTest::newRow("a file") << "plain.txt";
    }

    void invalidFolder()
    {
        QFETCH(QString, folder);
        touch(tmp.filePath("plain.txt"));
        // The empty row skips filePath(), which would turn an empty name into the temporary
        // directory itself, a valid folder.
        const std::string path = folder.isEmpty() ? std::string() : tmp.filePath(folder).toStdString();
        try {
            makeOutputPath(path, "mp4", false, "rec");
            // Reached only when nothing was thrown; the "a file" row shows that an existing path
            // must also be a directory.
            QFAIL("no error");
        } catch (const std::runtime_error &e) {
            QCOMPARE(QString(e.what()), QString("Invalid output path"));
        }
    }

    // Slashes in the format make sub-folders inside the record folder;
    // backslashes count as slashes; nothing leaves the folder.
    void formatStaysInsideFolder_data()
    {
        QTest::addColumn<QString>("format");
        QTest::addColumn<QString>("expected");
        QTest::newRow("sub-folders") << "term/week 1/rec" << "term/week 1/rec.mp4";
        QTest::newRow("backslashes") << "term\\rec" << "term/rec.mp4";
        QTest::newRow("parent") << "../../escaped" << "escaped.mp4";
        // Parent steps are dropped, not resolved: "a/../../b/rec" keeps both "a" and "b", where
        // resolving would have lost "a".
        QTest::newRow("parent inside") << "a/../../b/rec" << "a/b/rec.mp4";
        QTest::newRow("backslash parent") << "..\\..\\escaped" << "escaped.mp4";
        QTest::newRow("absolute") << "/tmp/escaped" << "tmp/escaped.mp4";
        // Only a whole ".." component is dropped; a name that merely starts with dots stays as it
        // is.
        QTest::newRow("dots in a name") << "..rec" << "..rec.mp4";
    }

    void formatStaysInsideFolder()
    {
        QFETCH(QString, format);
        QFETCH(QString, expected);
        const QString root = tmp.filePath(QString("root-%1").arg(QTest::currentDataTag()));
        // The record folder sits one level down, so anything created beside it shows up in the
        // listing of root at the end.
        const QString folder = root + "/records";
        QVERIFY(QDir().mkpath(folder));
        const std::string path = makeOutputPath(folder.toStdString(), "mp4", false, format.toStdString());
        QCOMPARE(QString::fromStdString(path), folder + "/" + expected);
        // Sub-folders named in the format must exist once the call returns, although the record
        // folder itself has to exist beforehand.
        QVERIFY(QFileInfo(QString::fromStdString(path)).absoluteDir().exists());
        QVERIFY(QDir(root).entryList(QDir::AllEntries | QDir::NoDotAndDotDot) == QStringList{"records"});
    }

    void folderWithBackslashes()
    {
        const QString folder = tmp.filePath("back");
        QVERIFY(QDir().mkpath(folder + "/slash"));
        // Covers backslashes as separators and a trailing one, which must not lead to a double
        // slash before the name.
        const std::string path = makeOutputPath((folder + "\\slash\\").toStdString(), "mp4", false, "rec");
        QCOMPARE(QString::fromStdString(path), folder + "/slash/rec.mp4");
    }

    // A fresh account has no movies folder: the default one is made, a
    // folder the teacher chose is not.
    void defaultRecordFolderIsCreated()
    {
        const QString ini = tmp.filePath("basic.ini");
        config_t *config = nullptr;
        QCOMPARE(config_open(&config, ini.toUtf8().constData(), CONFIG_OPEN_ALWAYS), CONFIG_SUCCESS);
        const QString movies = tmp.filePath("home/Videos");
        const QString chosen = tmp.filePath("chosen/folder");
        config_set_default_string(config, "AdvOut", "RecFilePath", movies.toUtf8().constData());
        config_set_default_string(config, "AdvOut", "FFFilePath", movies.toUtf8().constData());

        ensureDefaultRecordFolders(config);
        QVERIFY(QDir(movies).exists());

        // Removing the folder first lets the second call show whether it is made again.
        QVERIFY(QDir(movies).removeRecursively());
        // A set value takes precedence over the default under the same key, so both keys now point
        // to the chosen folder.
        config_set_string(config, "AdvOut", "RecFilePath", chosen.toUtf8().constData());
        config_set_string(config, "AdvOut", "FFFilePath", chosen.toUtf8().constData());
        ensureDefaultRecordFolders(config);
        QVERIFY(!QDir(chosen).exists());
        QVERIFY(!QDir(movies).exists());
        config_close(config);
    }

    void freeSpaceLimit_data()
    {
        QTest::addColumn<quint64>("free");
        QTest::addColumn<bool>("allowed");
        // The limit is inclusive: 100 * 1024 * 1024 = 104857600 bytes is enough, and one byte less
        // is not.
        QTest::newRow("exactly 100 MiB") << quint64(104857600) << true;
        QTest::newRow("one byte less") << quint64(104857599) << false;
        QTest::newRow("nothing") << quint64(0) << false;
        // The cast comes before the shift because 1 << 40 doesn't fit in a 32-bit int.
        QTest::newRow("plenty") << (quint64(1) << 40) << true;
    }

    void freeSpaceLimit()
    {
        QFETCH(quint64, free);
        QFETCH(bool, allowed);
        // Set before the check runs, since the fake reads it at the time of the call.
        freeBytes = free;
        setFreeDiskSpaceFunction(fakeFreeSpace);
        QCOMPARE(recordFolderHasSpace(tmp.path().toStdString()), allowed);
        setFreeDiskSpaceFunction(nullptr);
    }
};

// Runs the tests under a QCoreApplication, so no display is needed. The moc include below is
// required because the Q_OBJECT class is defined in a source file.
QTEST_GUILESS_MAIN(TestRecordNames)
#include "test_record_names.moc"
