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
OBSWeakSource unseenScene;
// The time of the frame being drawn when it is put together on the CPU.
std::atomic<uint64_t> composedFrameTime{0};
// The first frame of the latest run of frames put together on the CPU.
std::atomic<uint64_t> composedSince{0};
// The last frame in which a display asked for the program put together.
std::atomic<uint64_t> displaysWantedAt{0};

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
DisplayPicture displayPicture;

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

void setUnseenScene(obs_source_t *scene)
{
    OBSWeakSource weak = scene ? OBSGetWeakRef(scene) : OBSWeakSource();
    std::lock_guard<std::mutex> lock(stateMutex);
    unseenScene = weak;
}

bool isUnseenScene(obs_source_t *source)
{
    std::lock_guard<std::mutex> lock(stateMutex);
    return source && unseenScene && obs_weak_source_references_source(unseenScene, source);
}

bool programComposedAt(uint64_t frameTime)
{
    return frameTime && composedFrameTime.load() == frameTime;
}

bool drawComposedProgram(obs_source_t *source, float width, float height)
{
    const uint64_t now = obs_get_video_frame_time();
    if (!source || !programComposedAt(now))
        return false;
    OBSSourceAutoRelease program = obs_get_output_source(0);
    if (program.Get() != source)
        return false;
    displaysWantedAt.store(now);
    DisplayPicture &p = displayPicture;
    std::lock_guard<std::mutex> lock(p.mutex);
    // Until the worker has put together a frame of this run (its first
    // frames, or the first after a display came).
    if (!p.serial || p.timestamp < composedSince.load())
        return false;
    if (p.uploaded != p.serial || !p.texture) {
        if (!p.texture || gs_texture_get_width(p.texture) != p.width || gs_texture_get_height(p.texture) != p.height) {
            gs_texture_destroy(p.texture);
            p.texture = gs_texture_create(p.width, p.height, GS_BGRA, 1, nullptr, GS_DYNAMIC);
        }
        if (!p.texture)
            return false;
        gs_texture_set_image(p.texture, p.bgra.data(), p.width * 4, false);
        p.uploaded = p.serial;
    }
    gs_blend_state_push();
    gs_blend_function(GS_BLEND_ONE, GS_BLEND_ZERO);
    gs_effect_t *effect = obs_get_base_effect(OBS_EFFECT_DEFAULT);
    gs_effect_set_texture(gs_effect_get_param_by_name(effect, "image"), p.texture);
    while (gs_effect_loop(effect, "Draw"))
        gs_draw_sprite(p.texture, 0, uint32_t(width + 0.5f), uint32_t(height + 0.5f));
    gs_blend_state_pop();
    return true;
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
    obs_add_main_render_callback(&CanvasVideo::onMainRender, this);
    blog(LOG_INFO, "Canvas video: %ux%u -> %ux%u %s, scaled on the CPU", settings_.base_width, settings_.base_height,
         info.width, info.height, get_video_format_name(info.format));
    return true;
}

