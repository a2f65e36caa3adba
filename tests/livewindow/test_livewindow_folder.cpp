#include <QtTest>

#include "BigPictures.h"
#include "ClassCost.h"
#include "ClassWindowHelpers.h"
#include "MemoryBound.h"
#include "OddFiles.h"
#include "ProcessResources.h"
#include "SceneFiles.h"
#include "TestMedia.h"
#include "app/Paths.h"
#include "app/LocaleQText.h"
#include "scene/SourceList.h"

#include <QBuffer>
#include <QElapsedTimer>
#include <QImage>
#include <QJsonArray>
#include <QLabel>
#include <QThread>

#include <obs.hpp>

#include <algorithm>
#include <functional>
#include <memory>

#include <sys/stat.h>

using namespace classwindow;

namespace {

QJsonObject colorSource(const QString &name)
{
    return QJsonObject{{"id", "color_source"},
                       {"name", name},
                       {"settings", QJsonObject{{"color", 4278190335.0}, {"width", 64}, {"height", 64}}}};
}

QJsonObject textSource(const QString &name, const QString &text, int size = 36, bool outline = false)
{
    QJsonObject settings{{"text", text}, {"font", QJsonObject{{"face", "Noto Sans CJK SC"}, {"size", size}}}};
    if (outline) {
        settings["outline"] = true;
        settings["outline_size"] = 20;
    }
    return QJsonObject{{"id", "text_gdiplus"}, {"name", name}, {"settings", settings}};
}

// A scene whose items name the given sources, `repeat` items of each.
QJsonObject sceneOf(const QString &name, const QStringList &items, int repeat = 1)
{
    QStringList all;
    for (int r = 0; r < repeat; ++r)
        all << items;
    return scenefiles::sceneEntry(name, all);
}

QJsonObject entryNamed(const QJsonArray &sources, const QString &name)
{
    for (const auto &v : sources) {
        if (v.toObject()["name"].toString() == name)
            return v.toObject();
    }
    return {};
}

int countNamed(const QJsonArray &sources, const QString &name)
{
    int count = 0;
    for (const auto &v : sources)
        count += v.toObject()["name"].toString() == name;
    return count;
}

QStringList savedItems(const QJsonObject &scene)
{
    QStringList names;
    for (const auto &v : scene["settings"].toObject()["items"].toArray())
        names << v.toObject()["name"].toString();
    return names;
}

QByteArray jpegOf(const QSize &size, const QColor &colour)
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(colour);
    QByteArray bytes;
    QBuffer out(&bytes);
    out.open(QIODevice::WriteOnly);
    image.save(&out, "JPG", 80);
    return bytes;
}

// A BMP of 2 GB on disk (sparse) whose header says 23170 x 23170, 32 bits.
bool writeHugeBmp(const QString &path)
{
    const quint32 side = 23170;
    const quint64 pixels = quint64(side) * side * 4;
    QByteArray header(54, '\0');
    auto le32 = [&](int at, quint32 v) {
        for (int i = 0; i < 4; ++i)
            header[at + i] = char((v >> (8 * i)) & 0xFF);
    };
    header[0] = 'B';
    header[1] = 'M';
    le32(2, quint32(54 + pixels));
    le32(10, 54);
    le32(14, 40);
    le32(18, side);
    le32(22, side);
    header[26] = 1;
    header[28] = 32;
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(header) == header.size() && f.resize(qint64(54 + pixels));
}

QString cacheRoot()
{
    return QString::fromStdString(configPath()) + "ppt_cache";
}

// A collection whose one scene shows a document of `pages` pages from the
// cache; empty when the pages could not be written.
QJsonArray longDocument(int pages)
{
    const QString folder = cacheRoot() + "/101";
    QDir().mkpath(folder);
    const QByteArray page = jpegOf(QSize(640, 360), QColor(0x2F, 0x5D, 0x8A));
    for (int i = 1; i <= pages; ++i) {
        if (!writeFile(folder + QString("/%1.jpg").arg(i), page))
            return QJsonArray();
    }
    writeFile(folder + "/长课件.name", "");
    QJsonObject settings{{"file", folder + "/1.jpg"},
                         {"ppts", QJsonArray{QJsonObject{{"id", 0}, {"last_selected", 0}},
                                             QJsonObject{{"id", 101}, {"last_selected", 0}}}},
                         {"last_selected", 101}};
    // Found by the slide source's name (by key: no text files here).
    const QString slides = localeQText("SideBar.PPT");
    return QJsonArray{sceneOf("课堂", {slides}),
                      QJsonObject{{"id", "image_source"}, {"name", slides}, {"settings", settings}}};
}

} // namespace

