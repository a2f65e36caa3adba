// The frames put together on the CPU, on the worker thread: the program's
// pictures composed into the frame, the screen taken straight and scaled
// into place, and the result made RGB for the displays.

#include "CanvasVideo.h"

#include <callback/calldata.h>
#include <callback/proc.h>
#include <graphics/graphics.h>
#include <graphics/matrix4.h>
#include <graphics/vec3.h>
#include <media-io/video-frame.h>
#include <media-io/video-io.h>
#include <util/platform.h>
#include <util/threading.h>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cstring>


namespace videopath {

compose::Target FrameOutput::composeTarget(const video_frame &frame) const
{
    compose::Target target;
    target.width = int(settings_.output_width);
    target.height = int(settings_.output_height);
    target.y = frame.data[0];
    target.yStride = int(frame.linesize[0]);
    target.u = frame.data[1];
    target.uvStride = int(frame.linesize[1]);
    if (outFormat_ == AV_PIX_FMT_NV12) {
        target.v = frame.data[1] + 1;
        target.chromaStep = 2;
    } else {
        target.v = frame.data[2];
        target.chromaStep = 1;
    }
    target.colorspace = settings_.colorspace;
    target.range = settings_.range;
    return target;
}

// Worker thread: the frame put together from the pictures, into the video
// (or, before any encoder reads it, for the displays only).
FrameComposer::~FrameComposer()
{
    sws_freeContext(screenSws_);
    sws_freeContext(displaySws_);
}

void FrameComposer::compose(Composition &job)
{
    const bool same = output_.lastOrigin() == Origin::Composed && job.sameAs(lastComposition_);
    auto draw = [&](video_frame &frame) {
        const compose::Target target = output_.composeTarget(frame);
        // An opaque picture over the whole frame leaves nothing to clear.
        const Layer *bottom = job.layers.empty() ? nullptr : &job.layers.front();
        const compose::PixelRect covered = bottom ? compose::pixelRect(bottom->rect) : compose::PixelRect();
        if (!bottom || !bottom->picture.opaque || covered.x > 0 || covered.y > 0 ||
            covered.x + covered.width < target.width || covered.y + covered.height < target.height)
            compose::Composer::clear(target);
        for (size_t i = 0; i < job.layers.size(); ++i) {
            const Layer &layer = job.layers[i];
            // The slot last drew lastComposition_'s layer of this place.
            const bool unchanged = i < lastComposition_.layers.size() &&
                                   layer.source == lastComposition_.layers[i].source.Get() &&
                                   layer.picture.serial == lastComposition_.layers[i].picture.serial;
            composer_.draw(target, layer.picture, layer.crop, layer.rect, layer.filter, i, unchanged);
        }
    };
    bool kept = true;
    if (job.forDisplays) {
        // Put together where the video's frames keep the last picture, as
        // a frame of the video would be: the first frame once the encoders
        // come is this one again when nothing changed.
        if (!same)
            output_.drawLastPicture(Origin::Composed, draw);
    } else {
        kept = output_.deliver(job.timestamp, job.activation, Origin::Composed, same, draw);
    }
    if (!kept)
        return;
    offerToDisplays(job.timestamp, same);
    // What was drawn, without the pictures themselves.
    lastComposition_ = job.places();
}

bool FrameComposer::takePictures(Composition &job)
{
    for (Layer &layer : job.layers) {
        OBSSource source = OBSGetStrongRef(layer.source);
        const uint32_t width = layer.picture.width, height = layer.picture.height;
        layer.picture = {};
        uint8_t stack[128];
        calldata_t cd;
        calldata_init_fixed(&cd, stack, sizeof(stack));
        calldata_set_ptr(&cd, "picture", &layer.picture);
        // A source gone, or a picture of another size than planned: the
        // graphics thread plans again.
        if (!source || !proc_handler_call(obs_source_get_proc_handler(source), "get_picture", &cd) ||
            !calldata_bool(&cd, "ok") || layer.picture.width != width || layer.picture.height != height)
            return false;
    }
    return true;
}

void FrameComposer::offerToDisplays(uint64_t timestamp, bool same)
{
    // Made only while a display draws the program (within the last second).
    const uint64_t wanted = program_.displaysWantedAt();
    if (!wanted || timestamp > wanted + 1000000000ull) {
        displayCurrent_ = false;
        return;
    }
    if (same && displayCurrent_) {
        program_.offer(timestamp, nullptr, 0, 0);
        return;
    }
    const obs_video_info &settings = output_.settings();
    const int width = int(settings.output_width), height = int(settings.output_height);
    if (!displaySws_) {
        displaySws_ = sws_getContext(width, height, AV_PIX_FMT_YUV420P, width, height, AV_PIX_FMT_BGRA, SWS_BILINEAR,
                                     nullptr, nullptr, nullptr);
        if (!displaySws_)
            return;
        const int table = settings.colorspace == VIDEO_CS_601 ? SWS_CS_ITU601 : SWS_CS_ITU709;
        sws_setColorspaceDetails(displaySws_, sws_getCoefficients(table),
                                 settings.range == VIDEO_RANGE_FULL ? 1 : 0, sws_getCoefficients(table), 1, 0,
                                 1 << 16, 1 << 16);
    }
    // The last picture holds the planes without padding (see deliver); only
    // NV12 and I420 are put together on the CPU.
    const int chromaWidth = (width + 1) / 2, chromaHeight = (height + 1) / 2;
    const uint8_t *src[4] = {output_.lastPicture(0).data(), output_.lastPicture(1).data(),
                             output_.lastPicture(2).data(), nullptr};
    if (output_.outFormat() == AV_PIX_FMT_NV12) {
        const size_t chromaSize = size_t(chromaWidth) * chromaHeight;
        displayChroma_[0].resize(chromaSize);
        displayChroma_[1].resize(chromaSize);
        const uint8_t *interleaved = output_.lastPicture(1).data();
        uint8_t *u = displayChroma_[0].data(), *v = displayChroma_[1].data();
        for (size_t i = 0; i < chromaSize; ++i) {
            u[i] = interleaved[2 * i];
            v[i] = interleaved[2 * i + 1];
        }
        src[1] = u;
        src[2] = v;
    }
    const int srcStride[4] = {width, chromaWidth, chromaWidth, 0};
    displayPicture_.resize(size_t(width) * height * 4);
    uint8_t *dst[4] = {displayPicture_.data(), nullptr, nullptr, nullptr};
    const int dstStride[4] = {width * 4, 0, 0, 0};
    sws_scale(displaySws_, src, srcStride, 0, height, dst, dstStride);
    program_.offer(timestamp, &displayPicture_, uint32_t(width), uint32_t(height));
    displayCurrent_ = true;
}

// Worker thread: the screen read now from the capture, straight into the
// video.
void FrameComposer::takeScreen(const Screen &planned, const std::atomic<uint64_t> &leftScreenAt)
{
    OBSSource source = OBSGetStrongRef(planned.source);
    if (!source)
        return;
    // The screen is read now, which on a busy machine can be frames after
    // the frame it was planned for: the picture goes out as the frame of
    // now, and the last one stays on for the frames between.
    Screen job = planned;
    const uint64_t now = os_gettime_ns();
    if (now > job.timestamp)
        job.timestamp += (now - job.timestamp) / output_.frameNs() * output_.frameNs();
    // Read so late that the program has left the screen by then: the
    // frames planned since are the program's; this one is let go (the last
    // picture stands for its time).
    const uint64_t left = leftScreenAt.load();
    if (left > planned.timestamp && job.timestamp >= left)
        return;
    std::pair<FrameComposer *, const Screen *> reading{this, &job};
    uint8_t stack[256];
    calldata_t cd;
    calldata_init_fixed(&cd, stack, sizeof(stack));
    calldata_set_ptr(&cd, "callback", reinterpret_cast<void *>(&FrameComposer::onScreen));
    calldata_set_ptr(&cd, "param", &reading);
    calldata_set_int(&cd, "left", job.crop[0]);
    calldata_set_int(&cd, "top", job.crop[1]);
    calldata_set_int(&cd, "right", job.crop[2]);
    calldata_set_int(&cd, "bottom", job.crop[3]);
    if (!proc_handler_call(obs_source_get_proc_handler(source), "read_screen", &cd) || !calldata_bool(&cd, "ok")) {
        // The capture could not give its picture (no shared memory, the
        // screen changed): the canvas draws it again for a while.
        if (!planner_.noteScreenFailed())
            blog(LOG_WARNING, "Canvas video: '%s' gave no picture; drawing it into the canvas",
                 obs_source_get_name(source));
    }
}

void FrameComposer::onScreen(void *param, calldata_t *frame)
{
    const auto *reading = static_cast<const std::pair<FrameComposer *, const Screen *> *>(param);
    reading->first->scaleScreen(*reading->second, static_cast<const uint8_t *>(calldata_ptr(frame, "data")),
                         int(calldata_int(frame, "linesize")), int(calldata_int(frame, "width")),
                         int(calldata_int(frame, "height")), uint64_t(calldata_int(frame, "serial")));
}

bool FrameComposer::scaleScreen(const Screen &job, const uint8_t *data, int linesize, int width, int height,
                                uint64_t serial)
{
    const obs_video_info &settings = output_.settings();
    if (!data || width != job.width || height != job.height)
        return false;
    const int baseW = int(settings.base_width), baseH = int(settings.base_height);
    if (!screenSws_) {
        screenSws_ = output_.scaler(baseW, baseH, AV_PIX_FMT_BGR0, int(settings.output_width), int(settings.output_height));
        if (!screenSws_)
            return false;
    }

    const bool same = output_.lastOrigin() == Origin::Screen && serial == lastSerial_ && job.sameArea(lastScreen_);
    const bool whole = job.x == 0 && job.y == 0 && width == baseW && height == baseH;
    const bool kept = output_.deliver(job.timestamp, job.activation, Origin::Screen, same, [&](video_frame &frame) {
        if (job.scaled) {
            // Black around it, as on the canvas; the screen scaled once.
            const compose::Target target = output_.composeTarget(frame);
            zenta_picture screen = {};
            screen.format = VIDEO_FORMAT_BGRX;
            screen.data[0] = data;
            screen.linesize[0] = uint32_t(linesize);
            screen.width = uint32_t(width);
            screen.height = uint32_t(height);
            screen.opaque = true;
            compose::Composer::clear(target);
            screenComposer_.draw(target, screen, compose::Crop(), job.rect, swsFilter(settings.scale_type), 0);
            return;
        }
        // The canvas as the renderer would have drawn it: the screen's
        // pixels where the item lies, black around them; then scaled as the
        // canvas is, so that the edges blend alike.
        const uint8_t *canvas = data;
        int stride = linesize;
        if (!whole) {
            screenCanvas_.assign(size_t(baseW) * size_t(baseH) * 4, 0);
            for (int row = 0; row < height; ++row)
                memcpy(&screenCanvas_[(size_t(job.y + row) * size_t(baseW) + size_t(job.x)) * 4],
                       data + size_t(row) * size_t(linesize), size_t(width) * 4);
            canvas = screenCanvas_.data();
            stride = baseW * 4;
        }
        const uint8_t *src[4] = {canvas, nullptr, nullptr, nullptr};
        const int srcStride[4] = {stride, 0, 0, 0};
        int dstStride[4] = {};
        for (int i = 0; i < 4; ++i)
            dstStride[i] = int(frame.linesize[i]);
        sws_scale(screenSws_, src, srcStride, 0, baseH, frame.data, dstStride);
    });
    if (kept) {
        lastSerial_ = serial;
        lastScreen_ = job;
    }
    return kept;
}

} // namespace videopath