CanvasVideo::~CanvasVideo()
{
    if (!video_)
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
    for (Slot &slot : slots_) {
        if (slot.data)
            gs_stagesurface_unmap(slot.surface);
        gs_stagesurface_destroy(slot.surface);
    }
    {
        videopath::DisplayPicture &p = videopath::displayPicture;
        std::lock_guard<std::mutex> lock(p.mutex);
        gs_texture_destroy(p.texture);
        p.texture = nullptr;
        p.serial = p.uploaded = 0;
        p.bgra = {};
    }
    obs_leave_graphics();
    sws_freeContext(sws_);
    sws_freeContext(screenSws_);
    sws_freeContext(displaySws_);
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
    const uint64_t canvasTs = renderedTs_;
    const bool canvasComplete = !renderedWithoutCapture_;
    renderedTs_ = obs_get_video_frame_time();
    const bool wanted = video_output_active(video_);
    if (wanted && !wasWanted_)
        ++activation_;
    wasWanted_ = wanted;
    Screen screen;
    const bool fromScreen = wanted && planScreen(renderedTs_, screen);
    Composition composition;
    const bool composed = wanted && !fromScreen && planComposition(renderedTs_, composition);
    renderedWithoutCapture_ = fromScreen || composed;
    if (composed && !composedLast_)
        videopath::composedSince.store(renderedTs_);
    videopath::composedFrameTime.store(composed ? renderedTs_ : 0);
    if (!fromScreen && tookScreen_)
        leftScreenAt_.store(renderedTs_);
    if (fromScreen != tookScreen_ || composed != composedLast_) {
        blog(LOG_INFO, "Canvas video: %s",
             fromScreen ? "the screen is taken straight from its capture"
             : composed ? "the program is put together from its sources' pictures"
                        : "the canvas is read again");
        tookScreen_ = fromScreen;
        composedLast_ = composed;
    }
    // A canvas drawn without the capture is nobody's picture.
    readBack(canvasTs, wanted, wanted && canvasTs != 0 && canvasComplete);
    // Queued after the last canvas (when the screen is taken from this
    // frame on), so that the worker has that canvas before this frame.
    if (fromScreen) {
        std::lock_guard<std::mutex> lock(mutex_);
        // The worker has not taken the last one yet: this one stands for both.
        if (screenQueued_)
            ++dropped_;
        screenJob_ = std::move(screen);
        screenQueued_ = true;
        wake_.notify_one();
    }
    if (composed) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (composeQueued_)
            ++dropped_;
        composeJob_ = std::move(composition);
        composeQueued_ = true;
        wake_.notify_one();
    }
}

