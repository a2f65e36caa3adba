// The encoders' video under a software renderer: the canvas read back once
// a frame and scaled and converted on a worker thread; the frames, of
// whichever kind, handed on in their times' order.

#include "CanvasVideo.h"

#include <callback/calldata.h>
#include <callback/proc.h>
#include <graphics/graphics.h>
#include <graphics/matrix4.h>
#include <graphics/vec3.h>
#include <graphics/vec4.h>
#include <media-io/video-frame.h>
#include <media-io/video-io.h>
#include <util/platform.h>
#include <util/threading.h>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>

namespace {

int outputPixelFormat(video_format format)
{
    switch (format) {
    case VIDEO_FORMAT_NV12: return AV_PIX_FMT_NV12;
    case VIDEO_FORMAT_I420: return AV_PIX_FMT_YUV420P;
    case VIDEO_FORMAT_I444: return AV_PIX_FMT_YUV444P;
    default: return AV_PIX_FMT_NONE;
    }
}

int canvasPixelFormat(gs_color_format format)
{
    switch (format) {
    case GS_BGRA: return AV_PIX_FMT_BGRA;
    case GS_BGRX: return AV_PIX_FMT_BGR0;
    case GS_RGBA: return AV_PIX_FMT_RGBA;
    default: return AV_PIX_FMT_NONE;
    }
}

bool supportedColorspace(video_colorspace cs)
{
    return cs == VIDEO_CS_DEFAULT || cs == VIDEO_CS_601 || cs == VIDEO_CS_709 || cs == VIDEO_CS_SRGB;
}

} // namespace

int swsFilter(obs_scale_type type)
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

std::unique_ptr<CanvasVideo> CanvasVideo::create(const obs_video_info &ovi)
{
    if (outputPixelFormat(ovi.output_format) == AV_PIX_FMT_NONE || !supportedColorspace(ovi.colorspace)) {
        blog(LOG_WARNING, "Canvas video: format %s / colour space %d is done by the renderer",
             get_video_format_name(ovi.output_format), int(ovi.colorspace));
        return nullptr;
    }
    std::unique_ptr<CanvasVideo> canvas(new CanvasVideo(ovi));
    if (!canvas->open())
        return nullptr;
    return canvas;
}

CanvasVideo::CanvasVideo(const obs_video_info &ovi)
    : program_(videopath::composedProgram()), output_(ovi, outputPixelFormat(ovi.output_format))
{
}

namespace videopath {

FrameOutput::FrameOutput(const obs_video_info &settings, int outFormat) : settings_(settings), outFormat_(outFormat)
{
    // Chroma from the full-resolution picture, as the renderer's conversion
    // takes it.
    swsFlags_ = swsFilter(settings.scale_type) | SWS_FULL_CHR_H_INP | SWS_ACCURATE_RND;
    frameNs_ = uint64_t(1000000000ull * settings.fps_den / std::max(settings.fps_num, 1u));
}

bool FrameOutput::open()
{
    video_output_info info = {};
    info.name = "canvas video";
    info.format = settings_.output_format;
    info.fps_num = settings_.fps_num;
    info.fps_den = settings_.fps_den;
    info.width = settings_.output_width;
    info.height = settings_.output_height;
    info.cache_size = 16;
    info.colorspace = settings_.colorspace;
    info.range = settings_.range;
    if (video_output_open(&video_, &info) != VIDEO_OUTPUT_SUCCESS) {
        blog(LOG_WARNING, "Canvas video: could not open a %ux%u video", info.width, info.height);
        video_ = nullptr;
        return false;
    }
    return true;
}

FrameOutput::~FrameOutput()
{
    if (!video_)
        return;
    if (video_output_active(video_)) {
        // An encoder still reads it (its output never stopped): closing would
        // leave the encoder with a freed video.
        blog(LOG_WARNING, "Canvas video: still in use at exit; left open");
        return;
    }
    video_output_close(video_);
}

} // namespace videopath

bool CanvasVideo::open()
{
    if (!output_.open())
        return false;
    worker_ = std::thread([this] { work(); });
    obs_add_tick_callback(&CanvasVideo::onTick, this);
    obs_add_main_render_callback(&CanvasVideo::onMainRender, this);
    const obs_video_info &settings = output_.settings();
    blog(LOG_INFO, "Canvas video: %ux%u -> %ux%u %s, scaled on the CPU", settings.base_width, settings.base_height,
         settings.output_width, settings.output_height, get_video_format_name(settings.output_format));
    return true;
}

