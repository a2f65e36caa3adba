#include "DesktopShareScene.h"

#include "EngineSetup.h"
#include "ShareRegion.h"
#include "scene/CanvasFit.h"
#include "scene/CanvasVideo.h"
#include "widgets/ObsQtTypes.h"

#include <QMargins>
#include <QSize>

OBSSource DesktopShareScene::newCapture()
{
    if (!engine::inputTypeExists("monitor_capture"))
        return nullptr;
    OBSSource capture = videopath::keptScreenCapture();
    if (!capture)
        capture = OBSSourceAutoRelease(
            obs_source_create_private(obs_get_latest_input_type_id("monitor_capture"), "desktop_monitor", nullptr));
    if (!capture)
        return nullptr;
    // Each share starts from the defaults, as a capture made for it would.
    OBSDataAutoRelease defaults = obs_data_get_defaults(OBSDataAutoRelease(obs_source_get_settings(capture)));
    obs_source_reset_settings(capture, defaults);
    return capture;
}

void DesktopShareScene::addCapture(obs_scene_t *scene, obs_source_t *capture)
{
    obs_enter_graphics();
    obs_scene_atomic_update(
        scene,
        [](void *data, obs_scene_t *scene) {
            obs_sceneitem_t *item = obs_scene_add(scene, static_cast<obs_source_t *>(data));
            obs_sceneitem_set_visible(item, true);
            fitItemToCanvas(item);
        },
        capture);
    obs_leave_graphics();
}

QString DesktopShareScene::monitorName(obs_source_t *capture)
{
    if (!capture)
        return QString();
    OBSDataAutoRelease settings = obs_source_get_settings(capture);
    const long long index = obs_data_get_int(settings, "monitor");
    QString name;
    obs_properties_t *props = obs_source_properties(capture);
    obs_property_t *list = props ? obs_properties_get(props, "monitor") : nullptr;
    if (list && obs_property_get_type(list) == OBS_PROPERTY_LIST && index >= 0 &&
        size_t(index) < obs_property_list_item_count(list))
        name = QString::fromUtf8(obs_property_list_item_name(list, size_t(index)));
    obs_properties_destroy(props);
    return name;
}

void DesktopShareScene::cutToRegion(obs_scene_t *scene, obs_source_t *capture, const QRect &region,
                                    const QRect &screen, double ratio)
{
    // The crop is taken off the capture's own picture: its size is the
    // screen's in device pixels.
    const QSize captured(int(obs_source_get_width(capture)), int(obs_source_get_height(capture)));
    const QRect device = shareScreenInDevicePixels(screen, ratio, captured);
    const QMargins margins = shareRegionCrop(region, device);
    obs_sceneitem_crop crop = {margins.left(), margins.top(), margins.right(), margins.bottom()};
    obs_sceneitem_t *item = obs_scene_sceneitem_from_source(scene, capture);
    if (!item)
        return;
    // The new cut and its place drawn together: no frame stretches one to
    // the other's size.
    struct Change {
        obs_sceneitem_t *item;
        obs_sceneitem_crop crop;
    } change{item, crop};
    // The graphics first, as the renderer takes them (a cut may make the
    // item a texture of its own).
    obs_enter_graphics();
    obs_scene_atomic_update(
        scene,
        [](void *data, obs_scene_t *) {
            auto *c = static_cast<Change *>(data);
            obs_sceneitem_set_crop(c->item, &c->crop);
            fitItemToCanvas(c->item);
        },
        &change);
    obs_leave_graphics();
    obs_sceneitem_release(item);
}

void DesktopShareScene::start(obs_scene_t *scene, bool shown)
{
    on = true;
    // Unseen before it becomes the program: a frame of it drawn on the
    // canvas meanwhile would have the renderer read the screen and make its
    // textures just as the share starts.
    updateSeen(scene, shown);
    obs_set_output_source(0, obs_scene_get_source(scene));
}

void DesktopShareScene::stop()
{
    on = false;
    videopath::setUnseenScene(nullptr);
}

void DesktopShareScene::updateSeen(obs_scene_t *scene, bool shown) const
{
    const bool unseen = on && scene && !shown;
    videopath::setUnseenScene(unseen ? obs_scene_get_source(scene) : nullptr);
}

void DesktopShareScene::removeCapture(obs_scene_t *scene, obs_source_t *capture)
{
    // Collected first: the item is removed on the way.
    for (const OBSSceneItem &item : sceneItems(scene)) {
        if (obs_sceneitem_get_source(item) != capture)
            continue;
        obs_sceneitem_remove(item);
        return;
    }
}
