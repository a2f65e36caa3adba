/*
 * Lets the user select, move, stretch and crop scene items with the mouse, and draws the outlines,
 * handles and overflow pattern that go with it. The mouse handlers change libobs scene items
 * directly, while the overlay functions draw on the graphics thread. The two sides share the hover
 * list under itemsMutex, the press and pointer positions, and atomics such as boxSelecting and the
 * owner's zoom. A press records where the drag begins and which handle is held, each move applies
 * one step, and the release ends any deferred group resize and marks the scene for saving. Mouse
 * positions arrive in Qt's logical pixels and are turned into canvas units before items are
 * touched.
 */
#include "MainPreview.h"

#include "app/Paths.h"
#include "app/ZentaApp.h"
#include "livewindow/LiveWindow.h"
#include "app/LocaleQText.h"
#include "livewindow/SceneCollection.h"
#include "scene/CanvasVideo.h"

#include <QAbstractNativeEventFilter>
#include <QCoreApplication>
#include <QKeyEvent>
#include <QMouseEvent>

#include <xcb/xcb.h>

#include <util/bmem.h>
#include <util/platform.h>

#include <algorithm>
#include <cmath>

using namespace previewgeo;

namespace {

// Outline thickness and handle size are in display pixels, so they look the same at each zoom.
const float outlineThickness = 2.0f;
const float handleSize = 8.0f;
// In Qt's logical pixels, unlike the two above: on a screen with a pixel ratio of 2 a handle is
// caught within 12 display pixels of its centre.
const float handleRadius = 6.0f;

const vec4 selectedColor = {{{1.0f, 0.0f, 0.0f, 1.0f}}};
const vec4 hoverColor = {{{0.0f, 0.5f, 1.0f, 1.0f}}};
const vec4 croppedColor = {{{0.0f, 1.0f, 0.0f, 1.0f}}};
const vec4 boxFillColor = {{{0.7f, 0.7f, 0.7f, 0.5f}}};
const vec4 boxOutlineColor = {{{1.0f, 1.0f, 1.0f, 1.0f}}};

// Audio-only sources are scene items too, but they have no picture to pick, outline or stretch.
bool hasVideo(obs_sceneitem_t *item)
{
    return (obs_source_get_output_flags(obs_sceneitem_get_source(item)) & OBS_SOURCE_VIDEO) != 0;
}

// Maps the unit square onto the item's box in its parent's space: the canvas for a top-level item,
// the group for a child.
matrix4 boxTransform(obs_sceneitem_t *item)
{
    matrix4 m;
    obs_sceneitem_get_box_transform(item, &m);
    return m;
}

// Maps the item's own content into its parent's space. For a group this carries the children's
// coordinates onto the canvas.
matrix4 drawTransform(obs_sceneitem_t *item)
{
    matrix4 m;
    obs_sceneitem_get_draw_transform(item, &m);
    return m;
}

// A group child's box in canvas space.
matrix4 childBoxInCanvas(obs_sceneitem_t *child, const matrix4 &groupDraw)
{
    const matrix4 box = boxTransform(child);
    matrix4 m;
    // The child's box applies first and the group's transform second: the corner 1,1 becomes the
    // child's far corner inside the group, then a canvas point. The other order would scale the
    // group's offset by the child's size.
    matrix4_mul(&m, &box, &groupDraw);
    return m;
}

std::vector<OBSSceneItem> groupItems(obs_sceneitem_t *group)
{
    // Each OBSSceneItem holds a reference, so the caller can go through the list, and change
    // items, after the enumeration has ended.
    std::vector<OBSSceneItem> items;
    obs_sceneitem_group_enum_items(
        group,
        [](obs_scene_t *, obs_sceneitem_t *item, void *param) {
            static_cast<std::vector<OBSSceneItem> *>(param)->emplace_back(item);
            return true;
        },
        &items);
    return items;
}

previewgeo::Crop itemCrop(obs_sceneitem_t *item)
{
    obs_sceneitem_crop c = {};
    obs_sceneitem_get_crop(item, &c);
    previewgeo::Crop crop;
    crop.left = c.left;
    crop.top = c.top;
    crop.right = c.right;
    crop.bottom = c.bottom;
    return crop;
}

config_t *globalConfig()
{
    ZentaApp *app = zentaApp();
    return app ? app->globalConfig.handle : nullptr;
}

bool globalFlag(const char *key)
{
    config_t *config = globalConfig();
    // Without the application or its config the flag reads as false.
    return config && config_get_bool(config, "BasicWindow", key);
}

// A group's children, drawn inside its draw transform.
void drawChildren(obs_sceneitem_t *group, bool (*draw)(obs_scene_t *, obs_sceneitem_t *, void *), void *param)
{
    const matrix4 groupDraw = drawTransform(group);
    gs_matrix_push();
    // The children's transforms are relative to the group, so the group's goes on the matrix stack
    // around the enumeration and the callback draws as if at top level.
    gs_matrix_mul(&groupDraw);
    obs_sceneitem_group_enum_items(group, draw, param);
    gs_matrix_pop();
}

void setColor(gs_eparam_t *param, const vec4 &color)
{
    gs_effect_set_vec4(param, &color);
}

// The loaded unit square drawn over a rectangle of the current space.
void drawBand(const Band &band)
{
    gs_matrix_push();
    gs_matrix_translate3f(band.x, band.y, 0.0f);
    gs_matrix_scale3f(band.w, band.h, 1.0f);
    // A vertex count of 0 draws the whole loaded buffer, so the caller must have loaded the unit
    // square before.
    gs_draw(GS_TRISTRIP, 0, 0);
    gs_matrix_pop();
}

void drawOutline(const vec2 &pixelScale)
{
    // pixelScale is the size of the current box in display pixels. It is needed because the bands
    // lie in the box's unit space while the thickness is given in pixels.
    Band bands[4];
    outlineBands(outlineThickness, pixelScale, bands);
    for (const Band &band : bands)
        drawBand(band);
}

// An 8 x 8 display-pixel square centred on a point of the current space.
void drawHandle(float x, float y)
{
    // The point is taken through the current matrix first and the square is then drawn from the
    // identity, so the item's scale and rotation do not distort it. A point at 100,50 gives a
    // square from 96,46 to 104,54.
    matrix4 m;
    gs_matrix_get(&m);
    vec3 p;
    vec3_set(&p, x, y, 0.0f);
    vec3_transform(&p, &p, &m);
    gs_matrix_push();
    gs_matrix_identity();
    gs_matrix_translate(&p);
    gs_matrix_translate3f(-handleSize / 2, -handleSize / 2, 0.0f);
    gs_matrix_scale3f(handleSize, handleSize, 1.0f);
    gs_draw(GS_TRISTRIP, 0, 0);
    gs_matrix_pop();
}

// libobs draws into an X window of its own inside the preview's. The pointer
// leaving the preview from there reaches Qt only as a "virtual" leave of the
// preview's window, which Qt drops: without this the hover outline would stay
// after the pointer has gone.
class PointerLeaveFilter : public QAbstractNativeEventFilter {
public:
    explicit PointerLeaveFilter(MainPreview *preview) : preview(preview) {}

