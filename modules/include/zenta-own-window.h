#pragma once

// A window that this program draws itself (the whiteboard) hands its
// picture to a capture of that window: the capture shows that picture, with
// its own transparency, instead of reading the window back from the X
// server, and the picture changes only when what is drawn does. The program
// adds to libobs's own procedures (obs_get_proc_handler()):
//
//   void get_own_window_picture(in int window, in ptr picture, out bool ok)
//
// `window` is the X window's id. When the program draws that window it
// fills the zenta_picture that `picture` points to (BGRA, alpha straight)
// and sets ok; the consumer calls its release, on any thread.
//
// A capture that shows such a picture has the procedure
//
//   void own_picture(out bool yes)
//
// and a filter that leaves some pictures as they are has
//
//   void leaves_picture(out bool same)
//
// (same: its source's picture goes on unchanged now, so that a consumer
// that puts frames together from the sources' pictures may take it).

#define ZENTA_OWN_WINDOW_PICTURE_PROC "get_own_window_picture"
#define ZENTA_OWN_PICTURE_PROC "own_picture"
#define ZENTA_LEAVES_PICTURE_PROC "leaves_picture"
