#include <QtTest>

#include "ClassWindowHelpers.h"
#include "livewindow/EngineSetup.h"
#include "livewindow/LiveWindow.h"
#include "tools/LiveBar.h"
#include "livewindow/MainPreview.h"
#include "scene/SceneTabBar.h"
#include "scene/ItemTransform.h"
#include "scene/SourceList.h"
#include "scene/VexaBasicProperties.h"
#include "widgets/IClassWindow.h"

#include <QDirIterator>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QTabBar>
#include <QTemporaryDir>

#include <obs.hpp>

using namespace classwindow;

// The class window against the local platform and a running libobs with the
// project's modules: opening with the push address, the scene collection
// file, the six-scene limit, failures that lead back to sign-in, and the
// camera's activation contract.
class TestLiveWindow : public QObject {
    Q_OBJECT

    Studio studio;
    LocalPlatform *platform = nullptr;
    QWidget *login = nullptr;

    bool typesForWindow(QString *missing)
    {
        if (!engine::serviceTypeExists("rtmp_custom"))
            *missing = "service rtmp_custom";
        else if (!engine::encoderTypeExists("obs_x264"))
            *missing = "encoder obs_x264";
        else if (!engine::outputTypeExists("rtmp_output"))
            *missing = "output rtmp_output";
        else
            return true;
        return false;
    }

    LiveWindow *open(bool openClass = false, int classId = 42)
    {
        return openLiveWindow(login, QStringLiteral("初二数学·函数复习"), 1765700000, classId, openClass);
    }

private slots:
    void initTestCase()
    {
        const QString error = studio.start();
        QVERIFY2(error.isEmpty(), qPrintable(error));
        platform = studio.platform.get();
        login = studio.login.get();
    }

    // A failed check leaves its window open; the next test starts clean.
    void cleanup() { closeEveryClassWindow(); }

    void cleanupTestCase() { studio.stop(); }

