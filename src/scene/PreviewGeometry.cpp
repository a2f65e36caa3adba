/*
 * Works out where the canvas lies in the preview, which item or handle a point hits, and how
 * moving, stretching or cropping changes an item. Boxes are matrices that carry the unit square
 * onto the canvas, so hit tests invert the matrix and compare with 0 to 1. Handle drags run in the
 * item's own unrotated space: itemMatrices gives the way in and out, stretchStep and cropStep move
 * the dragged edges there, and the alignment point is carried back as the new position. Nothing is
 * kept between calls, so a drag is worked out afresh from its starting state at each step.
 */
#include "PreviewGeometry.h"

#include <util/config-file.h>

#include <algorithm>
#include <cmath>

namespace previewgeo {

namespace {

// How far, on either axis, a point sent through a matrix and its inverse may land from where it
// began.
const float backTolerance = 0.01f;
// An offset smaller than this counts as "not snapped yet", which leaves its axis open to a later
// snap.
const float snapped = 0.0001f;

bool near(const vec2 &a, const vec2 &b)
{
    return std::fabs(a.x - b.x) <= backTolerance && std::fabs(a.y - b.y) <= backTolerance;
}

// False for a singular matrix; `inverse` then holds the identity, not stale values, but callers
// must still give up on the result.
bool invert(const matrix4 &m, matrix4 *inverse)
{
    // libobs leaves the result untouched for a singular matrix.
    matrix4_identity(inverse);
    return matrix4_inv(inverse, &m);
}

// Halves go away from zero on both sides, 2.5 to 3 and -2.5 to -3, so mirrored items round like
// upright ones.
float roundAway(float v)
{
    return std::round(v);
}

vec2 roundAway(const vec2 &v)
{
    return v2(std::round(v.x), std::round(v.y));
}

// A division by zero earlier in a drag shows up here as infinity or NaN, and keeps the step from
// being reported as a change.
bool finite(const vec2 &v)
{
    return std::isfinite(v.x) && std::isfinite(v.y);
}

// Toward the upper limit of an axis: the smaller value for a positive scale,
// the larger for a mirrored one; toward the lower limit the reverse.
float towardUpper(float v, float limit, float scale)
{
    return scale >= 0.0f ? std::min(v, limit) : std::max(v, limit);
}

float towardLower(float v, float limit, float scale)
{
    return scale >= 0.0f ? std::max(v, limit) : std::min(v, limit);
}

} // namespace

// Leaves 10 pixels free on each side and fits the canvas to the tighter axis. A 1000x1000 canvas
// in a 1020x520 device has 1000x500 to use: the height decides, the zoom is 0.5, the size 500x500
// and the corner (260, 10). False, with `fit` untouched, for a canvas without area.
bool fitCanvas(int deviceWidth, int deviceHeight, uint32_t baseWidth, uint32_t baseHeight, CanvasFit *fit)
{
    if (baseWidth == 0 || baseHeight == 0)
        return false;
    // At least one pixel, so that a device smaller than its margins still gives a positive aspect
    // and zoom.
    const int roomWidth = std::max(1, deviceWidth - 20);
    const int roomHeight = std::max(1, deviceHeight - 20);
    const double baseAspect = double(baseWidth) / double(baseHeight);
    const double roomAspect = double(roomWidth) / double(roomHeight);
    int canvasWidth, canvasHeight;
    float zoom;
    if (roomAspect > baseAspect) {
        canvasHeight = roomHeight;
        canvasWidth = int(roomHeight * baseAspect);
        zoom = float(roomHeight) / float(baseHeight);
    } else {
        canvasWidth = roomWidth;
        canvasHeight = int(roomWidth / baseAspect);
        zoom = float(roomWidth) / float(baseWidth);
    }
    fit->zoom = zoom;
    // The halves are cut to whole pixels one by one, which is not the same as halving the
    // difference: room 4 and canvas 3 give 2 - 1 = 1, where (4 - 3) / 2 would give 0.
    fit->left = roomWidth / 2 - canvasWidth / 2 + 10;
    fit->top = roomHeight / 2 - canvasHeight / 2 + 10;
    // As the draw callback computes them from the zoom.
    fit->width = int(float(baseWidth) * zoom);
    fit->height = int(float(baseHeight) * zoom);
    return true;
}

// Applies the matrix's translation too, so it suits points; for a plain offset the translation has
// to be cleared first, as offsetIntoGroup does.
vec2 transformPoint(const matrix4 &m, float x, float y)
{
    vec3 in, out;
    vec3_set(&in, x, y, 0.0f);
    vec3_transform(&out, &in, &m);
    return v2(out.x, out.y);
}

// The order is top left, top right, bottom left, bottom right, row by row and not around the box.
// Code that pairs corners into edges depends on it.
void boxCorners(const matrix4 &box, vec2 corners[4])
{
    corners[0] = transformPoint(box, 0.0f, 0.0f);
    corners[1] = transformPoint(box, 1.0f, 0.0f);
    corners[2] = transformPoint(box, 0.0f, 1.0f);
    corners[3] = transformPoint(box, 1.0f, 1.0f);
}

void Rect::extend(const vec2 &p)
{
    min.x = std::min(min.x, p.x);
    min.y = std::min(min.y, p.y);
    max.x = std::max(max.x, p.x);
    max.y = std::max(max.y, p.y);
}

// The upright rectangle around the box. All four corners are needed, since under rotation any of
// them can be the outermost.
Rect boxRect(const matrix4 &box)
{
    vec2 corners[4];
    boxCorners(box, corners);
    Rect r;
    for (const vec2 &c : corners)
        r.extend(c);
    return r;
}

// A matrix can have an inverse in name and still be too flat for float precision, so the four unit
// corners are sent out and back and must return to within backTolerance.
bool boxInvertible(const matrix4 &box)
{
    matrix4 inverse;
    if (!invert(box, &inverse))
        return false;
    static const float unit[4][2] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};
    for (const auto &u : unit) {
        const vec2 c = transformPoint(box, u[0], u[1]);
        const vec2 back = transformPoint(inverse, c.x, c.y);
        if (!near(back, v2(u[0], u[1])))
            return false;
    }
    return true;
}

