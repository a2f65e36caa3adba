#include <QtTest>

#include "ObsTestEnv.h"
#include "livewindow/SceneCollection.h"
#include "scene/SceneTabBar.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTabBar>

#include <obs.hpp>

// The scene collection file with libobs alone: what is written, what comes
// back, the backup fallback, collections larger than the tab bar, and the
// saver that keeps the file current.
class TestSceneCollection : public QObject {
    Q_OBJECT

    ObsTestEnv *env = nullptr;
    QTemporaryDir dir;

    static void clearAll()
    {
        for (uint32_t i = 0; i < MAX_CHANNELS; ++i)
            obs_set_output_source(i, nullptr);
        std::vector<OBSSource> all;
        obs_enum_all_sources(
            [](void *p, obs_source_t *s) {
                static_cast<std::vector<OBSSource> *>(p)->push_back(OBSSource(s));
                return true;
            },
            &all);
        for (auto &s : all)
            obs_source_remove(s);
    }

    static QJsonObject readJson(const QString &path)
    {
        QFile f(path);
        if (!f.open(QIODevice::ReadOnly))
            return {};
        return QJsonDocument::fromJson(f.readAll()).object();
    }

    static QStringList itemNames(obs_scene_t *scene)
    {
        QStringList names;
        obs_scene_enum_items(
            scene,
            [](obs_scene_t *, obs_sceneitem_t *item, void *p) {
                static_cast<QStringList *>(p)->append(
                    obs_source_get_name(obs_sceneitem_get_source(item)));
                return true;
            },
            &names);
        return names;
    }

    static QStringList tabTexts(SceneTabBar &bar)
    {
        QStringList texts;
        for (int i = 0; i < bar.tabBar()->count(); ++i)
            texts << bar.tabBar()->tabText(i);
        return texts;
    }

    // The window's side of a load: creation signals give tabs, and the hooks
    // reorder and select them.
    struct Window {
        SceneTabBar bar;
        OBSSignal create;
        scenecollection::LoadHooks hooks;
        QStringList currentSet;
        Window()
        {
            create.Connect(obs_get_signal_handler(), "source_create",
                           [](void *data, calldata_t *cd) {
                               auto *s = static_cast<obs_source_t *>(calldata_ptr(cd, "source"));
                               if (obs_scene_t *scene = obs_scene_from_source(s))
                                   static_cast<SceneTabBar *>(data)->addScene(OBSScene(scene));
                           },
                           &bar);
            hooks.desktopAudioKey = "DesktopAudioDevice1";
            hooks.auxAudioKey = "AuxAudioDevice1";
            hooks.reorderScene = [this](const QString &name, int i) { bar.reorderSceneByName(name, i); };
            hooks.setCurrentScene = [this](OBSSource s) {
                currentSet << obs_source_get_name(s);
                bar.setCurrentScene(OBSScene(obs_scene_from_source(s)));
            };
        }
        scenecollection::SaveState state(obs_data_t *camera = nullptr)
        {
            scenecollection::SaveState st;
            st.desktopAudioKey = hooks.desktopAudioKey;
            st.auxAudioKey = hooks.auxAudioKey;
            OBSScene current = bar.currentScene();
            st.currentScene = OBSSource(obs_scene_get_source(current));
            st.sceneOrder = bar.scenes();
            st.desktopCameraData = camera;
            return st;
        }
    };

private slots:
    void initTestCase()
    {
        registerObsQtTypes();
        env = new ObsTestEnv(ObsTestEnv::Video(), false);
        QVERIFY2(env->ok(), qPrintable(env->error()));
    }

    void cleanup() { clearAll(); }
    void cleanupTestCase() { delete env; }

