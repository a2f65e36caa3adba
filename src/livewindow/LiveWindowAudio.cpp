// The class's audio controls: the desktop audio and the microphone bound to
// the volume buttons and menus of the class window and the live bar.

#include "LiveWindow.h"

void LiveWindow::activateAudioSource(OBSSource) {}
