// The preview of the class window: fitting the canvas into the widget, the
// draw callback and the preview's context menu with its item operations.

#include "LiveWindow.h"
#include "scene/MainPreview.h"
#include "scene/SourceList.h"
#include "widgets/BaseMenu.h"

#include <QCursor>

#include <graphics/matrix4.h>
#include <graphics/vec3.h>

namespace {

bool isLockedOrGroup(obs_sceneitem_t *item)
{
    return !item || obs_sceneitem_locked(item) || obs_sceneitem_is_group(item);
}

} // namespace

void LiveWindow::fitPreviewToWidget()
{
    obs_video_info ovi = {};
    if (!obs_get_video_info(&ovi) || !mainPreview)
        return;
    const QSize size = mainPreview->size() * mainPreview->devicePixelRatioF();
    const int roomWidth = size.width() - 20;
    const int roomHeight = size.height() - 20;
    if (roomWidth <= 0 || roomHeight <= 0 || ovi.base_width == 0 || ovi.base_height == 0)
        return;
    const double baseAspect = double(ovi.base_width) / double(ovi.base_height);
    const double roomAspect = double(roomWidth) / double(roomHeight);
    int canvasWidth, canvasHeight;
    float zoom;
    if (roomAspect > baseAspect) {
        canvasHeight = roomHeight;
        canvasWidth = int(roomHeight * baseAspect);
        zoom = float(roomHeight) / float(ovi.base_height);
    } else {
        canvasWidth = roomWidth;
        canvasHeight = int(roomWidth / baseAspect);
        zoom = float(roomWidth) / float(ovi.base_width);
    }
    previewZoom.store(zoom, std::memory_order_relaxed);
    previewLeft.store(roomWidth / 2 - canvasWidth / 2 + 10, std::memory_order_relaxed);
    previewTop.store(roomHeight / 2 - canvasHeight / 2 + 10, std::memory_order_relaxed);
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
    window->previewWidth = int(ovi.base_width * zoom);
    window->previewHeight = int(ovi.base_height * zoom);

    gs_viewport_push();
    gs_projection_push();
    uint32_t displayWidth = 0, displayHeight = 0;
    obs_display_size(window->mainPreview->displayHandle, &displayWidth, &displayHeight);
    gs_ortho(float(-left), float(int(displayWidth) - left), float(-top), float(int(displayHeight) - top), -100.0f,
             100.0f);
    window->mainPreview->drawOverflow();
    gs_ortho(0.0f, float(ovi.base_width), 0.0f, float(ovi.base_height), -100.0f, 100.0f);
    gs_set_viewport(left, top, window->previewWidth, window->previewHeight);
    obs_render_main_texture_src_color_only();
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
    const QList<QListWidgetItem *> selected = sourceList->selectedItems();
    if (selected.isEmpty())
        return OBSSceneItem();
    int first = sourceList->count();
    for (QListWidgetItem *row : selected)
        first = std::min(first, sourceList->row(row));
    return sourceList->itemAt(first);
}

void LiveWindow::fitItemToScreen(OBSSceneItem item)
{
    if (isLockedOrGroup(item))
        return;
    obs_video_info ovi = {};
    obs_get_video_info(&ovi);
    obs_transform_info info = {};
    vec2_set(&info.pos, 0.0f, 0.0f);
    info.rot = 0.0f;
    vec2_set(&info.scale, 1.0f, 1.0f);
    info.alignment = OBS_ALIGN_LEFT | OBS_ALIGN_TOP;
    info.bounds_type = OBS_BOUNDS_SCALE_INNER;
    info.bounds_alignment = OBS_ALIGN_CENTER;
    vec2_set(&info.bounds, float(ovi.base_width), float(ovi.base_height));
    obs_sceneitem_set_info(item, &info);
}

void LiveWindow::rotateItem(OBSSceneItem item, float degrees)
{
    if (isLockedOrGroup(item))
        return;
    float rotation = obs_sceneitem_get_rot(item) + degrees;
    if (rotation >= 360.0f)
        rotation -= 360.0f;
    else if (rotation <= -360.0f)
        rotation += 360.0f;
    obs_sceneitem_set_rot(item, rotation);
    obs_sceneitem_force_update_transform(item);
}

void LiveWindow::on_mainPreview_customContextMenuRequested(QPoint)
{
    auto *menu = new BaseMenu(nullptr);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    OBSSceneItem item = selectedSceneItem();
    if (!item) {
        menu->addAction(QStringLiteral("请先选中要操作的素材"))->setEnabled(false);
    } else {
        connect(menu->addAction(QStringLiteral("铺满屏幕")), &QAction::triggered, this,
                [this, item]() { fitItemToScreen(item); });
        connect(menu->addAction(QStringLiteral("设置")), &QAction::triggered, this,
                [this, item]() { sourceShowProperties(item); });
        connect(menu->addAction(QStringLiteral("删除")), &QAction::triggered, this,
                &LiveWindow::removeSelectedSceneItems);
    }
    menu->popup(QCursor::pos());
}
