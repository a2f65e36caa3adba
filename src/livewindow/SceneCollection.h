#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <functional>
#include <string>
#include <vector>

#include <obs.hpp>

// The scene collection file ("scenes.json"): every public source, the two
// global audio devices, the order of every scene, the scene shown and the call
// camera's desktop data, written safely (temporary file and backup) and read
// back with the backup as fallback. A damaged file is kept aside, never
// overwritten; entries that cannot be loaded here are written back as read.
namespace scenecollection {

// The keys of the two global audio devices. Files of older versions hold them
// under the device names of the language in use (see LoadHooks).
extern const char *const desktopAudioKey; // "DesktopAudioDevice1"
extern const char *const auxAudioKey;     // "AuxAudioDevice1"

// The largest collection file that is read (a file of long texts is tens
// of MB); a larger one is treated as damaged.
constexpr int64_t maxFileBytes = int64_t(256) << 20;

// The entries of the scene order that are read; a longer order is cut
// before the file is parsed.
constexpr size_t maxSceneOrderEntries = 10000;

// Every nested scene that a scene shows costs a canvas-sized texture: a scene
// shows at most this many nested scenes, counted through every level.
constexpr int maxNestedScenes = 10;

// The scenes shown (those with tabs and what they nest) load at most this
// many scene items in all; the rest stay in the file, and so do the scenes
// and sources that nothing shown uses. libobs's cost grows faster than the
// number of items.
constexpr int maxLoadedItems = 1000;

// An entry of "sources" that is written back exactly as it was read: its type
// is not available here, it has no type, or it is not a usable source object.
// While a placeholder source stands for it in libobs (so that scene items of
// it survive), it follows that source; without one it is always kept.
struct KeptEntry {
    std::string json; // the entry's compact JSON, values as read
    std::string name;
    OBSWeakSource source; // null: kept whatever libobs holds
};

// A scene item left out of its scene at load (nesting beyond the bound):
// written back into that scene's items at the place it was read from, for
// as long as the scene is there.
struct KeptItem {
    OBSWeakSource scene;
    size_t index = 0; // among the scene's items as read
    OBSData item;     // as read
};

// What a save needs to know besides libobs's own sources.
struct SaveState {
    OBSSource currentScene;              // may be null
    std::vector<OBSScene> sceneOrder;    // tabbed scenes first, then the rest
    obs_data_t *desktopCameraData = nullptr; // may be null
    const std::vector<KeptEntry> *kept = nullptr;
    const std::vector<KeptItem> *keptItems = nullptr;
    const std::vector<std::string> *keptSceneOrder = nullptr; // scenes kept as read, after sceneOrder
};

// What a load hands back to the window while it rebuilds the collection.
struct LoadHooks {
    // Keys read when the fixed key is missing (older files).
    std::vector<std::string> desktopAudioKeys;
    std::vector<std::string> auxAudioKeys;
    std::function<void(const QString &name, int index)> reorderScene;
    std::function<void(OBSSource scene)> setCurrentScene;
    // How many scenes are shown (the first ones of the saved order get
    // tabs); 0: every scene.
    int shownScenes = 0;
};

struct LoadResult {
    OBSData desktopCameraData;     // never null after a load
    std::vector<OBSSource> scenes; // every scene that the file created, in tab order first
    std::vector<KeptEntry> kept;
    std::vector<KeptItem> keptItems; // the items of cutNesting
    QStringList unavailable;       // names of sources that could not be created
    QStringList cutNesting;        // "scene: item" of nested scenes left out
    QStringList crowdedScenes;     // scenes whose items beyond maxLoadedItems were left out
    int itemsOverBound = 0;        // how many
    QStringList renamed;           // "old → new" of names that were taken twice
    std::vector<std::string> keptSceneOrder; // scenes not loaded, in their order
};

// The outcome of reading the file.
struct ReadResult {
    OBSData data;                  // null when neither file nor backup is usable
    bool fromBackup = false;       // data came from the backup
    bool damaged = false;          // the file (or its backup) could not be read
    QStringList keptAside;         // where damaged copies were moved
    // A damaged file could not be moved aside: saving would overwrite it (and
    // push it over a good backup), so nothing may be written this time.
    bool writeBlocked = false;
    // Entries of "sources" to write back as read (see KeptEntry), in order:
    // those that name a source (loaded as placeholders) and those that do not.
    std::vector<std::string> placeholderJson;
    std::vector<std::string> orphanJson;
    std::vector<std::string> orphanNames;
};

void restoreGlobalAudio(const std::string &key, int channel, obs_data_t *data);
void storeGlobalAudio(const std::string &key, int channel, obs_data_t *data,
                      std::vector<OBSSource> &exclusionList);

// The collection as the text to write.
std::string build(const SaveState &state);

// Reads the file, keeping a damaged one aside and falling back to the backup.
ReadResult readCollection(const std::string &path);
// The data of readCollection alone (the caller owns the reference).
obs_data_t *read(const std::string &path);

// Rebuilds audio devices, sources, tab order and current scene from data.
// A name taken by an earlier entry gets a unique one ("name 2"); the items
// of scenes keep naming the first. An entry whose source no scene shows is
// kept in the file as read, and so are the items left out of nesting.
LoadResult apply(obs_data_t *data, const LoadHooks &hooks, const ReadResult *read = nullptr);

// Writes text whole or not at all (temporary file, previous file kept as
// backup, no link followed); logs and returns false on failure, with errno.
bool write(const std::string &text, const std::string &path);

// The name under which a damaged copy of path is kept: path plus
// ".damaged-<time>", never one that exists.
std::string keptAsideName(const std::string &path);

} // namespace scenecollection