    void savedCollectionLoadsBackInOrder()
    {
        const std::string path = (dir.path() + "/roundtrip.json").toStdString();
        {
            Window w;
            OBSSceneAutoRelease a = obs_scene_create("课堂 A");
            OBSSceneAutoRelease b = obs_scene_create("课堂 B");
            OBSSceneAutoRelease c = obs_scene_create("课堂 C");
            OBSSourceAutoRelease desk = obs_source_create("audio_line", "desk", nullptr, nullptr);
            OBSSourceAutoRelease mic = obs_source_create("audio_line", "mic", nullptr, nullptr);
            OBSSourceAutoRelease line = obs_source_create("audio_line", "line in", nullptr, nullptr);
            obs_set_output_source(1, desk);
            obs_set_output_source(3, mic);
            obs_scene_add(a, obs_scene_get_source(b));
            obs_scene_add(a, line);
            obs_scene_add(a, obs_scene_get_source(c));
            w.bar.reorderSceneByName("课堂 C", 0);
            w.bar.setCurrentScene(OBSScene(b.Get()));
            OBSDataAutoRelease camera = obs_data_create();
            obs_data_set_string(camera, "device", "cam0");

            OBSDataAutoRelease data = scenecollection::build(w.state(camera));
            QVERIFY(scenecollection::write(data, path));
        }

        const QJsonObject json = readJson(QString::fromStdString(path));
        QStringList keys = json.keys();
        keys.sort();
        QCOMPARE(keys, QStringList({"AuxAudioDevice1", "DesktopAudioDevice1", "current_scene",
                                    "desktop_camera_trtc", "scene_order", "sources"}));
        QCOMPARE(json["current_scene"].toString(), QString("课堂 B"));
        QCOMPARE(json["scene_order"].toArray().first().toObject()["name"].toString(), QString("课堂 C"));
        QStringList saved;
        for (const auto &v : json["sources"].toArray())
            saved << v.toObject()["name"].toString();
        QVERIFY(!saved.contains("desk") && !saved.contains("mic"));
        QVERIFY(saved.contains("line in"));

        clearAll();
        Window w;
        OBSDataAutoRelease data = scenecollection::read(path);
        QVERIFY(data);
        scenecollection::LoadResult result = scenecollection::apply(data, w.hooks);
        QCOMPARE(tabTexts(w.bar), QStringList({"课堂 C", "课堂 A", "课堂 B"}));
        QCOMPARE(w.currentSet, QStringList({"课堂 B"}));
        QCOMPARE(QString(obs_source_get_name(obs_scene_get_source(w.bar.currentScene()))), QString("课堂 B"));
        QCOMPARE(result.scenes.size(), size_t(3));
        QCOMPARE(QString(obs_data_get_string(result.desktopCameraData, "device")), QString("cam0"));

        OBSSourceAutoRelease a = obs_get_source_by_name("课堂 A");
        QCOMPARE(itemNames(obs_scene_from_source(a)), QStringList({"课堂 B", "line in", "课堂 C"}));
        OBSSourceAutoRelease desk = obs_get_output_source(1);
        OBSSourceAutoRelease mic = obs_get_output_source(3);
        QVERIFY(desk && mic);
        QCOMPARE(QString(obs_source_get_name(desk)), QString("desk"));
        QCOMPARE(QString(obs_source_get_name(mic)), QString("mic"));
    }

    void withoutAudioKeysNoDeviceAndNoCameraData()
    {
        const QString path = dir.path() + "/noaudio.json";
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(R"({"sources":[{"id":"scene","name":"only","settings":{}}],"current_scene":"missing"})");
        f.close();
        Window w;
        OBSDataAutoRelease data = scenecollection::read(path.toStdString());
        QVERIFY(data);
        scenecollection::LoadResult result = scenecollection::apply(data, w.hooks);
        QCOMPARE(tabTexts(w.bar), QStringList({"only"}));
        QVERIFY(w.currentSet.isEmpty());
        OBSSourceAutoRelease desk = obs_get_output_source(1);
        QVERIFY(!desk);
        QVERIFY(result.desktopCameraData);
        OBSDataAutoRelease again = scenecollection::build(w.state());
        QVERIFY(!obs_data_has_user_value(again, "DesktopAudioDevice1"));
        QVERIFY(!obs_data_has_user_value(again, "desktop_camera_trtc"));
    }

