/*
 * Moves, turns and scales scene items by changing libobs's transform values. Most of the edits
 * work on the item's box as drawn on the canvas: it is measured with boxBounds, and setTopLeft
 * turns a wanted corner into a new position. Rotating and flipping go through keepingTopLeft,
 * which measures, changes, refreshes and then moves back. The resets and the fit to the canvas
 * write a whole transform info instead.
 */
#include "ItemTransform.h"

#include <graphics/matrix4.h>

#include <cmath>
#include <functional>

using previewgeo::v2;

namespace itemtransform {

namespace {

// Null counts as locked, so the operations ignore a missing item. The box functions do not check
// and need a real item.
bool isLockedOrGroup(obs_sceneitem_t *item)
{
    return !item || obs_sceneitem_locked(item) || obs_sceneitem_is_group(item);
}

// The base size is the canvas that items are placed on, not the scaled output. Without running
// video the result is 0 by 0.
vec2 canvasSize()
{
    obs_video_info ovi = {};
    if (!obs_get_video_info(&ovi))
        return v2(0.0f, 0.0f);
    return v2(float(ovi.base_width), float(ovi.base_height));
}

// The size before the item's own scale, crop and bounds.
vec2 sourceSize(obs_sceneitem_t *item)
{
    obs_source_t *source = obs_sceneitem_get_source(item);
    return v2(float(obs_source_get_width(source)), float(obs_source_get_height(source)));
}

// Unscaled and unrotated at the canvas's top-left corner.
obs_transform_info atOrigin()
{
    obs_transform_info info = {};
    vec2_set(&info.pos, 0.0f, 0.0f);
    info.rot = 0.0f;
    vec2_set(&info.scale, 1.0f, 1.0f);
    info.alignment = OBS_ALIGN_LEFT | OBS_ALIGN_TOP;
    return info;
}

// Changes the item and puts its box's top-left corner back where it was.
void keepingTopLeft(obs_sceneitem_t *item, const std::function<void()> &change)
{
    // The corner must be read before the change. The forced update matters too: setTopLeft
    // measures the box again and would otherwise see the old one.
    const vec2 corner = topLeft(item);
    change();
    obs_sceneitem_force_update_transform(item);
    setTopLeft(item, corner);
}

} // namespace

// ---- box geometry ----------------------------------------------------------

std::pair<vec2, vec2> boxBounds(obs_sceneitem_t *item)
{
    matrix4 box;
    obs_sceneitem_get_box_transform(item, &box);
    const previewgeo::Rect r = previewgeo::boxRect(box);
    return {r.min, r.max};
}

vec2 topLeft(obs_sceneitem_t *item)
{
    return boxBounds(item).first;
}

// Shifts the position by the distance the corner has to travel, so the item's alignment and
// rotation need no special case. With the corner at (100, 50), the position at (300, 200) and (0,
// 0) wanted, the position becomes (200, 150).
void setTopLeft(obs_sceneitem_t *item, const vec2 &point)
{
    const vec2 current = topLeft(item);
    vec2 pos;
    obs_sceneitem_get_pos(item, &pos);
    pos.x += point.x - current.x;
    pos.y += point.y - current.y;
    obs_sceneitem_set_pos(item, &pos);
}

// ---- item operations -------------------------------------------------------

void align(obs_sceneitem_t *item, previewgeo::Side side)
{
    if (isLockedOrGroup(item))
        return;
    obs_transform_info info = {};
    obs_sceneitem_get_info(item, &info);
    const bool hasBounds = info.bounds_type != OBS_BOUNDS_NONE;
    const vec2 canvas = canvasSize();
    const vec2 size = sourceSize(item);
    vec2 pos = info.pos;
    // Starts from the present position and replaces one coordinate, so the other is written back
    // unchanged.
    if (side == previewgeo::Side::Left || side == previewgeo::Side::Right)
        pos.x = previewgeo::alignedCoordinate(side, hasBounds, info.scale.x, size.x, info.bounds.x, canvas.x);
    else
        pos.y = previewgeo::alignedCoordinate(side, hasBounds, info.scale.y, size.y, info.bounds.y, canvas.y);
    obs_sceneitem_set_pos(item, &pos);
}

void centre(obs_sceneitem_t *item)
{
    if (isLockedOrGroup(item))
        return;
    const std::pair<vec2, vec2> box = boxBounds(item);
    const vec2 canvas = canvasSize();
    // For a box from (100, 100) to (500, 300) on a 1920 by 1080 canvas the middle is (300, 200).
    // The corner then moves by (660, 340) to (760, 440).
    const vec2 middle = v2(box.first.x + (box.second.x - box.first.x) * 0.5f,
                           box.first.y + (box.second.y - box.first.y) * 0.5f);
    const vec2 corner = topLeft(item);
    setTopLeft(item, v2(corner.x + canvas.x * 0.5f - middle.x, corner.y + canvas.y * 0.5f - middle.y));
}

void resetAlignment(obs_sceneitem_t *item)
{
    if (isLockedOrGroup(item))
        return;
    obs_transform_info info = {};
    // Reading the info first keeps rotation, scale and bounds as they are when it is written back.
    obs_sceneitem_get_info(item, &info);
    vec2_set(&info.pos, 0.0f, 0.0f);
    info.alignment = OBS_ALIGN_LEFT | OBS_ALIGN_TOP;
    obs_sceneitem_set_info(item, &info);
}

void rotate(obs_sceneitem_t *item, float degrees)
{
    if (isLockedOrGroup(item))
        return;
    keepingTopLeft(item, [&]() {
        obs_sceneitem_set_rot(item, previewgeo::addRotation(obs_sceneitem_get_rot(item), degrees));
    });
}

// A negative scale mirrors the item about its origin, so the box would jump aside. An unbounded,
// unrotated item 200 wide, aligned left at x 100, would cover -100 to 100; moving its position to
// 300 restores the box.
void flip(obs_sceneitem_t *item, bool horizontally)
{
    if (isLockedOrGroup(item))
        return;
    keepingTopLeft(item, [item, horizontally]() {
        vec2 scale;
        obs_sceneitem_get_scale(item, &scale);
        if (horizontally)
            scale.x = -scale.x;
        else
            scale.y = -scale.y;
        obs_sceneitem_set_scale(item, &scale);
    });
}

void resetRotation(obs_sceneitem_t *item)
{
    if (isLockedOrGroup(item))
        return;
    keepingTopLeft(item, [&]() {
        obs_transform_info info = {};
        obs_sceneitem_get_info(item, &info);
        info.rot = 0.0f;
        // Dropping the sign undoes flips but keeps the size: -1.5 becomes 1.5.
        info.scale = v2(std::fabs(info.scale.x), std::fabs(info.scale.y));
        obs_sceneitem_set_info(item, &info);
    });
}

void resetTransform(obs_sceneitem_t *item)
{
    if (isLockedOrGroup(item))
        return;
    // Info and crop are set in two calls; deferring makes libobs recompute the transform once for
    // both. Each begin needs its end, so no return may come between them.
    obs_sceneitem_defer_update_begin(item);
    obs_transform_info info = atOrigin();
    info.bounds_type = OBS_BOUNDS_NONE;
    info.bounds_alignment = 0;
    vec2_set(&info.bounds, 0.0f, 0.0f);
    obs_sceneitem_set_info(item, &info);
    const obs_sceneitem_crop crop = {0, 0, 0, 0};
    obs_sceneitem_set_crop(item, &crop);
    obs_sceneitem_defer_update_end(item);
}

void fitToCanvas(obs_sceneitem_t *item)
{
    if (isLockedOrGroup(item))
        return;
    obs_transform_info info = atOrigin();
    // The inner scale keeps the aspect ratio: a 1024 by 768 source on a 1920 by 1080 canvas
    // becomes 1440 by 1080, with 240 free on either side. The crop is not touched.
    info.bounds_type = OBS_BOUNDS_SCALE_INNER;
    info.bounds_alignment = OBS_ALIGN_CENTER;
    info.bounds = canvasSize();
    obs_sceneitem_set_info(item, &info);
}

} // namespace itemtransform