using MakeSources = std::function<QJsonArray()>;
Q_DECLARE_METATYPE(MakeSources)
Q_DECLARE_METATYPE(oddfiles::Odd)

namespace {

// A file the class reads: where it lies, what a good one holds, and the
// collection that makes the class read it.
struct FileKind {
    QString name;
    std::function<QString(const QString &files)> path; // given the teacher's files folder
    std::function<QByteArray()> good;
    std::function<QJsonArray(const QString &path)> sources; // empty: the collection stays as it is
    QString shownName;                                       // the source told when its file is unusable
    bool keptAside = false;                                  // the teacher's file is set aside, and told
    bool bounded = true;                                     // a 2 GB file is over its bound
    bool read = true;                                        // the class reads it
};

QByteArray pngOf(const QSize &size)
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    QByteArray bytes;
    QBuffer out(&bytes);
    out.open(QIODevice::WriteOnly);
    image.save(&out, "PNG");
    return bytes;
}

QJsonArray oneSource(const QJsonObject &source)
{
    return QJsonArray{scenefiles::sceneEntry("课堂", {source["name"].toString()}), source};
}

QJsonObject mediaSource(const QJsonObject &settings)
{
    return QJsonObject{{"id", "ffmpeg_source"}, {"name", "讲解视频"}, {"settings", settings}};
}

QList<FileKind> fileKinds(const QByteArray &clip)
{
    const QString basic = configDir();
    auto inBasic = [basic](const char *name) { return [basic, name](const QString &) { return basic + name; }; };
    auto picture = [] { return pngOf(QSize(64, 48)); };
    auto media = [clip] { return clip; };
    QList<FileKind> kinds;
    kinds << FileKind{"record_encoder.json", inBasic("record_encoder.json"),
                      [] { return QByteArray(R"({"bitrate": 1234})"); }, {}, {}, true};
    kinds << FileKind{"stream_encoder.json", inBasic("stream_encoder.json"),
                      [] { return QByteArray(R"({"bitrate": 1234})"); }, {}, {}, false, true, false};
    kinds << FileKind{"basic.ini", inBasic("basic.ini"), [] { return QByteArray("[Video]\nZentaFPS=25\n"); }, {}, {}, true};
    kinds << FileKind{"scenes.json", inBasic("scenes.json"),
                      [] { return scenefiles::collection(QJsonArray{scenefiles::sceneEntry("课堂", {})}, {}, "课堂"); },
                      {}, {}, true};
    kinds << FileKind{"cached page", [](const QString &) { return cacheRoot() + "/101/1.jpg"; },
                      [] { return jpegOf(QSize(640, 360), Qt::darkBlue); },
                      [](const QString &page) {
                          writeFile(cacheRoot() + "/101/第一章.name", "");
                          QJsonObject settings{{"file", page},
                                               {"ppts", QJsonArray{QJsonObject{{"id", 0}, {"last_selected", 0}},
                                                                   QJsonObject{{"id", 101}, {"last_selected", 0}}}},
                                               {"last_selected", 101}};
                          return oneSource(QJsonObject{
                              {"id", "image_source"}, {"name", localeQText("SideBar.PPT")}, {"settings", settings}});
                      },
                      localeQText("SideBar.PPT")};
    kinds << FileKind{"image file", [](const QString &files) { return files + "/挂图.png"; }, picture,
                      [](const QString &path) {
                          return oneSource(QJsonObject{
                              {"id", "image_source"}, {"name", "挂图"}, {"settings", QJsonObject{{"file", path}}}});
                      },
                      "挂图"};
    kinds << FileKind{"media file", [](const QString &files) { return files + "/讲解.mp4"; }, media,
                      [](const QString &path) {
                          return oneSource(mediaSource({{"local_file", path}, {"is_local_file", true}}));
                      },
                      "讲解视频", false, false};
    kinds << FileKind{"media input, a path", [](const QString &files) { return files + "/讲解.mp4"; }, media,
                      [](const QString &path) {
                          return oneSource(mediaSource({{"input", path}, {"is_local_file", false}}));
                      },
                      "讲解视频", false, false};
    kinds << FileKind{"media input, a file: address", [](const QString &files) { return files + "/讲解.mp4"; }, media,
                      [](const QString &path) {
                          return oneSource(mediaSource({{"input", "file:" + path}, {"is_local_file", false}}));
                      },
                      "讲解视频", false, false};
    return kinds;
}

} // namespace