    bool nativeEventFilter(const QByteArray &type, void *message, long *) override
    {
        // Messages of other window systems have another layout, so they are not cast.
        if (type != "xcb_generic_event_t")
            return false;
        auto *event = static_cast<xcb_generic_event_t *>(message);
        // The top bit marks an event sent by another client. It is masked off to compare the bare
        // event type.
        if ((event->response_type & ~0x80) != XCB_LEAVE_NOTIFY)
            return false;
        auto *leave = reinterpret_cast<xcb_leave_notify_event_t *>(event);
        // Leaves caused by a pointer grab or its release have another mode, and the pointer need
        // not have moved then. The two virtual details are what a window gets when the pointer
        // goes out from a window inside it.
        if (leave->mode != XCB_NOTIFY_MODE_NORMAL ||
            (leave->detail != XCB_NOTIFY_DETAIL_VIRTUAL && leave->detail != XCB_NOTIFY_DETAIL_NONLINEAR_VIRTUAL))
            return false;
        // The filter sees the whole application's events, so the window has to match.
        // internalWinId is 0 before the native window exists and, unlike winId, does not create
        // it.
        if (preview->internalWinId() && leave->event == xcb_window_t(preview->internalWinId()))
            preview->pointerLeft();
        // The event is only observed: false lets Qt handle it as usual.
        return false;
    }

private:
    // Not owned. The preview owns this filter and takes it out in its destructor, so the pointer
    // stays valid while events arrive.
    MainPreview *preview;
};

// What drawItemBox needs, passed through libobs's single void pointer. It lives on the stack of
// drawEditing for one frame and owns nothing.
struct DrawContext {
    MainPreview *preview;
    gs_eparam_t *color;
    gs_vertbuffer_t *unitSquare;
};

// The flags widen what is drawn: hiddenToo adds items that are not visible, unselectedToo adds
// items that are not selected.
struct OverflowContext {
    gs_texture_t *texture;
    bool hiddenToo;
    bool unselectedToo;
};

} // namespace

// The object holds a matrix4, whose SIMD rows need aligned memory, and bmalloc provides it. Memory
// from bmalloc must go back through bfree, so the two operators belong together.
void *MainPreview::operator new(size_t size)
{
    return bmalloc(size);
}

void MainPreview::operator delete(void *ptr)
{
    bfree(ptr);
}

// owner is null when the parent is not a LiveWindow. The other methods check for that and fall
// back to a zoom of 1, a zero offset and an empty scene.
MainPreview::MainPreview(QWidget *parent, Qt::WindowFlags flags)
    : BaseDisplay(parent, flags), owner(qobject_cast<LiveWindow *>(parent)),
      overflowImagePath(dataPath() + "vexadesk/images/overflow.png")
{
    matrix4_identity(&canvasToGroup);
    setBackgroundColor(QColor(0x1F, 0x1F, 0x20));
    // Without mouse tracking Qt sends moves only while a button is down, and hovering would not
    // work.
    setAttribute(Qt::WA_MouseTracking);
    leaveFilter = std::make_unique<PointerLeaveFilter>(this);
    // The application does not take ownership of the filter, so the destructor has to remove it.
    QCoreApplication::instance()->installNativeEventFilter(leaveFilter.get());
}

MainPreview::~MainPreview()
{
    QCoreApplication::instance()->removeNativeEventFilter(leaveFilter.get());
    if (overflowTexture || boxFillBuffer) {
        // Textures and vertex buffers may be destroyed only inside the graphics context. It is
        // entered just when there is something to free.
        obs_enter_graphics();
        if (overflowTexture)
            gs_texture_destroy(overflowTexture);
        if (boxFillBuffer)
            gs_vertexbuffer_destroy(boxFillBuffer);
        obs_leave_graphics();
    }
    releaseItems();
}

// Pairs with the deferral begun in pickHandle: a begin without its end would leave the group's
// resize pending. The end comes before handleGroup is cleared, since it needs the group. With no
// handle held this merely resets the fields.
void MainPreview::dropHandle()
{
    // A group resizes to its children once, when the drag that deferred it ends.
    if (groupResizeBegun && handleGroup)
        obs_sceneitem_defer_group_resize_end(handleGroup);
    groupResizeBegun = false;
    handleItem = nullptr;
    handleGroup = nullptr;
    activeHandle = 0;
}

