/*
 * Takes the frame libobs picked in tick(), keeps it in kept_ with its colour data, and turns it
 * into a texture in render() only when something draws the source. The picture's serial links the
 * two: a serial already drawn reuses the texture, a new one is uploaded, after a conversion to
 * BGRA if it is YUV. attach() has to come before the first tick(), which reads from source_.
 * detach() frees the texture and the scaler, so it has to come before the object is deleted.
 */
#include "self-drawn-frames.hpp"

#include "av-pixel-format.h"

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <cmath>

namespace zcap {

namespace {

// The rows of each plane of a frame of this format; false for a format
// that is not kept.
bool planeRows(video_format format, uint32_t height, uint32_t rows[3])
{
    rows[0] = height;
    rows[1] = rows[2] = 0;
    switch (format) {
    case VIDEO_FORMAT_I420:
        // Rounded up, so an odd height keeps its last chroma row: 5 luma rows go with 3 rows in
        // each chroma plane.
        rows[1] = rows[2] = (height + 1) / 2;
        return true;
    case VIDEO_FORMAT_NV12:
        // U and V share one interleaved plane, so the third plane stays at 0 rows.
        rows[1] = (height + 1) / 2;
        return true;
    case VIDEO_FORMAT_I422:
        rows[1] = rows[2] = height;
        return true;
    case VIDEO_FORMAT_YUY2:
    case VIDEO_FORMAT_BGRA:
    case VIDEO_FORMAT_BGRX:
    case VIDEO_FORMAT_RGBA:
        return true;
    default:
        return false;
    }
}

bool isRgb(video_format format)
{
    return format == VIDEO_FORMAT_BGRA || format == VIDEO_FORMAT_BGRX || format == VIDEO_FORMAT_RGBA;
}

// The colour matrix a YUV frame carries, as BT.601 or BT.709.
video_colorspace colorspaceOf(const obs_source_frame &f)
{
    // A frame carries its matrix but not the name of its colour space, so the BT.601 matrix for
    // the same range and format is built and compared. One coefficient off by more than 0.001
    // makes the answer BT.709, which therefore also stands for every other matrix.
    float matrix[16], low[3], high[3];
    video_format_get_parameters_for_format(VIDEO_CS_601, f.full_range ? VIDEO_RANGE_FULL : VIDEO_RANGE_PARTIAL,
                                           f.format, matrix, low, high);
    for (int i = 0; i < 16; ++i)
        if (std::fabs(matrix[i] - f.color_matrix[i]) > 1e-3f)
            return VIDEO_CS_709;
    return VIDEO_CS_601;
}

bool allOpaque(const obs_source_frame &f)
{
    // The fourth byte of BGRX is padding and the kept YUV formats have no alpha, so neither needs
    // a scan of its pixels.
    if (f.format == VIDEO_FORMAT_BGRX || !isRgb(f.format))
        return true;
    for (uint32_t y = 0; y < f.height; ++y) {
        const uint8_t *row = f.data[0] + size_t(y) * f.linesize[0];
        for (uint32_t x = 0; x < f.width; ++x)
            if (row[x * 4 + 3] != 255)
                return false;
    }
    return true;
}

} // namespace

void SelfDrawnFrames::attach(obs_source_t *source)
{
    source_ = source;
    kept_.addProc(source);
    skip_.addProc(source);
}

void SelfDrawnFrames::detach()
{
    // Textures may only be destroyed inside the graphics context; the scaler is plain CPU memory
    // and can go outside it.
    obs_enter_graphics();
    gs_texture_destroy(texture_);
    texture_ = nullptr;
    obs_leave_graphics();
    sws_freeContext(sws_);
    sws_ = nullptr;
}

void SelfDrawnFrames::tick()
{
    // The frame libobs picked for this video frame, taken before its own
    // render would upload it.
    obs_source_frame *f = obs_source_get_frame(source_);
    // No new frame while the source still has a width means the last picture stays.
    if (!f) {
        // Cleared (obs_source_output_video with none): nothing to show.
        if (obs_source_get_width(source_) == 0)
            kept_.clear();
        return;
    }
    uint32_t rows[3];
    if (planeRows(f->format, f->height, rows) && f->width && f->height) {
        zenta_picture p = {};
        p.format = f->format;
        // Only pointers are copied here: p borrows the frame's planes, so keep() has to run before
        // the frame is released below.
        for (int i = 0; i < 3; ++i) {
            p.data[i] = f->data[i];
            p.linesize[i] = f->linesize[i];
        }
        p.width = f->width;
        p.height = f->height;
        p.colorspace = isRgb(f->format) ? VIDEO_CS_SRGB : colorspaceOf(*f);
        p.range = f->full_range ? VIDEO_RANGE_FULL : VIDEO_RANGE_PARTIAL;
        p.opaque = allOpaque(*f);
        kept_.keep(p, rows);
    } else {
        blog(LOG_WARNING, "[%s] '%s': frames of format %d are not shown", obs_source_get_id(source_),
             obs_source_get_name(source_), int(f->format));
        kept_.clear();
    }
    // Reached for refused formats too, since each frame taken has to be given back to libobs.
    obs_source_release_frame(source_, f);
}

void SelfDrawnFrames::render()
{
    if (skip_.now())
        return;
    zenta_picture p = {};
    // From here on the picture is held, and no path may return before p.release() below.
    if (!kept_.get(p))
        return;
    // YUV formats fall through to GS_BGRA, the layout the scaler writes.
    const gs_color_format format = p.format == VIDEO_FORMAT_RGBA   ? GS_RGBA
                                   : p.format == VIDEO_FORMAT_BGRX ? GS_BGRX
                                                                   : GS_BGRA;
    // Drawing the same picture again, in a second view for instance, skips the upload.
    if (p.serial != drawnSerial_ || !texture_) {
        if (!texture_ || textureWidth_ != p.width || textureHeight_ != p.height || textureFormat_ != format) {
            gs_texture_destroy(texture_);
            texture_ = gs_texture_create(p.width, p.height, format, 1, nullptr, GS_DYNAMIC);
            textureWidth_ = p.width;
            textureHeight_ = p.height;
            textureFormat_ = format;
        }
        if (texture_ && isRgb(p.format)) {
            gs_texture_set_image(texture_, p.data[0], p.linesize[0], false);
        } else if (texture_) {
            // Camera pictures are small: made RGB on the CPU, only when drawn.
            sws_ = sws_getCachedContext(sws_, int(p.width), int(p.height), avPixelFormat(p.format),
                                        int(p.width), int(p.height), AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr, nullptr,
                                        nullptr);
            if (sws_) {
                const int table = p.colorspace == VIDEO_CS_601 ? SWS_CS_ITU601 : SWS_CS_ITU709;
                // Set for each new picture, because the cached context is matched on size and
                // format but not on matrix or range. The output is full range; 1 << 16 is 1.0 in
                // 16.16 fixed point, so contrast and saturation stay unchanged.
                sws_setColorspaceDetails(sws_, sws_getCoefficients(table), p.range == VIDEO_RANGE_FULL ? 1 : 0,
                                         sws_getCoefficients(table), 1, 0, 1 << 16, 1 << 16);
                bgra_.resize(size_t(p.width) * p.height * 4);
                const uint8_t *src[4] = {p.data[0], p.data[1], p.data[2], nullptr};
                const int srcStride[4] = {int(p.linesize[0]), int(p.linesize[1]), int(p.linesize[2]), 0};
                uint8_t *dst[4] = {bgra_.data(), nullptr, nullptr, nullptr};
                const int dstStride[4] = {int(p.width * 4), 0, 0, 0};
                sws_scale(sws_, src, srcStride, 0, int(p.height), dst, dstStride);
                gs_texture_set_image(texture_, bgra_.data(), p.width * 4, false);
            }
        }
        drawnSerial_ = p.serial;
    }
    // The texture has its own copy by now, so the picture can go before the drawing.
    p.release(p.release_param);
    if (!texture_)
        return;
    gs_effect_t *effect = obs_get_base_effect(OBS_EFFECT_DEFAULT);
    gs_effect_set_texture(gs_effect_get_param_by_name(effect, "image"), texture_);
    while (gs_effect_loop(effect, "Draw"))
        gs_draw_sprite(texture_, 0, textureWidth_, textureHeight_);
}

} // namespace zcap
