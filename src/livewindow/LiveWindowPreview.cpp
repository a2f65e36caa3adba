// The preview of the class window: fitting the canvas into the widget, the
// draw callback and the preview's context menu.

#include "LiveWindow.h"
#include "SceneCollection.h"
#include "app/LocaleQText.h"
#include "scene/CanvasVideo.h"
#include "MainPreview.h"
#include "scene/ItemTransform.h"
#include "scene/SourceList.h"
#include "widgets/BaseMenu.h"

#include <QCursor>

#include <functional>

void LiveWindow::fitPreviewToWidget()
{
    // Without video or a preview widget, and likewise when no fit can be computed, the previous
    // zoom and offsets stay in force.
    obs_video_info ovi = {};
    if (!obs_get_video_info(&ovi) || !mainPreview)
        return;
    // The widget's size is logical and the display draws in device pixels: 800 by 450 at ratio 1.5
    // is fitted as 1200 by 675.
    const QSize size = mainPreview->size() * mainPreview->devicePixelRatioF();
    previewgeo::CanvasFit fit;
    if (!previewgeo::fitCanvas(size.width(), size.height(), ovi.base_width, ovi.base_height, &fit))
        return;
    // Atomic because drawPreview reads these values on the render thread. Relaxed order protects
    // each value by itself and promises nothing about seeing all of them change together.
    previewZoom.store(fit.zoom, std::memory_order_relaxed);
    previewLeft.store(fit.left, std::memory_order_relaxed);
    previewTop.store(fit.top, std::memory_order_relaxed);
    // Also here, so that what is placed over the canvas before the next
    // frame (the whiteboard) finds it where it will be drawn.
    previewWidth.store(fit.width, std::memory_order_relaxed);
    previewHeight.store(fit.height, std::memory_order_relaxed);
}

// Called on the render thread for each frame of the display, with the window as param. It draws in
// three layers: the area outside the canvas, the canvas picture, and the editing marks on top.
void LiveWindow::drawPreview(void *param, uint32_t, uint32_t)
{
    auto *window = static_cast<LiveWindow *>(param);
    obs_video_info ovi = {};
    if (!obs_get_video_info(&ovi))
        return;
    const float zoom = window->previewZoom.load(std::memory_order_relaxed);
    const int left = window->previewLeft.load(std::memory_order_relaxed);
    const int top = window->previewTop.load(std::memory_order_relaxed);
    // Worked out anew from the current canvas size: 1920 by 1080 at zoom 0.5 gives 960 by 540. The
    // result is stored so that other code sees the size actually drawn.
    const int width = int(float(ovi.base_width) * zoom);
    const int height = int(float(ovi.base_height) * zoom);
    window->previewWidth.store(width, std::memory_order_relaxed);
    window->previewHeight.store(height, std::memory_order_relaxed);

    // Viewport and projection are saved here and restored in reverse order at the end. There must
    // be no return between the two, or the stacks would stay unbalanced.
    gs_viewport_push();
    gs_projection_push();
    uint32_t displayWidth = 0, displayHeight = 0;
    obs_display_size(window->mainPreview->displayHandle, &displayWidth, &displayHeight);
    // One unit a display pixel, the origin at the canvas's top-left corner.
    gs_ortho(float(-left), float(int(displayWidth) - left), float(-top), float(int(displayHeight) - top), -100.0f,
             100.0f);
    window->mainPreview->drawOverflow();
    // For the picture itself the units change to canvas pixels, and the viewport limits and scales
    // the drawing to the fitted rectangle. Sources can then be drawn at canvas size without
    // knowing the zoom.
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
            // Linear sRGB is a state of the whole graphics context, so the former value is put
            // back for whatever is drawn next.
            const bool previous = gs_get_linear_srgb();
            gs_set_linear_srgb(true);
            obs_source_video_render(program);
            gs_set_linear_srgb(previous);
        }
    } else {
        obs_render_main_texture_src_color_only();
    }
    // Unbinds the vertex buffer left by the picture, then returns to display pixels with the
    // origin at the canvas corner and to the full viewport, so that editing marks can reach beyond
    // the canvas.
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
    // Creating a vertex buffer needs the graphics context, which this thread does not hold by
    // itself.
    obs_enter_graphics();
    gs_render_start(true);
    // The corners of a unit square in triangle strip order: the first three make one triangle, the
    // last three the other. Callers scale it to the size they need.
    gs_vertex2f(0.0f, 0.0f);
    gs_vertex2f(0.0f, 1.0f);
    gs_vertex2f(1.0f, 0.0f);
    gs_vertex2f(1.0f, 1.0f);
    // The saved buffer belongs to the caller from here on and has to be destroyed within the
    // graphics context.
    previewBox = gs_render_save();
    obs_leave_graphics();
}

OBSSceneItem LiveWindow::selectedSceneItem() const
{
    return sourceList->firstSelectedItem();
}

// ---- context menu ----------------------------------------------------------