void MainPreview::releaseItems()
{
    dropHandle();
    // The lists are swapped out under the lock and released after it. Dropping a last reference
    // runs libobs code, which should not happen while the graphics thread may be waiting in
    // isHovered.
    std::vector<OBSSceneItem> hover, press;
    {
        QMutexLocker lock(&itemsMutex);
        hover.swap(hoverItems);
        press.swap(pressSelection);
    }
}

// ---- positions -----------------------------------------------------------

OBSScene MainPreview::scene() const
{
    return owner ? owner->activeScene(false) : OBSScene();
}

float MainPreview::pixelRatio() const
{
    const QWidget *top = owner ? static_cast<const QWidget *>(owner) : window();
    return float(top->devicePixelRatioF());
}

// Gives the pointer's distance from the canvas's top left corner in logical pixels. previewLeft
// and previewTop are in display pixels, so with a left of 100 and a ratio of 2 an x of 300 becomes
// 250.
vec2 MainPreview::canvasOriginOffset(const QMouseEvent *event) const
{
    const float dpr = pixelRatio();
    const float left = owner ? float(owner->previewLeft.load(std::memory_order_relaxed)) : 0.0f;
    const float top = owner ? float(owner->previewTop.load(std::memory_order_relaxed)) : 0.0f;
    return v2(float(event->x()) - left / dpr, float(event->y()) - top / dpr);
}

vec2 MainPreview::mouseToScene(const QMouseEvent *event) const
{
    const float zoom = owner ? owner->previewZoom.load(std::memory_order_relaxed) : 1.0f;
    // Logical pixels times the ratio are display pixels, and those divided by the zoom are canvas
    // units. With a ratio of 2 and a zoom of 0.5, k is 4 and an offset of 250 is canvas position
    // 1000.
    const float k = pixelRatio() / zoom;
    const vec2 p = canvasOriginOffset(event);
    return v2(p.x * k, p.y * k);
}

void MainPreview::setHover(std::vector<OBSSceneItem> items)
{
    {
        QMutexLocker lock(&itemsMutex);
        hoverItems.swap(items);
    }
    // The old references go outside the lock.
}

// ---- picking -------------------------------------------------------------

OBSSceneItem MainPreview::itemAt(const vec2 &pos, bool selectBelow) const
{
    // The two lists are filled in step, so that the index topItemAt returns for a candidate also
    // finds its item. A group counts as one item here; its children are not picked on their own.
    std::vector<OBSSceneItem> items;
    std::vector<HitCandidate> candidates;
    for (const OBSSceneItem &item : sceneItems(scene())) {
        if (!hasVideo(item) || obs_sceneitem_locked(item))
            continue;
        items.push_back(item);
        candidates.push_back({boxTransform(item), obs_sceneitem_selected(item)});
    }
    const int index = topItemAt(candidates, pos, selectBelow);
    // A negative index means that nothing was hit, and the result is then an empty item.
    return index >= 0 ? items[size_t(index)] : OBSSceneItem();
}

bool MainPreview::isSelectedItemAt(const vec2 &pos) const
{
    for (const OBSSceneItem &item : sceneItems(scene())) {
        if (!hasVideo(item))
            continue;
        if (obs_sceneitem_is_group(item)) {
            // Children selected inside a group count too. Their boxes are in the group's space, so
            // they are taken to the canvas before the test.
            const matrix4 groupDraw = drawTransform(item);
            for (const OBSSceneItem &child : groupItems(item)) {
                if (hasVideo(child) && obs_sceneitem_selected(child) &&
                    pointInUnitBox(childBoxInCanvas(child, groupDraw), pos))
                    return true;
            }
        }
        if (obs_sceneitem_selected(item) && pointInUnitBox(boxTransform(item), pos))
            return true;
    }
    return false;
}

// An empty item matches nothing, so passing one clears the selection, children of groups included.
void MainPreview::selectOnly(const OBSSceneItem &only)
{
    for (const OBSSceneItem &item : sceneItems(scene())) {
        if (obs_sceneitem_is_group(item)) {
            for (const OBSSceneItem &child : groupItems(item))
                obs_sceneitem_select(child, child == only);
        }
        obs_sceneitem_select(item, item == only);
    }
}

void MainPreview::handleClick(const vec2 &pos, Qt::KeyboardModifiers modifiers)
{
    // Ctrl toggles the item under the pointer and keeps the rest of the selection; on empty canvas
    // it changes nothing.
    if (modifiers & Qt::ControlModifier) {
        OBSSceneItem item = itemAt(pos, false);
        if (item)
            obs_sceneitem_select(item, !obs_sceneitem_selected(item));
        return;
    }
    // A plain click on empty canvas finds no item and so clears the selection.
    selectOnly(itemAt(pos, true));
}

// Selects nothing yet: the touched items go into the hover list, which the overlay outlines, and
// endBoxSelection turns that list into a selection on release.
void MainPreview::boxSelect(const vec2 &from, const vec2 &to)
{
    if (cursor().shape() != Qt::CrossCursor)
        setCursor(Qt::CrossCursor);
    std::vector<OBSSceneItem> touched;
    for (const OBSSceneItem &item : sceneItems(scene())) {
        if (obs_sceneitem_locked(item) || !obs_sceneitem_visible(item) || !hasVideo(item))
            continue;
        if (boxTouchesSelection(boxTransform(item), from, to))
            touched.push_back(item);
    }
    setHover(std::move(touched));
}