// Graphics thread: the canvas of `canvasTs` queued for the worker when
// `readBack`; stage surfaces it is done with released.
void CanvasVideo::readBack(uint64_t canvasTs, bool wanted, bool readBack)
{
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
    if (!readBack && !anyToRelease)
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
    if (!readBack) {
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
    free->activation = activation_.load();
    free->state = Slot::Queued;
    lock.unlock();
    wake_.notify_one();
}

namespace {

// The one item that the scene draws (addref'd), or null when it draws none
// or more than one.
obs_sceneitem_t *onlyVisibleItem(obs_scene_t *scene)
{
    struct Found {
        obs_sceneitem_t *item = nullptr;
        int count = 0;
    } found;
    obs_scene_enum_items(
        scene,
        [](obs_scene_t *, obs_sceneitem_t *item, void *param) {
            auto *f = static_cast<Found *>(param);
            if (!obs_sceneitem_visible(item))
                return true;
            if (++f->count == 1) {
                f->item = item;
                obs_sceneitem_addref(item);
            }
            return f->count < 2;
        },
        &found);
    if (found.count != 1) {
        obs_sceneitem_release(found.item);
        return nullptr;
    }
    return found.item;
}

} // namespace

namespace {

// Tells `source` that the canvas of the frame at `frameTime` draws it
// `renders` times, none of which it is to draw.
bool skipDrawing(obs_source_t *source, uint64_t frameTime, int renders)
{
    uint8_t stack[128];
    calldata_t cd;
    calldata_init_fixed(&cd, stack, sizeof(stack));
    calldata_set_int(&cd, "frame_time", (long long)frameTime);
    calldata_set_int(&cd, "renders", renders);
    return proc_handler_call(obs_source_get_proc_handler(source), "skip_drawing", &cd);
}

} // namespace

bool CanvasVideo::Screen::sameArea(const Screen &other) const
{
    return source == other.source.Get() && std::equal(crop, crop + 4, other.crop) && x == other.x &&
           y == other.y && width == other.width && height == other.height && scaled == other.scaled &&
           (!scaled || (rect.x0 == other.rect.x0 && rect.y0 == other.rect.y0 && rect.x1 == other.rect.x1 &&
                        rect.y1 == other.rect.y1));
}

// Graphics thread: the program is a scene that no display shows, of one
// screen capture drawn upright and whole inside the canvas, and nothing
// else reads libobs's own video.
bool CanvasVideo::planScreen(uint64_t frameTime, Screen &plan)
{
    if (screenFailed_.exchange(false))
        screenBackoff_ = int(settings_.fps_num / std::max(settings_.fps_den, 1u)); // a second
    if (screenBackoff_ > 0) {
        --screenBackoff_;
        return false;
    }
    if (video_output_active(obs_get_video()))
        return false;
    OBSSourceAutoRelease program = obs_get_output_source(0);
    obs_scene_t *scene = program ? obs_scene_from_source(program) : nullptr;
    if (!scene || !videopath::isUnseenScene(program))
        return false;
    OBSSceneItemAutoRelease item = onlyVisibleItem(scene);
    if (!item || obs_sceneitem_is_group(item) || obs_sceneitem_get_blending_mode(item) != OBS_BLEND_NORMAL ||
        obs_sceneitem_get_blending_method(item) != OBS_BLEND_METHOD_DEFAULT)
        return false;
    obs_source_t *source = obs_sceneitem_get_source(item);
    if (!obs_source_enabled(source) || obs_source_filter_count(source) != 0)
        return false;

    obs_sceneitem_crop crop = {};
    obs_sceneitem_get_crop(item, &crop);
    const long width = long(obs_source_get_width(source)) - crop.left - crop.right;
    const long height = long(obs_source_get_height(source)) - crop.top - crop.bottom;
    if (crop.left < 0 || crop.top < 0 || crop.right < 0 || crop.bottom < 0 || width <= 0 || height <= 0)
        return false;
    // The cut-out picture's corners on the canvas: upright, not mirrored,
    // inside.
    matrix4 draw;
    obs_sceneitem_get_draw_transform(item, &draw);
    vec3 corners[4];
    const float xs[4] = {0, float(width), 0, float(width)};
    const float ys[4] = {0, 0, float(height), float(height)};
    for (int i = 0; i < 4; ++i) {
        vec3 in;
        vec3_set(&in, xs[i], ys[i], 0);
        vec3_transform(&corners[i], &in, &draw);
    }
    // Drawn pixel for pixel at a whole position inside the canvas: the
    // canvas is then the screen's pixels as they are, which the CPU puts
    // together the same. Scaled, upright and unmirrored (a region fitted to
    // the canvas), it is scaled once, straight to where it lands in the
    // output.
    const float eps = 0.01f;
    const long x = std::lround(corners[0].x), y = std::lround(corners[0].y);
    bool pixelForPixel = std::fabs(corners[0].x - float(x)) <= eps && std::fabs(corners[0].y - float(y)) <= eps;
    for (int i = 0; i < 4; ++i)
        if (std::fabs(corners[i].x - float(x) - xs[i]) > eps || std::fabs(corners[i].y - float(y) - ys[i]) > eps)
            pixelForPixel = false;
    const bool upright = std::fabs(draw.x.y) <= 1e-4f && std::fabs(draw.y.x) <= 1e-4f && draw.x.x > 0 && draw.y.y > 0;
    if (!pixelForPixel && !upright)
        return false;
    if (pixelForPixel &&
        (x < 0 || y < 0 || x + width > long(settings_.base_width) || y + height > long(settings_.base_height)))
        return false;
    if (!pixelForPixel &&
        (corners[0].x < -eps || corners[0].y < -eps || corners[3].x > float(settings_.base_width) + eps ||
         corners[3].y > float(settings_.base_height) + eps))
        return false;
    obs_enter_graphics();
    gs_texture_t *canvas = obs_get_main_texture();
    const bool canvasSize = canvas && gs_texture_get_width(canvas) == settings_.base_width &&
                            gs_texture_get_height(canvas) == settings_.base_height;
    obs_leave_graphics();
    if (!canvasSize)
        return false;

    // Told last: from here the capture leaves this frame's canvas alone.
    if (!skipDrawing(source, frameTime, 1))
        return false;

    plan.source = OBSGetWeakRef(source);
    plan.crop[0] = uint32_t(crop.left);
    plan.crop[1] = uint32_t(crop.top);
    plan.crop[2] = uint32_t(crop.right);
    plan.crop[3] = uint32_t(crop.bottom);
    plan.x = int(x);
    plan.y = int(y);
    plan.width = int(width);
    plan.height = int(height);
    plan.scaled = !pixelForPixel;
    if (plan.scaled) {
        const double toOutputX = double(settings_.output_width) / double(settings_.base_width);
        const double toOutputY = double(settings_.output_height) / double(settings_.base_height);
        plan.rect = {double(corners[0].x) * toOutputX, double(corners[0].y) * toOutputY,
                     double(corners[3].x) * toOutputX, double(corners[3].y) * toOutputY};
    }
    plan.timestamp = frameTime;
    plan.activation = activation_.load();
    return true;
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
            return stopping_ || next || screenQueued_ || composeQueued_;
        });
        if (stopping_)
            return;
        // Frames go in their times' order, whichever way they come.
        const bool screenFirst = screenQueued_ && (!next || screenJob_.timestamp < next->timestamp) &&
                                 (!composeQueued_ || screenJob_.timestamp < composeJob_.timestamp);
        const bool composeFirst = !screenFirst && composeQueued_ && (!next || composeJob_.timestamp < next->timestamp);
        if (screenFirst) {
            Screen job = std::move(screenJob_);
            screenQueued_ = false;
            lock.unlock();
            takeScreen(job);
            lock.lock();
            continue;
        }
        if (composeFirst) {
            Composition job = std::move(composeJob_);
            composeQueued_ = false;
            lock.unlock();
            compose(job);
            job = Composition(); // the pictures go before the lock is taken
            lock.lock();
            continue;
        }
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