CanvasVideo::~CanvasVideo()
{
    if (!output_.video())
        return;
    // No tick or canvas drawing runs once these return.
    obs_remove_main_render_callback(&CanvasVideo::onMainRender, this);
    obs_remove_tick_callback(&CanvasVideo::onTick, this);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (worker_.joinable())
        worker_.join();
    obs_enter_graphics();
    // A cut the source told never lifted (it was not drawn) ends with this.
    if (cutSet_)
        gs_set_scissor_rect(nullptr);
    readBack_.release();
    program_.clear();
    obs_leave_graphics();
    dropScreenCapture();
    // The parts go in their turn: the scalers, then the video.
}

bool CanvasVideo::matches(const obs_video_info &ovi) const
{
    const obs_video_info &own = output_.settings();
    return ovi.output_width == own.output_width && ovi.output_height == own.output_height &&
           ovi.output_format == own.output_format && ovi.colorspace == own.colorspace &&
           ovi.range == own.range && ovi.scale_type == own.scale_type &&
           ovi.fps_num == own.fps_num && ovi.fps_den == own.fps_den;
}

void CanvasVideo::onTick(void *param, float)
{
    static_cast<CanvasVideo *>(param)->tick();
}

// Graphics thread, as this frame's canvas is drawn (cleared, before the
// program): a canvas left without the program's pictures is nobody's
// picture, and what libobs would still draw into it costs a software
// renderer most of a frame: a region cut from the screen is drawn through
// a texture of libobs's own, then scaled over the whole canvas, though
// nothing was drawn into that texture. The canvas's draws are clipped away;
// displays drawn after it set their own viewport.
void CanvasVideo::onMainRender(void *param, uint32_t, uint32_t)
{
    auto *self = static_cast<CanvasVideo *>(param);
    if (self->renderedWithoutCapture_ && self->renderedTs_ == obs_get_video_frame_time())
        gs_set_viewport(0, 0, 0, 0);
}

// Graphics thread, before this frame's canvas is drawn: the main texture
// still holds the previous frame's canvas.
void CanvasVideo::tick()
{
    if (!warmedUp_)
        warmUpRenderer();
    uint64_t canvasTs = renderedTs_;
    const bool canvasComplete = !renderedWithoutCapture_;
    renderedTs_ = obs_get_video_frame_time();
    planner_.newFrame();
    const bool wanted = video_output_active(output_.video());
    const bool starting = wanted && !wasWanted_;
    if (starting)
        ++output_.activation;
    wasWanted_ = wanted;
    videopath::Screen screen;
    const bool fromScreen = wanted && planner_.planScreen(renderedTs_, screen);
    // Also before the encoders come: for the displays, and so that going
    // live changes nothing the renderer draws.
    videopath::Composition composition;
    std::string why;
    const bool composed = !fromScreen && planner_.planComposition(renderedTs_, composition, why);
    renderedWithoutCapture_ = fromScreen || composed;
    // A class drawn on the canvas has it read back once the encoders come,
    // and a class put together on the CPU as soon as something sends it to
    // the canvas (a call, a turned item): the surfaces for that are made
    // before, as making them holds the renderer up for most of a frame.
    if (!wanted && !surfacesPrepared_)
        surfacesPrepared_ = readBack_.prepareSurfaces(mutex_);
    program_.planned(renderedTs_, composed, composed && !composedLast_);
    if (!fromScreen && tookScreen_)
        leftScreenAt_.store(renderedTs_);
    // Said when the encoders come (a class that starts on the canvas says
    // why), and whenever the way changes.
    if (starting || fromScreen != tookScreen_ || composed != composedLast_ ||
        (!fromScreen && !composed && why != canvasWhy_)) {
        const std::string path = fromScreen ? "the screen is taken straight from its capture"
                                 : composed ? "the program is put together from its sources' pictures"
                                            : "the program is drawn on the canvas: " + why;
        blog(wanted ? LOG_INFO : LOG_DEBUG, "Canvas video: %s%s", starting ? "the encoders start; " : "",
             path.c_str());
    }
    tookScreen_ = fromScreen;
    composedLast_ = composed;
    canvasWhy_ = fromScreen || composed ? std::string() : why;
    // A canvas drawn without the capture is nobody's picture; nor is the
    // one drawn before the encoders came (their first frame is this one).
    if (starting)
        canvasTs = 0;
    if (readBack_.readBack(mutex_, canvasTs, wanted, wanted && canvasTs != 0 && canvasComplete))
        wake_.notify_one();
    // Nothing reads this frame's canvas (the last one is read back by now):
    // libobs's clearing of it and of its items' textures, which a software
    // renderer pays for by the pixel, is cut until the source drawn last
    // lifts the cut. The last frame's cut is lifted already, unless libobs
    // did not draw that source: it is never left for this one.
    const bool cut = planner_.cutsCanvas();
    if (cut || cutSet_) {
        obs_enter_graphics();
        const gs_rect nothing = {0, 0, 0, 0};
        gs_set_scissor_rect(cut ? &nothing : nullptr);
        obs_leave_graphics();
        cutSet_ = cut;
    }
    // Queued after the last canvas (when the screen is taken from this
    // frame on), so that the worker has that canvas before this frame.
    if (fromScreen)
        queueScreen(screen);
    queueComposition(composed ? &composition : nullptr, wanted);
}