void MainPreview::endBoxSelection(Qt::KeyboardModifiers modifiers)
{
    std::vector<OBSSceneItem> earlier, touched;
    {
        QMutexLocker lock(&itemsMutex);
        // Copied under the lock, so that the libobs calls below run without it.
        earlier = pressSelection;
        touched = hoverItems;
    }
    const bool alt = modifiers & Qt::AltModifier;
    const bool ctrl = modifiers & Qt::ControlModifier;
    // Starting the box has cleared the selection, so with a modifier the one from the press is
    // restored first. With A and B selected, a Ctrl box over B and C then leaves A and C.
    if (modifiers & (Qt::AltModifier | Qt::ControlModifier | Qt::ShiftModifier)) {
        for (const OBSSceneItem &item : earlier)
            obs_sceneitem_select(item, true);
    }
    for (const OBSSceneItem &item : touched) {
        if (alt)
            obs_sceneitem_select(item, false);
        else if (ctrl)
            obs_sceneitem_select(item, !obs_sceneitem_selected(item));
        else
            obs_sceneitem_select(item, true);
    }
}

// Expects a position from canvasOriginOffset, not a canvas one, and converts it itself. The radius
// is converted too: with a zoom of 0.5 and a ratio of 2, s is 0.25, an offset of 250 becomes 1000
// and the radius of 6 becomes 24 canvas units.
void MainPreview::pickHandle(const vec2 &pos, bool hoverOnly, bool beginGroupResize)
{
    const float zoom = owner ? owner->previewZoom.load(std::memory_order_relaxed) : 1.0f;
    const float s = float(double(zoom) / double(pixelRatio()));
    const vec2 q = v2(pos.x / s, pos.y / s);
    const float radius = handleRadius / s;

    OBSSceneItem found, foundGroup;
    int flags = 0;
    const OBSScene current = scene();
    // Later matches replace earlier ones, so the last item in the scene's order wins. A selected
    // group offers its own handles; otherwise its selected children offer theirs.
    for (const OBSSceneItem &item : sceneItems(current)) {
        if (obs_sceneitem_selected(item)) {
            if (const int f = nearestHandle(boxTransform(item), q, radius)) {
                found = item;
                foundGroup = nullptr;
                flags = f;
            }
        } else if (obs_sceneitem_is_group(item)) {
            const matrix4 groupDraw = drawTransform(item);
            for (const OBSSceneItem &child : groupItems(item)) {
                if (!obs_sceneitem_selected(child))
                    continue;
                if (const int f = nearestHandle(childBoxInCanvas(child, groupDraw), q, radius)) {
                    found = child;
                    foundGroup = item;
                    flags = f;
                }
            }
        }
    }

    handleItem = found;
    handleGroup = nullptr;
    activeHandle = flags;
    if (!found)
        return;

    takeDragBase(found, flags);

    handleGroup = foundGroup;
    if (!hoverOnly && foundGroup) {
        const matrix4 groupDraw = drawTransform(foundGroup);
        // matrix4_inv leaves its target unwritten when the matrix can't be inverted, as with a
        // group scaled to nothing. The identity set first keeps an old group's matrix from being
        // used.
        matrix4_identity(&canvasToGroup);
        matrix4_inv(&canvasToGroup, &groupDraw);
        if (beginGroupResize) {
            // Otherwise the group would fit itself to its children at each step, shifting the
            // space the child is being dragged in. groupResizeBegun makes sure that dropHandle
            // ends it.
            obs_sceneitem_defer_group_resize_begin(foundGroup);
            groupResizeBegun = true;
        }
    }
}

// What every step of a handle drag works from: the item as it is now.
void MainPreview::takeDragBase(obs_sceneitem_t *item, int flags)
{
    obs_transform_info info = {};
    obs_sceneitem_get_info(item, &info);
    obs_source_t *source = obs_sceneitem_get_source(item);
    const vec2 sourceSize = v2(float(obs_source_get_width(source)), float(obs_source_get_height(source)));
    // Each step is measured from this fixed base and not from the step before, so rounding does
    // not add up over a long drag.
    handleDrag.handle = flags;
    handleDrag.crop = itemCrop(item);
    handleDrag.hasBounds = info.bounds_type != OBS_BOUNDS_NONE;
    handleDrag.alignment = info.alignment;
    handleDrag.size = itemSize(handleDrag.hasBounds, info.bounds, sourceSize, handleDrag.crop, info.scale);
    const matrix4 box = boxTransform(item);
    handleDrag.matrices = itemMatrices(info.rot, v2(box.t.x, box.t.y));
}

void MainPreview::setHandleCursor(int flags)
{
    // Over a handle: how to stretch and how to crop, said where the handle
    // is (a window manager that moves windows by Alt+press takes that press
    // away; Alt pressed once the handle is held crops as well).
    const QString tip = flags ? localeQText("Preview.HandleTip") : QString();
    // Called on each move without a button, so the tip is set only when it changes.
    if (toolTip() != tip)
        setToolTip(tip);
    if (flags == 0) {
        unsetCursor();
        return;
    }
    if (cursor().shape() == Qt::ArrowCursor)
        setCursor(handleCursor(flags));
}

// ---- pointer -------------------------------------------------------------

