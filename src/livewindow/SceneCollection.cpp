#include "SceneCollection.h"

#include <QMetaObject>

#include <algorithm>

namespace scenecollection {

void restoreGlobalAudio(const std::string &key, int channel, obs_data_t *data)
{
    OBSDataAutoRelease saved = obs_data_get_obj(data, key.c_str());
    if (!saved)
        return;
    OBSSourceAutoRelease source = obs_load_source(saved);
    if (!source)
        return;
    obs_set_output_source(uint32_t(channel), source);
    blog(LOG_INFO, "[Loaded global audio device]: '%s'", obs_source_get_name(source));
}

void storeGlobalAudio(const std::string &key, int channel, obs_data_t *data,
                      std::vector<OBSSource> &exclusionList)
{
    OBSSourceAutoRelease source = obs_get_output_source(uint32_t(channel));
    if (!source)
        return;
    exclusionList.push_back(OBSSource(source.Get()));
    OBSDataAutoRelease saved = obs_save_source(source);
    obs_data_set_obj(data, key.c_str(), saved);
}

obs_data_t *build(const SaveState &state)
{
    obs_data_t *data = obs_data_create();
    std::vector<OBSSource> exclusionList;
    exclusionList.reserve(6);
    storeGlobalAudio(state.desktopAudioKey, 1, data, exclusionList);
    storeGlobalAudio(state.auxAudioKey, 3, data, exclusionList);

    auto keep = [](void *param, obs_source_t *source) {
        auto *excluded = static_cast<std::vector<OBSSource> *>(param);
        if (obs_source_is_group(source))
            return false;
        return std::find(excluded->begin(), excluded->end(), source) == excluded->end();
    };
    OBSDataArrayAutoRelease sources = obs_save_sources_filtered(keep, &exclusionList);
    obs_data_set_array(data, "sources", sources);

    const char *current = state.currentScene ? obs_source_get_name(state.currentScene) : "";
    obs_data_set_string(data, "current_scene", current ? current : "");

    OBSDataArrayAutoRelease order = obs_data_array_create();
    for (const OBSScene &scene : state.sceneOrder) {
        OBSDataAutoRelease entry = obs_data_create();
        obs_data_set_string(entry, "name", obs_source_get_name(obs_scene_get_source(scene)));
        obs_data_array_push_back(order, entry);
    }
    obs_data_set_array(data, "scene_order", order);

    if (state.desktopCameraData)
        obs_data_set_obj(data, "desktop_camera_trtc", state.desktopCameraData);
    return data;
}

obs_data_t *read(const std::string &path)
{
    return obs_data_create_from_json_file_safe(path.c_str(), "bak");
}

LoadResult apply(obs_data_t *data, const LoadHooks &hooks)
{
    LoadResult result;
    restoreGlobalAudio(hooks.desktopAudioKey, 1, data);
    restoreGlobalAudio(hooks.auxAudioKey, 3, data);

    // libobs drops its own references when the load ends; scenes that get no
    // tab (more than the bar holds) would go with them and be missing from the
    // next save, so every scene is handed back to the caller.
    OBSDataArrayAutoRelease sources = obs_data_get_array(data, "sources");
    auto collect = [](void *param, obs_source_t *source) {
        if (obs_scene_from_source(source))
            static_cast<std::vector<OBSSource> *>(param)->push_back(OBSSource(source));
    };
    obs_load_sources(sources, collect, &result.scenes);

    OBSDataArrayAutoRelease order = obs_data_get_array(data, "scene_order");
    const size_t count = obs_data_array_count(order);
    for (size_t i = 0; i < count; ++i) {
        OBSDataAutoRelease entry = obs_data_array_item(order, i);
        const char *name = obs_data_get_string(entry, "name");
        if (hooks.reorderScene)
            hooks.reorderScene(QString::fromUtf8(name ? name : ""), int(i));
    }

    const char *current = obs_data_get_string(data, "current_scene");
    if (current && *current) {
        OBSSourceAutoRelease scene = obs_get_source_by_name(current);
        if (scene && hooks.setCurrentScene)
            hooks.setCurrentScene(OBSSource(scene.Get()));
    }

    OBSDataAutoRelease camera = obs_data_get_obj(data, "desktop_camera_trtc");
    if (camera)
        result.desktopCameraData = OBSData(camera.Get());
    else {
        OBSDataAutoRelease empty = obs_data_create();
        result.desktopCameraData = OBSData(empty.Get());
    }
    return result;
}

bool write(obs_data_t *data, const std::string &path)
{
    if (obs_data_save_json_safe(data, path.c_str(), "tmp", "bak"))
        return true;
    blog(LOG_ERROR, "Could not save scene data to %s", path.c_str());
    return false;
}

} // namespace scenecollection

SceneCollectionSaver::SceneCollectionSaver(std::string path, Builder builder, QObject *parent)
    : QObject(parent), path(std::move(path)), builder(std::move(builder))
{
    debounce.setSingleShot(true);
    debounce.setInterval(2000);
    periodic.setInterval(5000);
    connect(&debounce, &QTimer::timeout, this, &SceneCollectionSaver::saveNow);
    connect(&periodic, &QTimer::timeout, this, &SceneCollectionSaver::saveNow);
}

void SceneCollectionSaver::start()
{
    // Written at once, so that the file exists (and a file that only its
    // backup could replace is whole again) from the start of the class.
    saveNow();
    periodic.start();
}

void SceneCollectionSaver::stop()
{
    debounce.stop();
    periodic.stop();
}

void SceneCollectionSaver::markDirty()
{
    // May be reached from libobs threads.
    QMetaObject::invokeMethod(&debounce, qOverload<>(&QTimer::start), Qt::AutoConnection);
}

bool SceneCollectionSaver::saveNow()
{
    debounce.stop();
    OBSDataAutoRelease data = builder();
    if (!data)
        return true;
    const char *json = obs_data_get_json(data);
    const std::string text = json ? json : "";
    if (text == lastWritten)
        return true;
    if (!scenecollection::write(data, path))
        return false;
    lastWritten = text;
    ++writes;
    return true;
}