void CanvasVideo::queueScreen(videopath::Screen &screen)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // The worker has not taken the last one yet: this one stands for both.
    if (screenQueued_)
        ++output_.dropped;
    screenJob_ = std::move(screen);
    screenQueued_ = true;
    wake_.notify_one();
}

void CanvasVideo::queueComposition(videopath::Composition *planned, bool wanted)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const bool composed = planned != nullptr;
    if (composed && !wanted) {
        composing_ = false;
        // For the displays only, while one shows the program, a few times a
        // second (the previews' own rate).
        const uint64_t shown = program_.displaysWantedAt();
        if (shown && renderedTs_ <= shown + 1000000000ull &&
            renderedTs_ >= displaysComposedTs_ + 3 * output_.frameNs()) {
            displaysComposedTs_ = renderedTs_;
            planned->forDisplays = true;
            composeJob_ = std::move(*planned);
            composeQueued_ = true;
            wake_.notify_one();
        }
        return;
    }
    if (!composed) {
        composing_ = false;
        return;
    }
    // A new run of frames put together starts from this one.
    if (!composing_)
        lastComposeTs_ = 0;
    composing_ = true;
    layout_ = planned->places();
    // Unless the worker stood in for this frame already.
    if (planned->timestamp > lastComposeTs_) {
        if (composeQueued_ && !composeJob_.forDisplays)
            ++output_.dropped;
        lastComposeTs_ = planned->timestamp;
        composeJob_ = std::move(*planned);
        composeQueued_ = true;
        wake_.notify_one();
    }
}

bool CanvasVideo::standInDue(uint64_t now, uint64_t &frameTime, uint64_t &deadline) const
{
    deadline = 0;
    if (!composing_ || !lastComposeTs_)
        return false;
    const uint64_t frameNs = output_.frameNs();
    const uint64_t next = lastComposeTs_ + frameNs;
    const uint64_t due = next + frameNs / 2;
    if (now < due) {
        deadline = due;
        return false;
    }
    // The newest frame due: the last picture stands for those between.
    frameTime = next + (now - due) / frameNs * frameNs;
    return true;
}

bool CanvasVideo::standInFrame(std::unique_lock<std::mutex> &lock, uint64_t frameTime)
{
    lastComposeTs_ = frameTime;
    videopath::Composition job = layout_.places();
    job.timestamp = frameTime;
    lock.unlock();
    const bool complete = videopath::FrameComposer::takePictures(job);
    if (complete) {
        ++standInFrames_;
        composer_.compose(job);
    }
    job = videopath::Composition(); // the pictures go before the lock is taken
    lock.lock();
    return complete;
}