// The point is taken into the unit square and back again; if it does not come back to itself, the
// box is too thin for the inverse to mean anything and counts as missed. Points on the border are
// hits.
bool pointInBox(const matrix4 &box, const vec2 &p)
{
    matrix4 inverse;
    if (!invert(box, &inverse))
        return false;
    const vec2 u = transformPoint(inverse, p.x, p.y);
    if (!near(transformPoint(box, u.x, u.y), p))
        return false;
    return u.x >= 0.0f && u.x <= 1.0f && u.y >= 0.0f && u.y <= 1.0f;
}

// The same test without the trip back, so an inverse that has lost precision is taken as it is.
bool pointInUnitBox(const matrix4 &box, const vec2 &p)
{
    matrix4 inverse;
    if (!invert(box, &inverse))
        return false;
    const vec2 u = transformPoint(inverse, p.x, p.y);
    return u.x >= 0.0f && u.x <= 1.0f && u.y >= 0.0f && u.y <= 1.0f;
}

// Later entries lie over earlier ones, so the last hit wins; -1 when nothing is hit. With
// `selectBelow`, the hit just under the first selected hit is returned instead: for hits A, B
// (selected), C that is A.
int topItemAt(const std::vector<HitCandidate> &items, const vec2 &pos, bool selectBelow)
{
    int found = -1;
    for (size_t i = 0; i < items.size(); ++i) {
        if (!pointInBox(items[i].box, pos))
            continue;
        if (selectBelow && items[i].selected) {
            if (found >= 0)
                return found;
            // The selected item is the lowest hit, with nothing under it to choose. The search
            // goes on as a plain one and ends at the topmost hit, so repeated picks go round the
            // stack.
            selectBelow = false;
        }
        found = int(i);
    }
    return found;
}