void MainPreview::mousePressEvent(QMouseEvent *event)
{
    if (event->button() == Qt::RightButton)
        setCursor(Qt::ArrowCursor);
    const vec2 offset = canvasOriginOffset(event);
    const Qt::KeyboardModifiers modifiers = event->modifiers();
    BaseDisplay::mousePressEvent(event);

    const bool left = event->button() == Qt::LeftButton;
    // A right press also records the position and finds the handle, but buttonDown stays false, so
    // it starts no drag. Other buttons stop here.
    if (left)
        buttonDown = true;
    else if (event->button() != Qt::RightButton)
        return;

    std::vector<OBSSceneItem> earlier;
    if (left && (modifiers & Qt::AltModifier))
        cropMode = true;
    // Without a modifier the list stays empty, and the swap below then clears what an earlier
    // press had kept.
    if (modifiers & (Qt::AltModifier | Qt::ControlModifier | Qt::ShiftModifier)) {
        for (const OBSSceneItem &item : sceneItems(scene())) {
            if (obs_sceneitem_selected(item))
                earlier.push_back(item);
        }
    }
    {
        QMutexLocker lock(&itemsMutex);
        pressSelection.swap(earlier);
    }

    // A group resize left open by an earlier press ends before another begins.
    dropHandle();
    pickHandle(offset, false, left);

    const float zoom = owner ? owner->previewZoom.load(std::memory_order_relaxed) : 1.0f;
    const float s = zoom / pixelRatio();
    // Rounded to whole canvas units, as the later pointer positions are, so that the drag distance
    // is whole too.
    const vec2 press = v2(std::round(offset.x / s), std::round(offset.y / s));
    pressPos.set(press);
    // Decides what a drag without a handle does: from a selected item it moves the selection, from
    // elsewhere it may open a selection box.
    pressOnSelected = isSelectedItemAt(press);
    // Counts what this drag has moved so far; dragSelection subtracts it at each step.
    appliedOffset = v2(0.0f, 0.0f);
    pointerPos.set(press);
}

void MainPreview::mouseMoveEvent(QMouseEvent *event)
{
    const Qt::KeyboardModifiers modifiers = event->modifiers();
    if (buttonDown) {
        vec2 pos = mouseToScene(event);
        const vec2 press = pressPos.get();
        // The first move of a drag that began off the selection acts as a click at the press
        // point. Pressing an unselected item and pulling it thus selects and moves it in one
        // gesture.
        if (!dragStarted && !pressOnSelected && activeHandle == 0) {
            handleClick(press, modifiers);
            pressOnSelected = isSelectedItemAt(press);
        }
        pos = v2(std::round(pos.x), std::round(pos.y));

        if (activeHandle != 0 && handleItem) {
            boxSelecting.store(false, std::memory_order_relaxed);
            vec2 local = pos;
            // A child's position and size are in its group's space, so the pointer is taken there
            // before the step is worked out.
            if (handleGroup)
                local = transformPoint(canvasToGroup, pos.x, pos.y);
            // Window managers that move windows by Alt+drag take the Alt
            // press away: Alt pressed once a handle is held crops as well,
            // from the item as far as it was stretched.
            if (!cropMode && (modifiers & Qt::AltModifier)) {
                takeDragBase(handleItem, activeHandle);
                cropMode = true;
            }
            if (cropMode)
                cropItem(local);
            else
                stretchItem(local, modifiers);
        } else if (pressOnSelected) {
            if (cursor().shape() != Qt::SizeAllCursor)
                setCursor(Qt::SizeAllCursor);
            boxSelecting.store(false, std::memory_order_relaxed);
            dragSelection(pos, modifiers);
        } else {
            boxSelecting.store(true, std::memory_order_relaxed);
            // Only on the first step; later ones must not touch the selection while the box grows.
            if (!dragStarted)
                selectOnly(itemAt(press, true));
            boxSelect(press, pos);
        }
        // Set after the branches above, because they use it to recognise the first step.
        dragStarted = true;
        pointerPos.set(pos);
        return;
    }

    const vec2 pos = mouseToScene(event);
    std::vector<OBSSceneItem> hovered;
    if (OBSSceneItem item = itemAt(pos, true))
        hovered.push_back(item);
    setHover(std::move(hovered));
    pointerPos.set(pos);
    const vec2 offset = canvasOriginOffset(event);
    pressPos.set(offset);
    // Hovering finds the handle just for the cursor and tip, so no group matrix is prepared and no
    // group resize is deferred.
    pickHandle(offset, true, false);
    setHandleCursor(activeHandle);
}

void MainPreview::mouseReleaseEvent(QMouseEvent *event)
{
    if (!buttonDown || event->button() != Qt::LeftButton)
        return;
    const vec2 pos = mouseToScene(event);
    const Qt::KeyboardModifiers modifiers = event->modifiers();
    // Kept before dragStarted is cleared below: a click without a drag does not mark the
    // collection for saving.
    const bool edited = dragStarted;
    if (!dragStarted)
        handleClick(pos, modifiers);
    // Must run before boxSelecting and the hover list are replaced, since the touched items are
    // read from that list.
    if (boxSelecting.load(std::memory_order_relaxed))
        endBoxSelection(modifiers);
    dropHandle();
    buttonDown = false;
    dragStarted = false;
    cropMode = false;
    boxSelecting.store(false, std::memory_order_relaxed);
    unsetCursor();

    std::vector<OBSSceneItem> hovered;
    if (OBSSceneItem item = itemAt(pos, true))
        hovered.push_back(item);
    std::vector<OBSSceneItem> earlier;
    {
        // Both old lists end up in the locals and are released on return, outside the lock.
        QMutexLocker lock(&itemsMutex);
        hoverItems.swap(hovered);
        pressSelection.swap(earlier);
    }

    // The scene changed: the collection file follows.
    if (edited && owner && owner->sceneSaver)
        owner->sceneSaver->markDirty();
}

void MainPreview::keyReleaseEvent(QKeyEvent *event)
{
    // Holding a key makes repeated release events, and those must not change the cursor.
    if (event->key() == Qt::Key_Space && !event->isAutoRepeat())
        setCursor(Qt::ArrowCursor);
    BaseDisplay::keyReleaseEvent(event);
}

void MainPreview::leaveEvent(QEvent *event)
{
    // Leaves that Qt does report come this way; the ones it drops arrive through
    // PointerLeaveFilter.
    pointerLeft();
    BaseDisplay::leaveEvent(event);
}

void MainPreview::pointerLeft()
{
    // During a box selection the hover list holds the touched items, and clearing it would lose
    // them before the release selects them.
    if (!boxSelecting.load(std::memory_order_relaxed))
        setHover({});
}

