// The renderer and the path the encoders' frames take; the program put
// together on the CPU, drawn by the displays.

#include "CanvasVideo.h"

#include <graphics/graphics.h>
#include <util/base.h>

#include <dlfcn.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

namespace videopath {

namespace {

std::mutex stateMutex;
std::string renderer;
bool software = false;
bool cpuPath = false;
OBSWeakSource unseenScene;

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

ComposedProgram &composedProgram()
{
    static ComposedProgram program;
    return program;
}

void ComposedProgram::planned(uint64_t frameTime, bool composed, bool runStarts)
{
    if (runStarts)
        since_.store(frameTime);
    frameTime_.store(composed ? frameTime : 0);
}

bool ComposedProgram::composedAt(uint64_t frameTime) const
{
    return frameTime && frameTime_.load() == frameTime;
}

void ComposedProgram::offer(uint64_t timestamp, std::vector<uint8_t> *bgra, uint32_t width, uint32_t height)
{
    std::lock_guard<std::mutex> lock(mutex_);
    timestamp_ = timestamp;
    if (!bgra)
        return;
    bgra_.swap(*bgra);
    width_ = width;
    height_ = height;
    ++serial_;
}

void ComposedProgram::clear()
{
    std::lock_guard<std::mutex> lock(mutex_);
    gs_texture_destroy(texture_);
    texture_ = nullptr;
    serial_ = uploaded_ = 0;
    bgra_ = {};
}

bool programComposedAt(uint64_t frameTime)
{
    return composedProgram().composedAt(frameTime);
}

bool drawComposedProgram(obs_source_t *source, float width, float height)
{
    warmKeptScreenCapture();
    return composedProgram().draw(source, width, height);
}

bool ComposedProgram::draw(obs_source_t *source, float width, float height)
{
    const uint64_t now = obs_get_video_frame_time();
    if (!source || !composedAt(now))
        return false;
    OBSSourceAutoRelease program = obs_get_output_source(0);
    if (program.Get() != source)
        return false;
    displaysWantedAt_.store(now);
    std::lock_guard<std::mutex> lock(mutex_);    // Until the worker has put together a frame of this run (its first
    // frames, or the first after a display came), the last one it put
    // together stands in while it is recent: drawing the program's sources
    // here instead would make the renderer build what it needs for that
    // (shaders, textures) just then, which a software renderer takes
    // hundreds of milliseconds for.
    // With none that recent, nothing is drawn for the run's first second
    // (the worker's first frame comes within a few frames); only a worker
    // that gives none has the sources drawn.
    const uint64_t since = since_.load();
    if (!serial_ || (timestamp_ < since && timestamp_ + 1000000000ull < now))
        return now < since + 1000000000ull;
    if (uploaded_ != serial_ || !texture_) {
        if (!texture_ || gs_texture_get_width(texture_) != width_ || gs_texture_get_height(texture_) != height_) {
            gs_texture_destroy(texture_);
            texture_ = gs_texture_create(width_, height_, GS_BGRA, 1, nullptr, GS_DYNAMIC);
        }
        if (!texture_)
            return false;
        gs_texture_set_image(texture_, bgra_.data(), width_ * 4, false);
        uploaded_ = serial_;
    }
    gs_blend_state_push();
    gs_blend_function(GS_BLEND_ONE, GS_BLEND_ZERO);
    gs_effect_t *effect = obs_get_base_effect(OBS_EFFECT_DEFAULT);
    gs_effect_set_texture(gs_effect_get_param_by_name(effect, "image"), texture_);
    while (gs_effect_loop(effect, "Draw"))
        gs_draw_sprite(texture_, 0, uint32_t(width + 0.5f), uint32_t(height + 0.5f));
    gs_blend_state_pop();
    return true;
}

} // namespace videopath