// Odd and big collections opened by the real class window: names taken
// twice, nesting left out, tens of thousands of sources and items, pictures
// and texts of absurd sizes, a document of thousands of pages. Nothing the
// teacher made leaves the file, the class opens in seconds with bounded
// memory, what was left out is told, and the class closes in seconds.
class TestLiveWindowFolder : public QObject {
    Q_OBJECT

    Studio studio;
    QWidget *login = nullptr;
    QTemporaryDir files; // the teacher's own files, outside the folder
    QByteArray clip;     // a short media file

    // Memory bound of a huge item, in MB above the process before the class
    // (peak resident set).
    static constexpr long hugeItemBoundMb = memoryBoundMb(700);

    static QString noticeText()
    {
        for (BaseDialog *dialog : prompts()) {
            if (dialog->objectName() == "sceneCollectionNotice")
                return dialog->promptLabel->text();
        }
        return {};
    }

    // What the opening told: the notice, then the toasts up now.
    static QString toldText() { return QStringList{noticeText(), toastTexts().join("\n")}.join("\n"); }

    // Returns once what the opening has to tell is told: the window is up
    // (the opening's toasts wait for that) and the events posted to it
    // until now are delivered (the notice and those toasts come that way).
    static bool openingTold(LiveWindow *window)
    {
        if (!QTest::qWaitFor([&] { return window->isVisible(); }, 60000))
            return false;
        auto delivered = std::make_shared<bool>(false);
        QMetaObject::invokeMethod(window, [delivered] { *delivered = true; }, Qt::QueuedConnection);
        return QTest::qWaitFor([&] { return *delivered; }, 60000);
    }

    // Every notice and toast up now.
    static QString everythingTold()
    {
        QStringList texts;
        for (BaseDialog *dialog : prompts())
            texts << dialog->promptLabel->text();
        return (texts + toastTexts()).join("\n");
    }

    static void writeCollection(const QJsonArray &sources, const QString &current, const QJsonArray &order = {})
    {
        QVERIFY(writeFile(configDir() + "scenes.json", scenefiles::collection(sources, order, current)));
    }

private slots:
    void initTestCase()
    {
        const QString error = studio.start();
        QVERIFY2(error.isEmpty(), qPrintable(error));
        login = studio.login.get();
        QString ffmpegError;
        const QString clipPath = files.filePath("clip.mp4");
        QVERIFY2(runFfmpeg({"-f", "lavfi", "-i", "testsrc2=size=320x180:rate=25", "-f", "lavfi", "-i",
                            "sine=frequency=440:sample_rate=48000", "-t", "2", "-c:v", "libx264", "-pix_fmt",
                            "yuv420p", "-c:a", "aac", "-shortest", clipPath},
                           &ffmpegError),
                 qPrintable(ffmpegError));
        clip = readFile(clipPath);
        QFile::remove(clipPath);
    }

    void init() { clearCollection(); }

    void cleanup()
    {
        closeEveryClassWindow();
        clearCollection();
        QDir(cacheRoot()).removeRecursively();
    }

    void cleanupTestCase() { studio.stop(); }

