/*
 * Registers libobs's counted references with Qt by name, and lists or removes a scene's items.
 */
#include "ObsQtTypes.h"

void registerObsQtTypes()
{
    qRegisterMetaType<OBSSource>("OBSSource");
    qRegisterMetaType<OBSScene>("OBSScene");
    qRegisterMetaType<OBSSceneItem>("OBSSceneItem");
}

std::vector<OBSSceneItem> sceneItems(obs_scene_t *scene)
{
    std::vector<OBSSceneItem> items;
    if (!scene)
        return items;
    obs_scene_enum_items(
        scene,
        [](obs_scene_t *, obs_sceneitem_t *item, void *param) {
            // The enumeration only lends the raw pointer; wrapping it adds a reference that the
            // vector then holds.
            static_cast<std::vector<OBSSceneItem> *>(param)->push_back(OBSSceneItem(item));
            // Returning true asks for the next item.
            return true;
        },
        &items);
    return items;
}

void removeSceneItem(obs_sceneitem_t *item)
{
    // libobs clears the item's scene when it removes the item.
    if (item && obs_sceneitem_get_scene(item))
        obs_sceneitem_remove(item);
}
