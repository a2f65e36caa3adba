#pragma once

// A picture fitted into the canvas on whole pixels: libobs draws an item
// fitted by its bounds from a whole canvas pixel on, so a picture a fraction
// of a pixel short of the canvas's shape (a shared region of nearly its
// shape, a screen of another shape) leaves the canvas's last row or column
// black, and the output's edge row dark with it.

#include <QRect>
#include <QSize>

struct obs_scene_item;
typedef struct obs_scene_item obs_sceneitem_t;

// Where a picture of `picture` lands fitted into a canvas of `canvas` whose
// frames go out at `output`: centred, its aspect kept, its edges on the
// output's nearest whole pixels and on whole canvas pixels.
QRect canvasFit(const QSize &picture, const QSize &canvas, const QSize &output);

// Places the item's picture, less its crop, there for the video settings
// now (upright, stretched to that rectangle).
void fitItemToCanvas(obs_sceneitem_t *item);
