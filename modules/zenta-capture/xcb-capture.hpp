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

struct xcb_xfixes_get_cursor_image_reply_t;

namespace zcap {

class CursorOverlay;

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

// A shared-memory segment that the X server writes images into, kept from
// frame to frame while it is large enough.
class ShmSegment {
public:
    ~ShmSegment() { release(); }
    bool ensure(XcbConnection &x, size_t bytes);
    void release();
    // Reads the rectangle into the segment; false when the request fails.
    bool getImage(XcbConnection &x, xcb_drawable_t drawable, int x0, int y0, uint32_t w, uint32_t h);
    uint8_t *data() const { return data_; }

private:
    xcb_connection_t *conn_ = nullptr;
    xcb_shm_seg_t seg_ = 0;
    int id_ = -1;
    uint8_t *data_ = nullptr;
    size_t size_ = 0;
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
    void upload(const uint8_t *data, uint32_t w, uint32_t h, bool alpha);

    ShmSegment shm_;
    gs_texture_t *tex_ = nullptr;
    uint32_t texW_ = 0, texH_ = 0;
    bool texAlpha_ = false;
};

// The screen read for a consumer that scales it on the CPU itself: no
// texture. Two segments are read into in turn, so that a picture is told
// from the one before without a copy (a still screen need not be scaled
// again).
class CpuFrameReader {
public:
    // Reads the rectangle (with the pointer drawn in when `cursor` is set);
    // false when it cannot be read (no MIT-SHM, the request failed).
    bool read(XcbConnection &x, xcb_drawable_t drawable, int x0, int y0, uint32_t w, uint32_t h,
              CursorOverlay *cursor);
    // The last picture read: BGRX, 4 bytes a pixel, rows of width() * 4.
    const uint8_t *data() const { return segments_[current_].data(); }
    uint32_t width() const { return w_; }
    uint32_t height() const { return h_; }
    // Changes whenever a read gives another picture than the one before.
    uint64_t serial() const { return serial_; }

private:
    ShmSegment segments_[2];
    int current_ = 0;
    bool previousValid_ = false;
    int x0_ = 0, y0_ = 0;
    uint32_t w_ = 0, h_ = 0;
    uint64_t serial_ = 0;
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
    // Draws the pointer into a BGRX picture of the area at (originX,
    // originY) on the CPU; no texture is made.
    void blendInto(XcbConnection &x, int originX, int originY, uint8_t *pixels, uint32_t linesize, uint32_t areaW,
                   uint32_t areaH);

private:
    bool hasXfixes(XcbConnection &x);
    // The pointer's image now (to free()), or null without XFixes.
    struct ::xcb_xfixes_get_cursor_image_reply_t *cursorImage(XcbConnection &x);

    gs_texture_t *tex_ = nullptr;
    uint32_t texSide_ = 0; // the texture: a square, a power of two
    std::vector<uint32_t> padded_;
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
    uint32_t pid = 0;            // of the window's owner, 0 when it does not say
    std::string encoded() const; // "title:class:executable"
};

std::vector<WindowInfo> listTopLevelWindows(XcbConnection &x);
bool windowInfo(XcbConnection &x, xcb_window_t w, WindowInfo &out);

} // namespace zcap
