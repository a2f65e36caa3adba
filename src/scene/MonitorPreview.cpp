#include "MonitorPreview.h"

#include "widgets/BaseDisplay.h"

#include <QVBoxLayout>

#include <algorithm>

MonitorPreview::MonitorPreview(OBSSource source, QWidget *parent) : BaseWindow(parent), shown(source)
{
    display = new BaseDisplay(centralWidget());
    display->setObjectName("monitorPreviewDisplay");
    display->setMinimumSize(256, 144);
    display->setBackgroundColor(Qt::black);
    auto *layout = new QVBoxLayout(centralWidget());
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(display);
    resize(256, 144 + 32);
    connect(display, &BaseDisplay::DisplayCreated, this, [this]() { attach(); });
}

MonitorPreview::~MonitorPreview()
{
    detach();
}

void MonitorPreview::attach()
{
    if (display->displayHandle)
        obs_display_add_draw_callback(display->displayHandle, &MonitorPreview::draw, this);
}

void MonitorPreview::detach()
{
    if (display && display->displayHandle)
        obs_display_remove_draw_callback(display->displayHandle, &MonitorPreview::draw, this);
}

void MonitorPreview::setSource(OBSSource source)
{
    detach();
    shown = source;
    attach();
}

void MonitorPreview::draw(void *param, uint32_t cx, uint32_t cy)
{
    auto *self = static_cast<MonitorPreview *>(param);
    obs_source_t *source = self->shown;
    if (!source)
        return;
    const uint32_t sw = std::max(obs_source_get_width(source), 1u);
    const uint32_t sh = std::max(obs_source_get_height(source), 1u);
    const double scale = std::min(double(cx) / sw, double(cy) / sh);
    const int w = int(sw * scale), h = int(sh * scale);
    const int x = (int(cx) - w) / 2, y = (int(cy) - h) / 2;
    gs_viewport_push();
    gs_projection_push();
    gs_ortho(0.0f, float(sw), 0.0f, float(sh), -100.0f, 100.0f);
    gs_set_viewport(x, y, w, h);
    obs_source_video_render(source);
    gs_projection_pop();
    gs_viewport_pop();
}