template <typename Draw>
bool CanvasVideo::deliver(uint64_t timestamp, uint32_t activation, Origin origin, bool same, Draw draw)
{
    if (activation != activation_.load())
        return false;
    if (activation != lastActivation_) {
        lastActivation_ = activation;
        lastTs_ = 0;
    }
    // The encoders need times that go forward.
    if (lastTs_ && timestamp <= lastTs_)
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
    if (origin == Origin::Screen) {
        ++screenFrames_;
        lastScreenTs_.store(timestamp);
    }
    else if (origin == Origin::Composed)
        ++composedFrames_;
    video_output_unlock_frame(video_);
    lastTs_ = timestamp;
    lastOrigin_ = origin;
    return true;
}

// ---- frames put together from the sources' pictures ------------------------

CanvasVideo::Layer::Layer(Layer &&other) noexcept
    : picture(other.picture), source(std::move(other.source)), crop(other.crop), rect(other.rect), filter(other.filter)
{
    other.picture.release = nullptr;
}

CanvasVideo::Layer &CanvasVideo::Layer::operator=(Layer &&other) noexcept
{
    if (this != &other) {
        if (picture.release)
            picture.release(picture.release_param);
        picture = other.picture;
        other.picture.release = nullptr;
        source = std::move(other.source);
        crop = other.crop;
        rect = other.rect;
        filter = other.filter;
    }
    return *this;
}

CanvasVideo::Layer::~Layer()
{
    if (picture.release)
        picture.release(picture.release_param);
}

bool CanvasVideo::Layer::sameAs(const Layer &other) const
{
    return source == other.source.Get() && picture.serial == other.picture.serial &&
           crop.left == other.crop.left && crop.top == other.crop.top && crop.right == other.crop.right &&
           crop.bottom == other.crop.bottom && rect.x0 == other.rect.x0 && rect.y0 == other.rect.y0 &&
           rect.x1 == other.rect.x1 && rect.y1 == other.rect.y1 && filter == other.filter;
}

bool CanvasVideo::Composition::sameAs(const Composition &other) const
{
    if (layers.size() != other.layers.size())
        return false;
    for (size_t i = 0; i < layers.size(); ++i)
        if (!layers[i].sameAs(other.layers[i]))
            return false;
    return true;
}

namespace {

// Every item of a scene, bottom first (addref'd).
std::vector<OBSSceneItem> sceneItems(obs_scene_t *scene)
{
    std::vector<OBSSceneItem> items;
    obs_scene_enum_items(
        scene,
        [](obs_scene_t *, obs_sceneitem_t *item, void *param) {
            static_cast<std::vector<OBSSceneItem> *>(param)->emplace_back(item);
            return true;
        },
        &items);
    return items;
}

} // namespace

