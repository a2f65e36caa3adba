#include <QtTest>

#include "ClassCost.h"
#include "ClassWindowHelpers.h"
#include "MemoryBound.h"
#include "SceneFiles.h"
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

// A small JPEG whose frame header claims another size.
QByteArray jpegClaiming(int width, int height)
{
    QByteArray bytes = jpegOf(QSize(64, 64), Qt::red);
    for (int i = 2; i + 9 < bytes.size(); ++i) {
        if (uchar(bytes[i]) == 0xFF && uchar(bytes[i + 1]) == 0xC0) {
            bytes[i + 5] = char(height >> 8);
            bytes[i + 6] = char(height & 0xFF);
            bytes[i + 7] = char(width >> 8);
            bytes[i + 8] = char(width & 0xFF);
            break;
        }
    }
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

// Odd and big collections opened by the real class window: names taken
// twice, nesting left out, tens of thousands of sources and items, pictures
// and texts of absurd sizes, a document of thousands of pages. Nothing the
// teacher made leaves the file, the class opens in seconds with bounded
// memory, what was left out is told, and the class closes in seconds.
class TestLiveWindowFolder : public QObject {
    Q_OBJECT

    Studio studio;
    QWidget *login = nullptr;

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

    static void writeCollection(const QJsonArray &sources, const QString &current)
    {
        QVERIFY(writeFile(configDir() + "scenes.json", scenefiles::collection(sources, {}, current)));
    }

private slots:
    void initTestCase()
    {
        const QString error = studio.start();
        QVERIFY2(error.isEmpty(), qPrintable(error));
        login = studio.login.get();
    }

    void init() { clearCollection(); }

    void cleanup()
    {
        closeEveryClassWindow();
        clearCollection();
        QDir(cacheRoot()).removeRecursively();
    }

    void cleanupTestCase() { studio.stop(); }

    // Two entries of one name: the first keeps it (and the items that name
    // it), the later one gets a name of its own, is told, and stays in the
    // file from then on.
    void namesTakenTwiceAreKept_data()
    {
        QTest::addColumn<QJsonArray>("sources");
        QTest::addColumn<QString>("current");
        QTest::addColumn<QString>("name");       // the name taken twice
        QTest::addColumn<QStringList>("firstItems"); // saved items of the first, for scenes

        QTest::newRow("two sources")
            << QJsonArray{sceneOf("课堂", {"标题"}), textSource("标题", "第一章 函数"), textSource("标题", "第二章 方程")}
            << "课堂" << "标题" << QStringList();
        QTest::newRow("two scenes")
            << QJsonArray{sceneOf("场景", {"红", "绿", "蓝"}), sceneOf("场景", {"黄"}), colorSource("红"),
                          colorSource("绿"), colorSource("蓝"), colorSource("黄")}
            << "场景" << "场景" << QStringList{"红", "绿", "蓝"};
    }

    void namesTakenTwiceAreKept()
    {
        QFETCH(QJsonArray, sources);
        QFETCH(QString, current);
        QFETCH(QString, name);
        QFETCH(QStringList, firstItems);
        writeCollection(sources, current);
        const QJsonObject first = sources[firstItems.isEmpty() ? 1 : 0].toObject();
        const QJsonObject second = sources[firstItems.isEmpty() ? 2 : 1].toObject();
        const QString renamed = name + " 2";

        LiveWindow *window = open(login);
        QVERIFY(window);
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
        QTest::newRow("JPEG claiming 65000 x 65000") << MakeSources([] {
            const QString path = configDir() + "claims.jpg";
            if (!writeFile(path, jpegClaiming(65000, 65000)))
                return QJsonArray();
            return QJsonArray{sceneOf("课堂", {"挂图"}),
                              QJsonObject{{"id", "image_source"}, {"name", "挂图"}, {"settings", QJsonObject{{"file", path}}}}};
        }) << "挂图";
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
