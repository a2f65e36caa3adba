/*
 * Fits a source into a display and draws it there. letterboxSource computes the area, and
 * drawSourceLetterboxed makes it the viewport under a projection in source pixels, restoring the
 * graphics state in reverse order afterwards.
 */
#include "SourceLetterbox.h"
#include "CanvasVideo.h"

#include <obs.h>

#include <algorithm>

SourceLetterbox letterboxSource(uint32_t w, uint32_t h, uint32_t cx, uint32_t cy)
{
    w = std::max(w, 1u);
    h = std::max(h, 1u);
    const double sourceAspect = double(w) / double(h);
    const double displayAspect = double(cx) / double(std::max(cy, 1u));
    SourceLetterbox box;
    int drawnWidth, drawnHeight;
    // The display is wider than the source, so height limits. A 1920 x 1080 source in 1000 x 500
    // is drawn 888 wide, with x at 500 - 444 = 56.
    if (displayAspect > sourceAspect) {
        drawnHeight = int(cy);
        drawnWidth = int(double(cy) * sourceAspect);
        box.scale = float(cy) / float(h);
    } else {
        drawnWidth = int(cx);
        drawnHeight = int(double(cx) / sourceAspect);
        box.scale = float(cx) / float(w);
    }
    box.rect = QRect(int(cx) / 2 - drawnWidth / 2, int(cy) / 2 - drawnHeight / 2, int(float(w) * box.scale),
                     int(float(h) * box.scale));
    return box;
}

void drawSourceLetterboxed(obs_source_t *source, uint32_t cx, uint32_t cy)
{
    const uint32_t w = std::max(obs_source_get_width(source), 1u);
    const uint32_t h = std::max(obs_source_get_height(source), 1u);
    const QRect area = letterboxSource(w, h, cx, cy).rect;

    gs_viewport_push();
    gs_projection_push();
    const bool previous = gs_get_linear_srgb();
    gs_set_linear_srgb(true);
    gs_ortho(0.0f, float(w), 0.0f, float(h), -100.0f, 100.0f);
    gs_set_viewport(area.x(), area.y(), area.width(), area.height());
    // A false result means nothing was composed, so the source renders itself.
    if (!videopath::drawComposedProgram(source, float(w), float(h)))
        obs_source_video_render(source);
    gs_set_linear_srgb(previous);
    gs_projection_pop();
    gs_viewport_pop();
}