namespace {
// The side of the line a-b on which c lies, from the sign of the cross product. A point exactly on
// the line gives false, the same as one side.
bool orient(const vec2 &a, const vec2 &b, const vec2 &c)
{
    return (b.x - a.x) * (c.y - a.y) > (c.x - a.x) * (b.y - a.y);
}
} // namespace

// Two segments cross when each has its ends on different sides of the other. Segments lying on one
// common line give false.
bool segmentsCross(const vec2 &p1, const vec2 &p2, const vec2 &q1, const vec2 &q2)
{
    return orient(p1, p2, q1) != orient(p1, p2, q2) && orient(q1, q2, p1) != orient(q1, q2, p2);
}

// Goes from cheap to costly tests and stops at the first that holds. The corner and centre tests
// are strict, so a selection with no width or height can only be caught by the point test or the
// edge crossings.
bool boxTouchesSelection(const matrix4 &box, const vec2 &from, const vec2 &to)
{
    // Also catches a selection drawn wholly inside a large box, where no corner is enclosed and no
    // edges cross.
    if (pointInBox(box, to))
        return true;
    const float x1 = std::min(from.x, to.x), x2 = std::max(from.x, to.x);
    const float y1 = std::min(from.y, to.y), y2 = std::max(from.y, to.y);
    auto inside = [&](const vec2 &p) { return x1 < p.x && p.x < x2 && y1 < p.y && p.y < y2; };

    vec2 c[4];
    boxCorners(box, c);
    for (const vec2 &corner : c) {
        if (inside(corner))
            return true;
    }
    if (inside(transformPoint(box, 0.5f, 0.5f)))
        return true;

    // Corners 1 and 2 are never paired, because they are opposite ends of a diagonal.
    const vec2 edges[4][2] = {{c[0], c[1]}, {c[0], c[2]}, {c[1], c[3]}, {c[2], c[3]}};
    const vec2 r[4] = {v2(x1, y1), v2(x2, y1), v2(x2, y2), v2(x1, y2)};
    const vec2 sides[4][2] = {{r[3], r[0]}, {r[0], r[1]}, {r[1], r[2]}, {r[2], r[3]}};
    for (const auto &e : edges) {
        for (const auto &s : sides) {
            if (segmentsCross(e[0], e[1], s[0], s[1]))
                return true;
        }
    }
    return false;
}

// Places in the unit square with the edges each handle moves: a corner moves two, a side handle
// one. The middle has no handle.
const HandleSpot handleSpots[8] = {
    {0.0f, 0.0f, HandleLeft | HandleTop},  {0.5f, 0.0f, HandleTop},   {1.0f, 0.0f, HandleRight | HandleTop},
    {0.0f, 0.5f, HandleLeft},              {1.0f, 0.5f, HandleRight}, {0.0f, 1.0f, HandleLeft | HandleBottom},
    {0.5f, 1.0f, HandleBottom},            {1.0f, 1.0f, HandleRight | HandleBottom},
};

// Gives the flags of the closest handle strictly nearer than `radius`, or 0 for none. On a small
// box several can be in range; at equal distance the earlier table entry wins. `q` and `radius`
// must be in the units `toCanvas` leads to.
int nearestHandle(const matrix4 &toCanvas, const vec2 &q, float radius)
{
    int found = 0;
    float best = radius;
    for (const HandleSpot &spot : handleSpots) {
        const vec2 p = transformPoint(toCanvas, spot.x, spot.y);
        const float d = std::hypot(p.x - q.x, p.y - q.y);
        if (d < radius && d < best) {
            best = d;
            found = spot.flags;
        }
    }
    return found;
}