// A software renderer builds its code for each kind of drawing the first
// time it meets it, which takes it tens to hundreds of milliseconds. The
// canvas cut (an empty scissor, see tick) makes libobs's clearing of the
// canvas and of an item's own texture (a cropped item: a shared region) a
// drawing of their own kind, and the item's texture is drawn under it too;
// the first frame cut (going live, a share starting) held the renderer up
// for that. It is done once here instead, on a target of the canvas's
// format and through a cropped item of a scene of our own, as libobs draws
// the canvas's items.
void CanvasVideo::warmUpRenderer()
{
    obs_enter_graphics();
    gs_texture_t *canvas = obs_get_main_texture();
    const gs_color_format format = canvas ? gs_texture_get_color_format(canvas) : GS_UNKNOWN;
    obs_leave_graphics();
    // libobs gives the canvas only once a frame of it is drawn: next tick.
    if (format == GS_UNKNOWN)
        return;
    warmedUp_ = true;
    keepScreenCapture();
    OBSDataAutoRelease settings = obs_data_create();
    obs_data_set_int(settings, "width", 8);
    obs_data_set_int(settings, "height", 8);
    OBSSourceAutoRelease colour = obs_source_create_private("color_source", "canvas warm-up colour", settings);
    OBSSceneAutoRelease scene = obs_scene_create_private("canvas warm-up");
    if (colour) {
        obs_sceneitem_t *item = obs_scene_add(scene, colour);
        const obs_sceneitem_crop crop = {1, 1, 1, 1};
        obs_sceneitem_set_crop(item, &crop);
    }
    obs_enter_graphics();
    gs_texrender_t *target = gs_texrender_create(format, GS_ZS_NONE);
    if (gs_texrender_begin_with_color_space(target, 8, 8, GS_CS_SRGB)) {
        vec4 black;
        vec4_zero(&black);
        gs_ortho(0.0f, 8.0f, 0.0f, 8.0f, -100.0f, 100.0f);
        videopath::drawOutOfSight([&] {
            gs_clear(GS_CLEAR_COLOR, &black, 0.0f, 0);
            obs_source_video_render(obs_scene_get_source(scene));
        });
        if (screenCapture_)
            obs_source_video_render(screenCapture_);
        gs_texrender_end(target);
    }
    gs_texrender_destroy(target);
    obs_leave_graphics();
}

namespace {
std::mutex keptScreenMutex;
OBSWeakSource keptScreen;
// Into a display; read without the lock on every display's drawing.
std::atomic<bool> keptScreenDrawn{false};
} // namespace

// Made and read once here, before the class goes live, and kept while the
// class lasts: a share then finds the screen's texture and memory made.
void CanvasVideo::keepScreenCapture()
{
    if (!obs_source_get_display_name("monitor_capture"))
        return;
    screenCapture_ = OBSSourceAutoRelease(obs_source_create_private("monitor_capture", "desktop_monitor", nullptr));
    std::lock_guard<std::mutex> lock(keptScreenMutex);
    keptScreen = OBSGetWeakRef(screenCapture_);
    keptScreenDrawn = false;
}

void CanvasVideo::dropScreenCapture()
{
    {
        std::lock_guard<std::mutex> lock(keptScreenMutex);
        if (OBSGetStrongRef(keptScreen) == screenCapture_)
            keptScreen = nullptr;
    }
    screenCapture_ = nullptr;
}

