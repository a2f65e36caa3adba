// "zenta_video_call": an async video source that shows the frames pushed
// into it with obs_source_output_video (the student's video of a call).

#include <obs-module.h>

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
    return source;
}

void destroy(void *) {}

} // namespace

void registerVideoCallSource()
{
    obs_source_info info = {};
    info.id = "zenta_video_call";
    info.type = OBS_SOURCE_TYPE_INPUT;
    info.output_flags = OBS_SOURCE_ASYNC_VIDEO | OBS_SOURCE_DO_NOT_DUPLICATE;
    info.get_name = getName;
    info.create = create;
    info.destroy = destroy;
    info.icon_type = OBS_ICON_TYPE_CAMERA;
    obs_register_source(&info);
}