// Opposite handles share a cursor. Only the flags count, so the item's rotation does not turn the
// cursor.
Qt::CursorShape handleCursor(int flags)
{
    switch (flags) {
    case HandleLeft | HandleTop:
    case HandleRight | HandleBottom:
        return Qt::SizeFDiagCursor;
    case HandleLeft | HandleBottom:
    case HandleRight | HandleTop:
        return Qt::SizeBDiagCursor;
    case HandleLeft:
    case HandleRight:
        return Qt::SizeHorCursor;
    case HandleTop:
    case HandleBottom:
        return Qt::SizeVerCursor;
    default:
        return Qt::ArrowCursor;
    }
}

SnapSettings readSnapSettings(config_t *config)
{
    SnapSettings s;
    if (!config)
        return s;
    // config_get_bool gives false for a missing key, which would switch off a setting whose
    // default is on; hence the check that a value exists before it is read.
    auto flag = [config](const char *key, bool fallback) {
        return config_has_user_value(config, "BasicWindow", key) ||
                       config_has_default_value(config, "BasicWindow", key)
                   ? config_get_bool(config, "BasicWindow", key)
                   : fallback;
    };
    s.enabled = flag("SnappingEnabled", s.enabled);
    s.screen = flag("ScreenSnapping", s.screen);
    s.center = flag("CenterSnapping", s.center);
    s.source = flag("SourceSnapping", s.source);
    if (config_has_user_value(config, "BasicWindow", "SnapDistance") ||
        config_has_default_value(config, "BasicWindow", "SnapDistance"))
        s.distance = config_get_double(config, "BasicWindow", "SnapDistance");
    return s;
}

// Turns a distance on the screen into canvas units: 10 pixels at zoom 0.5 reach 20 units. A zoom
// of zero, below zero or NaN gives 0, and as the snap tests ask for strictly less than the reach,
// nothing snaps then.
float snapReach(double distance, float zoom)
{
    if (!(zoom > 0.0f))
        return 0.0f;
    return float(distance / double(zoom));
}

// Gives what to add to the box so that it meets the canvas, each axis on its own. The low edge is
// tried first, the high edge only if the low one gave nothing, and a centre within reach replaces
// either. On a 1920 wide canvas with reach 10, a box from 5 to 105 gets -5, and one from 905 to
// 1005 gets +5.
vec2 snapOffset(const vec2 &tl, const vec2 &br, const vec2 &canvas, float d, const SnapSettings &settings)
{
    vec2 off = v2(0.0f, 0.0f);
    if (!settings.enabled)
        return off;
    auto axis = [&](float lo, float hi, float size) {
        float o = 0.0f;
        if (settings.screen) {
            if (std::fabs(lo) < d)
                o = -lo;
            if (std::fabs(o) < snapped && std::fabs(size - hi) < d)
                o = size - hi;
        }
        if (settings.center) {
            const float length = hi - lo;
            const float centre = hi - length * 0.5f;
            // A box about as long as the canvas would be near its edges and its centre at once;
            // the edges are left to decide.
            if (std::fabs(size - length) > d) {
                const float c = size * 0.5f - centre;
                if (std::fabs(c) < d)
                    o = c;
            }
        }
        return o;
    };
    off.x = axis(tl.x, br.x, canvas.x);
    off.y = axis(tl.y, br.y, canvas.y);
    return off;
}

// Brings facing edges together: the item's low edge to the box's high one, then the reverse. An
// axis that already has an offset is left alone, so canvas snaps and earlier items win. With an
// item from 200 to 300 and a box ending at 195, the offset is +5.
void snapToSource(vec2 &off, const vec2 &tl, const vec2 &br, const Rect &item, float d)
{
    const float x0 = tl.x, y0 = tl.y, x1 = br.x, y1 = br.y;
    // Edges may meet only where the two overlap on the other axis; merely touching there is not
    // enough.
    const bool overlapY = item.max.y > y0 && y1 > item.min.y;
    const bool overlapX = item.max.x > x0 && x1 > item.min.x;
    auto test = [&](float &axis, float diff, bool overlap) {
        if (std::fabs(axis) < snapped && std::fabs(diff) < d && overlap)
            axis = diff;
    };
    test(off.x, item.min.x - x1, overlapY);
    test(off.y, item.min.y - y1, overlapX);
    test(off.x, item.max.x - x0, overlapY);
    test(off.y, item.max.y - y0, overlapX);
}

