#include <QtTest>

#include "ClassCost.h"
#include "ClassWindowHelpers.h"
#include "MemoryBound.h"
#include "SceneFiles.h"
#include "Settled.h"
#include "scene/SourceList.h"

#include <QJsonArray>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <obs.hpp>

using namespace classwindow;

// Damaged, hostile and foreign "scenes.json" files opened by the real class
// window against the local platform: the class opens (or says in Chinese why
// not), nothing crashes, a damaged file is kept aside, the backup stays as it
// was, memory stays bounded, and what cannot be loaded is kept and told once.
class TestLiveWindowFiles : public QObject {
    Q_OBJECT

    Studio studio;
    QWidget *login = nullptr;

    // Memory bounds of this test, in MB above what the process held before
    // the class opened (peak resident set). libobs holds about 210 KB for
    // every scene, whether shown or not: the 3 000 scenes of the chain cost
    // some 620 MB of that, and the nested scenes on show at most ten
    // canvas-sized textures (83 MB at 1920 x 1080).
    static constexpr long damagedFileBoundMb = memoryBoundMb(300);
    static constexpr long nestedChainBoundMb = memoryBoundMb(1000);
    static constexpr long hugeTextBoundMb = memoryBoundMb(1000);

    static QByteArray goodBackup() { return scenefiles::collection({scenefiles::sceneEntry("备份场景", {})}); }

    static QString noticeText()
    {
        for (BaseDialog *dialog : prompts()) {
            if (dialog->objectName() == "sceneCollectionNotice")
                return dialog->promptLabel->text();
        }
        return {};
    }

    static int noticeCount()
    {
        int count = 0;
        for (BaseDialog *dialog : prompts())
            count += dialog->objectName() == "sceneCollectionNotice";
        return count;
    }

    // The notice is the program's own Chinese text: with the file paths taken
    // out, no Latin letters remain (no library message).
    static bool onlyChinese(QString text)
    {
        text.remove(QRegularExpression(QString("%1\\S*").arg(QRegularExpression::escape(configDir()))));
        return !text.contains(QRegularExpression("[A-Za-z]"));
    }

    static QStringList keptAside()
    {
        QStringList paths;
        for (const QString &name : QDir(configDir()).entryList({"scenes.json.damaged-*"}, QDir::Files))
            paths << configDir() + name;
        return paths;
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
    }

    void cleanupTestCase() { studio.stop(); }

    void damagedFileOpensTheBackup_data()
    {
        QTest::addColumn<QByteArray>("damaged");
        for (const auto &file : scenefiles::damagedFiles())
            QTest::newRow(file.first.constData()) << file.second;
    }

    void damagedFileOpensTheBackup()
    {
        QFETCH(QByteArray, damaged);
        clearCollection();
        const QString path = configDir() + "scenes.json";
        QVERIFY(writeFile(path + ".bak", goodBackup()));
        QVERIFY(writeFile(path, damaged));
        const long before = statusKb("VmRSS");
        resetPeak();

        LiveWindow *window = open(login);
        QVERIFY(window);
        QCOMPARE(tabTexts(window), QStringList({"备份场景"}));
        QTRY_COMPARE(noticeCount(), 1);
        const QString notice = noticeText();
        QVERIFY2(notice.contains(QStringLiteral("已损坏")) && notice.contains(QStringLiteral("备份")),
                 qPrintable(notice));
        const QStringList aside = keptAside();
        QCOMPARE(aside.size(), 1);
        QVERIFY2(notice.contains(aside.first()), qPrintable(notice));
        QVERIFY2(onlyChinese(notice), qPrintable(notice));
        QCOMPARE(readFile(aside.first()), damaged);
        // The first save writes the file, never over the good backup.
        QCOMPARE(readFile(path + ".bak"), goodBackup());
        closeForGood(window);
        QCOMPARE(readFile(path + ".bak"), goodBackup());
        QCOMPARE(readScenes()["current_scene"].toString(), QString("备份场景"));
        QCOMPARE(readFile(aside.first()), damaged);
        const long grown = (statusKb("VmHWM") - before) / 1024;
        QVERIFY2(grown < damagedFileBoundMb, qPrintable(QString("%1 MB").arg(grown)));

        // The next class opens from the file written, quietly.
        window = open(login);
        QVERIFY(window);
        QCOMPARE(tabTexts(window), QStringList({"备份场景"}));
        // A notice is posted while the class loads.
        QVERIFY(settled::guiQueue());
        QCOMPARE(noticeCount(), 0);
        closeForGood(window);
        QCOMPARE(keptAside().size(), 1);
    }

    void damagedFileWithoutBackupOpensAnEmptyScene()
    {
        const QString path = configDir() + "scenes.json";
        QVERIFY(writeFile(path, "{\"sources\":[{\"id\":\"scene\""));
        LiveWindow *window = open(login);
        QVERIFY(window);
        QCOMPARE(tabTexts(window).size(), 1);
        QTRY_COMPARE(noticeCount(), 1);
        QVERIFY2(noticeText().contains(QStringLiteral("没有可用的备份")), qPrintable(noticeText()));
        QCOMPARE(keptAside().size(), 1);
        closeForGood(window);
        QCOMPARE(readFile(keptAside().first()), QByteArray("{\"sources\":[{\"id\":\"scene\""));
    }

