#pragma once

// What the preview's menu and the source strip do to a scene item's place on
// the canvas: align it to a side, centre, rotate, flip, reset, fit to the
// canvas. A locked item or a group is left as it is. The geometry behind it
// is in PreviewGeometry.

#include "PreviewGeometry.h"

#include <obs.h>

#include <utility>

namespace itemtransform {

// The item's box on the canvas as (top-left, bottom-right).
std::pair<vec2, vec2> boxBounds(obs_sceneitem_t *item);
vec2 topLeft(obs_sceneitem_t *item);
// Moves the item so that its box's top-left corner is at point.
void setTopLeft(obs_sceneitem_t *item, const vec2 &point);

// Against one side of the canvas; the other coordinate stays.
void align(obs_sceneitem_t *item, previewgeo::Side side);
void centre(obs_sceneitem_t *item);
// Position at the origin, aligned by its top-left corner.
void resetAlignment(obs_sceneitem_t *item);
// Rotation and flips keep the box's top-left corner where it was.
void rotate(obs_sceneitem_t *item, float degrees);
void flip(obs_sceneitem_t *item, bool horizontally);
void resetRotation(obs_sceneitem_t *item);
// Back to the source's own size at the origin, uncropped.
void resetTransform(obs_sceneitem_t *item);
// Scaled into the canvas, centred.
void fitToCanvas(obs_sceneitem_t *item);

} // namespace itemtransform