    // The class name on the control bar: whole when it fits, else cut with
    // "…" to the label's 300 px and whole in the tooltip.
    void classNameElidedWithTooltip_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("fits");
        QTest::newRow("short") << QStringLiteral("初二数学·一次函数") << true;
        QTest::newRow("long") << QStringLiteral("初二数学·一次函数的图像与性质（第三课时）：从实际问题到函数模型的建立与应用复习") << false;
    }

    void classNameElidedWithTooltip()
    {
        QFETCH(QString, name);
        QFETCH(bool, fits);
        LiveWindow *window = openLiveWindow(login, name, 1765700000, 42, false);
        QVERIFY(window);
        QLabel *label = window->classNameLabel;
        if (fits) {
            QCOMPARE(label->text(), name);
            QVERIFY(label->toolTip().isEmpty());
        } else {
            QVERIFY2(label->text().endsWith(QStringLiteral("…")), qPrintable(label->text()));
            QVERIFY(name.startsWith(label->text().chopped(1)));
            QVERIFY2(label->fontMetrics().horizontalAdvance(label->text()) <= 300,
                     qPrintable(QString::number(label->fontMetrics().horizontalAdvance(label->text()))));
            QCOMPARE(label->toolTip(), name);
        }
        QVERIFY(label->width() <= 300);
        closeForGood(window);
    }

    void malformedPushAddressReturnsToSignIn_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QString>("reason");
        // What the teacher can do about each, and nothing of the library's
        // words.
        const QString platform = QStringLiteral("无法打开课堂：教学平台给出的课堂信息无效（推流地址或推流码有误），无法直播。请联系教学平台。");
        const QString network = QStringLiteral("无法打开课堂：无法从教学平台取得课堂信息，请检查网络后重试。");
        QTest::newRow("malformed") << "malformed" << platform;
        QTest::newRow("broken") << "broken" << network;
        QTest::newRow("stall") << "stall" << network;
        // An address no output here can push to is refused when the class opens.
        QTest::newRow("another protocol")
            << "srt"
            << QStringLiteral("无法打开课堂：教学平台给出的推流地址（srt://）无法推流：本程序只能推流到 rtmp:// 或 rtmps:// "
                              "地址。请联系教学平台。");
    }

    void malformedPushAddressReturnsToSignIn()
    {
        QFETCH(QString, mode);
        QFETCH(QString, reason);
        // A collection from an earlier class must survive a failed open.
        QDir().mkpath(configDir());
        // Without an output handler the set-up reaches the push address
        // whatever outputs this build has.
        QFile ini(configDir() + "basic.ini");
        QVERIFY(ini.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ini.write("[Output]\nMode=None\n");
        ini.close();
        QFile scenes(configDir() + "scenes.json");
        QVERIFY(scenes.open(QIODevice::WriteOnly | QIODevice::Truncate));
        scenes.write("{\"sources\":[{\"id\":\"scene\",\"name\":\"earlier\",\"settings\":{}}],\"current_scene\":\"earlier\"}");
        scenes.close();
        const QByteArray before = [&] {
            QFile f(configDir() + "scenes.json");
            f.open(QIODevice::ReadOnly);
            return f.readAll();
        }();

        QVERIFY(platform->setSwitch("pushUrl", mode));
        if (mode == "stall")
            qputenv("ZENTA_REQUEST_TIMEOUT_MS", "1500");
        LiveWindow *window = open();
        qputenv("ZENTA_REQUEST_TIMEOUT_MS", "15000");
        QVERIFY(!window);
        QVERIFY(login->isVisible());
        auto *box = login->findChild<QMessageBox *>("classWindowErrorBox");
        QVERIFY(box);
        // (A notice of repaired class settings may follow.)
        QVERIFY2(box->text() == reason || box->text().startsWith(reason + "\n\n"), qPrintable(box->text()));
        QCOMPARE(box->icon(), QMessageBox::Critical);
        box->close();
        QTRY_VERIFY_WITH_TIMEOUT(strayWindows().isEmpty(), 5000);
        OBSSourceAutoRelease channel0 = obs_get_output_source(0);
        QVERIFY(!channel0);
        QFile after(configDir() + "scenes.json");
        QVERIFY(after.open(QIODevice::ReadOnly));
        QCOMPARE(after.readAll(), before);
        QVERIFY(platform->setSwitch("pushUrl", "ok"));
        // The call page of the window loads beside it: the request is among the last ones.
        QVERIFY(platform->requests().contains("GET /getRoomMsg?uid=-1&schedule_id=42"));
        QFile::remove(configDir() + "basic.ini");
        QFile::remove(configDir() + "scenes.json");
        QFile::remove(configDir() + "scenes.json.bak");
    }

    void opensWithPushAddressAndWritesCollection()
    {
        QString missing;
        // Our modules are part of every build: one that did not load is a failure.
        QVERIFY2(typesForWindow(&missing), qPrintable("a module of ours did not load: " + missing));
        QFile::remove(configDir() + "scenes.json");

        LiveWindow *window = open(false, 42);
        QVERIFY(window);
        QVERIFY(window->isVisible());
        QVERIFY(!login->isVisible());
        QTRY_VERIFY(platform->requests().contains("GET /getRoomMsg?uid=-1&schedule_id=42"));
        QVERIFY(window->streamService);
        OBSDataAutoRelease settings = obs_service_get_settings(window->streamService);
        QVERIFY(QString(obs_data_get_string(settings, "server")).endsWith("/live/"));
        QVERIFY(!window->streamName.isEmpty());
        QVERIFY(!window->streamName.contains('?'));
        QVERIFY(window->handler);

        // The first open writes the file at once.
        const QJsonObject json = readScenes();
        QVERIFY(json.contains("sources"));
        QVERIFY(json.contains("current_scene"));
        QVERIFY(json.contains("scene_order"));
        QVERIFY(!json.contains("desktop_camera_trtc"));
        QCOMPARE(json["scene_order"].toArray().size(), 1);
        QCOMPARE(tabTexts(window).size(), 1);
        QCOMPARE(json["current_scene"].toString(), tabTexts(window).first());
        closeForGood(window);
        QVERIFY(login->isVisible());

        window = open(true, 7);
        QVERIFY(window);
        QVERIFY(platform->requests().contains("GET /getOpenClassMsg?uid=-1&schedule_id=7"));
        closeForGood(window);
    }

    // Deleted without being closed (as the program's windows are at its
    // exit), a class window takes its other windows and its scenes with it:
    // nothing of the class may outlive it, least of all past libobs's end.
    void deletedWindowLeavesNothing()
    {
        LiveWindow *window = open(false, 42);
        QVERIFY(window);
        QCOMPARE(currentClassWindow(), static_cast<IClassWindow *>(window));
        QVERIFY(window->liveBar && window->liveBar->shareScene);
        OBSWeakSourceAutoRelease shareScene =
            obs_source_get_weak_source(obs_scene_get_source(window->liveBar->shareScene));
        delete window;
        QStringList stray;
        for (QWidget *w : strayWindows())
            stray << w->metaObject()->className();
        QVERIFY2(stray.isEmpty(), qPrintable(stray.join(' ')));
        OBSSourceAutoRelease kept = obs_weak_source_get_source(shareScene);
        QVERIFY(!kept);
        // Nor do the parts find it.
        QVERIFY(!currentClassWindow());
        // Closing would have shown the sign-in window again.
        login->show();
    }

    // The parts reach the class window through IClassWindow and its own code
    // calls its slots directly: no slot of it is named in a string, a call
    // that would do nothing once the slot is renamed.
    void noSlotOfTheClassWindowIsCalledByName()
    {
        QFile header(QStringLiteral(ZENTA_SOURCE_DIR "/src/livewindow/LiveWindow.h"));
        QVERIFY(header.open(QIODevice::ReadOnly));
        // The slots: what a call by name reaches.
        QSet<QString> slotNames;
        bool inSlots = false;
        const QRegularExpression declared("\\b(\\w+)\\s*\\(");
        for (const QString &line : QString::fromUtf8(header.readAll()).split('\n')) {
            const QString trimmed = line.trimmed();
            if (trimmed.endsWith(':') && !trimmed.contains('('))
                inSlots = trimmed.contains("slots");
            else if (inSlots)
                if (const QRegularExpressionMatch m = declared.match(trimmed); m.hasMatch())
                    slotNames << m.captured(1);
        }
        QVERIFY(slotNames.contains("showErrorPrompt") && slotNames.contains("streamStopped"));

        QStringList named;
        const QRegularExpression literal("\"(\\w+)\"");
        QDirIterator it(QStringLiteral(ZENTA_SOURCE_DIR "/src"), {"*.cpp", "*.h"}, QDir::Files,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            QFile source(it.next());
            QVERIFY(source.open(QIODevice::ReadOnly));
            const QStringList lines = QString::fromUtf8(source.readAll()).split('\n');
            for (int i = 0; i < lines.size(); ++i)
                for (auto m = literal.globalMatch(lines[i]); m.hasNext();)
                    if (const QString name = m.next().captured(1); slotNames.contains(name))
                        named << QStringLiteral("%1:%2 \"%3\"").arg(it.fileInfo().fileName()).arg(i + 1).arg(name);
        }
        QVERIFY2(named.isEmpty(), qPrintable(named.join(", ")));
    }

    void collectionLoadsBackInOrderAndLimitsTabs()
    {
        QString missing;
        // Our modules are part of every build: one that did not load is a failure.
        QVERIFY2(typesForWindow(&missing), qPrintable("a module of ours did not load: " + missing));
        QFile::remove(configDir() + "scenes.json");
        QFile::remove(configDir() + "scenes.json.bak");

        LiveWindow *window = open();
        QVERIFY(window);
        auto *add = window->sceneTabBar->findChild<QPushButton *>("addSceneButton");
        add->click();
        add->click();
        QCOMPARE(tabTexts(window).size(), 3);
        OBSScene second = window->sceneTabBar->scenes()[1];
        OBSScene third = window->sceneTabBar->scenes()[2];
        // Scenes as sources of one another stand for any kind of source.
        obs_scene_add(second, obs_scene_get_source(third));
        OBSSourceAutoRelease line = obs_source_create("audio_line", "讲台话筒", nullptr, nullptr);
        obs_scene_add(second, line);
        window->sceneTabBar->reorderSceneByName(tabTexts(window)[2], 0);
        window->setCurrentScene(second);
        const QStringList tabs = tabTexts(window);
        const QStringList items = itemNames(second);
        const QString secondName = obs_source_get_name(obs_scene_get_source(second));
        const QString current = QString(obs_source_get_name(obs_scene_get_source(window->activeScene(false))));

        // Saved (debounced) while the window is open, not only at close.
        QTRY_VERIFY_WITH_TIMEOUT(readScenes()["scene_order"].toArray().size() == 3 &&
                                     readScenes()["current_scene"].toString() == current,
                                 8000);

        // The seventh scene is refused with a toast.
        add->click();
        add->click();
        add->click();
        QCOMPARE(tabTexts(window).size(), 6);
        add->click();
        QCOMPARE(tabTexts(window).size(), 6);
        // Other toasts may be up too (this test runs without a sound server).
        QStringList toasts;
        for (QWidget *w : QApplication::topLevelWidgets()) {
            if (w->objectName() == "window" && w->isVisible())
                if (QLabel *label = w->findChild<QLabel *>("label"))
                    toasts << label->text();
        }
        QVERIFY2(toasts.contains(QString("最多只能添加6个场景！")), qPrintable(toasts.join(" | ")));
        for (int i = 5; i >= 3; --i)
            obs_source_remove(obs_scene_get_source(window->sceneTabBar->scenes()[size_t(i)]));
        QCOMPARE(tabTexts(window), tabs);
        second = nullptr;
        third = nullptr;
        closeForGood(window);

        window = open();
        QVERIFY(window);
        QCOMPARE(tabTexts(window), tabs);
        QCOMPARE(QString(obs_source_get_name(obs_scene_get_source(window->activeScene(false)))), current);
        OBSSourceAutoRelease loaded = obs_get_source_by_name(qPrintable(secondName));
        QCOMPARE(itemNames(obs_scene_from_source(loaded)), items);
        QCOMPARE(window->sourceList->count(), items.size());
        closeForGood(window);
    }

    void scenesBeyondSixStayInTheFile()
    {
        QString missing;
        // Our modules are part of every build: one that did not load is a failure.
        QVERIFY2(typesForWindow(&missing), qPrintable("a module of ours did not load: " + missing));
        QJsonArray sources, order;
        for (int i = 0; i < 8; ++i) {
            sources.append(QJsonObject{{"id", "scene"}, {"name", QString("课%1").arg(i)}, {"settings", QJsonObject()}});
            order.append(QJsonObject{{"name", QString("课%1").arg(i)}});
        }
        QFile f(configDir() + "scenes.json");
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(QJsonDocument(QJsonObject{{"sources", sources}, {"scene_order", order}, {"current_scene", "课1"}})
                    .toJson());
        f.close();

        LiveWindow *window = open();
        QVERIFY(window);
        QCOMPARE(tabTexts(window).size(), 6);
        closeForGood(window);
        QStringList saved;
        for (const auto &v : readScenes()["sources"].toArray())
            saved << v.toObject()["name"].toString();
        QVERIFY2(saved.contains("课6") && saved.contains("课7"), qPrintable(saved.join(",")));
    }

    void cameraTestPatternAndActivation()
    {
        QString missing;
        // Our modules are part of every build: one that did not load is a failure.
        QVERIFY2(typesForWindow(&missing), qPrintable("a module of ours did not load: " + missing));
        QVERIFY2(engine::inputTypeExists("dshow_input"), "the camera source of our capture module did not load");
        QFile::remove(configDir() + "scenes.json");
        QFile::remove(configDir() + "scenes.json.bak");

        LiveWindow *window = open();
        QVERIFY(window);
        QVERIFY(QTest::qWaitForWindowExposed(window));
        window->addSource("dshow_input");
        QTRY_VERIFY(window->propertiesWindow);
        QMetaObject::invokeMethod(window->propertiesWindow, "accept");
        OBSScene scene = window->activeScene(false);
        OBSSceneItem item;
        LiveWindow::enumSceneItems(scene, [&](obs_sceneitem_t *each) {
            if (QString(obs_source_get_unversioned_id(obs_sceneitem_get_source(each))) == "dshow_input")
                item = OBSSceneItem(each);
            return true;
        });
        QVERIFY(item);
        itemtransform::fitToCanvas(item);
        obs_source_t *camera = obs_sceneitem_get_source(item);

        struct Seen {
            QAtomicInt activated, failed, updated;
        } seen;
        signal_handler_t *handler = obs_source_get_signal_handler(camera);
        OBSSignal a(handler, "dshow_activated", [](void *p, calldata_t *) { static_cast<Seen *>(p)->activated++; }, &seen);
        OBSSignal f(handler, "dshow_activate_failed", [](void *p, calldata_t *) { static_cast<Seen *>(p)->failed++; }, &seen);
        OBSSignal u(handler, "dshow_update", [](void *p, calldata_t *) { static_cast<Seen *>(p)->updated++; }, &seen);

        obs_properties_t *props = obs_source_properties(camera);
        QVERIFY(obs_properties_get(props, "do_deactivate"));
        QVERIFY(obs_properties_get(props, "do_activate"));
        obs_property_button_clicked(obs_properties_get(props, "do_deactivate"), camera);
        obs_property_button_clicked(obs_properties_get(props, "do_activate"), camera);
        obs_properties_destroy(props);
        QTRY_VERIFY_WITH_TIMEOUT(seen.activated.loadRelaxed() + seen.failed.loadRelaxed() >= 1, 5000);
        QVERIFY(seen.activated.loadRelaxed() >= 1);
        OBSDataAutoRelease settings = obs_source_get_settings(camera);
        obs_source_update(camera, settings);
        QTRY_VERIFY_WITH_TIMEOUT(seen.updated.loadRelaxed() >= 1, 5000);

        // The picture reaches the preview: keep a screenshot for a look.
        QTRY_VERIFY_WITH_TIMEOUT(obs_source_get_width(camera) > 0, 5000);
        OBSSourceAutoRelease program = obs_get_output_source(0);
        QVERIFY2(program.Get() == obs_scene_get_source(scene),
                 qPrintable(QString("program %1, tab %2, tabs %3")
                                .arg(obs_source_get_name(program), obs_source_get_name(obs_scene_get_source(scene)),
                                     tabTexts(window).join(","))));
        QTest::qWait(1500);
        const QString shot = qEnvironmentVariable("ZENTA_SCREENSHOT_DIR", QDir::tempPath()) + "/livewindow.png";
        QScreen *screen = window->screen();
        const QPixmap pixels = screen->grabWindow(0, window->x(), window->y(), window->width(), window->height());
        QVERIFY(pixels.save(shot));
        qInfo("screenshot: %s", qPrintable(shot));
        closeForGood(window);
    }
};

int main(int argc, char **argv)
{
    return classwindow::runTest<TestLiveWindow>(argc, argv);
}

#include "test_livewindow.moc"
