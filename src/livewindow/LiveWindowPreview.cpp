// The preview of the class window: fitting the canvas into the widget, the
// draw callback and the preview's context menu with its item operations.

#include "LiveWindow.h"
#include "SceneCollection.h"
#include "app/LocaleQText.h"
#include "scene/CanvasVideo.h"
#include "MainPreview.h"
#include "scene/PreviewGeometry.h"
#include "scene/SourceList.h"
#include "widgets/BaseMenu.h"

#include <QCursor>

#include <graphics/matrix4.h>
#include <graphics/vec3.h>

#include <cmath>
#include <functional>

using previewgeo::v2;

namespace {

bool isLockedOrGroup(obs_sceneitem_t *item)
{
    return !item || obs_sceneitem_locked(item) || obs_sceneitem_is_group(item);
}

vec2 canvasSize()
{
    obs_video_info ovi = {};
    if (!obs_get_video_info(&ovi))
        return v2(0.0f, 0.0f);
    return v2(float(ovi.base_width), float(ovi.base_height));
}

vec2 sourceSize(obs_sceneitem_t *item)
{
    obs_source_t *source = obs_sceneitem_get_source(item);
    return v2(float(obs_source_get_width(source)), float(obs_source_get_height(source)));
}

// Against one side of the canvas: x for the left and right sides, y for top
// and bottom; the other coordinate stays.
void alignItem(obs_sceneitem_t *item, previewgeo::Side side)
{
    obs_transform_info info = {};
    obs_sceneitem_get_info(item, &info);
    const bool hasBounds = info.bounds_type != OBS_BOUNDS_NONE;
    const vec2 canvas = canvasSize();
    const vec2 size = sourceSize(item);
    vec2 pos = info.pos;
    if (side == previewgeo::Side::Left || side == previewgeo::Side::Right)
        pos.x = previewgeo::alignedCoordinate(side, hasBounds, info.scale.x, size.x, info.bounds.x, canvas.x);
    else
        pos.y = previewgeo::alignedCoordinate(side, hasBounds, info.scale.y, size.y, info.bounds.y, canvas.y);
    obs_sceneitem_set_pos(item, &pos);
}

} // namespace

void LiveWindow::fitPreviewToWidget()
{
    obs_video_info ovi = {};
    if (!obs_get_video_info(&ovi) || !mainPreview)
        return;
    const QSize size = mainPreview->size() * mainPreview->devicePixelRatioF();
    previewgeo::CanvasFit fit;
    if (!previewgeo::fitCanvas(size.width(), size.height(), ovi.base_width, ovi.base_height, &fit))
        return;
    previewZoom.store(fit.zoom, std::memory_order_relaxed);
    previewLeft.store(fit.left, std::memory_order_relaxed);
    previewTop.store(fit.top, std::memory_order_relaxed);
    // Also here, so that what is placed over the canvas before the next
    // frame (the whiteboard) finds it where it will be drawn.
    previewWidth.store(fit.width, std::memory_order_relaxed);
    previewHeight.store(fit.height, std::memory_order_relaxed);
}