// Graphics thread: the program is a scene of items that all hand over their
// pictures, drawn upright and unmirrored, and nothing reads libobs's video.
bool CanvasVideo::planComposition(uint64_t frameTime, Composition &plan)
{
    if (outFormat_ != AV_PIX_FMT_NV12 && outFormat_ != AV_PIX_FMT_YUV420P)
        return false;
    if (video_output_active(obs_get_video()))
        return false;
    OBSSourceAutoRelease program = obs_get_output_source(0);
    obs_scene_t *scene = program ? obs_scene_from_source(program) : nullptr;
    if (!scene || obs_source_filter_count(program) != 0)
        return false;
    const double toOutputX = double(settings_.output_width) / double(std::max(settings_.base_width, 1u));
    const double toOutputY = double(settings_.output_height) / double(std::max(settings_.base_height, 1u));
    const double outputArea = double(settings_.output_width) * double(settings_.output_height);
    std::vector<obs_source_t *> drawn;
    for (const OBSSceneItem &item : sceneItems(scene)) {
        if (!obs_sceneitem_visible(item))
            continue;
        if (obs_sceneitem_is_group(item) || obs_sceneitem_get_blending_mode(item) != OBS_BLEND_NORMAL ||
            obs_sceneitem_get_blending_method(item) != OBS_BLEND_METHOD_DEFAULT)
            return false;
        obs_source_t *source = obs_sceneitem_get_source(item);
        if (!obs_source_enabled(source) || obs_source_filter_count(source) != 0)
            return false;
        Layer layer;
        uint8_t stack[128];
        calldata_t cd;
        calldata_init_fixed(&cd, stack, sizeof(stack));
        calldata_set_ptr(&cd, "picture", &layer.picture);
        if (!proc_handler_call(obs_source_get_proc_handler(source), "get_picture", &cd) || !calldata_bool(&cd, "ok"))
            return false;
        // The item is placed for the source's size: the picture must be it.
        if (layer.picture.width != obs_source_get_width(source) ||
            layer.picture.height != obs_source_get_height(source))
            return false;
        obs_sceneitem_crop crop = {};
        obs_sceneitem_get_crop(item, &crop);
        layer.crop = {crop.left, crop.top, crop.right, crop.bottom};
        if (!compose::canDraw(layer.picture, layer.crop))
            return false;
        // The cut-out picture's corners on the canvas: upright, unmirrored.
        matrix4 draw;
        obs_sceneitem_get_draw_transform(item, &draw);
        const double width = double(layer.picture.width) - crop.left - crop.right;
        const double height = double(layer.picture.height) - crop.top - crop.bottom;
        if (std::fabs(draw.x.y) > 1e-4f || std::fabs(draw.y.x) > 1e-4f || draw.x.x <= 0 || draw.y.y <= 0)
            return false;
        layer.rect.x0 = double(draw.t.x) * toOutputX;
        layer.rect.y0 = double(draw.t.y) * toOutputY;
        layer.rect.x1 = (double(draw.t.x) + double(draw.x.x) * width) * toOutputX;
        layer.rect.y1 = (double(draw.t.y) + double(draw.y.y) * height) * toOutputY;
        // Blown up far past the frame: left to the renderer.
        if ((layer.rect.x1 - layer.rect.x0) * (layer.rect.y1 - layer.rect.y0) > 4 * outputArea)
            return false;
        const obs_scale_type own = obs_sceneitem_get_scale_filter(item);
        layer.filter = swsFilter(own == OBS_SCALE_DISABLE ? settings_.scale_type : own);
        layer.source = OBSGetWeakRef(source);
        plan.layers.push_back(std::move(layer));
        drawn.push_back(source);
    }
    // Told last: from here the sources leave this frame's canvas alone, once
    // for each of their items.
    std::sort(drawn.begin(), drawn.end());
    for (auto first = drawn.begin(); first != drawn.end();) {
        const auto last = std::upper_bound(first, drawn.end(), *first);
        skipDrawing(*first, frameTime, int(last - first));
        first = last;
    }
    plan.timestamp = frameTime;
    plan.activation = activation_.load();
    return true;
}