// ---- drag steps ----------------------------------------------------------

SnapContext MainPreview::snapContext(bool snap) const
{
    SnapContext context;
    context.snap = snap;
    obs_video_info ovi = {};
    // If libobs has no video running, the canvas keeps its initial value.
    if (obs_get_video_info(&ovi))
        context.canvas = v2(float(ovi.base_width), float(ovi.base_height));
    // Read anew at each step, so a changed setting takes effect during a drag. The config handle
    // may be null here.
    context.settings = readSnapSettings(globalConfig());
    const float zoom = owner ? owner->previewZoom.load(std::memory_order_relaxed) : 1.0f;
    context.reach = snapReach(context.settings.distance, zoom);
    return context;
}

// The upright canvas rectangle around everything selected, which moveWithSnapping tests against
// its targets. It stays empty when nothing is selected.
previewgeo::Rect MainPreview::selectionBounds() const
{
    Rect bounds;
    auto addCorners = [&bounds](const matrix4 &box) {
        vec2 corners[4];
        boxCorners(box, corners);
        for (const vec2 &c : corners)
            bounds.extend(c);
    };
    for (const OBSSceneItem &item : sceneItems(scene())) {
        if (obs_sceneitem_is_group(item)) {
            Rect children;
            for (const OBSSceneItem &child : groupItems(item)) {
                if (!obs_sceneitem_selected(child))
                    continue;
                const Rect r = boxRect(boxTransform(child));
                children.extend(r.min);
                children.extend(r.max);
            }
            if (!children.empty()) {
                const matrix4 groupDraw = drawTransform(item);
                // All four corners are mapped, not just two: under a rotated group any of them can
                // become the outermost one on the canvas.
                bounds.extend(transformPoint(groupDraw, children.min.x, children.min.y));
                bounds.extend(transformPoint(groupDraw, children.max.x, children.min.y));
                bounds.extend(transformPoint(groupDraw, children.min.x, children.max.y));
                bounds.extend(transformPoint(groupDraw, children.max.x, children.max.y));
            }
        }
        if (obs_sceneitem_selected(item))
            addCorners(boxTransform(item));
    }
    return bounds;
}

vec2 MainPreview::moveWithSnapping(const vec2 &offset) const
{
    const SnapContext context = snapContext(true);
    std::vector<Rect> others;
    // The other items' rectangles are gathered only when snapping to sources is on. Selected items
    // are left out, since they move along.
    if (context.settings.source) {
        for (const OBSSceneItem &item : sceneItems(scene())) {
            if (!obs_sceneitem_selected(item))
                others.push_back(boxRect(boxTransform(item)));
        }
    }
    return snapMove(offset, selectionBounds(), others, context.canvas, context.reach, context.settings);
}

void MainPreview::dragSelection(const vec2 &pos, Qt::KeyboardModifiers modifiers)
{
    const vec2 press = pressPos.get();
    // What remains to be moved, not the whole distance. Pressed at 100, now at 130 with 25
    // applied, it is 5; if snapping makes that 8, 33 is applied, and a pointer at 131 next asks
    // for -2. The items therefore keep to the pointer instead of drifting.
    vec2 offset = v2(pos.x - press.x - appliedOffset.x, pos.y - press.y - appliedOffset.y);
    if (!(modifiers & Qt::ControlModifier))
        offset = moveWithSnapping(offset);
    appliedOffset.x += offset.x;
    appliedOffset.y += offset.y;

    auto move = [](obs_sceneitem_t *item, const vec2 &by) {
        vec2 p;
        obs_sceneitem_get_pos(item, &p);
        p.x += by.x;
        p.y += by.y;
        obs_sceneitem_set_pos(item, &p);
    };
    for (const OBSSceneItem &item : sceneItems(scene())) {
        if (obs_sceneitem_locked(item))
            continue;
        // A selected group moves as a whole and its children are skipped, or they would move
        // twice. A locked group is passed over together with its children.
        if (obs_sceneitem_selected(item)) {
            move(item, offset);
        } else if (obs_sceneitem_is_group(item)) {
            // Children's positions are in the group's space, so the canvas offset is converted to
            // cover the same distance on screen.
            const vec2 inGroup = offsetIntoGroup(drawTransform(item), offset);
            for (const OBSSceneItem &child : groupItems(item)) {
                if (!obs_sceneitem_locked(child) && obs_sceneitem_selected(child))
                    move(child, inGroup);
            }
        }
    }
}

void MainPreview::stretchItem(const vec2 &pos, Qt::KeyboardModifiers modifiers)
{
    obs_sceneitem_t *item = handleItem;
    obs_source_t *source = obs_sceneitem_get_source(item);
    // Size, crop and bounds type are read again at each step, because a source can change its size
    // during the drag.
    const vec2 sourceSize = v2(float(obs_source_get_width(source)), float(obs_source_get_height(source)));
    handleDrag.hasBounds = obs_sceneitem_get_bounds_type(item) != OBS_BOUNDS_NONE;
    const StretchResult r = stretchStep(handleDrag, pos, sourceSize, itemCrop(item),
                                        modifiers & Qt::ShiftModifier,
                                        snapContext(!(modifiers & Qt::ControlModifier)));
    if (!r.changed)
        return;
    // One change for the renderer: never a frame with the new size at the old place.
    obs_sceneitem_defer_update_begin(item);
    // value holds bounds for an item with a bounding box and a scale for one without, so it must
    // go to the matching setter.
    if (r.setBounds)
        obs_sceneitem_set_bounds(item, &r.value);
    else
        obs_sceneitem_set_scale(item, &r.value);
    obs_sceneitem_set_pos(item, &r.pos);
    obs_sceneitem_defer_update_end(item);
}

