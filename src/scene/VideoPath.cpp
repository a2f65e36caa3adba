// The renderer and the path the encoders' frames take; the program put
// together on the CPU, drawn by the displays.

#include "CanvasVideo.h"
#include "VideoPathShared.h"

#include <graphics/graphics.h>
#include <util/base.h>

#include <dlfcn.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

namespace videopath {

namespace shared {

// The time of the frame being drawn when it is put together on the CPU.
std::atomic<uint64_t> composedFrameTime{0};
// The first frame of the latest run of frames put together on the CPU.
std::atomic<uint64_t> composedSince{0};
// The last frame in which a display asked for the program put together.
std::atomic<uint64_t> displaysWantedAt{0};

DisplayPicture displayPicture;

} // namespace shared

using namespace shared;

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
    // frames, or the first after a display came), the last one it put
    // together stands in while it is recent: drawing the program's sources
    // here instead would make the renderer build what it needs for that
    // (shaders, textures) just then, which a software renderer takes
    // hundreds of milliseconds for.
    // With none that recent, nothing is drawn for the run's first second
    // (the worker's first frame comes within a few frames); only a worker
    // that gives none has the sources drawn.
    const uint64_t since = composedSince.load();
    if (!p.serial || (p.timestamp < since && p.timestamp + 1000000000ull < now))
        return now < since + 1000000000ull;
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