    // Three thousand scenes each nesting the next: the class opens, a scene
    // shows at most the bounded number of nested scenes, what was left out is
    // told, and memory stays bounded while the chain is on show.
    void nestedChainIsBounded()
    {
        QJsonArray sources, order;
        const int chain = 3000;
        for (int i = 0; i < chain; ++i) {
            sources.append(scenefiles::sceneEntry(QString("链%1").arg(i),
                                                  i + 1 < chain ? QStringList{QString("链%1").arg(i + 1)}
                                                                : QStringList{}));
        }
        order.append(QJsonObject{{"name", "链0"}});
        QVERIFY(writeFile(configDir() + "scenes.json", scenefiles::collection(sources, order, "链0")));
        const long before = statusKb("VmRSS");
        resetPeak();

        LiveWindow *window = open(login);
        QVERIFY(window);
        QCOMPARE(sceneName(window->activeScene(false)), QString("链0"));
        // Drawn for a while; a growing process is stopped before it hurts.
        QElapsedTimer shown;
        shown.start();
        long peak = 0;
        while (shown.elapsed() < 3000) {
            QTest::qWait(50);
            peak = std::max(peak, (statusKb("VmRSS") - before) / 1024);
            if (peak > nestedChainBoundMb) {
                obs_set_output_source(0, nullptr);
                break;
            }
        }
        QVERIFY2(peak <= nestedChainBoundMb, qPrintable(QString("%1 MB").arg(peak)));
        QTRY_COMPARE(noticeCount(), 1);
        QVERIFY2(noticeText().contains(QStringLiteral("嵌套")), qPrintable(noticeText()));
        QVERIFY2(onlyChinese(noticeText()), qPrintable(noticeText()));
        int depth = 0;
        for (OBSScene scene = window->activeScene(false); scene;) {
            const QStringList items = itemNames(scene);
            scene = items.isEmpty() ? OBSScene() : sceneNamed(items.first());
            depth += scene ? 1 : 0;
        }
        QVERIFY2(depth >= 1 && depth <= scenecollection::maxNestedScenes, qPrintable(QString::number(depth)));
        closeForGood(window);
        qInfo("nested chain: peak %ld MB above the process before the class", peak);
    }

    // A text source of 71 MB: the class opens in bounded time and memory and
    // the file keeps the whole text.
    void hugeTextOpens()
    {
        const Cost small = smallClassCost(login);
        QVERIFY(small.valid());
        // The text goes into the file as JSON bytes: made through Qt's JSON
        // classes it cost the test some 9 s of CPU, more than a small class
        // costs twenty times over. Of the line only its end needs escaping.
        const QByteArray line = QStringLiteral("第三章 函数的图像与性质 y = kx + b，").toUtf8().repeated(4);
        const int lines = int(71 * 1024 * 1024 / (line.size() + 1));
        const QByteArray textJson = (line + "\\n").repeated(lines);
        const QJsonObject settings{{"text", "@TEXT@"}, {"font", QJsonObject{{"face", "Noto Sans CJK SC"}, {"size", 36}}}};
        const QJsonArray sources{scenefiles::sceneEntry("课堂", {"长文本"}),
                                 QJsonObject{{"id", "text_gdiplus"}, {"name", "长文本"}, {"settings", settings}}};
        const QByteArray skeleton = scenefiles::collection(sources, {}, "课堂");
        const QByteArray placeholder = "\"@TEXT@\"";
        const int slot = skeleton.indexOf(placeholder);
        QVERIFY(slot > 0 && skeleton.count(placeholder) == 1);
        {
            // Put together once: replacing in place cost 1.5 s more.
            QByteArray file;
            file.reserve(skeleton.size() + textJson.size());
            file += skeleton.left(slot + 1);
            file += textJson;
            file += skeleton.mid(slot + placeholder.size() - 1);
            QVERIFY(writeFile(configDir() + "scenes.json", file));
        }
        const long before = statusKb("VmRSS");
        resetPeak();

        LiveWindow *window = nullptr;
        const Cost opening = timedOpen(login, window);
        QVERIFY(window);
        // Reading, laying out and drawing 71 MB of text costs some 100 to 200
        // small classes of CPU, some 70 of wall time (8 busy cores).
        const CostBound bound = timesSmall(small, 350, 150);
        qInfo("71 MB text: opened in %s (bound %s; small class %s)", qPrintable(opening.text()),
              qPrintable(bound.text()), qPrintable(small.text()));
        VERIFY_COST("opened", opening, bound);
        OBSSourceAutoRelease source = obs_get_source_by_name("长文本");
        QVERIFY(source);
        // Drawn as far as the bounded area reaches (8192 pixels a side,
        // 8192 x 3072 in all).
        const quint64 width = obs_source_get_width(source), height = obs_source_get_height(source);
        QVERIFY(width > 1000);
        QVERIFY2(height >= 3072 && height <= 8192 && width * height <= 8192ull * 3072,
                 qPrintable(QString("%1 x %2").arg(width).arg(height)));
        closeForGood(window);
        const long grown = (statusKb("VmHWM") - before) / 1024;
        qInfo("71 MB text: peak %ld MB above the process before the class", grown);
        QVERIFY2(grown < hugeTextBoundMb, qPrintable(QString("%1 MB").arg(grown)));
        // The file holds the whole text as it was written, found in its
        // bytes (parsing 71 MB of JSON again cost 5 s of CPU).
        const QByteArray saved = readFile(configDir() + "scenes.json");
        const int at = saved.indexOf(textJson.left(line.size() + 2));
        QVERIFY2(at > 0 && saved.size() - at > textJson.size(), qPrintable(QString::number(at)));
        QCOMPARE(saved.at(at - 1), '"');
        QVERIFY(QByteArray::fromRawData(saved.constData() + at, textJson.size()) == textJson);
        QCOMPARE(saved.at(at + textJson.size()), '"');
        QCOMPARE(saved.indexOf(line, at + textJson.size()), -1);
    }

