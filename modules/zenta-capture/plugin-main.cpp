/*
 * Hands libobs the module's source and filter types on load, one register call per group, and
 * calls the media source's own cleanup on unload.
 */
#include <obs-module.h>

OBS_DECLARE_MODULE()
OBS_MODULE_USE_DEFAULT_LOCALE("zenta-capture", "en-US")

extern void registerMonitorCapture();
extern void registerWindowCapture();
extern void registerPulseCaptures();
extern void registerMediaSource();
extern void unloadMediaSource();
extern void registerColorKeyFilter();
extern void registerCameraSource();
extern void registerVideoCallSource();

MODULE_EXPORT const char *obs_module_description(void)
{
    return "Screen, window, audio, media and camera sources, and the colour-key filter";
}

// Reports success regardless: the register calls return nothing, and a missing X display or sound
// server is only met, and logged, when a source is created.
bool obs_module_load(void)
{
    registerMonitorCapture();
    registerWindowCapture();
    registerPulseCaptures();
    registerMediaSource();
    registerColorKeyFilter();
    registerCameraSource();
    registerVideoCallSource();
    return true;
}

void obs_module_unload(void)
{
    unloadMediaSource();
}
