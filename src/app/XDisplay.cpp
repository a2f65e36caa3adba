/*
 * Keeps one X connection for libobs in a file-wide pointer: later prepareObsDisplay calls reuse
 * it, and closeObsDisplay resets it so that closing twice does nothing.
 */
#include "XDisplay.h"

#include <obs-nix-platform.h>

#include <X11/Xlib.h>

namespace {
Display *obsDisplay = nullptr;
}

bool prepareObsDisplay()
{
    if (!obsDisplay)
        obsDisplay = XOpenDisplay(nullptr);
    if (!obsDisplay)
        return false;
    obs_set_nix_platform(OBS_NIX_PLATFORM_X11_EGL);
    obs_set_nix_platform_display(obsDisplay);
    return true;
}

void closeObsDisplay()
{
    if (obsDisplay) {
        XCloseDisplay(obsDisplay);
        obsDisplay = nullptr;
    }
}