// Returns the whole offset for the move, the snap included. The corners stay at the unsnapped
// place throughout, because an item's snap is measured from there and fills an empty axis instead
// of adding to a filled one.
vec2 snapMove(const vec2 &offset, const Rect &selection, const std::vector<Rect> &others, const vec2 &canvas,
              float d, const SnapSettings &settings)
{
    if (!settings.enabled || selection.empty())
        return offset;
    vec2 tl = v2(selection.min.x + offset.x, selection.min.y + offset.y);
    vec2 br = v2(selection.max.x + offset.x, selection.max.y + offset.y);
    const vec2 s = snapOffset(tl, br, canvas, d, settings);
    vec2 result = offset;
    if (!settings.source) {
        result.x += s.x;
        result.y += s.y;
        return result;
    }
    vec2 off = s;
    for (const Rect &item : others)
        snapToSource(off, tl, br, item, d);
    // `off` began as `s` and so already holds the canvas snap; adding both would count it twice.
    const vec2 add = (std::fabs(off.x) > snapped || std::fabs(off.y) > snapped) ? off : s;
    result.x += add.x;
    result.y += add.y;
    return result;
}

vec2 offsetIntoGroup(const matrix4 &groupDraw, const vec2 &offset)
{
    matrix4 m = groupDraw;
    // An offset has no place, only direction and length. With the translation cleared, the inverse
    // undoes just the group's rotation and scale: 10 units in a group drawn at scale 2 become 5.
    vec4_set(&m.t, 0.0f, 0.0f, 0.0f, 1.0f);
    matrix4 inverse;
    if (!invert(m, &inverse))
        return offset;
    return transformPoint(inverse, offset.x, offset.y);
}

// The two are each other's inverse, so the steps run in opposite order: turn, then shift to
// `origin`; shift back, then turn back. The item's scale is not in them, so lengths in item space
// are canvas lengths.
ItemMatrices itemMatrices(float rotationDegrees, const vec2 &origin)
{
    const float radians = rotationDegrees * 0.017453292f;
    ItemMatrices m;
    matrix4_identity(&m.itemToCanvas);
    matrix4_rotate_aa4f(&m.itemToCanvas, &m.itemToCanvas, 0.0f, 0.0f, 1.0f, radians);
    matrix4_translate3f(&m.itemToCanvas, &m.itemToCanvas, origin.x, origin.y, 0.0f);
    matrix4_identity(&m.canvasToItem);
    matrix4_translate3f(&m.canvasToItem, &m.canvasToItem, -origin.x, -origin.y, 0.0f);
    matrix4_rotate_aa4f(&m.canvasToItem, &m.canvasToItem, 0.0f, 0.0f, 1.0f, -radians);
    return m;
}

// Without bounds, a 1920 wide source cropped by 100 and 20 at scale 0.5 gives 900. A negative
// scale gives a negative size, which the drag code relies on for mirrored items.
vec2 itemSize(bool hasBounds, const vec2 &bounds, const vec2 &sourceSize, const Crop &crop, const vec2 &scale)
{
    if (hasBounds)
        return bounds;
    return v2((sourceSize.x - float(crop.left) - float(crop.right)) * scale.x,
              (sourceSize.y - float(crop.top) - float(crop.bottom)) * scale.y);
}

// The handle bits double as alignment bits. An axis with neither bit set means its middle.
vec2 alignedPosition(const vec2 &tl, const vec2 &br, uint32_t alignment)
{
    vec2 p;
    if (alignment & HandleLeft)
        p.x = tl.x;
    else if (alignment & HandleRight)
        p.x = br.x;
    else
        p.x = (br.x - tl.x) * 0.5f + tl.x;
    if (alignment & HandleTop)
        p.y = tl.y;
    else if (alignment & HandleBottom)
        p.y = br.y;
    else
        p.y = (br.y - tl.y) * 0.5f + tl.y;
    return p;
}