void LiveWindow::drawPreview(void *param, uint32_t, uint32_t)
{
    auto *window = static_cast<LiveWindow *>(param);
    obs_video_info ovi = {};
    if (!obs_get_video_info(&ovi))
        return;
    const float zoom = window->previewZoom.load(std::memory_order_relaxed);
    const int left = window->previewLeft.load(std::memory_order_relaxed);
    const int top = window->previewTop.load(std::memory_order_relaxed);
    const int width = int(float(ovi.base_width) * zoom);
    const int height = int(float(ovi.base_height) * zoom);
    window->previewWidth.store(width, std::memory_order_relaxed);
    window->previewHeight.store(height, std::memory_order_relaxed);

    gs_viewport_push();
    gs_projection_push();
    uint32_t displayWidth = 0, displayHeight = 0;
    obs_display_size(window->mainPreview->displayHandle, &displayWidth, &displayHeight);
    // One unit a display pixel, the origin at the canvas's top-left corner.
    gs_ortho(float(-left), float(int(displayWidth) - left), float(-top), float(int(displayHeight) - top), -100.0f,
             100.0f);
    window->mainPreview->drawOverflow();
    gs_ortho(0.0f, float(ovi.base_width), 0.0f, float(ovi.base_height), -100.0f, 100.0f);
    gs_set_viewport(left, top, width, height);
    if (videopath::programComposedAt(obs_get_video_frame_time())) {
        // This frame's canvas was left without the program's sources (the
        // class's frame is put together from their pictures): the frame put
        // together is shown, or until there is one, the program is drawn
        // here itself, on black as on the canvas.
        OBSSourceAutoRelease program = obs_get_output_source(0);
        if (!videopath::drawComposedProgram(program, float(ovi.base_width), float(ovi.base_height))) {
            gs_effect_t *solid = obs_get_base_effect(OBS_EFFECT_SOLID);
            gs_effect_set_color(gs_effect_get_param_by_name(solid, "color"), 0xFF000000);
            while (gs_effect_loop(solid, "Solid"))
                gs_draw_sprite(nullptr, 0, ovi.base_width, ovi.base_height);
            const bool previous = gs_get_linear_srgb();
            gs_set_linear_srgb(true);
            obs_source_video_render(program);
            gs_set_linear_srgb(previous);
        }
    } else {
        obs_render_main_texture_src_color_only();
    }
    gs_load_vertexbuffer(nullptr);
    gs_ortho(float(-left), float(int(displayWidth) - left), float(-top), float(int(displayHeight) - top), -100.0f,
             100.0f);
    gs_reset_viewport();
    window->mainPreview->drawEditing();
    gs_projection_pop();
    gs_viewport_pop();
}

void LiveWindow::buildPreviewShapes()
{
    obs_enter_graphics();
    gs_render_start(true);
    gs_vertex2f(0.0f, 0.0f);
    gs_vertex2f(0.0f, 1.0f);
    gs_vertex2f(1.0f, 0.0f);
    gs_vertex2f(1.0f, 1.0f);
    previewBox = gs_render_save();
    obs_leave_graphics();
}

OBSSceneItem LiveWindow::selectedSceneItem() const
{
    return sourceList->firstSelectedItem();
}

// ---- box geometry ----------------------------------------------------------

std::pair<vec2, vec2> LiveWindow::itemBoxBounds(obs_sceneitem_t *item)
{
    matrix4 box;
    obs_sceneitem_get_box_transform(item, &box);
    const previewgeo::Rect r = previewgeo::boxRect(box);
    return {r.min, r.max};
}

vec2 LiveWindow::itemTopLeft(obs_sceneitem_t *item)
{
    return itemBoxBounds(item).first;
}

void LiveWindow::setItemTopLeft(obs_sceneitem_t *item, const vec2 &point)
{
    const vec2 current = itemTopLeft(item);
    vec2 pos;
    obs_sceneitem_get_pos(item, &pos);
    pos.x += point.x - current.x;
    pos.y += point.y - current.y;
    obs_sceneitem_set_pos(item, &pos);
}

// ---- item operations -------------------------------------------------------

void LiveWindow::alignItemLeft(OBSSceneItem item)
{
    if (!isLockedOrGroup(item))
        alignItem(item, previewgeo::Side::Left);
}

void LiveWindow::alignItemRight(OBSSceneItem item)
{
    if (!isLockedOrGroup(item))
        alignItem(item, previewgeo::Side::Right);
}

void LiveWindow::alignItemTop(OBSSceneItem item)
{
    if (!isLockedOrGroup(item))
        alignItem(item, previewgeo::Side::Top);
}

void LiveWindow::alignItemBottom(OBSSceneItem item)
{
    if (!isLockedOrGroup(item))
        alignItem(item, previewgeo::Side::Bottom);
}

