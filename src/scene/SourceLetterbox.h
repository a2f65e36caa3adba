#pragma once

#include <QRect>

#include <cstdint>

struct obs_source;
typedef struct obs_source obs_source_t;

// Where a source of w x h is drawn in a cx x cy display: whole, its aspect
// kept, centred (a zero size counts as 1).
struct SourceLetterbox {
    QRect rect;
    float scale = 1.0f;
};
SourceLetterbox letterboxSource(uint32_t w, uint32_t h, uint32_t cx, uint32_t cy);

// Draws the source letterboxed into the display being drawn (graphics thread).
void drawSourceLetterboxed(obs_source_t *source, uint32_t cx, uint32_t cy);