void MainPreview::cropItem(const vec2 &pos)
{
    obs_sceneitem_t *item = handleItem;
    vec2 scale;
    obs_sceneitem_get_scale(item, &scale);
    const CropResult r = cropStep(handleDrag, pos, scale);
    if (!r.changed)
        return;
    obs_sceneitem_crop crop = {r.crop.left, r.crop.top, r.crop.right, r.crop.bottom};
    obs_sceneitem_defer_update_begin(item);
    obs_sceneitem_set_crop(item, &crop);
    // Without bounds the item shrinks as it is cropped, and the new position goes with that. With
    // bounds the box keeps its size, so the position stays. Crop and position are deferred
    // together and reach the renderer as one change.
    if (obs_sceneitem_get_bounds_type(item) == OBS_BOUNDS_NONE)
        obs_sceneitem_set_pos(item, &r.pos);
    obs_sceneitem_defer_update_end(item);
}

// ---- overlay (graphics thread) -------------------------------------------

bool MainPreview::isHovered(obs_sceneitem_t *item)
{
    // Called from the graphics thread for each drawn item while the mouse handlers replace the
    // list.
    QMutexLocker lock(&itemsMutex);
    return std::any_of(hoverItems.begin(), hoverItems.end(),
                       [item](const OBSSceneItem &each) { return each.Get() == item; });
}

namespace {

// The overflow's pattern over a box of the current space.
void drawOverflowOver(gs_texture_t *texture, const matrix4 &box)
{
    gs_effect_t *repeat = obs_get_base_effect(OBS_EFFECT_REPEAT);
    gs_technique_t *technique = gs_effect_get_technique(repeat, "Draw");
    // One repeat of the pattern covers 96 units, so a box 960 wide repeats it 10 times and the
    // pattern is not stretched with the item.
    const vec2 scale = v2(box.x.x / 96.0f, box.y.y / 96.0f);
    gs_effect_set_vec2(gs_effect_get_param_by_name(repeat, "scale"), &scale);
    gs_effect_set_texture(gs_effect_get_param_by_name(repeat, "image"), texture);

    gs_matrix_push();
    gs_matrix_mul(&box);
    const size_t passes = gs_technique_begin(technique);
    for (size_t i = 0; i < passes; ++i) {
        if (gs_technique_begin_pass(technique, i)) {
            // Drawn as a 1 by 1 sprite, because the box matrix already stretches the unit square
            // over the item.
            gs_draw_sprite(texture, 0, 1, 1);
            gs_technique_end_pass(technique);
        }
    }
    gs_technique_end(technique);
    gs_matrix_pop();
}

} // namespace

// An enumeration callback of libobs: returning false would end the enumeration, so skipped items
// return true as well. A group draws its children first and its own outline over them.
bool MainPreview::drawItemBox(obs_scene_t *, obs_sceneitem_t *item, void *param)
{
    auto *context = static_cast<DrawContext *>(param);
    if (obs_sceneitem_locked(item) || !hasVideo(item))
        return true;
    if (obs_sceneitem_is_group(item))
        drawChildren(item, drawItemBox, param);

    const bool hovered = context->preview->isHovered(item);
    const bool selected = obs_sceneitem_selected(item);
    if (!hovered && !selected)
        return true;
    const matrix4 box = boxTransform(item);
    // An item scaled to nothing has no area to outline.
    if (!boxInvertible(box))
        return true;

    vec2 boxScale;
    obs_sceneitem_get_box_scale(item, &boxScale);
    matrix4 current;
    gs_matrix_get(&current);
    // The box's size times the scale of the current matrix is its size in display pixels: 400 wide
    // at a zoom of 0.5 gives 200.
    const vec2 pixelScale = v2(boxScale.x * current.x.x, boxScale.y * current.y.y);

    gs_matrix_push();
    gs_matrix_mul(&box);
    gs_load_vertexbuffer(context->unitSquare);

    const bool hoverOnly = hovered && !selected;
    const previewgeo::Crop crop = itemCrop(item);
    const bool cropped = crop.left > 0 || crop.top > 0 || crop.right > 0 || crop.bottom > 0;
    // An item with bounds, or without a crop, gets one colour all round. Otherwise each side is
    // coloured on its own, so a crop of the left side alone shows one green edge and three red
    // ones; a merely hovered item stays blue.
    if (obs_sceneitem_get_bounds_type(item) != OBS_BOUNDS_NONE || !cropped) {
        setColor(context->color, hoverOnly ? hoverColor : selectedColor);
        drawOutline(pixelScale);
    } else {
        const std::pair<Side, int> sides[4] = {
            {Side::Left, crop.left}, {Side::Top, crop.top}, {Side::Right, crop.right}, {Side::Bottom, crop.bottom}};
        for (const auto &side : sides) {
            setColor(context->color, hoverOnly ? hoverColor : side.second > 0 ? croppedColor : selectedColor);
            drawBand(edgeBand(side.first, outlineThickness, pixelScale));
        }
    }
    // The handles below are drawn in this colour, and the side loop may have left another one set.
    setColor(context->color, selectedColor);

    if (selected) {
        drawHandle(0.0f, 0.0f);
        drawHandle(0.0f, 1.0f);
        drawHandle(1.0f, 0.0f);
        drawHandle(1.0f, 1.0f);
        drawHandle(0.5f, 0.0f);
        drawHandle(0.0f, 0.5f);
        drawHandle(0.5f, 1.0f);
        drawHandle(1.0f, 0.5f);
    }
    gs_matrix_pop();
    return true;
}

