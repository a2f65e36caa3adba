#include "CanvasVideo.h"

#include <graphics/graphics.h>
#include <media-io/video-frame.h>
#include <media-io/video-io.h>
#include <util/platform.h>
#include <util/threading.h>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <dlfcn.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

// ---- the renderer and the chosen path ---------------------------------------

namespace videopath {

namespace {

std::mutex stateMutex;
std::string renderer;
bool software = false;
bool cpuPath = false;

using GetStringFn = const unsigned char *(*)(unsigned int);
constexpr unsigned int glRenderer = 0x1F01;

// glGetString of the context libobs made current: through the EGL library
// that libobs's OpenGL module loaded, else through glvnd's dispatcher.
GetStringFn glGetStringFunction()
{
    using GetProcFn = void *(*)(const char *);
    if (void *egl = dlopen("libEGL.so.1", RTLD_NOW | RTLD_NOLOAD)) {
        auto getProc = reinterpret_cast<GetProcFn>(dlsym(egl, "eglGetProcAddress"));
        void *fn = getProc ? getProc("glGetString") : nullptr;
        dlclose(egl);
        if (fn)
            return reinterpret_cast<GetStringFn>(fn);
    }
    if (void *gl = dlopen("libOpenGL.so.0", RTLD_NOW)) {
        // Kept loaded: the function is used after this returns.
        if (void *fn = dlsym(gl, "glGetString"))
            return reinterpret_cast<GetStringFn>(fn);
    }
    return nullptr;
}

std::string readRendererName()
{
    GetStringFn getString = glGetStringFunction();
    if (!getString)
        return {};
    std::string text;
    obs_enter_graphics();
    if (gs_get_device_type() == GS_DEVICE_OPENGL) {
        const unsigned char *name = getString(glRenderer);
        text = name ? reinterpret_cast<const char *>(name) : "";
    }
    obs_leave_graphics();
    return text;
}

} // namespace

bool isSoftwareRendererName(const std::string &name)
{
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    for (const char *word : {"llvmpipe", "softpipe", "swrast", "software rasterizer", "lavapipe"})
        if (lower.find(word) != std::string::npos)
            return true;
    return false;
}

void onVideoReset()
{
    const std::string name = readRendererName();
    const bool isSoftware = isSoftwareRendererName(name);
    const char *forced = getenv("ZENTA_ENCODER_VIDEO");
    bool cpu = isSoftware;
    if (forced && !strcmp(forced, "cpu"))
        cpu = true;
    else if (forced && !strcmp(forced, "gpu"))
        cpu = false;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        renderer = name;
        software = isSoftware;
        cpuPath = cpu;
    }
    blog(LOG_INFO, "Renderer '%s' (%s): the encoders' frames are scaled and converted %s%s", name.c_str(),
         isSoftware ? "software" : "hardware", cpu ? "on the CPU" : "by the renderer",
         forced && *forced ? " (ZENTA_ENCODER_VIDEO)" : "");
}

std::string rendererName()
{
    std::lock_guard<std::mutex> lock(stateMutex);
    return renderer;
}

bool softwareRenderer()
{
    std::lock_guard<std::mutex> lock(stateMutex);
    return software;
}

bool cpuEncoderVideo()
{
    std::lock_guard<std::mutex> lock(stateMutex);
    return cpuPath;
}

} // namespace videopath

// ---- CanvasVideo -----------------------------------------------------------------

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

bool supportedColorspace(video_colorspace cs)
{
    return cs == VIDEO_CS_DEFAULT || cs == VIDEO_CS_601 || cs == VIDEO_CS_709 || cs == VIDEO_CS_SRGB;
}

} // namespace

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

CanvasVideo::CanvasVideo(const obs_video_info &ovi) : settings_(ovi)
{
    outFormat_ = outputPixelFormat(ovi.output_format);
    // Chroma from the full-resolution picture, as the renderer's conversion
    // takes it.
    swsFlags_ = swsFilter(ovi.scale_type) | SWS_FULL_CHR_H_INP | SWS_ACCURATE_RND;
    frameNs_ = uint64_t(1000000000ull * ovi.fps_den / std::max(ovi.fps_num, 1u));
}

bool CanvasVideo::open()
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
    worker_ = std::thread([this] { work(); });
    obs_add_tick_callback(&CanvasVideo::onTick, this);
    blog(LOG_INFO, "Canvas video: %ux%u -> %ux%u %s, scaled on the CPU", settings_.base_width, settings_.base_height,
         info.width, info.height, get_video_format_name(info.format));
    return true;
}

CanvasVideo::~CanvasVideo()
{
    if (!video_)
        return;
    // No tick runs once this returns.
    obs_remove_tick_callback(&CanvasVideo::onTick, this);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (worker_.joinable())
        worker_.join();
    obs_enter_graphics();
    for (Slot &slot : slots_) {
        if (slot.data)
            gs_stagesurface_unmap(slot.surface);
        gs_stagesurface_destroy(slot.surface);
    }
    obs_leave_graphics();
    sws_freeContext(sws_);
    if (video_output_active(video_)) {
        // An encoder still reads it (its output never stopped): closing would
        // leave the encoder with a freed video.
        blog(LOG_WARNING, "Canvas video: still in use at exit; left open");
        return;
    }
    video_output_close(video_);
}

bool CanvasVideo::matches(const obs_video_info &ovi) const
{
    return ovi.output_width == settings_.output_width && ovi.output_height == settings_.output_height &&
           ovi.output_format == settings_.output_format && ovi.colorspace == settings_.colorspace &&
           ovi.range == settings_.range && ovi.scale_type == settings_.scale_type &&
           ovi.fps_num == settings_.fps_num && ovi.fps_den == settings_.fps_den;
}