// `base` must be positive on both axes; stretchStep checks that first. A corner handle grows the
// side that is too short: for a 2:1 base, 300x100 becomes 300x150 and 200x200 becomes 400x200. Top
// and bottom handles derive the width, left and right ones the height.
void clampAspect(vec2 &tl, vec2 &br, vec2 &size, const vec2 &base, int handle)
{
    const float baseAspect = base.x / base.y;
    const float aspect = size.x / size.y;
    const bool sameSign = (size.x >= 0.0f && size.y >= 0.0f) || (size.x <= 0.0f && size.y <= 0.0f);
    bool widthFromHeight;
    switch (handle) {
    case HandleLeft | HandleTop:
    case HandleRight | HandleTop:
    case HandleLeft | HandleBottom:
    case HandleRight | HandleBottom:
        widthFromHeight = baseAspect > aspect;
        break;
    case HandleTop:
    case HandleBottom:
        widthFromHeight = true;
        break;
    default:
        widthFromHeight = false;
        break;
    }
    if (widthFromHeight) {
        size.x = size.y * baseAspect;
        // The derived side took the sign of the other one. Where the signs differed, it is turned
        // back so that an item mirrored on one axis stays so.
        if (!sameSign)
            size.x = -size.x;
    } else {
        size.y = size.x / baseAspect;
        if (!sameSign)
            size.y = -size.y;
    }
    size = roundAway(size);
    // Only dragged edges move, so the opposite ones stay put. A side handle changes the derived
    // length in `size` alone, not in the corners.
    if (handle & HandleLeft)
        tl.x = br.x - size.x;
    else if (handle & HandleRight)
        br.x = tl.x + size.x;
    if (handle & HandleTop)
        tl.y = br.y - size.y;
    else if (handle & HandleBottom)
        br.y = tl.y + size.y;
}

namespace {

// Moves the dragged edges so that the stretched box snaps to the canvas.
void snapStretch(const HandleDrag &drag, vec2 &tl, vec2 &br, const SnapContext &snap)
{
    const matrix4 &toCanvas = drag.matrices.itemToCanvas;
    const vec2 first = transformPoint(toCanvas, tl.x, tl.y);
    Rect r;
    r.extend(first);
    r.extend(transformPoint(toCanvas, br.x, tl.y));
    r.extend(transformPoint(toCanvas, tl.x, br.y));
    r.extend(transformPoint(toCanvas, br.x, br.y));
    // Snapping needs upright edges, so it is the rectangle around the turned box that meets the
    // canvas.
    const vec2 s = snapOffset(r.min, r.max, snap.canvas, snap.reach, snap.settings);
    // The snap is a canvas offset but the edges live in item space. Moving one corner by it, going
    // back and subtracting where that corner was leaves the offset in item space.
    vec2 q = transformPoint(drag.matrices.canvasToItem, first.x + s.x, first.y + s.y);
    q.x -= tl.x;
    q.y -= tl.y;
    if (drag.handle & HandleLeft)
        tl.x += q.x;
    else if (drag.handle & HandleRight)
        br.x += q.x;
    if (drag.handle & HandleTop)
        tl.y += q.y;
    else if (drag.handle & HandleBottom)
        br.y += q.y;
}

} // namespace