compose::Target CanvasVideo::composeTarget(const video_frame &frame) const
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

// Worker thread: the frame put together from the pictures, into the video.
void CanvasVideo::compose(Composition &job)
{
    const bool same = lastOrigin_ == Origin::Composed && job.sameAs(lastComposition_);
    const bool kept = deliver(job.timestamp, job.activation, Origin::Composed, same, [&](video_frame &frame) {
        const compose::Target target = composeTarget(frame);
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
    });
    if (!kept)
        return;
    offerToDisplays(job.timestamp, same);
    // What was drawn, without the pictures themselves.
    lastComposition_.layers.clear();
    for (const Layer &layer : job.layers) {
        Layer place;
        place.picture.serial = layer.picture.serial;
        place.source = layer.source;
        place.crop = layer.crop;
        place.rect = layer.rect;
        place.filter = layer.filter;
        lastComposition_.layers.push_back(std::move(place));
    }
}

void CanvasVideo::offerToDisplays(uint64_t timestamp, bool same)
{
    videopath::DisplayPicture &p = videopath::displayPicture;
    // Made only while a display draws the program (within the last second).
    const uint64_t wanted = videopath::displaysWantedAt.load();
    if (!wanted || timestamp > wanted + 1000000000ull) {
        displayCurrent_ = false;
        return;
    }
    if (same && displayCurrent_) {
        std::lock_guard<std::mutex> lock(p.mutex);
        p.timestamp = timestamp;
        return;
    }
    const int width = int(settings_.output_width), height = int(settings_.output_height);
    if (!displaySws_) {
        displaySws_ = sws_getContext(width, height, AV_PIX_FMT_YUV420P, width, height, AV_PIX_FMT_BGRA, SWS_BILINEAR,
                                     nullptr, nullptr, nullptr);
        if (!displaySws_)
            return;
        const int table = settings_.colorspace == VIDEO_CS_601 ? SWS_CS_ITU601 : SWS_CS_ITU709;
        sws_setColorspaceDetails(displaySws_, sws_getCoefficients(table),
                                 settings_.range == VIDEO_RANGE_FULL ? 1 : 0, sws_getCoefficients(table), 1, 0,
                                 1 << 16, 1 << 16);
    }
    // lastPicture_ holds the planes without padding (see deliver); only NV12
    // and I420 are put together on the CPU.
    const int chromaWidth = (width + 1) / 2, chromaHeight = (height + 1) / 2;
    const uint8_t *src[4] = {lastPicture_[0].data(), lastPicture_[1].data(), lastPicture_[2].data(), nullptr};
    if (outFormat_ == AV_PIX_FMT_NV12) {
        const size_t chromaSize = size_t(chromaWidth) * chromaHeight;
        displayChroma_[0].resize(chromaSize);
        displayChroma_[1].resize(chromaSize);
        const uint8_t *interleaved = lastPicture_[1].data();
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
    std::lock_guard<std::mutex> lock(p.mutex);
    p.bgra.swap(displayPicture_);
    p.width = uint32_t(width);
    p.height = uint32_t(height);
    ++p.serial;
    p.timestamp = timestamp;
    displayCurrent_ = true;
}

SwsContext *CanvasVideo::scaler(int srcWidth, int srcHeight, int srcFormat, int width, int height) const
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
bool CanvasVideo::scale(Slot &slot, const Slot *previous)
{
    if (!sws_ || swsSrcW_ != int(slot.width) || swsSrcH_ != int(slot.height) || swsSrcFormat_ != slot.format) {
        sws_freeContext(sws_);
        sws_ = scaler(int(slot.width), int(slot.height), slot.format, int(settings_.output_width),
                      int(settings_.output_height));
        swsSrcW_ = int(slot.width);
        swsSrcH_ = int(slot.height);
        swsSrcFormat_ = slot.format;
        lastOrigin_ = Origin::None;
    }
    if (!sws_)
        return false;

    const bool same = lastOrigin_ == Origin::Canvas && previous && samePicture(slot, *previous);
    const bool kept = deliver(slot.timestamp, slot.activation, Origin::Canvas, same, [&](video_frame &frame) {
        const uint8_t *src[4] = {slot.data, nullptr, nullptr, nullptr};
        const int srcStride[4] = {int(slot.linesize), 0, 0, 0};
        int dstStride[4] = {};
        for (int i = 0; i < 4; ++i)
            dstStride[i] = int(frame.linesize[i]);
        sws_scale(sws_, src, srcStride, 0, int(slot.height), frame.data, dstStride);
    });
    return kept;
}

// Worker thread: the screen read now from the capture, straight into the
// video.
void CanvasVideo::takeScreen(const Screen &planned)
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
        job.timestamp += (now - job.timestamp) / frameNs_ * frameNs_;
    // Read so late that the program has left the screen by then: the
    // frames planned since are the program's; this one is let go (the last
    // picture stands for its time).
    const uint64_t left = leftScreenAt_.load();
    if (left > planned.timestamp && job.timestamp >= left)
        return;
    std::pair<CanvasVideo *, const Screen *> reading{this, &job};
    uint8_t stack[256];
    calldata_t cd;
    calldata_init_fixed(&cd, stack, sizeof(stack));
    calldata_set_ptr(&cd, "callback", reinterpret_cast<void *>(&CanvasVideo::onScreen));
    calldata_set_ptr(&cd, "param", &reading);
    calldata_set_int(&cd, "left", job.crop[0]);
    calldata_set_int(&cd, "top", job.crop[1]);
    calldata_set_int(&cd, "right", job.crop[2]);
    calldata_set_int(&cd, "bottom", job.crop[3]);
    if (!proc_handler_call(obs_source_get_proc_handler(source), "read_screen", &cd) || !calldata_bool(&cd, "ok")) {
        // The capture could not give its picture (no shared memory, the
        // screen changed): the canvas draws it again for a while.
        if (!screenFailed_.exchange(true))
            blog(LOG_WARNING, "Canvas video: '%s' gave no picture; drawing it into the canvas",
                 obs_source_get_name(source));
    }
}