void LiveWindow::alignItemCenter(OBSSceneItem item)
{
    if (isLockedOrGroup(item))
        return;
    const std::pair<vec2, vec2> box = itemBoxBounds(item);
    const vec2 canvas = canvasSize();
    const vec2 centre = v2(box.first.x + (box.second.x - box.first.x) * 0.5f,
                           box.first.y + (box.second.y - box.first.y) * 0.5f);
    const vec2 topLeft = itemTopLeft(item);
    setItemTopLeft(item, v2(topLeft.x + canvas.x * 0.5f - centre.x, topLeft.y + canvas.y * 0.5f - centre.y));
}

void LiveWindow::resetItemAlignment(OBSSceneItem item)
{
    if (isLockedOrGroup(item))
        return;
    obs_transform_info info = {};
    obs_sceneitem_get_info(item, &info);
    vec2_set(&info.pos, 0.0f, 0.0f);
    info.alignment = OBS_ALIGN_LEFT | OBS_ALIGN_TOP;
    obs_sceneitem_set_info(item, &info);
}

namespace {

// Changes the item and puts its box's top-left corner back where it was.
void keepingTopLeft(obs_sceneitem_t *item, const std::function<void()> &change)
{
    const vec2 topLeft = LiveWindow::itemTopLeft(item);
    change();
    obs_sceneitem_force_update_transform(item);
    LiveWindow::setItemTopLeft(item, topLeft);
}

void flipItem(obs_sceneitem_t *item, bool horizontally)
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

} // namespace

void LiveWindow::rotateItem(OBSSceneItem item, float degrees)
{
    if (isLockedOrGroup(item))
        return;
    keepingTopLeft(item, [&]() {
        obs_sceneitem_set_rot(item, previewgeo::addRotation(obs_sceneitem_get_rot(item), degrees));
    });
}

void LiveWindow::flipItemHorizontally(OBSSceneItem item)
{
    flipItem(item, true);
}

void LiveWindow::flipItemVertically(OBSSceneItem item)
{
    flipItem(item, false);
}

void LiveWindow::resetItemRotation(OBSSceneItem item)
{
    if (isLockedOrGroup(item))
        return;
    keepingTopLeft(item, [&]() {
        obs_transform_info info = {};
        obs_sceneitem_get_info(item, &info);
        info.rot = 0.0f;
        info.scale = v2(std::fabs(info.scale.x), std::fabs(info.scale.y));
        obs_sceneitem_set_info(item, &info);
    });
}

void LiveWindow::resetItemTransform(OBSSceneItem item)
{
    if (isLockedOrGroup(item))
        return;
    obs_sceneitem_defer_update_begin(item);
    obs_transform_info info = {};
    vec2_set(&info.pos, 0.0f, 0.0f);
    info.rot = 0.0f;
    vec2_set(&info.scale, 1.0f, 1.0f);
    info.alignment = OBS_ALIGN_LEFT | OBS_ALIGN_TOP;
    info.bounds_type = OBS_BOUNDS_NONE;
    info.bounds_alignment = 0;
    vec2_set(&info.bounds, 0.0f, 0.0f);
    obs_sceneitem_set_info(item, &info);
    const obs_sceneitem_crop crop = {0, 0, 0, 0};
    obs_sceneitem_set_crop(item, &crop);
    obs_sceneitem_defer_update_end(item);
}

void LiveWindow::fitItemToScreen(OBSSceneItem item)
{
    if (isLockedOrGroup(item))
        return;
    const vec2 canvas = canvasSize();
    obs_transform_info info = {};
    vec2_set(&info.pos, 0.0f, 0.0f);
    info.rot = 0.0f;
    vec2_set(&info.scale, 1.0f, 1.0f);
    info.alignment = OBS_ALIGN_LEFT | OBS_ALIGN_TOP;
    info.bounds_type = OBS_BOUNDS_SCALE_INNER;
    info.bounds_alignment = OBS_ALIGN_CENTER;
    info.bounds = canvas;
    obs_sceneitem_set_info(item, &info);
}

// ---- context menu ----------------------------------------------------------