void CanvasVideo::onTick(void *param, float)
{
    static_cast<CanvasVideo *>(param)->tick();
}

// Graphics thread, before this frame's canvas is drawn: the main texture
// still holds the previous frame's canvas.
void CanvasVideo::tick()
{
    const uint64_t canvasTs = renderedTs_;
    renderedTs_ = obs_get_video_frame_time();
    const bool wanted = video_output_active(video_) && canvasTs != 0;

    std::unique_lock<std::mutex> lock(mutex_);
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
    if (!wanted && !anyToRelease)
        return;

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
    if (!wanted) {
        obs_leave_graphics();
        return;
    }
    if (!free) {
        obs_leave_graphics();
        ++dropped_;
        return;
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
        return;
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
        return;
    }

    lock.lock();
    free->format = pixelFormat;
    free->timestamp = canvasTs;
    free->state = Slot::Queued;
    lock.unlock();
    wake_.notify_one();
}

void CanvasVideo::work()
{
    os_set_thread_name("canvas-video");
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        Slot *next = nullptr;
        wake_.wait(lock, [&] {
            next = nullptr;
            for (Slot &slot : slots_)
                if (slot.state == Slot::Queued && (!next || slot.timestamp < next->timestamp))
                    next = &slot;
            return stopping_ || next;
        });
        if (stopping_)
            return;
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
}

bool CanvasVideo::samePicture(const Slot &a, const Slot &b)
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

// Worker thread: one canvas frame into the video, scaled and converted;
// true when the kept picture is now this frame's.
bool CanvasVideo::scale(Slot &slot, const Slot *previous)
{
    if (!sws_ || swsSrcW_ != int(slot.width) || swsSrcH_ != int(slot.height) || swsSrcFormat_ != slot.format) {
        sws_freeContext(sws_);
        sws_ = sws_getContext(int(slot.width), int(slot.height), AVPixelFormat(slot.format),
                              int(settings_.output_width), int(settings_.output_height), AVPixelFormat(outFormat_),
                              swsFlags_, nullptr, nullptr, nullptr);
        swsSrcW_ = int(slot.width);
        swsSrcH_ = int(slot.height);
        swsSrcFormat_ = slot.format;
        if (!sws_) {
            blog(LOG_ERROR, "Canvas video: no scaler for %ux%u -> %ux%u", slot.width, slot.height,
                 settings_.output_width, settings_.output_height);
            return false;
        }
        const int table = settings_.colorspace == VIDEO_CS_601 ? SWS_CS_ITU601 : SWS_CS_ITU709;
        const int fullRange = settings_.range == VIDEO_RANGE_FULL ? 1 : 0;
        sws_setColorspaceDetails(sws_, sws_getCoefficients(table), 1, sws_getCoefficients(table), fullRange, 0,
                                 1 << 16, 1 << 16);
        lastPictureValid_ = false;
    }
    if (!sws_)
        return false;

    // A canvas that came late stands for the frames it missed, so that the
    // encoders' clock keeps pace with the audio.
    int count = 1;
    if (lastTs_ && slot.timestamp > lastTs_)
        count = int(std::max<uint64_t>(1, (slot.timestamp - lastTs_ + frameNs_ / 2) / frameNs_));
    else if (lastTs_ && slot.timestamp <= lastTs_)
        return false;

    video_frame frame = {};
    if (!video_output_lock_frame(video_, &frame, count, slot.timestamp))
        return false;
    // Rows and bytes per row of each plane of the output.
    const uint32_t height = settings_.output_height;
    const uint32_t width = settings_.output_width;
    const uint32_t chromaHeight = outFormat_ == AV_PIX_FMT_YUV444P ? height : (height + 1) / 2;
    const uint32_t chromaWidth = outFormat_ == AV_PIX_FMT_NV12      ? (width + 1) / 2 * 2
                                 : outFormat_ == AV_PIX_FMT_YUV420P ? (width + 1) / 2
                                                                    : width;
    const int planes = outFormat_ == AV_PIX_FMT_NV12 ? 2 : 3;
    auto planeRows = [&](int plane) { return plane == 0 ? height : chromaHeight; };
    auto planeBytes = [&](int plane) { return size_t(plane == 0 ? width : chromaWidth); };

    if (lastPictureValid_ && previous && samePicture(slot, *previous)) {
        for (int p = 0; p < planes; ++p)
            for (uint32_t y = 0; y < planeRows(p); ++y)
                memcpy(frame.data[p] + size_t(y) * frame.linesize[p], &lastPicture_[p][y * planeBytes(p)],
                       planeBytes(p));
    } else {
        const uint8_t *src[4] = {slot.data, nullptr, nullptr, nullptr};
        const int srcStride[4] = {int(slot.linesize), 0, 0, 0};
        int dstStride[4] = {};
        for (int i = 0; i < 4; ++i)
            dstStride[i] = int(frame.linesize[i]);
        sws_scale(sws_, src, srcStride, 0, int(slot.height), frame.data, dstStride);
        for (int p = 0; p < planes; ++p) {
            lastPicture_[p].resize(planeRows(p) * planeBytes(p));
            for (uint32_t y = 0; y < planeRows(p); ++y)
                memcpy(&lastPicture_[p][y * planeBytes(p)], frame.data[p] + size_t(y) * frame.linesize[p],
                       planeBytes(p));
        }
        lastPictureValid_ = true;
    }
    video_output_unlock_frame(video_);
    lastTs_ = slot.timestamp;
    return true;
}