namespace videopath {

OBSSource keptScreenCapture()
{
    std::lock_guard<std::mutex> lock(keptScreenMutex);
    return OBSGetStrongRef(keptScreen);
}

// A display's target is of another kind than the canvas's, and the
// renderer builds its code for each: the kept capture (with the pointer
// over it) is drawn once into a display too, under an empty scissor, as a
// display draws a source, before the share dialog first shows the screen.
void warmKeptScreenCapture()
{
    if (keptScreenDrawn.load())
        return;
    OBSSource screen;
    {
        std::lock_guard<std::mutex> lock(keptScreenMutex);
        if (keptScreenDrawn.load())
            return;
        screen = OBSGetStrongRef(keptScreen);
        keptScreenDrawn = screen != nullptr;
    }
    if (!screen)
        return;
    const bool previous = gs_get_linear_srgb();
    gs_set_linear_srgb(true);
    drawOutOfSight([&] { obs_source_video_render(screen); });
    gs_set_linear_srgb(previous);
}

bool ReadBack::prepareSurfaces(std::mutex &mutex)
{
    obs_enter_graphics();
    gs_texture_t *canvas = obs_get_main_texture();
    const bool ready = canvas && canvasPixelFormat(gs_texture_get_color_format(canvas)) != AV_PIX_FMT_NONE;
    if (ready) {
        const uint32_t width = gs_texture_get_width(canvas), height = gs_texture_get_height(canvas);
        const gs_color_format format = gs_texture_get_color_format(canvas);
        std::lock_guard<std::mutex> lock(mutex);
        for (Slot &slot : slots_) {
            if (slot.state != Slot::Free || (slot.surface && slot.width == width && slot.height == height &&
                                             gs_stagesurface_get_color_format(slot.surface) == format))
                continue;
            gs_stagesurface_destroy(slot.surface);
            slot.surface = gs_stagesurface_create(width, height, format);
            slot.width = width;
            slot.height = height;
            // A surface's first read-back costs most of a frame again (its
            // memory is touched for the first time): done here too.
            uint8_t *data = nullptr;
            uint32_t linesize = 0;
            gs_stage_texture(slot.surface, canvas);
            if (gs_stagesurface_map(slot.surface, &data, &linesize))
                gs_stagesurface_unmap(slot.surface);
        }
    }
    obs_leave_graphics();
    return ready;
}

bool ReadBack::readBack(std::mutex &mutex, uint64_t canvasTs, bool wanted, bool readBack)
{
    std::unique_lock<std::mutex> lock(mutex);
    // Unmapped here: what the worker is done with, and while nothing is
    // streamed, the picture it keeps for comparison (once it is idle).
    bool workerIdle = true;
    for (const Slot &slot : slots_)
        workerIdle = workerIdle && slot.state != Slot::Queued && slot.state != Slot::Scaling;
    auto release = [&](const Slot &slot) {
        return slot.state == Slot::Done || (!wanted && workerIdle && slot.state == Slot::Held);
    };
    bool anyToRelease = false;
    for (const Slot &slot : slots_)
        anyToRelease = anyToRelease || release(slot);
    Slot *free = nullptr;
    if (!readBack && !anyToRelease)
        return false;

    obs_enter_graphics();
    for (Slot &slot : slots_) {
        if (release(slot)) {
            gs_stagesurface_unmap(slot.surface);
            slot.data = nullptr;
            slot.state = Slot::Free;
        }
        if (slot.state == Slot::Free && !free)
            free = &slot;
    }
    if (!readBack) {
        obs_leave_graphics();
        return false;
    }
    if (!free) {
        obs_leave_graphics();
        ++output_.dropped;
        return false;
    }
    lock.unlock();

    gs_texture_t *canvas = obs_get_main_texture();
    const gs_color_format format = canvas ? gs_texture_get_color_format(canvas) : GS_UNKNOWN;
    const int pixelFormat = canvasPixelFormat(format);
    if (!canvas || pixelFormat == AV_PIX_FMT_NONE) {
        if (canvas && !loggedFormat_)
            blog(LOG_WARNING, "Canvas video: canvas format %d cannot be read back", int(format));
        loggedFormat_ = true;
        obs_leave_graphics();
        return false;
    }
    const uint32_t width = gs_texture_get_width(canvas);
    const uint32_t height = gs_texture_get_height(canvas);
    if (!free->surface || free->width != width || free->height != height ||
        gs_stagesurface_get_color_format(free->surface) != format) {
        gs_stagesurface_destroy(free->surface);
        free->surface = gs_stagesurface_create(width, height, format);
        free->width = width;
        free->height = height;
    }
    bool mapped = false;
    if (free->surface) {
        gs_stage_texture(free->surface, canvas);
        mapped = gs_stagesurface_map(free->surface, &free->data, &free->linesize);
    }
    obs_leave_graphics();
    if (!mapped) {
        free->data = nullptr;
        return false;
    }

    lock.lock();
    free->format = pixelFormat;
    free->timestamp = canvasTs;
    free->activation = output_.activation.load();
    free->state = Slot::Queued;
    return true;
}

ReadBack::Slot *ReadBack::nextQueued()
{
    Slot *next = nullptr;
    for (Slot &slot : slots_)
        if (slot.state == Slot::Queued && (!next || slot.timestamp < next->timestamp))
            next = &slot;
    return next;
}

const ReadBack::Slot *ReadBack::nextQueued() const
{
    return const_cast<ReadBack *>(this)->nextQueued();
}

uint64_t ReadBack::nextTimestamp() const
{
    return nextQueued()->timestamp;
}

void ReadBack::scaleNext(std::unique_lock<std::mutex> &lock)
{
    Slot *next = nextQueued();
    Slot *held = nullptr;
    for (Slot &slot : slots_)
        if (slot.state == Slot::Held)
            held = &slot;
    next->state = Slot::Scaling;
    lock.unlock();
    const bool kept = scale(*next, held);
    lock.lock();
    // The slot kept for comparison is the one whose picture was kept.
    if (kept && held)
        held->state = Slot::Done;
    next->state = kept ? Slot::Held : Slot::Done;
}

void ReadBack::release()
{
    for (Slot &slot : slots_) {
        if (slot.data)
            gs_stagesurface_unmap(slot.surface);
        gs_stagesurface_destroy(slot.surface);
    }
    sws_freeContext(sws_);
    sws_ = nullptr;
}

} // namespace videopath


