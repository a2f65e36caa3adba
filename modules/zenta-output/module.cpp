/*
 * Gives libobs its entry points into the plugin: loading registers each encoder, output, service
 * and source type in turn, then reports success with true, without checking a result from any of
 * the registrations.
 */
#include "common.h"

OBS_DECLARE_MODULE()
OBS_MODULE_USE_DEFAULT_LOCALE("zenta-output", "en-US")

MODULE_EXPORT const char *obs_module_description(void)
{
    return "H.264 and AAC encoders, RTMP, file, FFmpeg and replay outputs, the RTMP service and basic sources";
}

bool obs_module_load(void)
{
    zenta::registerX264Encoder();
    zenta::registerAacEncoder();
    zenta::registerRtmpOutput();
    zenta::registerFileOutput();
    zenta::registerFfmpegOutput();
    zenta::registerReplayBuffer();
    zenta::registerRtmpService();
    zenta::registerColorSource();
    zenta::registerImageSource();
    zenta::registerTextSource();
    blog(LOG_INFO, "[zenta-output] loaded");
    return true;
}