void CanvasVideo::onScreen(void *param, calldata_t *frame)
{
    const auto *reading = static_cast<const std::pair<CanvasVideo *, const Screen *> *>(param);
    reading->first->scaleScreen(*reading->second, static_cast<const uint8_t *>(calldata_ptr(frame, "data")),
                         int(calldata_int(frame, "linesize")), int(calldata_int(frame, "width")),
                         int(calldata_int(frame, "height")), uint64_t(calldata_int(frame, "serial")));
}

bool CanvasVideo::scaleScreen(const Screen &job, const uint8_t *data, int linesize, int width, int height,
                              uint64_t serial)
{
    if (!data || width != job.width || height != job.height)
        return false;
    const int baseW = int(settings_.base_width), baseH = int(settings_.base_height);
    if (!screenSws_) {
        screenSws_ = scaler(baseW, baseH, AV_PIX_FMT_BGR0, int(settings_.output_width), int(settings_.output_height));
        if (!screenSws_)
            return false;
    }

    const bool same = lastOrigin_ == Origin::Screen && serial == lastSerial_ && job.sameArea(lastScreen_);
    const bool whole = job.x == 0 && job.y == 0 && width == baseW && height == baseH;
    const bool kept = deliver(job.timestamp, job.activation, Origin::Screen, same, [&](video_frame &frame) {
        if (job.scaled) {
            // Black around it, as on the canvas; the screen scaled once.
            const compose::Target target = composeTarget(frame);
            zenta_picture screen = {};
            screen.format = VIDEO_FORMAT_BGRX;
            screen.data[0] = data;
            screen.linesize[0] = uint32_t(linesize);
            screen.width = uint32_t(width);
            screen.height = uint32_t(height);
            screen.opaque = true;
            compose::Composer::clear(target);
            screenComposer_.draw(target, screen, compose::Crop(), job.rect, swsFilter(settings_.scale_type), 0);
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
