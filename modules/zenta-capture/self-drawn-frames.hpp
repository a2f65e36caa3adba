#pragma once

// An async source that draws its frames itself. libobs still takes the
// frames (the source's own and any pushed into it with
// obs_source_output_video) and picks the one for each video frame; the
// source takes that one in its video_tick, keeps it on the CPU for
// get_picture, and draws it in its video_render only when something draws
// the source, and not into a canvas it was told to leave alone
// (skip_drawing). libobs's own upload and colour pass for async frames never
// run: on a software renderer they cost more than the whole picture.

#include <obs-module.h>
#include <zenta-picture.h>

#include <atomic>
#include <vector>

struct SwsContext;

namespace zcap {

class SelfDrawnFrames {
public:
    // In the source's create: the procedures (get_picture, skip_drawing).
    void attach(obs_source_t *source);
    // In its destroy.
    void detach();
    // In its video_tick and video_render.
    void tick();
    void render();

private:
    obs_source_t *source_ = nullptr;
    zenta::KeptPicture kept_;
    zenta::CanvasSkip skip_;
    // Graphics thread.
    gs_texture_t *texture_ = nullptr;
    uint32_t textureWidth_ = 0, textureHeight_ = 0;
    gs_color_format textureFormat_ = GS_UNKNOWN;
    uint64_t drawnSerial_ = 0;
    SwsContext *sws_ = nullptr;
    std::vector<uint8_t> bgra_;
};

} // namespace zcap