// The class's scene collection from its load to its last save: what the file
// held that is written back as read, the scenes beyond the tab bar's limit
// (kept so that they stay in the file), and whether the file may be written.
class ClassSceneCollection {
public:
    struct Loaded {
        bool read = false;          // the file or its backup gave a collection
        OBSData desktopCameraData;  // null when nothing was read
        QString notice;             // what the teacher is told; empty: nothing
    };

    // Reads path and rebuilds the collection through hooks (the keys of the
    // audio devices in older files are filled in here); tabbedScenes gives
    // the scenes that have tabs once it is rebuilt.
    Loaded load(const std::string &path, scenecollection::LoadHooks hooks,
                const std::function<std::vector<OBSScene>()> &tabbedScenes);
    // The text to write: the scenes in tab order, then those without tabs,
    // then those kept as read.
    std::string build(OBSSource currentScene, std::vector<OBSScene> tabbedScenes, obs_data_t *desktopCameraData) const;
    // A damaged file stayed in place: nothing may be written over it.
    bool writeBlocked() const { return blocked; }
    bool loaded() const { return wasLoaded; }
    const std::vector<OBSSource> &untabbedScenes() const { return untabbed; }
    void releaseUntabbedScenes() { untabbed.clear(); }

private:
    std::vector<OBSSource> untabbed;
    std::vector<scenecollection::KeptEntry> keptEntries;
    std::vector<scenecollection::KeptItem> keptItems;
    std::vector<std::string> keptSceneOrder;
    bool blocked = false;
    bool wasLoaded = false;
};

// Keeps "scenes.json" current: a change marks the collection dirty and saves
// it after a short quiet time, a slow periodic check catches the changes that
// libobs does not announce, and nothing is written while the text is the one
// last written.
class SceneCollectionSaver : public QObject {
    Q_OBJECT

public:
    using Builder = std::function<std::string()>;

    SceneCollectionSaver(std::string path, Builder builder, QObject *parent = nullptr);

    void setDebounceInterval(int ms) { debounce.setInterval(ms); }
    void start();
    void stop();
    int writeCount() const { return writes; }

public slots:
    void markDirty();
    // Writes when the collection differs from the last written text; returns
    // false only when a needed write failed.
    bool saveNow();

signals:
    // A write failed (the file keeps what it held); cause is the errno value.
    void writeFailed(int cause);

private:
    std::string path;
    Builder builder;
    QTimer debounce;
    QTimer periodic;
    std::string lastWritten;
    int writes = 0;
    static constexpr int checkInterval = 5000;
};
