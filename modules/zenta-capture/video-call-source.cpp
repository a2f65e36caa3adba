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
    // Frames carry the time they arrived, so that libobs shows the newest
    // one of a burst instead of queueing them one per frame.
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