    // Every file the class reads, with an odd item in its place: the class
    // opens without a crash or a hang (a reader blocked on a FIFO is set free
    // after a while, and fails the row), nothing is read past its bound, the
    // teacher is told where their file went aside or what could not be
    // shown, and the next class opens as well.
    void oddItemInEveryFile_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<oddfiles::Odd>("odd");
        const QList<FileKind> kinds = fileKinds(QByteArray());
        for (int k = 0; k < kinds.size(); ++k) {
            for (oddfiles::Odd odd : {oddfiles::Odd::Directory, oddfiles::Odd::Fifo, oddfiles::Odd::DevZero,
                                      oddfiles::Odd::Sparse2G, oddfiles::Odd::SwappedForFifo})
                QTest::addRow("%s %s", qPrintable(kinds[k].name), oddfiles::oddName(odd)) << k << odd;
        }
    }

    void oddItemInEveryFile()
    {
        QFETCH(int, kind);
        QFETCH(oddfiles::Odd, odd);
        const FileKind file = fileKinds(clip)[kind];
        QDir(configDir()).removeRecursively();
        QDir(cacheRoot()).removeRecursively();
        QDir().mkpath(configDir());
        const QString path = file.path(files.path());
        QFile::remove(path);
        QDir(path).removeRecursively();
        if (file.sources)
            writeCollection(file.sources(path), "课堂");
        std::unique_ptr<oddfiles::SwapForFifo> swap;
        QVERIFY(oddfiles::put(odd, path, file.good(), &swap));

        // A reader blocked on a FIFO for 20 s is taken as hung.
        oddfiles::HangBreaker breaker({qEnvironmentVariable("XDG_CONFIG_HOME"), files.path()}, 20000);
        const qint64 readBefore = ProcessResources::bytesRead();
        LiveWindow *window = open(login);
        QVERIFY2(breaker.released() == 0, "a reader hung on a FIFO");
        QVERIFY2(window, "the class did not open");
        if (odd == oddfiles::Odd::SwappedForFifo)
            QCOMPARE(swap->swapped(), file.read);
        const bool unusable = odd != oddfiles::Odd::SwappedForFifo && (odd != oddfiles::Odd::Sparse2G || file.bounded);
        if (unusable && file.keptAside)
            QTRY_VERIFY2_WITH_TIMEOUT(everythingTold().contains(QFileInfo(path).fileName() + ".damaged-"),
                                      qPrintable(everythingTold()), 20000);
        else if (unusable && !file.shownName.isEmpty())
            QTRY_VERIFY2_WITH_TIMEOUT(everythingTold().contains(file.shownName), qPrintable(everythingTold()), 20000);
        closeForGood(window);
        const qint64 read = ProcessResources::bytesRead() - readBefore;
        QVERIFY2(breaker.released() == 0, "a reader hung on a FIFO");
        // The largest bound of a file the class reads is 256 MB; a file read
        // whole here is 2 GB or never ends.
        QVERIFY2(read < (qint64(256) << 20), qPrintable(QString("%1 MB read").arg(read >> 20)));
        if (unusable && file.keptAside) {
            const QStringList asides = QDir(QFileInfo(path).path())
                                           .entryList({QFileInfo(path).fileName() + ".damaged-*"},
                                                      QDir::AllEntries | QDir::System | QDir::Hidden);
            QCOMPARE(asides.size(), 1);
        }

        // The next class opens as well.
        window = open(login);
        QVERIFY2(window, "the next class did not open");
        closeForGood(window);
        QVERIFY2(breaker.released() == 0, "a reader hung on a FIFO");
    }

    // Two entries of one name: the first keeps it (and the items that name
    // it), the later one gets a name of its own, is told, and stays in the
    // file from then on.
    void namesTakenTwiceAreKept_data()
    {
        QTest::addColumn<QJsonArray>("sources");
        QTest::addColumn<QString>("current");
        QTest::addColumn<QString>("name");       // the name taken twice
        QTest::addColumn<QStringList>("firstItems"); // saved items of the first, for scenes
        QTest::addColumn<QStringList>("order");      // the saved scene order
        QTest::addColumn<QStringList>("tabs");       // the tabs, in their order

        QTest::newRow("two sources")
            << QJsonArray{sceneOf("课堂", {"标题"}), textSource("标题", "第一章 函数"), textSource("标题", "第二章 方程")}
            << "课堂" << "标题" << QStringList() << QStringList{"课堂"} << QStringList{"课堂"};
        QTest::newRow("two scenes")
            << QJsonArray{sceneOf("场景", {"红", "绿", "蓝"}), sceneOf("场景", {"黄"}), colorSource("红"),
                          colorSource("绿"), colorSource("蓝"), colorSource("黄")}
            << "场景" << "场景" << QStringList{"红", "绿", "蓝"} << QStringList() << QStringList{"场景", "场景 2"};
        QTest::newRow("two scenes in the saved order")
            << QJsonArray{sceneOf("场景", {"红", "绿", "蓝"}), sceneOf("场景", {"黄"}), sceneOf("复习", {"红"}),
                          colorSource("红"), colorSource("绿"), colorSource("蓝"), colorSource("黄")}
            << "场景" << "场景" << QStringList{"红", "绿", "蓝"} << QStringList{"场景", "复习", "场景"}
            << QStringList{"场景", "复习", "场景 2"};
    }

    void namesTakenTwiceAreKept()
    {
        QFETCH(QJsonArray, sources);
        QFETCH(QString, current);
        QFETCH(QString, name);
        QFETCH(QStringList, firstItems);
        QFETCH(QStringList, order);
        QFETCH(QStringList, tabs);
        QJsonArray savedOrder;
        for (const QString &scene : order)
            savedOrder.append(QJsonObject{{"name", scene}});
        writeCollection(sources, current, savedOrder);
        const QJsonObject first = sources[firstItems.isEmpty() ? 1 : 0].toObject();
        const QJsonObject second = sources[firstItems.isEmpty() ? 2 : 1].toObject();
        const QString renamed = name + " 2";

        LiveWindow *window = open(login);
        QVERIFY(window);
        // The tabs keep the saved order, the renamed scene where it was.
        QCOMPARE(tabTexts(window), tabs);
        QTRY_VERIFY(!noticeText().isEmpty());
        QVERIFY2(noticeText().contains(name + " → " + renamed), qPrintable(noticeText()));
        {
            // Released before the class closes: the next class makes its own.
            OBSSourceAutoRelease shown = obs_get_source_by_name(name.toUtf8().constData());
            QVERIFY(shown);
            if (firstItems.isEmpty()) {
                OBSDataAutoRelease settings = obs_source_get_settings(shown);
                QCOMPARE(QString(obs_data_get_string(settings, "text")), first["settings"].toObject()["text"].toString());
            } else {
                QCOMPARE(itemNames(obs_scene_from_source(shown)), firstItems);
            }
        }
        closeForGood(window);

        for (int round = 0; round < 2; ++round) {
            const QJsonArray saved = readScenes()["sources"].toArray();
            QCOMPARE(countNamed(saved, name), 1);
            QCOMPARE(countNamed(saved, renamed), 1);
            QCOMPARE(entryNamed(saved, name)["settings"].toObject()["text"], first["settings"].toObject()["text"]);
            QCOMPARE(entryNamed(saved, renamed)["settings"].toObject()["text"], second["settings"].toObject()["text"]);
            if (!firstItems.isEmpty()) {
                QCOMPARE(savedItems(entryNamed(saved, name)), firstItems);
                QCOMPARE(savedItems(entryNamed(saved, renamed)), savedItems(second));
            }
            // The next class: nothing more to tell, and still both.
            window = open(login);
            QVERIFY(window);
            QVERIFY(openingTold(window));
            QCOMPARE(noticeText(), QString());
            closeForGood(window);
        }
    }

    // Items left out of nesting (a cycle, a chain deeper than the bound) are
    // told and stay in the file where they were.
    void nestingLeftOutStaysInTheFile()
    {
        QJsonArray sources{sceneOf("甲", {"乙", "底色"}), sceneOf("乙", {"甲"}), colorSource("底色")};
        const int chain = scenecollection::maxNestedScenes + 5;
        for (int i = 0; i < chain; ++i)
            sources.append(sceneOf(QString("层%1").arg(i), i + 1 < chain ? QStringList{QString("层%1").arg(i + 1)}
                                                                       : QStringList{"底色"}));
        writeCollection(sources, "甲");

        for (int round = 0; round < 2; ++round) {
            LiveWindow *window = open(login);
            QVERIFY(window);
            QTRY_VERIFY(noticeText().contains(QStringLiteral("未加载")));
            closeForGood(window);
            const QJsonArray saved = readScenes()["sources"].toArray();
            for (const auto &v : sources) {
                const QJsonObject scene = v.toObject();
                if (scene["id"] == "scene")
                    QCOMPARE(savedItems(entryNamed(saved, scene["name"].toString())), savedItems(scene));
            }
            QCOMPARE(countNamed(saved, "底色"), 1);
        }
    }

    // Big collections open and close in a time of the order of a small
    // class on the same machine at the same moment (a collection that
    // libobs cannot take quickly is shown in part and told); the file keeps
    // every source and item.
    void bigCollectionsOpen_data()
    {
        QTest::addColumn<QJsonArray>("sources");
        QTest::addColumn<int>("shownItems"); // rows of the source list
        QTest::addColumn<QString>("told");   // in the notice, "" for none

        QJsonArray many;
        for (int s = 0; s < 100; ++s) {
            QStringList names;
            for (int i = 0; i < 100; ++i) {
                names << QString("色块%1-%2").arg(s).arg(i);
                many.append(colorSource(names.last()));
            }
            many.insert(s, sceneOf(QString("场景%1").arg(s), names));
        }
        QTest::newRow("10 000 sources") << many << 100 << "";
        QTest::newRow("one source in 20 000 items")
            << QJsonArray{sceneOf("课堂", {"色块"}, 20000), colorSource("色块")} << scenecollection::maxLoadedItems
            << QStringLiteral("素材过多");
        QJsonArray scenes;
        for (int s = 0; s < 2000; ++s)
            scenes.append(sceneOf(QString("场景%1").arg(s), {"色块"}));
        scenes.append(colorSource("色块"));
        QTest::newRow("2000 scenes") << scenes << 1 << "";
    }

    void bigCollectionsOpen()
    {
        QFETCH(QJsonArray, sources);
        QFETCH(int, shownItems);
        QFETCH(QString, told);

        const Cost small = smallClassCost(login);
        QVERIFY(small.valid());
        // The small class costs 100 to 450 ms of CPU, less on fewer cores (its
        // threads start side by side); 10 000 sources cost 0.7 to 1.5 s. In
        // wall time they took 1.7 to 2.4 small classes (8 busy cores).
        const CostBound bound = timesSmall(small, 25, 10);
        LiveWindow *window = nullptr;

        writeCollection(sources, sources.first().toObject()["name"].toString());
        const Cost opening = timedOpen(login, window);
        QVERIFY(window);
        QCOMPARE(window->sourceList->count(), shownItems);
        QVERIFY(openingTold(window));
        const QString notice = noticeText();
        const Cost closing = timedClose(window);
        qInfo("opened in %s, closed in %s (bound %s; small class %s)", qPrintable(opening.text()),
              qPrintable(closing.text()), qPrintable(bound.text()), qPrintable(small.text()));
        VERIFY_COST("opened", opening, bound);
        VERIFY_COST("closed", closing, bound);
        if (told.isEmpty())
            QCOMPARE(notice, QString());
        else
            QVERIFY2(notice.contains(told), qPrintable(notice));

        // Everything stays in the file, scene by scene.
        const QJsonArray saved = readScenes()["sources"].toArray();
        QCOMPARE(saved.size(), sources.size());
        for (const auto &v : sources) {
            const QJsonObject entry = v.toObject();
            if (entry["id"] == "scene")
                QCOMPARE(savedItems(entryNamed(saved, entry["name"].toString())), savedItems(entry));
            else
                QCOMPARE(countNamed(saved, entry["name"].toString()), 1);
        }
        QCOMPARE(readScenes()["scene_order"].toArray().size(), int(std::count_if(sources.begin(), sources.end(), [](const QJsonValue &v) {
                     return v.toObject()["id"] == "scene";
                 })));
    }

    // Items of absurd cost: the class opens in seconds with bounded memory,
    // and what could not be shown is told.
    void hugeItemsAreBounded_data()
    {
        QTest::addColumn<MakeSources>("make");
        QTest::addColumn<QString>("told"); // in the notice, "" for none

        QTest::newRow("2 GB picture") << MakeSources([] {
            const QString path = configDir() + "huge.bmp";
            if (!writeHugeBmp(path))
                return QJsonArray();
            return QJsonArray{sceneOf("课堂", {"挂图"}),
                              QJsonObject{{"id", "image_source"}, {"name", "挂图"}, {"settings", QJsonObject{{"file", path}}}}};
        }) << "挂图";
        // A picture file of the class, as written.
        auto picture = [](const QString &name, const QByteArray &bytes) {
            return MakeSources([=] {
                const QString path = configDir() + name;
                if (!writeFile(path, bytes))
                    return QJsonArray();
                return QJsonArray{sceneOf("课堂", {"挂图"}), QJsonObject{{"id", "image_source"},
                                                                       {"name", "挂图"},
                                                                       {"settings", QJsonObject{{"file", path}}}}};
            });
        };
        QTest::newRow("JPEG claiming 65000 x 65000") << picture("claims.jpg", bigpictures::jpegClaiming(65000, 65000))
                                                     << "挂图";
        // An animated GIF keeps every frame whole, on the canvas: 120 frames
        // of one pixel on a screen of 2048 x 2048 are 2 GB.
        QTest::newRow("GIF of 120 frames on 2048 x 2048") << picture("moving.gif", bigpictures::gif(2048, 2048, 120, 1, 1))
                                                          << "挂图";
        // The canvas grows to the frames, whatever the header says.
        QTest::newRow("GIF saying 1 x 1 with 5 frames of 4000 x 4000")
            << picture("small.gif", bigpictures::gif(1, 1, 5, 4000, 4000)) << "挂图";
        QTest::newRow("text of size 1024 with outline") << MakeSources([] {
            QString text;
            for (int line = 0; line < 12; ++line)
                text += QStringLiteral("第三章 函数的图像与性质 y = kx + b\n");
            return QJsonArray{sceneOf("课堂", {"大标题"}), textSource("大标题", text, 1024, true)};
        }) << "";
        QTest::newRow("10 000 text items") << MakeSources([] {
            QJsonArray sources;
            QStringList names;
            for (int i = 0; i < 10; ++i) {
                names << QString("字幕%1").arg(i);
                sources.append(textSource(names.last(), QString("第%1行").arg(i)));
            }
            sources.prepend(sceneOf("课堂", names, 1000));
            return sources;
        }) << QStringLiteral("素材过多");
        QTest::newRow("document of 5000 pages") << MakeSources([] {
            return longDocument(5000);
        }) << QStringLiteral("共 5000 页");
    }

    void hugeItemsAreBounded()
    {
        QFETCH(MakeSources, make);
        QFETCH(QString, told);
        const QJsonArray sources = make();
        QVERIFY(!sources.isEmpty());
        // Seconds of CPU, or of the order of a small class on a slow machine.
        const Cost small = smallClassCost(login);
        QVERIFY(small.valid());
        const CostBound bound = timesSmall(small, 10, 10, 10000);
        writeCollection(sources, "课堂");
        const long before = statusKb("VmRSS");
        resetPeak();

        LiveWindow *window = nullptr;
        const Cost opening = timedOpen(login, window);
        QVERIFY(window);
        // Told once the window is up, by a notice or a toast.
        QVERIFY(openingTold(window));
        if (told.isEmpty())
            QVERIFY2(toldText().trimmed().isEmpty(), qPrintable(toldText()));
        else
            QTRY_VERIFY2_WITH_TIMEOUT(toldText().contains(told),
                                      qPrintable(QString("told \"%1\", not %2").arg(toldText(), told)), 60000);
        const long grown = (statusKb("VmHWM") - before) / 1024;
        const Cost closing = timedClose(window);
        qInfo("opened in %s, closed in %s (bound %s; small class %s), peak %ld MB above the process before",
              qPrintable(opening.text()), qPrintable(closing.text()), qPrintable(bound.text()), qPrintable(small.text()),
              grown);
        VERIFY_COST("opened", opening, bound);
        VERIFY_COST("closed", closing, bound);
        QVERIFY2(grown < hugeItemBoundMb, qPrintable(QString("%1 MB").arg(grown)));
    }

    // A local media file that only names other files (a playlist, however
    // it is named, or a list to play one after the other), named by the
    // source's file or by its input address: nothing it names is opened (a
    // FIFO there held the media thread for good, and the studio with it; a
    // link to /dev/zero was read without end). The source fails at once,
    // the teacher is told, and the class closes.
    void mediaThatNamesOtherFilesPlaysNothing_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("text"); // %1: a FIFO, %2: a link to /dev/zero, %3: a clip
        QTest::addColumn<bool>("local");   // the source's file, or its input address
        const QString media = "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\n%1\n#EXTINF:10,\n%2\n#EXT-X-ENDLIST\n";
        QTest::newRow("playlist, a FIFO first") << "讲解.m3u8" << media << true;
        QTest::newRow("playlist, /dev/zero first")
            << "讲解.m3u8" << "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\n%2\n#EXT-X-ENDLIST\n" << true;
        QTest::newRow("playlist named .mp4") << "讲解.mp4" << media << true;
        QTest::newRow("playlist as the input address") << "讲解.m3u8" << media << false;
        QTest::newRow("playlist of playlists")
            << "讲解.m3u8" << "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=100000\n%4\n" << true;
        QTest::newRow("playlist of a playable clip") << "讲解.m3u8"
                                                     << "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:2,\n%3\n#EXT-X-ENDLIST\n"
                                                     << true;
        QTest::newRow("list to concatenate") << "讲解.txt" << "ffconcat version 1.0\nfile %3\nfile %1\n" << true;
    }

    void mediaThatNamesOtherFilesPlaysNothing()
    {
        QFETCH(QString, name);
        QFETCH(QString, text);
        QFETCH(bool, local);
        const QString folder = files.filePath("lists");
        QDir(folder).removeRecursively();
        QVERIFY(QDir().mkpath(folder));
        const QString fifo = folder + "/live.ts", zero = folder + "/zero.mp4", clipPath = folder + "/clip.mp4";
        QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
        QVERIFY(QFile::link("/dev/zero", zero));
        QVERIFY(writeFile(clipPath, clip));
        auto named = [&](QString list) {
            return list.replace("%1", fifo).replace("%2", zero).replace("%3", clipPath).replace("%4", folder + "/inner.m3u8");
        };
        QVERIFY(writeFile(folder + "/inner.m3u8", named("#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\n%1\n").toUtf8()));
        const QString path = folder + "/" + name;
        QVERIFY(writeFile(path, named(text).toUtf8()));
        writeCollection(oneSource(mediaSource(local ? QJsonObject{{"local_file", path}, {"is_local_file", true}}
                                                    : QJsonObject{{"input", path}, {"is_local_file", false}})),
                        "课堂");

        // A reader blocked on the FIFO for 20 s is taken as hung.
        oddfiles::HangBreaker breaker({folder}, 20000);
        const qint64 readBefore = ProcessResources::bytesRead();
        const long before = statusKb("VmRSS");
        resetPeak();
        QElapsedTimer clock;
        clock.start();
        LiveWindow *window = open(login);
        QVERIFY(window);
        const qint64 openedMs = clock.elapsed();
        OBSSourceAutoRelease source = obs_get_source_by_name("讲解视频");
        QVERIFY(source);
        const bool failed =
            QTest::qWaitFor([&] { return obs_source_media_get_state(source) == OBS_MEDIA_STATE_ERROR; }, 30000);
        const qint64 failedMs = clock.elapsed();
        source = nullptr;
        const bool told = openingTold(window) && QTest::qWaitFor(
                                                     [] {
                                                         return noticeText().contains("讲解视频") &&
                                                                noticeText().contains("播放列表");
                                                     },
                                                     20000);
        const QString toldText = everythingTold();
        const long grown = (statusKb("VmHWM") - before) / 1024;
        clock.restart();
        closeForGood(window);
        const qint64 closedMs = clock.elapsed();
        const qint64 read = ProcessResources::bytesRead() - readBefore;
        qInfo("opened in %lld ms, the source %s after %lld ms, closed in %lld ms; peak %ld MB above the process "
              "before, %lld KB read",
              openedMs, failed ? "failed" : "had not failed", failedMs, closedMs, grown, read >> 10);
        QVERIFY2(failed, "the source did not fail");
        QVERIFY2(told, qPrintable(toldText));
        QVERIFY2(breaker.released() == 0, "a reader hung on a FIFO");
        QVERIFY2(read < (qint64(64) << 20), qPrintable(QString("%1 MB read").arg(read >> 20)));
        QVERIFY2(grown < hugeItemBoundMb, qPrintable(QString("%1 MB").arg(grown)));
    }

    // A toast of the opening (pages left out of a long document) is up for
    // its time once the class window is, however long the machine took
    // between telling it and showing the window (held here as it shows).
    void openingToastOutlivesASlowOpening()
    {
        const QJsonArray sources = longDocument(501);
        QVERIFY(!sources.isEmpty());
        writeCollection(sources, "课堂");
        const QString told = QStringLiteral("共 501 页");

        struct Watch : QObject {
            QString told;
            QElapsedTimer clock;
            qint64 windowUpMs = -1, toastShownMs = -1, toastGoneMs = -1;
            bool eventFilter(QObject *watched, QEvent *event) override
            {
                // Other events reach this also for objects still being made
                // or taken down, whose type cannot be asked yet.
                if (event->type() != QEvent::Show && event->type() != QEvent::Hide)
                    return false;
                auto *widget = qobject_cast<QWidget *>(watched);
                if (!widget || !widget->isWindow())
                    return false;
                if (qobject_cast<LiveWindow *>(widget) && event->type() == QEvent::Show && windowUpMs < 0) {
                    QThread::msleep(3100);
                    windowUpMs = clock.elapsed();
                } else if (widget->objectName() == "window" && (event->type() == QEvent::Show || event->type() == QEvent::Hide)) {
                    auto *label = widget->findChild<QLabel *>("label");
                    if (label && label->text().contains(told))
                        (event->type() == QEvent::Show ? toastShownMs : toastGoneMs) = clock.elapsed();
                }
                return false;
            }
        } watch;
        watch.told = told;
        watch.clock.start();
        qApp->installEventFilter(&watch);
        LiveWindow *window = open(login);
        QVERIFY(window);
        QTRY_VERIFY_WITH_TIMEOUT(watch.toastGoneMs >= 0, 60000);
        qApp->removeEventFilter(&watch);
        closeForGood(window);
        // Its timer may fire 5 % early.
        QVERIFY2(watch.toastShownMs >= 0 && watch.toastGoneMs - watch.windowUpMs >= 2850,
                 qPrintable(QString("window up at %1 ms, toast shown at %2 ms, gone at %3 ms")
                                .arg(watch.windowUpMs)
                                .arg(watch.toastShownMs)
                                .arg(watch.toastGoneMs)));
    }
};

int main(int argc, char **argv)
{
    return classwindow::runTest<TestLiveWindowFolder>(argc, argv);
}

#include "test_livewindow_folder.moc"