void LiveWindow::on_mainPreview_customContextMenuRequested(QPoint)
{
    auto *menu = new BaseMenu(nullptr);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->setObjectName("previewMenu");
    const OBSSceneItem item = selectedSceneItem();
    if (!item) {
        menu->addAction(localeQText("Source.SelectFirst"))->setEnabled(false);
        menu->popup(QCursor::pos());
        return;
    }

    // Every action works on the item selected when the menu opened, and the
    // collection file follows the change.
    auto add = [this, item](QMenu *to, const QString &text, std::function<void(LiveWindow *, OBSSceneItem)> apply) {
        QObject::connect(to->addAction(text), &QAction::triggered, this, [this, item, apply]() {
            apply(this, item);
            if (sceneSaver)
                sceneSaver->markDirty();
        });
    };
    auto submenu = [menu](const char *key) {
        auto *sub = new BaseMenu(nullptr);
        sub->setTitle(localeQText(key));
        menu->addMenu(sub);
        QObject::connect(menu, &QObject::destroyed, sub, &QObject::deleteLater);
        return sub;
    };
    auto order = [](obs_order_movement movement) {
        return [movement](LiveWindow *, OBSSceneItem i) { obs_sceneitem_set_order(i, movement); };
    };

    BaseMenu *alignment = submenu("Source.Alignment");
    add(alignment, localeQText("Source.Alignment.Left"), &LiveWindow::alignItemLeft);
    add(alignment, localeQText("Source.Alignment.Right"), &LiveWindow::alignItemRight);
    add(alignment, localeQText("Source.Alignment.Top"), &LiveWindow::alignItemTop);
    add(alignment, localeQText("Source.Alignment.Bottom"), &LiveWindow::alignItemBottom);
    add(alignment, localeQText("Source.Alignment.Center"), &LiveWindow::alignItemCenter);
    add(alignment, localeQText("Source.Alignment.Reset"), &LiveWindow::resetItemAlignment);

    BaseMenu *transform = submenu("Source.Transform");
    add(transform, localeQText("Source.Transform.Rotate90CW"), [](LiveWindow *w, OBSSceneItem i) { w->rotateItem(i, 90); });
    add(transform, localeQText("Source.Transform.Rotate90CCW"),
        [](LiveWindow *w, OBSSceneItem i) { w->rotateItem(i, -90); });
    add(transform, localeQText("Source.Transform.Rotate180"), [](LiveWindow *w, OBSSceneItem i) { w->rotateItem(i, 180); });
    add(transform, localeQText("Source.Transform.FlipHorizontal"), &LiveWindow::flipItemHorizontally);
    add(transform, localeQText("Source.Transform.FlipVertical"), &LiveWindow::flipItemVertically);
    add(transform, localeQText("Source.Transform.Reset"), &LiveWindow::resetItemRotation);

    BaseMenu *orderMenu = submenu("Source.Order");
    add(orderMenu, localeQText("Source.Order.MoveUp"), order(OBS_ORDER_MOVE_UP));
    add(orderMenu, localeQText("Source.Order.MoveDown"), order(OBS_ORDER_MOVE_DOWN));
    add(orderMenu, localeQText("Source.Order.MoveTop"), order(OBS_ORDER_MOVE_TOP));
    add(orderMenu, localeQText("Source.Order.MoveBottom"), order(OBS_ORDER_MOVE_BOTTOM));

    add(menu, localeQText("Source.FitToScreen"), &LiveWindow::fitItemToScreen);
    add(menu, localeQText("Source.ResetTransform"), &LiveWindow::resetItemTransform);
    add(menu, localeQText("Source.Settings"), &LiveWindow::sourceShowProperties);
    // What the menu was opened for: the selection then, a locked source only
    // when it is the item itself; a selection changed since then is not asked.
    QList<OBSSceneItem> removable;
    enumSceneItems(activeScene(false), [&](obs_sceneitem_t *each) {
        if (obs_sceneitem_selected(each) && (each == item.Get() || !obs_sceneitem_locked(each)))
            removable.append(OBSSceneItem(each));
        return true;
    });
    add(menu, localeQText("Source.Remove"), [removable](LiveWindow *w, OBSSceneItem) { w->removeSceneItems(removable); });
    menu->popup(QCursor::pos());
}
