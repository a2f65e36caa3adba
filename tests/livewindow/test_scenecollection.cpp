/*
 * Drives the reading, applying, building and writing of a scene collection against a running
 * libobs. A typical case writes a JSON file, passes it through readCollection and Window::load,
 * and then compares the tabs, the libobs sources and the JSON that build produces from
 * Window::state. Sources and output channels are global to the process, so cleanup empties them
 * between cases, and a case that loads twice calls clearAll in between. A Window has to exist
 * before scenes are created or loaded, because its tabs come from the creation signals. The audio
 * and damage cases run once for each data row, while the last case covers the saver, which decides
 * when a write happens.
 */
#include <QtTest>

#include "ObsTestEnv.h"
#include "ProcStatus.h"
#include "livewindow/SceneCollection.h"
#include "scene/SceneTabBar.h"
#include "SceneFiles.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTabBar>

#include <obs.hpp>

#include <functional>

// The scene collection file with libobs alone (no modules: every kind but
// scenes and audio lines is unavailable here): what is written, what comes
// back, the backup fallback, damaged files kept aside, entries written back
// as read, the audio keys of every version, the order of every scene, the
// nesting bound, and the saver that keeps the file current.
class TestSceneCollection : public QObject {
    Q_OBJECT

    ObsTestEnv *env = nullptr;
    // Shared by several cases, which keep apart by using different file names. Cases that deal
    // with backups and kept copies make their own folder instead.
    QTemporaryDir dir;

    // Removal here is a request: libobs destroys a source once its last reference is gone. Code
    // that needs the sources really gone must wait afterwards, as cleanup does.
    static void clearAll()
    {
        // A channel holds a reference to its source, so the channels are emptied before the
        // removal; otherwise a device could outlive it.
        for (uint32_t i = 0; i < MAX_CHANNELS; ++i)
            obs_set_output_source(i, nullptr);
        // Strong references are gathered first and the removal runs after the enumeration, so
        // libobs's list is not changed while it is being walked and each pointer stays valid until
        // its turn.
        std::vector<OBSSource> all;
        // This variant also reports scenes, which obs_enum_sources leaves out. Returning true from
        // the callback continues the walk.
        obs_enum_all_sources(
            [](void *p, obs_source_t *s) {
                static_cast<std::vector<OBSSource> *>(p)->push_back(OBSSource(s));
                return true;
            },
            &all);
        for (auto &s : all)
            obs_source_remove(s);
    }

