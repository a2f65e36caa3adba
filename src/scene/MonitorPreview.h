#pragma once

#include "widgets/BaseWindow.h"

#include <obs.hpp>

class BaseDisplay;

// A small window pinned on top that shows one source (the scene on show)
// letterboxed on black.
class MonitorPreview : public BaseWindow {
    Q_OBJECT

public:
    MonitorPreview(OBSSource source, QWidget *parent = nullptr);
    ~MonitorPreview() override;

    void setSource(OBSSource source);
    OBSSource shownSource() const { return source; }
    BaseDisplay *displayWidget() const { return display; }

    // Where a w x h source is drawn in a cx x cy display: centred, as large
    // as fits, its aspect kept.
    struct Placement {
        int x, y, width, height;
        float scale;
    };
    static Placement placeSource(uint32_t w, uint32_t h, uint32_t cx, uint32_t cy);

    static void drawSource(void *data, uint32_t cx, uint32_t cy);

private:
    void buildDisplay();
    void dropDisplay();

    BaseDisplay *display = nullptr;
    OBSSource source;
};
