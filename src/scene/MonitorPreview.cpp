/*
 * Shows one source in a small dialog by drawing it from a libobs draw callback on a child display
 * widget. The callback goes on when the display reports that it was created and carries the
 * window's pointer, so it has to come off before the window or the display goes. A change of
 * source tears the display down and builds a new one, so the pointer is not swapped under a
 * running callback.
 */
#include "MonitorPreview.h"
#include "SourceLetterbox.h"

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
    // The handle stays null until the display has been created, and until then there is no
    // callback to take off.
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

void MonitorPreview::drawSource(void *data, uint32_t cx, uint32_t cy)
{
    // libobs calls this on its graphics thread, not the window's.
    auto *window = static_cast<MonitorPreview *>(data);
    if (obs_source_t *source = window->source)
        drawSourceLetterboxed(source, cx, cy);
}
