#pragma once

// libobs's counted references as Qt meta types, so that they travel through
// queued signals and invokeMethod by name. Include this header instead of
// declaring them again.

#include <QMetaType>

#include <obs.hpp>

#include <vector>

Q_DECLARE_METATYPE(OBSSource)
Q_DECLARE_METATYPE(OBSScene)
Q_DECLARE_METATYPE(OBSSceneItem)

// Registers the three types under their names; safe to call more than once.
void registerObsQtTypes();

// The scene's items, bottom first, held: callers may remove items meanwhile.
std::vector<OBSSceneItem> sceneItems(obs_scene_t *scene);

// Removes the item from its scene unless libobs has removed it already (a
// second removal of the same item crashes inside libobs).
void removeSceneItem(obs_sceneitem_t *item);
