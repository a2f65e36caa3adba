#pragma once

// Shared pieces of the X11 captures: one xcb connection per source, an
// MIT-SHM segment that is reused from frame to frame, the texture it is
// uploaded into, the cursor overlay and the top-level window list.

#include <obs-module.h>

#include <xcb/xcb.h>
#include <xcb/shm.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zcap {

struct XcbConnection {
    xcb_connection_t *conn = nullptr;
    xcb_screen_t *screen = nullptr;
    bool hasShm = false;

    ~XcbConnection() { close(); }
    bool open();
    void close();
    bool ok() const { return conn && !xcb_connection_has_error(conn); }
    xcb_atom_t atom(const char *name);
};

// Reads pixels of a drawable into a shared-memory segment (or, without
// MIT-SHM, through a plain GetImage) and keeps them in a texture.
class FrameCapture {
public:
    ~FrameCapture();
    // Grabs the rectangle; false when the drawable is gone or the request fails.
    bool grab(XcbConnection &x, xcb_drawable_t drawable, int x0, int y0, uint32_t w, uint32_t h, bool alpha);
    void render(gs_effect_t *effect);
    void clear();
    uint32_t width() const { return texW_; }
    uint32_t height() const { return texH_; }

private:
    bool ensureShm(XcbConnection &x, size_t bytes);
    void releaseShm();
    void upload(const uint8_t *data, uint32_t w, uint32_t h, bool alpha);

    xcb_connection_t *shmConn_ = nullptr;
    xcb_shm_seg_t seg_ = 0;
    int shmId_ = -1;
    uint8_t *shmData_ = nullptr;
    size_t shmSize_ = 0;
    gs_texture_t *tex_ = nullptr;
    uint32_t texW_ = 0, texH_ = 0;
    bool texAlpha_ = false;
};

// The mouse pointer drawn over a capture.
class CursorOverlay {
public:
    ~CursorOverlay();
    // Fetches position and, when it changed, the image; origin is the
    // captured area's top-left corner in root coordinates.
    void update(XcbConnection &x, int originX, int originY);
    // Draws with the effect the capture itself is drawn with.
    void render(gs_effect_t *effect, uint32_t areaW, uint32_t areaH);
    void clear();

private:
    gs_texture_t *tex_ = nullptr;
    uint32_t serial_ = 0;
    uint32_t w_ = 0, h_ = 0;
    int x_ = 0, y_ = 0;
    bool valid_ = false;
    bool checked_ = false;
    bool hasXfixes_ = false;
};

struct WindowInfo {
    xcb_window_t id = 0;
    std::string title;
    std::string windowClass;
    std::string executable;
    std::string encoded() const; // "title:class:executable"
};

std::vector<WindowInfo> listTopLevelWindows(XcbConnection &x);
bool windowInfo(XcbConnection &x, xcb_window_t w, WindowInfo &out);

} // namespace zcap
