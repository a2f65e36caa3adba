#pragma once

#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>
#include <string>
#include <vector>

#include <obs.hpp>

// The scene collection file ("scenes.json"): every public source, the two
// global audio devices, the tab order, the scene shown and the call camera's
// desktop data, written through libobs's safe JSON writer (temporary file and
// backup) and read back with the backup as fallback.
namespace scenecollection {

// What a save needs to know besides libobs's own sources.
struct SaveState {
    std::string desktopAudioKey; // translated "DesktopAudioDevice1"
    std::string auxAudioKey;     // translated "AuxAudioDevice1"
    OBSSource currentScene;      // may be null
    std::vector<OBSScene> sceneOrder;
    obs_data_t *desktopCameraData = nullptr; // may be null
};

// What a load hands back to the window while it rebuilds the collection.
struct LoadHooks {
    std::string desktopAudioKey;
    std::string auxAudioKey;
    std::function<void(const QString &name, int index)> reorderScene;
    std::function<void(OBSSource scene)> setCurrentScene;
};

struct LoadResult {
    OBSData desktopCameraData;      // never null after a load
    std::vector<OBSSource> scenes;  // every scene that the file created
};

void restoreGlobalAudio(const std::string &key, int channel, obs_data_t *data);
void storeGlobalAudio(const std::string &key, int channel, obs_data_t *data,
                      std::vector<OBSSource> &exclusionList);

// The collection as a data object (the caller owns the reference).
obs_data_t *build(const SaveState &state);

// Reads the file, falling back to its backup; null when neither is usable.
obs_data_t *read(const std::string &path);

// Rebuilds audio devices, sources, tab order and current scene from data.
LoadResult apply(obs_data_t *data, const LoadHooks &hooks);

// Writes data safely; logs and returns false on failure.
bool write(obs_data_t *data, const std::string &path);

} // namespace scenecollection

// Keeps "scenes.json" current: a change marks the collection dirty and saves
// it after a short quiet time, a slow periodic check catches the changes that
// libobs does not announce, and nothing is written while the text is the one
// last written.
class SceneCollectionSaver : public QObject {
    Q_OBJECT

public:
    using Builder = std::function<obs_data_t *()>;

    SceneCollectionSaver(std::string path, Builder builder, QObject *parent = nullptr);

    void setDebounceInterval(int ms) { debounce.setInterval(ms); }
    void setCheckInterval(int ms) { periodic.setInterval(ms); }
    void start();
    void stop();
    int writeCount() const { return writes; }

public slots:
    void markDirty();
    // Writes when the collection differs from the last written text; returns
    // false only when a needed write failed.
    bool saveNow();

private:
    std::string path;
    Builder builder;
    QTimer debounce;
    QTimer periodic;
    std::string lastWritten;
    int writes = 0;
};