// Gives new bounds for an item that has them, otherwise a new scale. Shift works opposite ways: it
// keeps the aspect with bounds and frees it without. Dragging the right edge of a 1920 wide source
// to 960 gives scale 0.5; dragging it past the left edge to -960 gives -0.5, a mirrored item.
StretchResult stretchStep(const HandleDrag &drag, const vec2 &pos, const vec2 &sourceSize, const Crop &crop,
                          bool shift, const SnapContext &snap)
{
    StretchResult result;
    vec2 tl = v2(0.0f, 0.0f);
    vec2 br = drag.size;
    const vec2 p = transformPoint(drag.matrices.canvasToItem, pos.x, pos.y);
    if (drag.handle & HandleLeft)
        tl.x = p.x;
    else if (drag.handle & HandleRight)
        br.x = p.x;
    if (drag.handle & HandleTop)
        tl.y = p.y;
    else if (drag.handle & HandleBottom)
        br.y = p.y;
    if (snap.snap)
        snapStretch(drag, tl, br, snap);

    vec2 size = v2(br.x - tl.x, br.y - tl.y);
    if (drag.hasBounds) {
        if (shift && sourceSize.x > 0.0f && sourceSize.y > 0.0f)
            clampAspect(tl, br, size, sourceSize, drag.handle);
        // Bounds are stored without a sign, so crossed edges are put in order before the alignment
        // point is taken from them.
        if (tl.x > br.x)
            std::swap(tl.x, br.x);
        if (tl.y > br.y)
            std::swap(tl.y, br.y);
        result.setBounds = true;
        result.value = v2(std::fabs(size.x), std::fabs(size.y));
    } else {
        const vec2 base = v2(sourceSize.x - float(crop.left) - float(crop.right),
                             sourceSize.y - float(crop.top) - float(crop.bottom));
        // Nothing of the source shows: there is no scale that gives a size.
        if (!(base.x > 0.0f) || !(base.y > 0.0f))
            return result;
        if (!shift)
            clampAspect(tl, br, size, base, drag.handle);
        result.value = v2(size.x / base.x, size.y / base.y);
    }
    // The position is that of the alignment point, so it has to be taken after the edges are
    // final, and then goes back through the rotation.
    const vec2 anchor = alignedPosition(tl, br, drag.alignment);
    result.pos = roundAway(transformPoint(drag.matrices.itemToCanvas, anchor.x, anchor.y));
    result.changed = finite(result.value) && finite(result.pos);
    return result;
}

// Moves an edge over the picture without scaling it. The new crop is added to the one from the
// start of the drag, not to the last step's. A dragged axis with zero scale is refused, since the
// offsets are divided by it.
CropResult cropStep(const HandleDrag &drag, const vec2 &pos, const vec2 &scale)
{
    CropResult result;
    const float sx = scale.x, sy = scale.y;
    const float w = drag.size.x, h = drag.size.y;
    const Crop &c = drag.crop;
    const int f = drag.handle;
    if (((f & (HandleLeft | HandleRight)) && sx == 0.0f) || ((f & (HandleTop | HandleBottom)) && sy == 0.0f))
        return result;

    vec2 p = transformPoint(drag.matrices.canvasToItem, pos.x, pos.y);
    // Holds the point within the uncropped picture, so a crop cannot go below zero. At scale 0.5
    // with 100 cropped on the left, the point stops at -50, which takes exactly those 100 off
    // again.
    p.x = towardUpper(p.x, w + float(c.right) * sx, sx);
    p.x = towardLower(p.x, -float(c.left) * sx, sx);
    p.y = towardUpper(p.y, h + float(c.bottom) * sy, sy);
    p.y = towardLower(p.y, -float(c.top) * sy, sy);

    vec2 tl = v2(0.0f, 0.0f);
    vec2 br = v2(w, h);
    // At least two source pixels stay visible between the dragged edge and the opposite one.
    if (f & HandleLeft)
        tl.x = towardUpper(p.x, w - 2.0f * sx, sx);
    else if (f & HandleRight)
        br.x = towardLower(p.x, 2.0f * sx, sx);
    if (f & HandleTop)
        tl.y = towardUpper(p.y, h - 2.0f * sy, sy);
    else if (f & HandleBottom)
        br.y = towardLower(p.y, 2.0f * sy, sy);

    const uint32_t a = drag.alignment;
    vec2 anchor;
    const uint32_t alignX = a & (HandleLeft | HandleRight), handleX = uint32_t(f) & (HandleLeft | HandleRight);
    // The anchor follows the drag only when the handle pulls the very edge the item is aligned to;
    // otherwise it keeps the place it had in the box before the drag.
    if (alignX == handleX && alignX != 0)
        anchor.x = (f & HandleLeft) ? tl.x : br.x;
    else if (a & HandleRight)
        anchor.x = w;
    else if (!(a & HandleLeft))
        anchor.x = w * 0.5f;
    else
        anchor.x = 0.0f;
    const uint32_t alignY = a & (HandleTop | HandleBottom), handleY = uint32_t(f) & (HandleTop | HandleBottom);
    if (alignY == handleY && alignY != 0)
        anchor.y = (f & HandleTop) ? tl.y : br.y;
    else if (a & HandleBottom)
        anchor.y = h;
    else if (!(a & HandleTop))
        anchor.y = h * 0.5f;
    else
        anchor.y = 0.0f;

    Crop crop = c;
    // Dividing by the scale turns item units into source pixels: an edge moved in by 30 at scale
    // 0.5 crops 60 more. For a mirrored item both are negative, and the quotient keeps its sense.
    if (f & HandleLeft)
        crop.left += int(roundAway(tl.x / sx));
    else if (f & HandleRight)
        crop.right += int(roundAway((w - br.x) / sx));
    if (f & HandleTop)
        crop.top += int(roundAway(tl.y / sy));
    else if (f & HandleBottom)
        crop.bottom += int(roundAway((h - br.y) / sy));

    result.crop = crop;
    result.pos = roundAway(transformPoint(drag.matrices.itemToCanvas, anchor.x, anchor.y));
    result.changed = finite(result.pos);
    return result;
}

