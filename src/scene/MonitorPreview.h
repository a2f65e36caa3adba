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

    static void drawSource(void *data, uint32_t cx, uint32_t cy);

private:
    void buildDisplay();
    void dropDisplay();

    BaseDisplay *display = nullptr;
    OBSSource source;
};