// Takes display pixels and ignores the current matrix. The second corner may lie above or left of
// the first, which makes the scale negative, so the outline is given absolute sizes.
void MainPreview::drawSelectionBox(float x1, float y1, float x2, float y2)
{
    x1 = std::round(x1);
    y1 = std::round(y1);
    x2 = std::round(x2);
    y2 = std::round(y2);
    gs_effect_t *solid = obs_get_base_effect(OBS_EFFECT_SOLID);
    gs_eparam_t *color = gs_effect_get_param_by_name(solid, "color");

    gs_matrix_push();
    gs_matrix_identity();
    gs_matrix_translate3f(x1, y1, 0.0f);
    gs_matrix_scale3f(x2 - x1, y2 - y1, 1.0f);
    gs_load_vertexbuffer(boxFillBuffer);
    setColor(color, boxFillColor);
    gs_draw(GS_TRISTRIP, 0, 0);
    // With no width or height there is no size to measure the outline's bands against.
    if (x1 != x2 && y1 != y2) {
        setColor(color, boxOutlineColor);
        drawOutline(v2(std::fabs(x2 - x1), std::fabs(y2 - y1)));
    }
    setColor(color, selectedColor);
    gs_matrix_pop();
}

void MainPreview::drawEditing()
{
    if (!owner)
        return;
    const float zoom = owner->previewZoom.load(std::memory_order_relaxed);
    gs_effect_t *solid = obs_get_base_effect(OBS_EFFECT_SOLID);
    gs_technique_t *technique = gs_effect_get_technique(solid, "Solid");
    gs_eparam_t *color = gs_effect_get_param_by_name(solid, "color");
    setColor(color, selectedColor);
    gs_technique_begin(technique);
    gs_technique_begin_pass(technique, 0);

    // The first item selected in a live class had its outline's code built
    // then: built as the preview first draws instead.
    if (!editingWarmed && owner->previewBox) {
        // Set before drawing, so this is done once in the preview's life.
        editingWarmed = true;
        videopath::drawOutOfSight([&] {
            gs_load_vertexbuffer(owner->previewBox);
            gs_draw(GS_TRISTRIP, 0, 0);
        });
    }
    OBSSourceAutoRelease program = obs_get_output_source(0);
    // Null when the program output is empty or is not a scene; no item outlines are drawn then.
    // The wrapper above releases the source's reference.
    obs_scene_t *shown = obs_scene_from_source(program);
    if (shown && owner->previewBox) {
        DrawContext context{this, color, owner->previewBox};
        gs_matrix_push();
        // Items are in canvas units, and the zoom brings them to display pixels.
        gs_matrix_scale3f(zoom, zoom, 1.0f);
        obs_scene_enum_items(shown, drawItemBox, &context);
        gs_matrix_pop();
    }

    if (boxSelecting.load(std::memory_order_relaxed)) {
        // Built at the first box selection, here because it needs the graphics context, and then
        // kept until the destructor frees it. The points are in triangle strip order: top left,
        // top right, bottom left, bottom right.
        if (!boxFillBuffer) {
            gs_render_start(true);
            gs_vertex2f(0.0f, 0.0f);
            gs_vertex2f(1.0f, 0.0f);
            gs_vertex2f(0.0f, 1.0f);
            gs_vertex2f(1.0f, 1.0f);
            boxFillBuffer = gs_render_save();
        }
        const vec2 from = pressPos.get();
        const vec2 to = pointerPos.get();
        // Both corners are in canvas units and are scaled here, because drawSelectionBox resets
        // the matrix.
        if (boxFillBuffer)
            drawSelectionBox(from.x * zoom, from.y * zoom, to.x * zoom, to.y * zoom);
    }

    gs_load_vertexbuffer(nullptr);
    gs_technique_end_pass(technique);
    gs_technique_end(technique);
}

bool MainPreview::drawItemOverflow(obs_scene_t *, obs_sceneitem_t *item, void *param)
{
    auto *context = static_cast<OverflowContext *>(param);
    if (obs_sceneitem_locked(item) || !hasVideo(item))
        return true;
    if (!obs_sceneitem_visible(item) && !context->hiddenToo)
        return true;
    // Comes before the selection test, so a selected child gets the pattern even when its group is
    // not selected.
    if (obs_sceneitem_is_group(item))
        drawChildren(item, drawItemOverflow, param);
    if (!obs_sceneitem_selected(item) && !context->unselectedToo)
        return true;
    const matrix4 box = boxTransform(item);
    if (!boxInvertible(box))
        return true;
    drawOverflowOver(context->texture, box);
    return true;
}

void MainPreview::drawOverflow()
{
    if (!owner || globalFlag("OverflowHidden"))
        return;
    // Loaded at the first draw, because a texture has to be created inside the graphics context.
    if (!overflowTexture) {
        // A missing image is looked for again once a second, not every frame.
        const uint64_t now = os_gettime_ns();
        if (now < overflowRetryAt)
            return;
        overflowTexture = gs_texture_create_from_file(overflowImagePath.c_str());
        if (!overflowTexture) {
            overflowRetryAt = now + 1000000000ull;
            return;
        }
    }
    if (!overflowWarmed) {
        overflowWarmed = true;
        matrix4 box;
        matrix4_identity(&box);
        videopath::drawOutOfSight([&] { drawOverflowOver(overflowTexture, box); });
    }
    OBSSourceAutoRelease program = obs_get_output_source(0);
    obs_scene_t *shown = obs_scene_from_source(program);
    if (!shown)
        return;
    // Both flags are read each frame, so a changed setting shows at once.
    OverflowContext context{overflowTexture, globalFlag("OverflowSelectionHidden"),
                            globalFlag("OverflowAlwaysVisible")};
    const float zoom = owner->previewZoom.load(std::memory_order_relaxed);
    gs_matrix_push();
    gs_matrix_scale3f(zoom, zoom, 1.0f);
    obs_scene_enum_items(shown, drawItemOverflow, &context);
    gs_matrix_pop();
    gs_load_vertexbuffer(nullptr);
}
