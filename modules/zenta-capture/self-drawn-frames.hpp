#pragma once

// An async source that draws its frames itself. libobs still takes the
// frames (the source's own and any pushed into it with
// obs_source_output_video) and picks the one for each video frame; the
// source takes that one in its video_tick, keeps it on the CPU for
// get_picture, and draws it in its video_render only when something draws
// the source, and not into a canvas it was told to leave alone
// (skip_drawing). libobs's own upload and colour pass for async frames never
// run: on a software renderer they cost more than the whole picture.
//
// A source that shows its newest frame at once (unbuffered) hands its own
// frames over with output(): they are kept as they come, on the capture's
// thread, so that the picture handed over on the CPU follows the device
// also while the renderer is held up.

#include <obs-module.h>
#include <zenta-picture.h>

#include <atomic>
#include <mutex>
#include <vector>

struct SwsContext;

namespace zcap {

// A picture handed over on the CPU, drawn on the graphics thread: uploaded
// into a texture (made RGB first when it is Y'CbCr) only when it is
// another than the one drawn last.
class PictureTexture {
public:
    // Graphics context entered.
    void destroy();
    // Uploads `picture` unless it is the one uploaded last (its serial);
    // false when there is no texture to draw.
    bool upload(const zenta_picture &picture);
    // Draws it at its own size: with `effect` when libobs has begun its
    // technique (a source without OBS_SOURCE_CUSTOM_DRAW), else through the
    // default effect.
    void draw(gs_effect_t *effect);

private:
    gs_texture_t *texture_ = nullptr;
    uint32_t width_ = 0, height_ = 0;
    gs_color_format format_ = GS_UNKNOWN;
    uint64_t serial_ = 0;
    SwsContext *sws_ = nullptr;
    std::vector<uint8_t> bgra_;
};

class SelfDrawnFrames {
public:
    // In the source's create: the procedures (get_picture, skip_drawing).
    void attach(obs_source_t *source);
    // In its destroy.
    void detach();
    // In its video_tick and video_render.
    void tick();
    void render();
    // In place of obs_source_output_video for the source's own frames (any
    // thread; null clears the picture as it does there).
    void output(const obs_source_frame *frame);

private:
    void keep(const obs_source_frame &frame);

    obs_source_t *source_ = nullptr;
    std::mutex keeping_; // keep() on the graphics and capture threads
    std::atomic<uint64_t> outputAt_{0}; // when output() kept a frame last
    zenta::KeptPicture kept_;
    zenta::CanvasSkip skip_;
    PictureTexture texture_; // graphics thread
};

} // namespace zcap