    void corruptFileFallsBackToBackup()
    {
        const std::string path = (dir.path() + "/corrupt.json").toStdString();
        {
            Window w;
            OBSSceneAutoRelease good = obs_scene_create("good scene");
            OBSDataAutoRelease data = scenecollection::build(w.state());
            QVERIFY(scenecollection::write(data, path)); // the first file
            QVERIFY(scenecollection::write(data, path)); // becomes the backup
        }
        clearAll();
        QFile f(QString::fromStdString(path));
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write("{\"sources\": [ {\"id\": \"sce");
        f.close();

        Window w;
        OBSDataAutoRelease data = scenecollection::read(path);
        QVERIFY(data);
        scenecollection::apply(data, w.hooks);
        QCOMPARE(tabTexts(w.bar), QStringList({"good scene"}));

        // Neither file usable: no data, the caller makes the default.
        const QString broken = dir.path() + "/broken.json";
        QFile b(broken);
        QVERIFY(b.open(QIODevice::WriteOnly));
        b.write("not json");
        b.close();
        OBSDataAutoRelease none = scenecollection::read(broken.toStdString());
        QVERIFY(!none);
    }

    void scenesBeyondTheTabsStayInTheFile()
    {
        const std::string path = (dir.path() + "/eight.json").toStdString();
        {
            std::vector<OBSSceneAutoRelease> made;
            OBSSourceAutoRelease line = obs_source_create("audio_line", "extra line", nullptr, nullptr);
            for (int i = 0; i < 8; ++i) {
                made.emplace_back(obs_scene_create(qPrintable(QString("s%1").arg(i))));
                obs_scene_add(made.back(), line);
            }
            scenecollection::SaveState st;
            OBSDataAutoRelease data = scenecollection::build(st);
            QVERIFY(scenecollection::write(data, path));
        }
        clearAll();

        Window w;
        OBSDataAutoRelease data = scenecollection::read(path);
        scenecollection::LoadResult result = scenecollection::apply(data, w.hooks);
        QCOMPARE(w.bar.tabBar()->count(), 6);
        QCOMPARE(result.scenes.size(), size_t(8));

        OBSDataAutoRelease again = scenecollection::build(w.state());
        OBSDataArrayAutoRelease sources = obs_data_get_array(again, "sources");
        QStringList names;
        for (size_t i = 0; i < obs_data_array_count(sources); ++i) {
            OBSDataAutoRelease s = obs_data_array_item(sources, i);
            names << obs_data_get_string(s, "name");
        }
        QVERIFY2(names.contains("s6") && names.contains("s7"), qPrintable(names.join(",")));
        OBSDataArrayAutoRelease order = obs_data_get_array(again, "scene_order");
        QCOMPARE(obs_data_array_count(order), size_t(6));
    }

    void saverWritesChangesOnly()
    {
        const std::string path = (dir.path() + "/saver.json").toStdString();
        Window w;
        OBSSceneAutoRelease scene = obs_scene_create("saver scene");
        SceneCollectionSaver saver(path, [&]() { return scenecollection::build(w.state()); });
        saver.setDebounceInterval(50);
        saver.start();
        QCOMPARE(saver.writeCount(), 1);
        QVERIFY(QFile::exists(QString::fromStdString(path)));
        QVERIFY(saver.saveNow());
        QCOMPARE(saver.writeCount(), 1);

        OBSSourceAutoRelease line = obs_source_create("audio_line", "late line", nullptr, nullptr);
        obs_scene_add(scene, line);
        saver.markDirty();
        QTRY_COMPARE(saver.writeCount(), 2);
        QVERIFY(readJson(QString::fromStdString(path)).value("sources").toArray().size() >= 2);

        // An unwritable place: a logged failure, nothing thrown.
        SceneCollectionSaver bad("/nonexistent-dir/x/scenes.json",
                                 [&]() { return scenecollection::build(w.state()); });
        QVERIFY(!bad.saveNow());
    }
};

QTEST_MAIN(TestSceneCollection)
#include "test_scenecollection.moc"