void CanvasVideo::work()
{
    os_set_thread_name("canvas-video");
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        bool canvas = false;
        uint64_t standIn = 0;
        for (;;) {
            canvas = readBack_.anyQueued();
            if (stopping_ || canvas || screenQueued_ || composeQueued_)
                break;
            uint64_t deadline = 0;
            if (standInDue(os_gettime_ns(), standIn, deadline))
                break;
            // The frame clock is os_gettime_ns's, CLOCK_MONOTONIC, as is
            // steady_clock's here.
            if (deadline)
                wake_.wait_until(lock, std::chrono::steady_clock::time_point(std::chrono::nanoseconds(deadline)));
            else
                wake_.wait(lock);
        }
        if (stopping_)
            return;
        if (!canvas && !screenQueued_ && !composeQueued_) {
            standInFrame(lock, standIn);
            continue;
        }
        // Frames go in their times' order, whichever way they come.
        const bool screenFirst = screenQueued_ && (!canvas || screenJob_.timestamp < readBack_.nextTimestamp()) &&
                                 (!composeQueued_ || screenJob_.timestamp < composeJob_.timestamp);
        const bool composeFirst =
            !screenFirst && composeQueued_ && (!canvas || composeJob_.timestamp < readBack_.nextTimestamp());
        if (screenFirst) {
            videopath::Screen job = std::move(screenJob_);
            screenQueued_ = false;
            lock.unlock();
            composer_.takeScreen(job, leftScreenAt_);
            lock.lock();
            continue;
        }
        if (composeFirst) {
            videopath::Composition job = std::move(composeJob_);
            composeQueued_ = false;
            lock.unlock();
            composer_.compose(job);
            job = videopath::Composition(); // the pictures go before the lock is taken
            lock.lock();
            continue;
        }
        readBack_.scaleNext(lock);
    }
}

