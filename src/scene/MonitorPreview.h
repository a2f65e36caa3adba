#pragma once

#include "widgets/BaseWindow.h"

#include <obs.hpp>

class BaseDisplay;

// A window that shows one source letterboxed on black.
class MonitorPreview : public BaseWindow {
    Q_OBJECT

public:
    MonitorPreview(OBSSource source, QWidget *parent = nullptr);
    ~MonitorPreview() override;

    void setSource(OBSSource source);
    OBSSource source() const { return shown; }

private:
    static void draw(void *param, uint32_t cx, uint32_t cy);
    void attach();
    void detach();

    OBSSource shown;
    BaseDisplay *display = nullptr;
};
