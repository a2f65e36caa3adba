#pragma once

// A source's current picture handed over on the CPU, for a consumer that
// puts the class's frames together itself (the encoders' compositor under a
// software renderer). A source that offers it has the procedure
//
//   void get_picture(in ptr picture, out bool ok)
//
// which fills the zenta_picture that `picture` points to with what the
// source shows now and sets ok; without a picture (none yet, one it cannot
// hand over) ok stays false. The planes stay valid, unchanged, until the
// consumer calls release(release_param), on any thread. Sources that offer
// it also have
//
//   void skip_drawing(in int frame_time, in int renders, in bool lift_cut)
//
// the video frame of that time (obs_get_video_frame_time) is put together
// from the pictures: the source's first `renders` drawings in it (those of
// the canvas, one for each of its items there) draw nothing, the last of
// them lifting the canvas's cut when `lift_cut`. Displays that draw the
// source after the canvas still get it (CanvasSkip below).

#include <callback/calldata.h>
#include <callback/proc.h>
#include <media-io/video-io.h>
#include <obs.h>

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct zenta_picture {
    // VIDEO_FORMAT_I420, NV12, I422 or YUY2 (planes as libobs's frames have
    // them), or BGRA, BGRX or RGBA (one plane; alpha straight, not
    // premultiplied).
    enum video_format format;
    const uint8_t *data[3];
    uint32_t linesize[3];
    uint32_t width, height;
    // For the YUV formats: the colour matrix and range of the samples.
    enum video_colorspace colorspace;
    enum video_range_type range;
    // Every pixel fully covers what lies under it (no alpha below 255).
    bool opaque;
    // Changes whenever the picture does.
    uint64_t serial;
    void (*release)(void *param);
    void *release_param;
};

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace zenta {

// A source's picture kept on the CPU for get_picture: a copy of the newest
// one, and a spare buffer used again once no consumer holds it.
class KeptPicture {
public:
    // Keeps a copy of `picture`'s planes, rows[i] rows of linesize[i] bytes.
    void keep(const zenta_picture &picture, const uint32_t rows[3])
    {
        std::shared_ptr<Kept> next = spare_ && spare_.use_count() == 1 ? spare_ : std::make_shared<Kept>();
        next->picture = picture;
        for (int i = 0; i < 3; ++i) {
            next->planes[i].resize(size_t(picture.linesize[i]) * rows[i]);
            if (rows[i] && picture.data[i])
                memcpy(next->planes[i].data(), picture.data[i], next->planes[i].size());
            next->picture.data[i] = rows[i] ? next->planes[i].data() : nullptr;
        }
        next->picture.release = nullptr;
        next->picture.release_param = nullptr;
        std::lock_guard<std::mutex> g(lock_);
        next->picture.serial = ++serial_;
        spare_ = std::move(latest_);
        latest_ = std::move(next);
    }
    void clear()
    {
        std::lock_guard<std::mutex> g(lock_);
        latest_.reset();
    }
    bool get(zenta_picture &out)
    {
        std::lock_guard<std::mutex> g(lock_);
        if (!latest_)
            return false;
        out = latest_->picture;
        out.release = [](void *param) { delete static_cast<std::shared_ptr<Kept> *>(param); };
        out.release_param = new std::shared_ptr<Kept>(latest_);
        return true;
    }
    // get_picture on `source`, answered from this.
    void addProc(obs_source_t *source)
    {
        proc_handler_add(obs_source_get_proc_handler(source), "void get_picture(in ptr picture, out bool ok)",
                         &KeptPicture::onGet, this);
    }

private:
    struct Kept {
        std::vector<uint8_t> planes[3];
        zenta_picture picture = {};
    };
    static void onGet(void *data, calldata_t *cd)
    {
        auto *out = static_cast<zenta_picture *>(calldata_ptr(cd, "picture"));
        calldata_set_bool(cd, "ok", out && static_cast<KeptPicture *>(data)->get(*out));
    }
    std::mutex lock_;
    std::shared_ptr<Kept> latest_, spare_; // spare_: the keeping thread's only
    uint64_t serial_ = 0;
};

// The frame in which a source leaves the canvas alone (skip_drawing). The
// canvas is drawn before any display in a frame; an item cut or scaled with
// a filter of its own is drawn through a texture of libobs's, not straight
// into the canvas, so what is skipped is the source's first `renders`
// drawings in that frame (one for each of its items on the canvas), into
// whichever target. Displays that draw the source after them still get it.
//
// libobs still clears the canvas, and the texture of every such item before
// the source draws, which a software renderer pays for by the pixel. So the
// reader may cut the canvas's drawing (a scissor of nothing) before libobs
// draws the canvas, and tell the source drawn last to lift the cut
// ("lift_cut"): its last skipped drawing does, before any display draws.
class CanvasSkip {
public:
    // In the source's video_render (graphics thread): whether it draws
    // nothing now.
    bool now()
    {
        if (frameTime_ != obs_get_video_frame_time() || renders_ <= 0)
            return false;
        if (--renders_ == 0 && liftCut_) {
            liftCut_ = false;
            gs_set_scissor_rect(nullptr);
        }
        return true;
    }
    // skip_drawing on `source`, kept in this.
    void addProc(obs_source_t *source)
    {
        proc_handler_add(obs_source_get_proc_handler(source),
                         "void skip_drawing(in int frame_time, in int renders, in bool lift_cut)", &CanvasSkip::onSkip,
                         this);
    }

private:
    // Called on the graphics thread, before the frame's canvas is drawn.
    static void onSkip(void *data, calldata_t *cd)
    {
        auto *self = static_cast<CanvasSkip *>(data);
        self->frameTime_ = uint64_t(calldata_int(cd, "frame_time"));
        self->renders_ = int(calldata_int(cd, "renders"));
        self->liftCut_ = calldata_bool(cd, "lift_cut");
    }
    // Graphics thread only.
    uint64_t frameTime_ = 0;
    int renders_ = 0;
    bool liftCut_ = false;
};

} // namespace zenta

#endif