namespace videopath {

bool ReadBack::samePicture(const Slot &a, const Slot &b)
{
    if (!a.data || !b.data || a.width != b.width || a.height != b.height || a.format != b.format)
        return false;
    const size_t row = size_t(a.width) * 4;
    if (a.linesize == b.linesize && a.linesize == row)
        return memcmp(a.data, b.data, row * a.height) == 0;
    for (uint32_t y = 0; y < a.height; ++y)
        if (memcmp(a.data + size_t(y) * a.linesize, b.data + size_t(y) * b.linesize, row) != 0)
            return false;
    return true;
}

int FrameOutput::planeCount() const
{
    return outFormat_ == AV_PIX_FMT_NV12 ? 2 : 3;
}

uint32_t FrameOutput::planeRows(int plane) const
{
    const uint32_t height = settings_.output_height;
    return plane == 0 || outFormat_ == AV_PIX_FMT_YUV444P ? height : (height + 1) / 2;
}

size_t FrameOutput::planeBytes(int plane) const
{
    const uint32_t width = settings_.output_width;
    if (plane == 0 || outFormat_ == AV_PIX_FMT_YUV444P)
        return width;
    return outFormat_ == AV_PIX_FMT_NV12 ? (width + 1) / 2 * 2 : (width + 1) / 2;
}

bool FrameOutput::deliver(uint64_t timestamp, uint32_t activation, Origin origin, bool same,
                          const std::function<void(video_frame &)> &draw)
{
    if (activation != this->activation.load())
        return false;
    if (activation != lastActivation_) {
        lastActivation_ = activation;
        lastTs_ = 0;
    }
    // The encoders need times that go forward.
    if (lastTs_ && timestamp <= lastTs_)
        return false;

    const int planes = planeCount();
    auto copyLastPicture = [&](video_frame &frame) {
        for (int p = 0; p < planes; ++p)
            for (uint32_t y = 0; y < planeRows(p); ++y)
                memcpy(frame.data[p] + size_t(y) * frame.linesize[p], &lastPicture_[p][y * planeBytes(p)],
                       planeBytes(p));
    };

    // Frames missed since the last picture (a busy machine): the last
    // picture stays on for them, as on screen, so that the encoders' clock
    // keeps pace with the audio and no picture is shown before its time.
    video_frame frame = {};
    if (lastTs_) {
        const uint64_t missed = (timestamp - lastTs_ + frameNs_ / 2) / frameNs_;
        if (missed > 1) {
            // When the encoders are behind the video repeats its newest
            // frame, the last picture, all the same.
            if (video_output_lock_frame(video_, &frame, int(missed - 1), lastTs_ + frameNs_)) {
                copyLastPicture(frame);
                video_output_unlock_frame(video_);
                repeatedFrames += missed - 1;
            }
            lastTs_ += (missed - 1) * frameNs_;
        }
    }

    if (!video_output_lock_frame(video_, &frame, 1, timestamp)) {
        lastTs_ = timestamp; // the last picture stands for this frame too
        return false;
    }
    if (same) {
        copyLastPicture(frame);
    } else {
        draw(frame);
        for (int p = 0; p < planes; ++p) {
            lastPicture_[p].resize(planeRows(p) * planeBytes(p));
            for (uint32_t y = 0; y < planeRows(p); ++y)
                memcpy(&lastPicture_[p][y * planeBytes(p)], frame.data[p] + size_t(y) * frame.linesize[p],
                       planeBytes(p));
        }
    }
    // Counted before the encoders can have it.
    ++freshFrames;
    if (origin == Origin::Screen) {
        ++screenFrames;
        lastScreenTs.store(timestamp);
    }
    else if (origin == Origin::Composed)
        ++composedFrames;
    video_output_unlock_frame(video_);
    lastTs_ = timestamp;
    lastOrigin_ = origin;
    return true;
}

void FrameOutput::drawLastPicture(Origin origin, const std::function<void(video_frame &)> &draw)
{
    video_frame frame = {};
    for (int p = 0; p < planeCount(); ++p) {
        // Room for what libswscale writes past a last row.
        lastPicture_[p].resize(planeRows(p) * planeBytes(p) + 64);
        frame.data[p] = lastPicture_[p].data();
        frame.linesize[p] = uint32_t(planeBytes(p));
    }
    draw(frame);
    lastOrigin_ = origin;
}


SwsContext *FrameOutput::scaler(int srcWidth, int srcHeight, int srcFormat, int width, int height) const
{
    SwsContext *sws = sws_getContext(srcWidth, srcHeight, AVPixelFormat(srcFormat), width, height,
                                     AVPixelFormat(outFormat_), swsFlags_, nullptr, nullptr, nullptr);
    if (!sws) {
        blog(LOG_ERROR, "Canvas video: no scaler for %dx%d -> %dx%d", srcWidth, srcHeight, width, height);
        return nullptr;
    }
    const int table = settings_.colorspace == VIDEO_CS_601 ? SWS_CS_ITU601 : SWS_CS_ITU709;
    const int fullRange = settings_.range == VIDEO_RANGE_FULL ? 1 : 0;
    sws_setColorspaceDetails(sws, sws_getCoefficients(table), 1, sws_getCoefficients(table), fullRange, 0, 1 << 16,
                             1 << 16);
    return sws;
}

// Worker thread: one canvas frame into the video, scaled and converted;
// true when the kept picture is now this frame's.
bool ReadBack::scale(Slot &slot, const Slot *previous)
{
    if (!sws_ || swsSrcW_ != int(slot.width) || swsSrcH_ != int(slot.height) || swsSrcFormat_ != slot.format) {
        sws_freeContext(sws_);
        sws_ = output_.scaler(int(slot.width), int(slot.height), slot.format, int(output_.settings().output_width),
                              int(output_.settings().output_height));
        swsSrcW_ = int(slot.width);
        swsSrcH_ = int(slot.height);
        swsSrcFormat_ = slot.format;
        output_.forgetLastPicture();
    }
    if (!sws_)
        return false;

    const bool same = output_.lastOrigin() == Origin::Canvas && previous && samePicture(slot, *previous);
    const bool kept = output_.deliver(slot.timestamp, slot.activation, Origin::Canvas, same, [&](video_frame &frame) {
        const uint8_t *src[4] = {slot.data, nullptr, nullptr, nullptr};
        const int srcStride[4] = {int(slot.linesize), 0, 0, 0};
        int dstStride[4] = {};
        for (int i = 0; i < 4; ++i)
            dstStride[i] = int(frame.linesize[i]);
        sws_scale(sws_, src, srcStride, 0, int(slot.height), frame.data, dstStride);
    });
    return kept;
}

} // namespace videopath
