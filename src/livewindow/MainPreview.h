#pragma once

#include "scene/PreviewGeometry.h"
#include "widgets/BaseDisplay.h"

#include <QMutex>

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <obs.hpp>

class LiveWindow;
class QAbstractNativeEventFilter;
class QMouseEvent;

// The program preview in which the teacher picks and edits the scene items of
// the scene on show: click and box selection, resize handles, moving,
// stretching and (with Alt) cropping, with snapping. The main window draws the
// program picture; this widget adds the hatching of what lies beyond the
// canvas and the editing overlay, on libobs's graphics thread.
class MainPreview : public BaseDisplay {
    Q_OBJECT

public:
    explicit MainPreview(QWidget *parent = nullptr, Qt::WindowFlags flags = {});
    ~MainPreview() override;

    // Allocated through libobs: the drag matrices want its alignment.
    static void *operator new(size_t size);
    static void operator delete(void *ptr);

    // Graphics thread, under the projection of the main window's draw
    // callback (one unit a display pixel, origin at the canvas's corner).
    void drawOverflow();
    void drawEditing();

    // Drops every scene-item reference the preview holds, before the class
    // window's scenes go.
    void releaseItems();

    // Guards hoverItems and pressSelection.
    QMutex itemsMutex;

    // The pointer has left the preview (also when only the window system
    // says so, see the .cpp).
    void pointerLeft();

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void keyReleaseEvent(QKeyEvent *event) override;
    void leaveEvent(QEvent *event) override;

private:
    // Two floats that the graphics thread reads while the GUI thread writes.
    struct SharedPoint {
        std::atomic<float> x{0.0f}, y{0.0f};
        void set(const vec2 &p)
        {
            x.store(p.x, std::memory_order_relaxed);
            y.store(p.y, std::memory_order_relaxed);
        }
        vec2 get() const { return previewgeo::v2(x.load(std::memory_order_relaxed), y.load(std::memory_order_relaxed)); }
    };

    OBSScene scene() const;
    float pixelRatio() const;
    vec2 mouseToScene(const QMouseEvent *event) const;
    vec2 canvasOriginOffset(const QMouseEvent *event) const;
    void setHover(std::vector<OBSSceneItem> items);

    OBSSceneItem itemAt(const vec2 &pos, bool selectBelow) const;
    bool isSelectedItemAt(const vec2 &pos) const;
    void handleClick(const vec2 &pos, Qt::KeyboardModifiers modifiers);
    void selectOnly(const OBSSceneItem &only);
    void boxSelect(const vec2 &from, const vec2 &to);
    void endBoxSelection(Qt::KeyboardModifiers modifiers);
    void pickHandle(const vec2 &pos, bool hoverOnly, bool beginGroupResize);
    void takeDragBase(obs_sceneitem_t *item, int flags);
    void dropHandle();
    void setHandleCursor(int flags);

    void dragSelection(const vec2 &pos, Qt::KeyboardModifiers modifiers);
    vec2 moveWithSnapping(const vec2 &offset) const;
    previewgeo::Rect selectionBounds() const;
    previewgeo::SnapContext snapContext(bool snap) const;
    void stretchItem(const vec2 &pos, Qt::KeyboardModifiers modifiers);
    void cropItem(const vec2 &pos);

    static bool drawItemBox(obs_scene_t *scene, obs_sceneitem_t *item, void *param);
    static bool drawItemOverflow(obs_scene_t *scene, obs_sceneitem_t *item, void *param);
    bool isHovered(obs_sceneitem_t *item);
    void drawSelectionBox(float x1, float y1, float x2, float y2);

    LiveWindow *owner = nullptr;
    std::unique_ptr<QAbstractNativeEventFilter> leaveFilter;

    // GUI thread: the handle under the pointer and the state of its drag.
    OBSSceneItem handleGroup;
    OBSSceneItem handleItem;
    int activeHandle = 0;
    previewgeo::HandleDrag handleDrag;
    matrix4 canvasToGroup;
    bool groupResizeBegun = false;
    vec2 appliedOffset = previewgeo::v2(0, 0);
    bool buttonDown = false;
    bool dragStarted = false;
    bool pressOnSelected = false;
    bool cropMode = false;

    // Read by the graphics thread.
    SharedPoint pressPos;
    SharedPoint pointerPos;
    std::atomic<bool> boxSelecting{false};

    // Guarded by itemsMutex; no libobs call is made while it is held.
    std::vector<OBSSceneItem> hoverItems;
    std::vector<OBSSceneItem> pressSelection;

    // Graphics thread only.
    gs_texture_t *overflowTexture = nullptr;
    gs_vertbuffer_t *boxFillBuffer = nullptr;
    uint64_t overflowRetryAt = 0;
    // The outline's and the overflow's drawing done once, out of sight.
    bool editingWarmed = false;
    bool overflowWarmed = false;
    std::string overflowImagePath;
};
