// "zenta_video_call": an async video source that shows the frames pushed
// into it with obs_source_output_video (the student's video of a call),
// drawn by itself and handed over on the CPU (SelfDrawnFrames).

#include "self-drawn-frames.hpp"

#include <obs-module.h>

using namespace zcap;

namespace {

const char *getName(void *)
{
    return obs_module_text("VideoCall");
}

void *create(obs_data_t *, obs_source_t *source)
{
    // Frames come from the network in bursts: the newest is shown, not each
    // one of a burst in turn (queued frames closer than a few ms in time
    // would otherwise be shown one per output frame).
    obs_source_set_async_unbuffered(source, true);
    auto *frames = new SelfDrawnFrames;
    frames->attach(source);
    return frames;
}

void destroy(void *data)
{
    auto *frames = static_cast<SelfDrawnFrames *>(data);
    frames->detach();
    delete frames;
}

void videoTick(void *data, float)
{
    static_cast<SelfDrawnFrames *>(data)->tick();
}

void videoRender(void *data, gs_effect_t *)
{
    static_cast<SelfDrawnFrames *>(data)->render();
}

} // namespace

void registerVideoCallSource()
{
    obs_source_info info = {};
    info.id = "zenta_video_call";
    info.type = OBS_SOURCE_TYPE_INPUT;
    info.output_flags = OBS_SOURCE_ASYNC_VIDEO | OBS_SOURCE_CUSTOM_DRAW | OBS_SOURCE_DO_NOT_DUPLICATE;
    info.get_name = getName;
    info.create = create;
    info.destroy = destroy;
    info.video_tick = videoTick;
    info.video_render = videoRender;
    info.icon_type = OBS_ICON_TYPE_CAMERA;
    obs_register_source(&info);
}