    // Sources whose kind is not available here: listed in the list, told once
    // by name, and written back as they were read.
    void unavailableSourcesToldOnceAndKept()
    {
        const QByteArray board = scenefiles::unavailableEntry("白板插件");
        const QByteArray noId = "{\"name\":\"无类型\",\"settings\":{\"k\":[1,2]}}";
        const QByteArray colour = "{\"id\":\"color_source\",\"name\":\"底色\",\"settings\":{\"color\":4278190335}}";
        const QByteArray scene =
            QJsonDocument(scenefiles::sceneEntry("课堂", {"白板插件", "无类型", "底色"})).toJson(QJsonDocument::Compact);
        QVERIFY(writeFile(configDir() + "scenes.json",
                          "{\"sources\":[" + scene + "," + board + "," + noId + "," + colour +
                              "],\"current_scene\":\"课堂\"}"));

        for (int round = 0; round < 2; ++round) {
            LiveWindow *window = open(login);
            QVERIFY(window);
            QCOMPARE(window->sourceList->count(), 3);
            QTRY_COMPARE(noticeCount(), 1);
            QVERIFY(settled::guiQueue());
            QCOMPARE(noticeCount(), 1);
            QVERIFY(toastTexts().isEmpty());
            const QString notice = noticeText();
            QVERIFY2(notice.contains(QStringLiteral("白板插件")) && notice.contains(QStringLiteral("无类型")) &&
                         !notice.contains(QStringLiteral("底色")),
                     qPrintable(notice));
            closeForGood(window);

            const QJsonObject saved = readScenes();
            QJsonObject savedBoard, savedNoId;
            for (const auto &v : saved["sources"].toArray()) {
                if (v.toObject()["name"].toString() == "白板插件")
                    savedBoard = v.toObject();
                if (v.toObject()["name"].toString() == "无类型")
                    savedNoId = v.toObject();
            }
            QCOMPARE(savedBoard, QJsonDocument::fromJson(board).object());
            QCOMPARE(savedNoId, QJsonDocument::fromJson(noId).object());
            QVERIFY(readFile(configDir() + "scenes.json").contains("9007199254740993"));
        }
    }

    // A file whose audio devices stand under the Chinese device names (as
    // older versions wrote them) opens with both devices; the next save
    // writes the fixed keys.
    void audioDevicesOfOlderFilesLoad()
    {
        const QJsonObject desk{{"id", "audio_line"}, {"name", "电脑声音"}, {"settings", QJsonObject()}};
        const QJsonObject mic{{"id", "audio_line"}, {"name", "讲台话筒"}, {"settings", QJsonObject()}};
        QJsonObject root{{"sources", QJsonArray{scenefiles::sceneEntry("课堂", {})}},
                         {QStringLiteral("桌面音频"), desk},
                         {QStringLiteral("麦克风"), mic}};
        QVERIFY(writeFile(configDir() + "scenes.json", QJsonDocument(root).toJson()));

        for (int round = 0; round < 2; ++round) {
            LiveWindow *window = open(login);
            QVERIFY(window);
            OBSSourceAutoRelease loadedDesk = obs_get_output_source(1);
            OBSSourceAutoRelease loadedMic = obs_get_output_source(3);
            QCOMPARE(nameOf(loadedDesk), QString("电脑声音"));
            QCOMPARE(nameOf(loadedMic), QString("讲台话筒"));
            closeForGood(window);
            const QJsonObject saved = readScenes();
            QCOMPARE(saved["DesktopAudioDevice1"].toObject()["name"].toString(), QString("电脑声音"));
            QCOMPARE(saved["AuxAudioDevice1"].toObject()["name"].toString(), QString("讲台话筒"));
            QVERIFY(!saved.contains(QStringLiteral("桌面音频")) && !saved.contains(QStringLiteral("麦克风")));
        }
    }
};

int main(int argc, char **argv)
{
    return classwindow::runTest<TestLiveWindowFiles>(argc, argv);
}

#include "test_livewindow_files.moc"
