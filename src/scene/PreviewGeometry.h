#pragma once

// The geometry of editing in the preview: fitting the canvas into the widget,
// hit-tests of rotated and cropped items, resize handles, snapping, and the
// stretch and crop steps. Plain functions of numbers and libobs matrices, so
// that they can be checked without a display or a running libobs.
//
// Units: canvas units are pixels of the base video canvas. A box transform
// (obs_sceneitem_get_box_transform) maps an item's unit box into its parent's
// space; its rows are the axis vectors x, y and the origin t. Item space is an
// item's own frame before rotation: origin at the box origin, axes along the
// item's width and height, the item covering (0, 0) to its size.

#include <graphics/matrix4.h>
#include <graphics/vec2.h>
#include <graphics/vec3.h>

#include <QtCore/qnamespace.h>

#include <cstdint>
#include <vector>

struct config_data;
typedef struct config_data config_t;

namespace previewgeo {

enum HandleFlag : int { HandleLeft = 1, HandleRight = 2, HandleTop = 4, HandleBottom = 8 };

inline vec2 v2(float x, float y)
{
    vec2 v;
    vec2_set(&v, x, y);
    return v;
}

// ---- fitting the canvas into the preview --------------------------------

struct CanvasFit {
    float zoom = 1.0f; // display pixels per canvas pixel
    int left = 0;      // canvas's top-left corner in the display, device pixels
    int top = 0;
    int width = 0; // canvas on the display, device pixels
    int height = 0;
};

// The canvas centred in the widget with a 10-pixel margin on every side.
// A widget with no room left inside the margins is treated as one pixel of
// room, so that the zoom stays positive and finite. False when the canvas
// has no size.
bool fitCanvas(int deviceWidth, int deviceHeight, uint32_t baseWidth, uint32_t baseHeight, CanvasFit *fit);

// ---- boxes --------------------------------------------------------------

vec2 transformPoint(const matrix4 &m, float x, float y);
// The four corners t, t + x, t + y, t + x + y of a box.
void boxCorners(const matrix4 &box, vec2 corners[4]);

struct Rect {
    vec2 min = v2(3.4e38f, 3.4e38f);
    vec2 max = v2(-3.4e38f, -3.4e38f);
    bool empty() const { return min.x > max.x || min.y > max.y; }
    void extend(const vec2 &p);
};
Rect boxRect(const matrix4 &box);

// A box whose corners come back through its inverse within 0.01; a zero-sized
// box is not.
bool boxInvertible(const matrix4 &box);
// p inside the box, checked by the back-transform (rejects zero-sized boxes).
bool pointInBox(const matrix4 &box, const vec2 &p);
// p inside the box by the inverse alone, without the back-transform check.
bool pointInUnitBox(const matrix4 &box, const vec2 &p);

// ---- picking items ------------------------------------------------------

struct HitCandidate {
    matrix4 box;
    bool selected = false;
};
// The index of the item under pos, items given bottom first; -1 for none.
// With selectBelow, a point over a selected item that lies on another item
// answers the item beneath it.
int topItemAt(const std::vector<HitCandidate> &items, const vec2 &pos, bool selectBelow);

bool segmentsCross(const vec2 &p1, const vec2 &p2, const vec2 &q1, const vec2 &q2);
// Whether a box selection dragged from `from` to `to` touches the box.
bool boxTouchesSelection(const matrix4 &box, const vec2 &from, const vec2 &to);

// ---- resize handles -----------------------------------------------------

struct HandleSpot {
    float x, y;
    int flags;
};
// The eight handles in their search order, positions in the unit box.
extern const HandleSpot handleSpots[8];

// The handle of a box (toCanvas: its box transform, times a group's draw
// transform for a group's child) nearest to q and closer than radius; 0 for
// none.
int nearestHandle(const matrix4 &toCanvas, const vec2 &q, float radius);
Qt::CursorShape handleCursor(int flags);

// ---- snapping -----------------------------------------------------------

struct SnapSettings {
    bool enabled = true;
    bool screen = true;
    bool center = false;
    bool source = true;
    double distance = 10.0; // display pixels
};
// The snapping keys of "global.ini" section "BasicWindow"; defaults where
// the file has no value (or there is no file).
SnapSettings readSnapSettings(config_t *config);
// The reach of snapping in canvas units.
float snapReach(double distance, float zoom);

// The offset that snaps a rectangle to the canvas edges and centre.
vec2 snapOffset(const vec2 &tl, const vec2 &br, const vec2 &canvas, float d, const SnapSettings &settings);
// Pulls an axis of `off` not yet snapped to an edge of another item's
// rectangle when the selection's rectangle (tl, br) comes within d of it.
void snapToSource(vec2 &off, const vec2 &tl, const vec2 &br, const Rect &item, float d);
// The offset of a move step after snapping the moved selection (its
// rectangle before the step) to the canvas and to the given unselected items.
vec2 snapMove(const vec2 &offset, const Rect &selection, const std::vector<Rect> &others, const vec2 &canvas,
              float d, const SnapSettings &settings);
// A canvas offset in a group's space (the rotation and scale of its draw
// transform undone).
vec2 offsetIntoGroup(const matrix4 &groupDraw, const vec2 &offset);

// ---- stretching and cropping --------------------------------------------

struct ItemMatrices {
    matrix4 itemToCanvas;
    matrix4 canvasToItem;
};
ItemMatrices itemMatrices(float rotationDegrees, const vec2 &origin);

struct Crop {
    int left = 0, top = 0, right = 0, bottom = 0;
};

// Bounds with a bounds type; otherwise the cropped source size times the scale.
vec2 itemSize(bool hasBounds, const vec2 &bounds, const vec2 &sourceSize, const Crop &crop, const vec2 &scale);
// The point of (tl, br) that the item's alignment puts at its position.
vec2 alignedPosition(const vec2 &tl, const vec2 &br, uint32_t alignment);
// Keeps size at base's aspect ratio as the handle decides, and moves the
// dragged edges to match.
void clampAspect(vec2 &tl, vec2 &br, vec2 &size, const vec2 &base, int handle);

// What a handle drag works from: the item as it was when the handle was found.
struct HandleDrag {
    int handle = 0;
    vec2 size = v2(0, 0); // itemSize at the pick
    ItemMatrices matrices;
    Crop crop;            // crop at the pick
    bool hasBounds = false;
    uint32_t alignment = 0;
};

struct SnapContext {
    bool snap = false; // Ctrl turns snapping off for a step
    vec2 canvas = v2(0, 0);
    float reach = 0.0f;
    SnapSettings settings;
};

struct StretchResult {
    bool changed = false;
    bool setBounds = false; // bounds set, otherwise scale
    vec2 value = v2(0, 0);  // the new bounds or scale
    vec2 pos = v2(0, 0);
};
// One stretch step to the pointer pos (item's parent space, rounded).
// sourceSize and crop are the item's current ones; shift as held now.
StretchResult stretchStep(const HandleDrag &drag, const vec2 &pos, const vec2 &sourceSize, const Crop &crop,
                          bool shift, const SnapContext &snap);

struct CropResult {
    bool changed = false;
    Crop crop;
    vec2 pos = v2(0, 0); // applies only to an item without a bounds type
};
// One crop step to the pointer pos (item's parent space, rounded); scale is
// the item's current scale.
CropResult cropStep(const HandleDrag &drag, const vec2 &pos, const vec2 &scale);

// ---- transform menu -----------------------------------------------------

enum class Side { Left, Right, Top, Bottom };
// The position coordinate that puts an item against one canvas side
// (source length and scale along that axis, bounds length, canvas length).
float alignedCoordinate(Side side, bool hasBounds, float scale, float sourceLength, float boundsLength,
                        float canvasLength);
// Rotation plus degrees, brought back inside (-360, 360).
float addRotation(float rotation, float degrees);

// ---- overlay shapes -----------------------------------------------------

// A rectangle in unit-box space.
struct Band {
    float x, y, w, h;
};
// The four bands of an outline `thickness` display pixels wide inside the
// unit box, for a box of pixelScale display pixels.
void outlineBands(float thickness, const vec2 &pixelScale, Band bands[4]);
// The band along one side of the unit box.
Band edgeBand(Side side, float thickness, const vec2 &pixelScale);

} // namespace previewgeo