void LiveWindow::on_mainPreview_customContextMenuRequested(QPoint)
{
    auto *menu = new BaseMenu(nullptr);
    // The menu has no parent and is shown without waiting, so it deletes itself on closing.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->setObjectName("previewMenu");
    const OBSSceneItem item = selectedSceneItem();
    // With nothing selected the menu holds a single disabled hint, and none of the actions below
    // is built.
    if (!item) {
        menu->addAction(localeQText("Source.SelectFirst"))->setEnabled(false);
        menu->popup(QCursor::pos());
        return;
    }

    // Every action works on the item selected when the menu opened, and the
    // collection file follows the change.
    auto add = [this, item](QMenu *to, const QString &text, std::function<void(obs_sceneitem_t *)> apply) {
        // The item is captured by value, which holds a reference: it stays valid even if it leaves
        // the scene while the menu is open.
        QObject::connect(to->addAction(text), &QAction::triggered, this, [this, item, apply]() {
            apply(item);
            if (sceneSaver)
                sceneSaver->markDirty();
        });
    };
    auto submenu = [menu](const char *key) {
        auto *sub = new BaseMenu(nullptr);
        sub->setTitle(localeQText(key));
        menu->addMenu(sub);
        // addMenu does not take ownership and the submenu has no parent, so its deletion is tied
        // to the end of the main menu.
        QObject::connect(menu, &QObject::destroyed, sub, &QObject::deleteLater);
        return sub;
    };
    // These four helpers turn a parameter into a function of an item, the form that add expects:
    // rotate(90) does not turn anything yet, it returns the function that will when the action is
    // triggered.
    auto order = [](obs_order_movement movement) {
        return [movement](obs_sceneitem_t *i) { obs_sceneitem_set_order(i, movement); };
    };
    auto align = [](previewgeo::Side side) {
        return [side](obs_sceneitem_t *i) { itemtransform::align(i, side); };
    };
    auto rotate = [](float degrees) {
        return [degrees](obs_sceneitem_t *i) { itemtransform::rotate(i, degrees); };
    };
    auto flip = [](bool horizontally) {
        return [horizontally](obs_sceneitem_t *i) { itemtransform::flip(i, horizontally); };
    };

    BaseMenu *alignment = submenu("Source.Alignment");
    add(alignment, localeQText("Source.Alignment.Left"), align(previewgeo::Side::Left));
    add(alignment, localeQText("Source.Alignment.Right"), align(previewgeo::Side::Right));
    add(alignment, localeQText("Source.Alignment.Top"), align(previewgeo::Side::Top));
    add(alignment, localeQText("Source.Alignment.Bottom"), align(previewgeo::Side::Bottom));
    add(alignment, localeQText("Source.Alignment.Center"), itemtransform::centre);
    add(alignment, localeQText("Source.Alignment.Reset"), itemtransform::resetAlignment);

    BaseMenu *transform = submenu("Source.Transform");
    add(transform, localeQText("Source.Transform.Rotate90CW"), rotate(90));
    add(transform, localeQText("Source.Transform.Rotate90CCW"), rotate(-90));
    add(transform, localeQText("Source.Transform.Rotate180"), rotate(180));
    add(transform, localeQText("Source.Transform.FlipHorizontal"), flip(true));
    add(transform, localeQText("Source.Transform.FlipVertical"), flip(false));
    add(transform, localeQText("Source.Transform.Reset"), itemtransform::resetRotation);

    BaseMenu *orderMenu = submenu("Source.Order");
    add(orderMenu, localeQText("Source.Order.MoveUp"), order(OBS_ORDER_MOVE_UP));
    add(orderMenu, localeQText("Source.Order.MoveDown"), order(OBS_ORDER_MOVE_DOWN));
    add(orderMenu, localeQText("Source.Order.MoveTop"), order(OBS_ORDER_MOVE_TOP));
    add(orderMenu, localeQText("Source.Order.MoveBottom"), order(OBS_ORDER_MOVE_BOTTOM));

    add(menu, localeQText("Source.FitToScreen"), itemtransform::fitToCanvas);
    add(menu, localeQText("Source.ResetTransform"), itemtransform::resetTransform);
    add(menu, localeQText("Source.Settings"), [this](obs_sceneitem_t *i) { sourceShowProperties(OBSSceneItem(i)); });
    // What the menu was opened for: the selection then, a locked source only
    // when it is the item itself; a selection changed since then is not asked.
    QList<OBSSceneItem> removable;
    enumSceneItems(activeScene(false), [&](obs_sceneitem_t *each) {
        // If a locked item A opened the menu while B, unlocked, and C, locked, are selected too,
        // the list holds A and B; C is kept out by its lock.
        if (obs_sceneitem_selected(each) && (each == item.Get() || !obs_sceneitem_locked(each)))
            removable.append(OBSSceneItem(each));
        // Returning true keeps the enumeration going through the remaining items.
        return true;
    });
    // The item handed over by add is ignored in favour of the list gathered above, which may hold
    // several.
    add(menu, localeQText("Source.Remove"), [this, removable](obs_sceneitem_t *) { removeSceneItems(removable); });
    // popup returns at once and the actions run after this method has ended, which is why their
    // lambdas hold copies and not references to locals.
    menu->popup(QCursor::pos());
}