// A mirrored item reaches back from its position, so it needs its own length added at the left or
// top, and sits at the full canvas length at the right or bottom. For length 800 on a canvas of
// 1920, scale 0.5 on the right gives 1520, and -0.5 on the left gives 400.
float alignedCoordinate(Side side, bool hasBounds, float scale, float sourceLength, float boundsLength,
                        float canvasLength)
{
    switch (side) {
    case Side::Left:
    case Side::Top:
        return (hasBounds || scale > 0.0f) ? 0.0f : sourceLength * std::fabs(scale);
    case Side::Right:
    case Side::Bottom:
        if (hasBounds)
            return canvasLength - boundsLength;
        return scale > 0.0f ? canvasLength - sourceLength * scale : canvasLength;
    }
    return 0.0f;
}

// Takes off at most one turn, which is enough while the rotation is within a turn and `degrees`
// adds no more than one: 270 + 180 gives 90, and -270 - 90 gives 0.
float addRotation(float rotation, float degrees)
{
    float r = rotation + degrees;
    if (r >= 360.0f)
        r -= 360.0f;
    else if (r <= -360.0f)
        r += 360.0f;
    return r;
}

// The bands are in the unit square, so the thickness is divided by the box's scale to come out the
// same at any size: 4 at scale 200 is 0.02, and the right band starts at 0.98. Neither scale may
// be zero.
void outlineBands(float thickness, const vec2 &pixelScale, Band bands[4])
{
    // Inside the box also for a mirrored one (negative scale).
    const float a = thickness / std::fabs(pixelScale.x);
    const float b = thickness / std::fabs(pixelScale.y);
    bands[0] = {0.0f, 0.0f, a, 1.0f};        // left
    bands[1] = {0.0f, 0.0f, 1.0f, b};        // top
    bands[2] = {1.0f - a, 0.0f, a, 1.0f};    // right
    bands[3] = {0.0f, 1.0f - b, 1.0f, b};    // bottom
}

// The indices must match the order in which outlineBands fills the array.
Band edgeBand(Side side, float thickness, const vec2 &pixelScale)
{
    Band bands[4];
    outlineBands(thickness, pixelScale, bands);
    switch (side) {
    case Side::Left:
        return bands[0];
    case Side::Top:
        return bands[1];
    case Side::Right:
        return bands[2];
    case Side::Bottom:
        return bands[3];
    }
    return bands[0];
}

} // namespace previewgeo
