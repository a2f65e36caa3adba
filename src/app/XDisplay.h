#pragma once

// libobs needs an X display of its own before obs_startup. Kept in its own
// file: Xlib's macros break Qt headers.

// Opens the display of $DISPLAY once and hands it to libobs as its X11/EGL
// platform display. False when no display can be opened.
bool prepareObsDisplay();

// Closes the display after libobs has shut down.
void closeObsDisplay();