    // A file that cannot be opened gives the same empty array as an empty file, so cases that care
    // about existence ask QFile::exists separately.
    static QByteArray readBytes(const QString &path)
    {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    // QVERIFY returns from this helper only: the case is marked failed but its caller runs on. The
    // bytes are flushed when the QFile goes out of scope, so the file is ready to read on return.
    static void writeBytes(const QString &path, const QByteArray &bytes)
    {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
    }

    // Missing or invalid JSON ends up as an empty object, so a later check on a key fails instead
    // of crashing.
    static QJsonObject readJson(const QString &path)
    {
        return QJsonDocument::fromJson(readBytes(path)).object();
    }

    static QJsonObject parse(const std::string &text)
    {
        return QJsonDocument::fromJson(QByteArray::fromStdString(text)).object();
    }

    // libobs walks the items from the bottom of the scene to the top, which for items just added
    // with obs_scene_add is the order of adding.
    static QStringList itemNames(obs_scene_t *scene)
    {
        QStringList names;
        obs_scene_enum_items(
            scene,
            [](obs_scene_t *, obs_sceneitem_t *item, void *p) {
                static_cast<QStringList *>(p)->append(obs_source_get_name(obs_sceneitem_get_source(item)));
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

    // Gives the first match, or an empty object when no entry has the name; the cases read that as
    // "entry gone". An element that is no object, such as a bare 42, converts to an empty object
    // and so matches no real name.
    static QJsonObject entryNamed(const QJsonObject &json, const QString &name)
    {
        for (const auto &v : json["sources"].toArray()) {
            if (v.toObject()["name"].toString() == name)
                return v.toObject();
        }
        return {};
    }

    // The window's side of a load: creation signals give tabs, and the hooks
    // reorder and select them.
    struct Window {
        SceneTabBar bar;
        // Declared after the bar so that it is destroyed before it: the signal is disconnected
        // while the bar it points to still exists.
        OBSSignal create;
        scenecollection::LoadHooks hooks;
        // Records each call of the hook, so a case can tell "called once with this name" from "not
        // called at all".
        QStringList currentSet;
        // What the last load could not turn into sources. It has to survive until the next save,
        // since state() hands build a pointer to it.
        std::vector<scenecollection::KeptEntry> kept;
        // Strong references to the loaded scenes. They keep scenes without a tab alive and let
        // state() find them.
        std::vector<OBSSource> scenes;
        // The signal gets the address of the bar and the hooks capture this, so a Window must stay
        // where it was constructed and must not be copied or moved.
        Window()
        {
            // The signal fires for sources of other kinds too; obs_scene_from_source gives null
            // for those, and no tab is added.
            create.Connect(obs_get_signal_handler(), "source_create",
                           [](void *data, calldata_t *cd) {
                               auto *s = static_cast<obs_source_t *>(calldata_ptr(cd, "source"));
                               if (obs_scene_t *scene = obs_scene_from_source(s))
                                   static_cast<SceneTabBar *>(data)->addScene(OBSScene(scene));
                           },
                           &bar);
            hooks.reorderScene = [this](const QString &name, int i) { bar.reorderSceneByName(name, i); };
            hooks.setCurrentScene = [this](OBSSource s) {
                currentSet << obs_source_get_name(s);
                bar.setCurrentScene(OBSScene(obs_scene_from_source(s)));
            };
        }
        // Tabs appear while apply is running, through the creation signal, and the hooks then
        // order and select them. The kept entries and scenes are copied out of the result so that
        // a later state() can save them.
        scenecollection::LoadResult load(const scenecollection::ReadResult &read)
        {
            scenecollection::LoadResult result = scenecollection::apply(read.data, hooks, &read);
            kept = result.kept;
            scenes = result.scenes;
            return result;
        }
        // Leaving out the camera data means that its key is not written. The returned state points
        // into this Window and must not outlive it.
        scenecollection::SaveState state(obs_data_t *camera = nullptr)
        {
            scenecollection::SaveState st;
            OBSScene current = bar.currentScene();
            st.currentScene = OBSSource(obs_scene_get_source(current));
            st.sceneOrder = bar.scenes();
            // Scenes with a tab come first, in tab order, then the loaded scenes that have none.
            // With nine loaded scenes and six tabs, the list gets the six from the bar and the
            // other three appended in load order.
            for (const OBSSource &s : scenes) {
                obs_scene_t *scene = obs_scene_from_source(s);
                if (std::find(st.sceneOrder.begin(), st.sceneOrder.end(), scene) == st.sceneOrder.end())
                    st.sceneOrder.emplace_back(scene);
            }
            st.desktopCameraData = camera;
            st.kept = &kept;
            return st;
        }
    };

private slots:
    // When this fails, Qt Test skips the cases, so they may rely on a working env.
    void initTestCase()
    {
        registerObsQtTypes();
        env = new ObsTestEnv(ObsTestEnv::Video(), false);
        QVERIFY2(env->ok(), qPrintable(env->error()));
    }

    // Each case starts from no sources: libobs destroys removed ones later,
    // on a thread of its own (a chain of nested scenes one by one), and one
    // going away during the next case changed what that case saved.
    void cleanup()
    {
        clearAll();
        // The locals of the case are already destroyed here, so their references no longer hold
        // sources back. The wait ends as soon as the count reaches zero; the minute is just the
        // upper limit.
        QVERIFY(QTest::qWaitFor([] { return liveSourceCount() == 0; }, 60000));
    }
    void cleanupTestCase() { delete env; }

    void savedCollectionLoadsBackInOrder()
    {
        const std::string path = (dir.path() + "/roundtrip.json").toStdString();
        {
            // This scope ends the first Window and the local references, so the second half has to
            // get its state from the file.
            Window w;
            OBSSceneAutoRelease a = obs_scene_create("课堂 A");
            OBSSceneAutoRelease b = obs_scene_create("课堂 B");
            OBSSceneAutoRelease c = obs_scene_create("课堂 C");
            OBSSourceAutoRelease desk = obs_source_create("audio_line", "desk", nullptr, nullptr);
            OBSSourceAutoRelease mic = obs_source_create("audio_line", "mic", nullptr, nullptr);
            OBSSourceAutoRelease line = obs_source_create("audio_line", "line in", nullptr, nullptr);
            // Channel 1 is saved as DesktopAudioDevice1 and channel 3 as AuxAudioDevice1.
            obs_set_output_source(1, desk);
            obs_set_output_source(3, mic);
            // The audio line sits between two nested scenes, so a load that restored scenes and
            // other sources in separate passes without keeping their order would show up below.
            obs_scene_add(a, obs_scene_get_source(b));
            obs_scene_add(a, line);
            obs_scene_add(a, obs_scene_get_source(c));
            // Moving C to the front turns the tabs from A, B, C into C, A, B, and B becomes
            // current. Neither the creation order nor a default choice of the first tab could then
            // pass by chance.
            w.bar.reorderSceneByName("课堂 C", 0);
            w.bar.setCurrentScene(OBSScene(b.Get()));
            OBSDataAutoRelease camera = obs_data_create();
            obs_data_set_string(camera, "device", "cam0");
            QVERIFY(scenecollection::write(scenecollection::build(w.state(camera)), path));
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
        // Sources on the two device channels go under their own keys and not into the list as
        // well. "line in" is of the same kind but belongs to a scene, so it is listed.
        QVERIFY(!saved.contains("desk") && !saved.contains("mic"));
        QVERIFY(saved.contains("line in"));

        // The channels still hold desk and mic from the first half; without clearing them the
        // device checks below would pass even if nothing had been loaded.
        clearAll();
        Window w;
        const scenecollection::ReadResult read = scenecollection::readCollection(path);
        QVERIFY(read.data);
        QVERIFY(!read.damaged);
        scenecollection::LoadResult result = w.load(read);
        QCOMPARE(tabTexts(w.bar), QStringList({"课堂 C", "课堂 A", "课堂 B"}));
        QCOMPARE(w.currentSet, QStringList({"课堂 B"}));
        QCOMPARE(QString(obs_source_get_name(obs_scene_get_source(w.bar.currentScene()))), QString("课堂 B"));
        QCOMPARE(result.scenes.size(), size_t(3));
        QVERIFY(result.unavailable.isEmpty());
        QCOMPARE(QString(obs_data_get_string(result.desktopCameraData, "device")), QString("cam0"));

        OBSSourceAutoRelease a = obs_get_source_by_name("课堂 A");
        QCOMPARE(itemNames(obs_scene_from_source(a)), QStringList({"课堂 B", "line in", "课堂 C"}));
        OBSSourceAutoRelease desk = obs_get_output_source(1);
        OBSSourceAutoRelease mic = obs_get_output_source(3);
        QVERIFY(desk && mic);
        QCOMPARE(QString(obs_source_get_name(desk)), QString("desk"));
        QCOMPARE(QString(obs_source_get_name(mic)), QString("mic"));
    }

    // A current_scene that names no scene must not reach the hook. The camera data of the result
    // is an object and not null even when the file has none, yet saving again must not invent a
    // camera key or a device key.
    void withoutAudioKeysNoDeviceAndNoCameraData()
    {
        const QString path = dir.path() + "/noaudio.json";
        writeBytes(path, R"({"sources":[{"id":"scene","name":"only","settings":{}}],"current_scene":"missing"})");
        Window w;
        const scenecollection::ReadResult read = scenecollection::readCollection(path.toStdString());
        QVERIFY(read.data);
        scenecollection::LoadResult result = w.load(read);
        QCOMPARE(tabTexts(w.bar), QStringList({"only"}));
        QVERIFY(w.currentSet.isEmpty());
        OBSSourceAutoRelease desk = obs_get_output_source(1);
        QVERIFY(!desk);
        QVERIFY(result.desktopCameraData);
        const QJsonObject again = parse(scenecollection::build(w.state()));
        QVERIFY(!again.contains("DesktopAudioDevice1"));
        QVERIFY(!again.contains("desktop_camera_trtc"));
    }

    // Files of older versions keep the two devices under the device names of
    // the language in use; every language's names still load, and the next
    // save writes the fixed keys only.
    void audioDevicesUnderEveryLanguagesKeys_data()
    {
        QTest::addColumn<QString>("desktopKey");
        QTest::addColumn<QString>("auxKey");
        QTest::newRow("fixed") << "DesktopAudioDevice1" << "AuxAudioDevice1";
        QTest::newRow("zh-CN") << "桌面音频" << "麦克风";
        QTest::newRow("zh-TW") << "桌面音訊" << "麥克風";
        QTest::newRow("en-US") << "Desktop Audio" << "Mic/Aux";
    }

    void audioDevicesUnderEveryLanguagesKeys()
    {
        QFETCH(QString, desktopKey);
        QFETCH(QString, auxKey);
        // The row's tag goes into the file name, so rows do not read each other's file.
        const QString path = dir.path() + "/audio-" + QTest::currentDataTag() + ".json";
        const QJsonObject desk{{"id", "audio_line"}, {"name", "电脑声音"}, {"settings", QJsonObject()}};
        const QJsonObject mic{{"id", "audio_line"}, {"name", "讲台话筒"}, {"settings", QJsonObject()}};
        QJsonObject root{{"sources", QJsonArray{scenefiles::sceneEntry("课堂", {})}}, {desktopKey, desk}, {auxKey, mic}};
        writeBytes(path, QJsonDocument(root).toJson());

        Window w;
        // The hooks carry the names of the three languages in every row while the file uses one
        // pair, so a load has to find the right key among several candidates.
        w.hooks.desktopAudioKeys = {"桌面音频", "桌面音訊", "Desktop Audio"};
        w.hooks.auxAudioKeys = {"麦克风", "麥克風", "Mic/Aux"};
        w.load(scenecollection::readCollection(path.toStdString()));
        OBSSourceAutoRelease loadedDesk = obs_get_output_source(1);
        OBSSourceAutoRelease loadedMic = obs_get_output_source(3);
        QVERIFY(loadedDesk && loadedMic);
        QCOMPARE(QString(obs_source_get_name(loadedDesk)), QString("电脑声音"));
        QCOMPARE(QString(obs_source_get_name(loadedMic)), QString("讲台话筒"));

        QStringList keys = parse(scenecollection::build(w.state())).keys();
        keys.sort();
        // The same key set is expected whichever pair was read: the language's names are gone and
        // the fixed ones are there. No camera key appears because state() is called without camera
        // data.
        QCOMPARE(keys, QStringList({"AuxAudioDevice1", "DesktopAudioDevice1", "current_scene", "scene_order",
                                    "sources"}));
    }

    // Entries that cannot be loaded here are written back with the values
    // they were read with: nested arrays and integers beyond double
    // precision included, no "id" added, scene items of them kept; a
    // placeholder that the teacher renames follows, one removed goes.
    void unloadableEntriesWrittenBackAsRead()
    {
        const QString path = dir.path() + "/kept.json";
        // Each entry fails in its own way: an unavailable kind, no "id", a kind that no scene
        // uses, a known kind without a name, and further down a 42 that is no object at all.
        const QByteArray whiteboard = scenefiles::unavailableEntry("白板插件");
        const QByteArray noId = "{\"name\":\"无类型\",\"settings\":{\"k\":\"v\"}}";
        const QByteArray orphan = "{\"id\":\"zenta_other_kind\",\"name\":\"没人用\",\"settings\":{\"n\":[[1],[2]]}}";
        const QByteArray noName = "{\"id\":\"audio_line\",\"settings\":{\"x\":1}}";
        const QByteArray sceneJson = QJsonDocument(scenefiles::sceneEntry("课堂", {"白板插件", "无类型", "线路"})).toJson();
        const QByteArray line = "{\"id\":\"audio_line\",\"name\":\"线路\",\"settings\":{}}";
        // Joined as text rather than through QJsonDocument, so the entries reach the file byte for
        // byte.
        const QByteArray text = "{\"sources\":[" + sceneJson + "," + whiteboard + "," + noId + "," + orphan + "," +
                                noName + ",42," + line + "],\"current_scene\":\"课堂\"}";
        writeBytes(path, text);

        Window w;
        const scenecollection::ReadResult read = scenecollection::readCollection(path.toStdString());
        QVERIFY(read.data);
        QVERIFY(!read.damaged);
        scenecollection::LoadResult result = w.load(read);
        QStringList unavailable = result.unavailable;
        unavailable.sort();
        // The nameless entry and the 42 are kept too, but have no name to report.
        QCOMPARE(unavailable, QStringList({"无类型", "没人用", "白板插件"}));
        OBSSourceAutoRelease scene = obs_get_source_by_name("课堂");
        // Placeholders hold the places of the entries that did not load, so the item order
        // survives.
        QCOMPARE(itemNames(obs_scene_from_source(scene)), QStringList({"白板插件", "无类型", "线路"}));

        // Compares parsed objects, so spacing and key order do not count.
        auto sameEntry = [](const QJsonObject &json, const QByteArray &expected) {
            return json == QJsonDocument::fromJson(expected).object();
        };
        // The raw text is kept beside the parsed form for the integer check below:
        // 9007199254740993 is 2^53 + 1, and a double would turn it into 9007199254740992.
        std::string saved = scenecollection::build(w.state());
        QJsonObject json = parse(saved);
        QVERIFY2(!json.isEmpty(), saved.c_str());
        QVERIFY(sameEntry(entryNamed(json, "白板插件"), whiteboard));
        QVERIFY(sameEntry(entryNamed(json, "无类型"), noId));
        QVERIFY(!entryNamed(json, "无类型").contains("id"));
        QVERIFY(sameEntry(entryNamed(json, "没人用"), orphan));
        // Exactly, not through a double.
        QVERIFY(QByteArray::fromStdString(saved).contains("9007199254740993"));
        const QJsonArray sources = json["sources"].toArray();
        QVERIFY(sources.contains(QJsonValue(42)));
        QVERIFY(sources.contains(QJsonDocument::fromJson(noName).object()));
        // The scene, the audio line, the four kept objects and the 42 make seven. A placeholder
        // written both as a source and as its kept entry would raise the count.
        QCOMPARE(sources.size(), 7);

        // Written and read again: the same entries once more.
        QVERIFY(scenecollection::write(saved, path.toStdString()));
        clearAll();
        {
            Window again;
            again.load(scenecollection::readCollection(path.toStdString()));
            const QJsonObject second = parse(scenecollection::build(again.state()));
            QVERIFY(sameEntry(entryNamed(second, "白板插件"), whiteboard));
            QCOMPARE(second["sources"].toArray().size(), 7);
        }
        clearAll();

        // Renamed by the teacher: the entry follows the new name. Removed from
        // its scene: the entry goes; the orphan stays whatever happens.
        Window w2;
        // The first Window is still connected and gets tabs from this load as well; from here on
        // the checks use w2 alone.
        w2.load(scenecollection::readCollection(path.toStdString()));
        OBSSourceAutoRelease board = obs_get_source_by_name("白板插件");
        QVERIFY(board);
        obs_source_set_name(board, "白板插件（改名）");
        OBSSourceAutoRelease loaded = obs_get_source_by_name("课堂");
        obs_sceneitem_t *item = obs_scene_find_source(obs_scene_from_source(loaded), "无类型");
        QVERIFY(item);
        // The scene was the one user of this placeholder, so its entry has to go. The orphan was
        // unused from the start, which must not count as a removal.
        obs_sceneitem_remove(item);
        json = parse(scenecollection::build(w2.state()));
        // The expected entry is the original with nothing but the name changed.
        QJsonObject renamed = QJsonDocument::fromJson(whiteboard).object();
        renamed["name"] = "白板插件（改名）";
        QCOMPARE(entryNamed(json, "白板插件（改名）"), renamed);
        QVERIFY(entryNamed(json, "无类型").isEmpty());
        QVERIFY(sameEntry(entryNamed(json, "没人用"), orphan));
    }

    // A damaged file is moved aside under a name of its own with its bytes
    // unchanged, the good backup is loaded and stays as it was, and the next
    // save neither touches the kept copy nor replaces the backup.
    void damagedFileKeptAsideAndBackupLoaded_data()
    {
        QTest::addColumn<QByteArray>("damaged");
        for (const auto &file : scenefiles::damagedFiles())
            QTest::newRow(file.first.constData()) << file.second;
    }

    void damagedFileKeptAsideAndBackupLoaded()
    {
        QFETCH(QByteArray, damaged);
        // A fresh folder for each row, since the copies in it are counted at the end.
        QTemporaryDir folder;
        const QString path = folder.path() + "/scenes.json";
        const QByteArray good = scenefiles::collection({scenefiles::sceneEntry("好场景", {})});
        writeBytes(path + ".bak", good);
        writeBytes(path, damaged);

        // Reading changes the disk: the damaged file is moved to a new name, which is why the
        // original path no longer exists below.
        scenecollection::ReadResult read = scenecollection::readCollection(path.toStdString());
        QVERIFY(read.damaged);
        QVERIFY(read.fromBackup);
        QVERIFY(!read.writeBlocked);
        QVERIFY(read.data);
        QCOMPARE(read.keptAside.size(), 1);
        QVERIFY(read.keptAside.first().startsWith(path + ".damaged-"));
        QCOMPARE(readBytes(read.keptAside.first()), damaged);
        QVERIFY(!QFile::exists(path));
        QCOMPARE(readBytes(path + ".bak"), good);

        Window w;
        w.load(read);
        QCOMPARE(tabTexts(w.bar), QStringList({"好场景"}));
        const std::string saved = scenecollection::build(w.state());
        // There is no main file at this point, so this write has nothing to turn into a backup and
        // the good one must stay.
        QVERIFY(scenecollection::write(saved, path.toStdString()));
        QCOMPARE(readBytes(path + ".bak"), good);
        QCOMPARE(readBytes(read.keptAside.first()), damaged);
        QVERIFY(scenecollection::write(saved, path.toStdString()));
        QCOMPARE(readBytes(read.keptAside.first()), damaged);
        // The second write did find a main file, and that one became the backup. The name shows
        // it: good was built without being given a current scene, while the saved text has 好场景 as
        // current.
        QCOMPARE(parse(readBytes(path + ".bak").toStdString())["current_scene"].toString(), QString("好场景"));

        // Damaged again: a second copy, the first one untouched.
        writeBytes(path, damaged);
        read = scenecollection::readCollection(path.toStdString());
        QCOMPARE(read.keptAside.size(), 1);
        // The two copies hold the same bytes and are made shortly after each other, so their names
        // must differ for both to exist.
        QCOMPARE(QDir(folder.path()).entryList({"scenes.json.damaged-*"}).size(), 2);
    }

    void damagedFileAndBackupBothKeptAside()
    {
        QTemporaryDir folder;
        const QString path = folder.path() + "/scenes.json";
        // One file is JSON cut off in the middle and the other is not JSON at all; each must be
        // moved aside, which makes two copies and leaves no data.
        writeBytes(path, "{\"sources\":[");
        writeBytes(path + ".bak", "\x01\x02");
        const scenecollection::ReadResult read = scenecollection::readCollection(path.toStdString());
        QVERIFY(read.damaged);
        QVERIFY(!read.data);
        QCOMPARE(read.keptAside.size(), 2);
        QVERIFY(!QFile::exists(path) && !QFile::exists(path + ".bak"));

        // No file at all is a first start: nothing damaged.
        const scenecollection::ReadResult none = scenecollection::readCollection((folder.path() + "/x.json").toStdString());
        // Null data alone does not mean loss: damaged tells a first start from a collection that
        // could not be read.
        QVERIFY(!none.damaged && !none.data && none.keptAside.isEmpty());
    }

    // A file another editor saved with a byte-order mark is the teacher's
    // collection, not damage.
    void byteOrderMarkIsNoDamage()
    {
        QTemporaryDir folder;
        const QString path = folder.path() + "/scenes.json";
        // The three leading bytes are the UTF-8 byte-order mark, which is not part of the JSON and
        // must be skipped before parsing.
        writeBytes(path, "\xEF\xBB\xBF" + scenefiles::collection({scenefiles::sceneEntry("课堂", {})}, {}, "课堂"));
        const scenecollection::ReadResult read = scenecollection::readCollection(path.toStdString());
        QVERIFY(!read.damaged);
        QVERIFY(read.keptAside.isEmpty());
        QVERIFY(read.data);
        Window w;
        w.load(read);
        QCOMPARE(tabTexts(w.bar), QStringList({"课堂"}));
    }

    // A scene order of a million entries (29 MB) is read within a bound of
    // memory: what names no scene orders nothing and is left out.
    void hugeSceneOrderIsBounded()
    {
        QTemporaryDir folder;
        const QString path = folder.path() + "/scenes.json";
        {
            QByteArray text = R"({"sources":[{"id":"scene","name":"课堂","settings":{}},)"
                              R"({"id":"scene","name":"复习","settings":{}}],"scene_order":[)";
            // The two real scenes are ordered against their order in sources, so the tabs prove
            // that the order was used. The million names after them match no scene.
            text += R"({"name":"复习"},{"name":"课堂"})";
            for (int i = 0; i < 1000000; ++i)
                text += ",{\"name\":\"场景" + QByteArray::number(i) + "\"}";
            text += "]}";
            writeBytes(path, text);
        }
        using procstatus::statusKb;
        // The baseline is taken after the text has gone out of scope, so building the file is not
        // measured as part of the load.
        const long before = statusKb("VmRSS");
        // Writing 5 to clear_refs makes Linux reset the peak VmHWM to the present resident size.
        // Without it, a higher peak from building the text or from an earlier case would be
        // counted here.
        QFile clear("/proc/self/clear_refs");
        QVERIFY(clear.open(QIODevice::WriteOnly) && clear.write("5") == 1);
        // QFile buffers the byte, so the kernel sees it at the latest on close, which therefore
        // has to come before the load.
        clear.close();
        {
            Window w;
            const scenecollection::ReadResult read = scenecollection::readCollection(path.toStdString());
            QVERIFY(read.data && !read.damaged);
            w.load(read);
            QCOMPARE(tabTexts(w.bar), QStringList({"复习", "课堂"}));
        }
        // The peak stays readable after the load has been freed. Both values are in kB, so growth
        // of 102400 kB gives 100 and passes, while 153600 kB gives 150 and fails.
        const long grownMb = (statusKb("VmHWM") - before) / 1024;
        qInfo("peak %ld MB above the process before", grownMb);
        QVERIFY2(grownMb < 150, qPrintable(QString("%1 MB").arg(grownMb)));
    }

    // Scenes get tabs in the saved order of every scene, six of them; the
    // order of all of them is written back, the untabbed ones after.
    void everySceneKeepsItsSavedOrder()
    {
        const QString path = dir.path() + "/nine.json";
        QJsonArray sources, order;
        for (int i = 0; i < 9; ++i)
            sources.append(scenefiles::sceneEntry(QString("场景%1").arg(i), {}));
        // A shuffled order, so neither the numbering nor the order in sources could produce it by
        // accident.
        const QStringList wanted{"场景8", "场景3", "场景0", "场景7", "场景5", "场景1", "场景2", "场景6", "场景4"};
        for (const QString &name : wanted)
            order.append(QJsonObject{{"name", name}});
        writeBytes(path, scenefiles::collection(sources, order, "场景3"));

        Window w;
        scenecollection::LoadResult result = w.load(scenecollection::readCollection(path.toStdString()));
        // The first six names get tabs: 8, 3, 0, 7, 5, 1. Scenes 2, 6 and 4 are loaded without
        // one.
        QCOMPARE(tabTexts(w.bar), wanted.mid(0, 6));
        QCOMPARE(result.scenes.size(), size_t(9));
        QCOMPARE(QString(obs_source_get_name(obs_scene_get_source(w.bar.currentScene()))), QString("场景3"));
        const QJsonObject saved = parse(scenecollection::build(w.state()));
        QStringList savedOrder;
        for (const auto &v : saved["scene_order"].toArray())
            savedOrder << v.toObject()["name"].toString();
        // state() takes six names from the bar and the last three from the loaded scenes, so this
        // also needs the result to list the untabbed scenes in saved order.
        QCOMPARE(savedOrder, wanted);
        for (const QString &name : wanted)
            QVERIFY2(!entryNamed(saved, name).isEmpty(), qPrintable(name));
    }

    // A scene shows at most maxNestedScenes nested scenes through every
    // level; a chain, a fan and a cycle are cut to that, and the cut items
    // are reported.
    void nestingIsBounded()
    {
        const QString path = dir.path() + "/nested.json";
        QJsonArray sources;
        // Each link holds the next one, so uncut, the first scene would show 299 nested scenes.
        const int chain = 300;
        for (int i = 0; i < chain; ++i)
            sources.append(scenefiles::sceneEntry(QString("链%1").arg(i), i + 1 < chain ? QStringList{QString("链%1").arg(i + 1)}
                                                                           : QStringList{}));
        QStringList fan;
        for (int i = 0; i < 15; ++i) {
            sources.append(scenefiles::sceneEntry(QString("扇%1").arg(i), {}));
            fan << QString("扇%1").arg(i);
        }
        sources.append(scenefiles::sceneEntry("扇面", fan));
        // Two scenes that contain each other, which without a cut would never end.
        sources.append(scenefiles::sceneEntry("环甲", {"环乙"}));
        sources.append(scenefiles::sceneEntry("环乙", {"环甲"}));
        writeBytes(path, scenefiles::collection(sources));

        Window w;
        scenecollection::LoadResult result = w.load(scenecollection::readCollection(path.toStdString()));
        QVERIFY(!result.cutNesting.isEmpty());
        // The fan has fifteen plain scenes, numbered from 0, and number 10 is among those cut. A
        // report names the outer scene first and then the item that was left out.
        QVERIFY(result.cutNesting.contains("扇面: 扇10"));

        // Nested scenes each scene would show, counted through every level.
        std::function<int(obs_scene_t *, int)> shown = [&](obs_scene_t *scene, int guard) {
            // Stops the recursion if a cycle was left in, and returns a number large enough to
            // fail the comparison instead of overflowing the stack. The limit lies above the 300
            // links, so an uncut chain would still be counted properly.
            if (guard > 1000)
                return 100000;
            int total = 0;
            for (const QString &name : itemNames(scene)) {
                OBSSourceAutoRelease child = obs_get_source_by_name(qPrintable(name));
                // A nested scene counts as one plus what it shows itself: if A holds B and B holds
                // C, A shows two. Items that are no scenes add nothing.
                if (obs_scene_t *nested = obs_scene_from_source(child))
                    total += 1 + shown(nested, guard + 1);
            }
            return total;
        };
        int most = 0;
        for (const OBSSource &scene : result.scenes)
            most = std::max(most, shown(obs_scene_from_source(scene), 0));
        // Equality, not just an upper bound: cutting more than needed would fail here too.
        QCOMPARE(most, scenecollection::maxNestedScenes);
        OBSSourceAutoRelease a = obs_get_source_by_name("环甲");
        OBSSourceAutoRelease b = obs_get_source_by_name("环乙");
        // Of the two links in the cycle exactly one must survive; which one is left open.
        QCOMPARE(itemNames(obs_scene_from_source(a)).size() + itemNames(obs_scene_from_source(b)).size(), 1);
    }

    void saverWritesChangesOnly()
    {
        const std::string path = (dir.path() + "/saver.json").toStdString();
        Window w;
        OBSSceneAutoRelease scene = obs_scene_create("saver scene");
        // The callback reads the Window by reference, so the Window is declared first and outlives
        // the saver.
        SceneCollectionSaver saver(path, [&]() { return scenecollection::build(w.state()); });
        saver.setDebounceInterval(50);
        saver.start();
        // start() writes at once, as no file exists yet. The saveNow() after it succeeds without
        // writing, because the content is unchanged.
        QCOMPARE(saver.writeCount(), 1);
        QVERIFY(QFile::exists(QString::fromStdString(path)));
        QVERIFY(saver.saveNow());
        QCOMPARE(saver.writeCount(), 1);

        OBSSourceAutoRelease line = obs_source_create("audio_line", "late line", nullptr, nullptr);
        obs_scene_add(scene, line);
        saver.markDirty();
        // The write comes after the 50 ms delay, so the count is polled. It must be exactly 2: the
        // new source, the new item and markDirty end up in one write.
        QTRY_COMPARE(saver.writeCount(), 2);
        QVERIFY(readJson(QString::fromStdString(path)).value("sources").toArray().size() >= 2);

        // An unwritable place: a logged failure, nothing thrown.
        SceneCollectionSaver bad("/nonexistent-dir/x/scenes.json", [&]() { return scenecollection::build(w.state()); });
        QVERIFY(!bad.saveNow());
    }
};

// SceneTabBar is a widget and needs a QApplication, which QTEST_MAIN creates in a build with Qt
// Widgets. The moc file is included afterwards because the Q_OBJECT class is defined in this
// source file.
QTEST_MAIN(TestSceneCollection)
#include "test_scenecollection.moc"
