#include "MonitorPreview.h"

#include "widgets/BaseDisplay.h"

#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

MonitorPreview::MonitorPreview(OBSSource source, QWidget *parent)
    : BaseWindow(parent, Qt::Dialog), source(source)
{
    if (pinButton)
        pinButton->click();
    setMinimizeButtonVisible(false);
    setMaximizeButtonVisible(false);
    auto *layout = new QVBoxLayout(centralWidget());
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    buildDisplay();
}

MonitorPreview::~MonitorPreview()
{
    if (display && display->displayHandle)
        obs_display_remove_draw_callback(display->displayHandle, &MonitorPreview::drawSource, this);
    source = nullptr;
}

void MonitorPreview::buildDisplay()
{
    display = new BaseDisplay(nullptr);
    display->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    display->setBackgroundColor(QColor("#000000"));
    display->setMinimumSize(256, 144);
    display->resize(256, 144);
    // The callback goes on once libobs has made the display for the widget.
    connect(
        display, &BaseDisplay::DisplayCreated, display,
        [this](BaseDisplay *created) {
            obs_display_add_draw_callback(created->displayHandle, &MonitorPreview::drawSource, this);
        },
        Qt::DirectConnection);
    centralWidget()->layout()->addWidget(display);
}

void MonitorPreview::dropDisplay()
{
    centralWidget()->layout()->removeWidget(display);
    if (display->displayHandle)
        obs_display_remove_draw_callback(display->displayHandle, &MonitorPreview::drawSource, this);
    delete display;
    display = nullptr;
}

void MonitorPreview::setSource(OBSSource newSource)
{
    // The old display and its callback go before the source they draw.
    dropDisplay();
    source = newSource;
    buildDisplay();
}

MonitorPreview::Placement MonitorPreview::placeSource(uint32_t w, uint32_t h, uint32_t cx, uint32_t cy)
{
    w = std::max(w, 1u);
    h = std::max(h, 1u);
    const double sourceAspect = double(w) / double(h);
    const double displayAspect = double(cx) / double(std::max(cy, 1u));
    Placement p;
    int drawnWidth, drawnHeight;
    if (displayAspect > sourceAspect) {
        drawnHeight = int(cy);
        drawnWidth = int(double(cy) * sourceAspect);
        p.scale = float(cy) / float(h);
    } else {
        drawnWidth = int(cx);
        drawnHeight = int(double(cx) / sourceAspect);
        p.scale = float(cx) / float(w);
    }
    p.x = int(cx) / 2 - drawnWidth / 2;
    p.y = int(cy) / 2 - drawnHeight / 2;
    p.width = int(float(w) * p.scale);
    p.height = int(float(h) * p.scale);
    return p;
}

void MonitorPreview::drawSource(void *data, uint32_t cx, uint32_t cy)
{
    auto *window = static_cast<MonitorPreview *>(data);
    obs_source_t *source = window->source;
    if (!source)
        return;
    const uint32_t w = std::max(obs_source_get_width(source), 1u);
    const uint32_t h = std::max(obs_source_get_height(source), 1u);
    const Placement p = placeSource(w, h, cx, cy);

    gs_viewport_push();
    gs_projection_push();
    const bool previous = gs_get_linear_srgb();
    gs_set_linear_srgb(true);
    gs_ortho(0.0f, float(w), 0.0f, float(h), -100.0f, 100.0f);
    gs_set_viewport(p.x, p.y, p.width, p.height);
    obs_source_video_render(source);
    gs_set_linear_srgb(previous);
    gs_projection_pop();
    gs_viewport_pop();
}
