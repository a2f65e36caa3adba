#pragma once

// libobs's picture formats as FFmpeg's, for swscale; header-only so the
// capture module and the studio share it.

extern "C" {
#include <libavutil/pixfmt.h>
}

#include <obs.h>

inline AVPixelFormat avPixelFormat(video_format format)
{
    switch (format) {
    case VIDEO_FORMAT_I420: return AV_PIX_FMT_YUV420P;
    case VIDEO_FORMAT_NV12: return AV_PIX_FMT_NV12;
    case VIDEO_FORMAT_I422: return AV_PIX_FMT_YUV422P;
    case VIDEO_FORMAT_YUY2: return AV_PIX_FMT_YUYV422;
    case VIDEO_FORMAT_BGRA: return AV_PIX_FMT_BGRA;
    case VIDEO_FORMAT_BGRX: return AV_PIX_FMT_BGR0;
    case VIDEO_FORMAT_RGBA: return AV_PIX_FMT_RGBA;
    default: return AV_PIX_FMT_NONE;
    }
}
