#pragma once

// What the parts of the encoders' video path share (not for other code):
// the state the displays and the frames put together on the CPU hand each
// other, and the scale filter of the video settings.

#include <obs.h>

extern "C" {
#include <libswscale/swscale.h>
}

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

namespace videopath::shared {

// The time of the frame being drawn when it is put together on the CPU.
extern std::atomic<uint64_t> composedFrameTime;
// The first frame of the latest run of frames put together on the CPU.
extern std::atomic<uint64_t> composedSince;
// The last frame in which a display asked for the program put together.
extern std::atomic<uint64_t> displaysWantedAt;

// The newest frame put together on the CPU, in RGB, for the displays: on a
// software renderer each display drawing the program's sources again (a
// 1920x1080 video made RGB and uploaded, every item sampled) costs more than
// the frame itself.
struct DisplayPicture {
    std::mutex mutex;
    std::vector<uint8_t> bgra;
    uint32_t width = 0, height = 0;
    uint64_t serial = 0;    // 0: none
    uint64_t timestamp = 0; // the newest frame it stands for
    // Graphics thread.
    gs_texture_t *texture = nullptr;
    uint64_t uploaded = 0;
};
extern DisplayPicture displayPicture;

} // namespace videopath::shared

// libswscale's filter for a scale type of the video settings.
inline int swsFilter(obs_scale_type type)
{
    switch (type) {
    case OBS_SCALE_POINT: return SWS_POINT;
    case OBS_SCALE_BILINEAR: return SWS_BILINEAR;
    case OBS_SCALE_AREA: return SWS_AREA;
    case OBS_SCALE_LANCZOS: return SWS_LANCZOS;
    case OBS_SCALE_BICUBIC:
    default: return SWS_BICUBIC;
    }
}
