/*
 * Reads pixels, pointer images and window properties from an X server and turns them into OBS
 * textures or plain CPU pictures. An XcbConnection has to be opened first, since the other code
 * borrows it for its requests. Pixels arrive in a ShmSegment: FrameCapture uploads them to a
 * texture and can fall back to a plain GetImage, while CpuFrameReader leaves them in memory and
 * compares each picture with the previous one. CursorOverlay is refreshed with update() and then
 * drawn with render(), or blended straight into a CPU picture. Apart from the destructors, the
 * texture code does not enter the graphics context itself, so its callers must be inside it.
 */
#include "xcb-capture.hpp"
#include "device-id.hpp"

#include <xcb/xfixes.h>

#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace zcap {

bool XcbConnection::open()
{
    int screenNum = 0;
    conn = xcb_connect(nullptr, &screenNum);
    // xcb_connect reports failure through an error state on a non-null connection, which still has
    // to be disconnected; close() does that.
    if (!conn || xcb_connection_has_error(conn)) {
        close();
        return false;
    }
    // The setup lists the screens as a sequence that can only be walked. With display ":0.1"
    // screenNum is 1 and the loop steps once; it.rem stops it from running off the end.
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn));
    for (int i = 0; it.rem && i < screenNum; ++i)
        xcb_screen_next(&it);
    screen = it.data;

    // The extension data belongs to xcb's own cache and must not be freed, unlike the version
    // reply below. hasShm needs both the extension and an answer; whether a segment can really be
    // attached is found out in ShmSegment::ensure().
    const xcb_query_extension_reply_t *ext = xcb_get_extension_data(conn, &xcb_shm_id);
    if (ext && ext->present) {
        xcb_shm_query_version_reply_t *v = xcb_shm_query_version_reply(conn, xcb_shm_query_version(conn), nullptr);
        hasShm = v != nullptr;
        free(v);
    }
    return screen != nullptr;
}

void XcbConnection::close()
{
    // A connection in an error state is disconnected too, as that is what frees it. The screen
    // pointer leads into the connection's setup data, so it must be dropped along with it.
    if (conn)
        xcb_disconnect(conn);
    conn = nullptr;
    screen = nullptr;
    hasShm = false;
}

xcb_atom_t XcbConnection::atom(const char *name)
{
    // The 0 asks the server to create the name if it is unknown, so XCB_ATOM_NONE comes back only
    // when the request itself fails. Each call waits for a round trip.
    xcb_intern_atom_reply_t *r =
        xcb_intern_atom_reply(conn, xcb_intern_atom(conn, 0, uint16_t(strlen(name)), name), nullptr);
    xcb_atom_t a = r ? r->atom : XCB_ATOM_NONE;
    free(r);
    return a;
}

// ---------------------------------------------------------------------------

void ShmSegment::release()
{
    // The detach request needs a working connection, while the local shmdt below must happen in
    // either case. conn_ is borrowed, so the segment has to be released while that connection
    // object still exists.
    if (conn_ && seg_ && !xcb_connection_has_error(conn_)) {
        xcb_shm_detach(conn_, seg_);
        xcb_flush(conn_);
    }
    if (data_)
        shmdt(data_);
    conn_ = nullptr;
    seg_ = 0;
    id_ = -1;
    data_ = nullptr;
    size_ = 0;
}

bool ShmSegment::ensure(XcbConnection &x, size_t bytes)
{
    // A larger segment is kept for smaller requests: after 1920x1080 (8294400 bytes) a 1280x720
    // read (3686400 bytes) reuses it. Another connection needs a new attach, because seg_ is an id
    // of the old one.
    if (data_ && conn_ == x.conn && size_ >= bytes)
        return true;
    release();
    id_ = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (id_ < 0)
        return false;
    void *p = shmat(id_, nullptr, 0);
    // shmat signals failure with -1, not null. Nobody is attached at this point, so removing the
    // id frees the memory at once.
    if (p == reinterpret_cast<void *>(-1)) {
        shmctl(id_, IPC_RMID, nullptr);
        id_ = -1;
        return false;
    }
    data_ = static_cast<uint8_t *>(p);
    seg_ = xcb_generate_id(x.conn);
    // Waiting for the answer matters: the server must have attached by id before the segment is
    // marked for removal. The last argument, 0, gives the server write access, which it needs to
    // store images.
    xcb_generic_error_t *err = xcb_request_check(x.conn, xcb_shm_attach_checked(x.conn, seg_, uint32_t(id_), 0));
    // Once both sides are attached the segment can be marked for removal:
    // it goes away with the last detach, also when the process dies.
    shmctl(id_, IPC_RMID, nullptr);
    // conn_ and size_ are still cleared from release(), and data_ goes back to null, so the next
    // call starts from nothing instead of reusing a half-attached segment.
    if (err) {
        free(err);
        shmdt(data_);
        data_ = nullptr;
        seg_ = 0;
        id_ = -1;
        return false;
    }
    conn_ = x.conn;
    size_ = bytes;
    return true;
}

bool ShmSegment::getImage(XcbConnection &x, xcb_drawable_t drawable, int x0, int y0, uint32_t w, uint32_t h)
{
    // Widening w before multiplying keeps the product from wrapping in 32 bits. The code counts
    // four bytes for each pixel throughout.
    if (!ensure(x, size_t(w) * h * 4))
        return false;
    xcb_generic_error_t *err = nullptr;
    // The reply comes after the server has written the pixels, so data() can be read as soon as
    // this returns. The reply holds only metadata; the next read into this segment overwrites the
    // picture.
    xcb_shm_get_image_reply_t *r = xcb_shm_get_image_reply(
        x.conn,
        xcb_shm_get_image(x.conn, drawable, int16_t(x0), int16_t(y0), uint16_t(w), uint16_t(h), ~0u,
                          XCB_IMAGE_FORMAT_Z_PIXMAP, seg_, 0),
        &err);
    free(err);
    if (!r)
        return false;
    free(r);
    return true;
}

// ---------------------------------------------------------------------------

FrameCapture::~FrameCapture()
{
    // Destruction may come from outside the graphics context, so it is entered here. The segment
    // is released by its own destructor.
    if (tex_) {
        obs_enter_graphics();
        gs_texture_destroy(tex_);
        obs_leave_graphics();
    }
}

bool FrameCapture::grab(XcbConnection &x, xcb_drawable_t drawable, int x0, int y0, uint32_t w, uint32_t h, bool alpha)
{
    if (!x.ok() || w == 0 || h == 0)
        return false;
    const size_t bytes = size_t(w) * h * 4;
    // When the segment cannot be attached, the plain request below takes over. When the attach
    // worked but the read fails, the grab fails without a second try, as the drawable itself is
    // the likely cause.
    if (x.hasShm && shm_.ensure(x, bytes)) {
        if (!shm_.getImage(x, drawable, x0, y0, w, h))
            return false;
        upload(shm_.data(), w, h, alpha);
        return true;
    }
    xcb_generic_error_t *err = nullptr;
    xcb_get_image_reply_t *r = xcb_get_image_reply(
        x.conn,
        xcb_get_image(x.conn, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, int16_t(x0), int16_t(y0), uint16_t(w), uint16_t(h),
                      ~0u),
        &err);
    free(err);
    if (!r)
        return false;
    // The pixels lie inside the reply, so the upload must come before free(r). The length check
    // keeps the upload from reading beyond a shorter reply.
    if (size_t(xcb_get_image_data_length(r)) >= bytes)
        upload(xcb_get_image_data(r), w, h, alpha);
    free(r);
    return true;
}

void FrameCapture::upload(const uint8_t *data, uint32_t w, uint32_t h, bool alpha)
{
    // Size and format are fixed when a texture is made, so a change in either means a new one. In
    // the steady case only the pixels are replaced.
    if (!tex_ || texW_ != w || texH_ != h || texAlpha_ != alpha) {
        if (tex_)
            gs_texture_destroy(tex_);
        // GS_BGRX makes the fourth byte count as opaque, for drawables whose fourth byte carries
        // no alpha. If creation fails the sizes become 0 and the null tex_ makes the next upload
        // try again.
        tex_ = gs_texture_create(w, h, alpha ? GS_BGRA : GS_BGRX, 1, nullptr, GS_DYNAMIC);
        texW_ = tex_ ? w : 0;
        texH_ = tex_ ? h : 0;
        texAlpha_ = alpha;
    }
    if (tex_)
        gs_texture_set_image(tex_, data, w * 4, false);
}

void FrameCapture::render(gs_effect_t *effect)
{
    if (!tex_ || !effect)
        return;
    gs_effect_set_texture(gs_effect_get_param_by_name(effect, "image"), tex_);
    gs_draw_sprite(tex_, 0, texW_, texH_);
}

void FrameCapture::clear()
{
    // Only the texture goes; the shared segment stays attached so that a later grab can reuse it.
    texW_ = texH_ = 0;
    if (tex_) {
        gs_texture_destroy(tex_);
        tex_ = nullptr;
    }
}

// ---------------------------------------------------------------------------

bool CpuFrameReader::read(XcbConnection &x, xcb_drawable_t drawable, int x0, int y0, uint32_t w, uint32_t h,
                          CursorOverlay *cursor)
{
    if (!x.ok() || !x.hasShm || w == 0 || h == 0)
        return false;
    // The read goes into the segment that is not current, so with current_ at 0 next is 1. If it
    // fails, current_ has not moved and data() still gives the last good picture.
    const int next = 1 - current_;
    ShmSegment &segment = segments_[next];
    if (!segment.getImage(x, drawable, x0, y0, w, h))
        return false;
    // The pointer is blended in before the comparison, so that a pointer moving over a still
    // screen counts as a new picture.
    if (cursor)
        cursor->blendInto(x, x0, y0, segment.data(), w * 4, w, h);
    // The area test also guards the memcmp: only with equal sizes is the older segment known to
    // hold w * h * 4 bytes. The first read has no predecessor and takes serial_ from 0 to 1.
    const bool sameArea = previousValid_ && x0 == x0_ && y0 == y0_ && w == w_ && h == h_;
    if (!sameArea || memcmp(segment.data(), segments_[current_].data(), size_t(w) * h * 4) != 0)
        ++serial_;
    current_ = next;
    previousValid_ = true;
    x0_ = x0;
    y0_ = y0;
    w_ = w;
    h_ = h;
    return true;
}

// ---------------------------------------------------------------------------

CursorOverlay::~CursorOverlay()
{
    if (tex_) {
        obs_enter_graphics();
        gs_texture_destroy(tex_);
        obs_leave_graphics();
    }
}

bool CursorOverlay::hasXfixes(XcbConnection &x)
{
    // The question is put to the server once per overlay and the answer kept, a negative one
    // included. XFixes expects a client to announce its version before it sends other requests, so
    // this must precede the first cursor request.
    if (!checked_) {
        checked_ = true;
        const xcb_query_extension_reply_t *ext = xcb_get_extension_data(x.conn, &xcb_xfixes_id);
        if (ext && ext->present) {
            xcb_xfixes_query_version_reply_t *v =
                xcb_xfixes_query_version_reply(x.conn, xcb_xfixes_query_version(x.conn, 4, 0), nullptr);
            hasXfixes_ = v != nullptr;
            free(v);
        }
    }
    return hasXfixes_ && x.ok();
}

xcb_xfixes_get_cursor_image_reply_t *CursorOverlay::cursorImage(XcbConnection &x)
{
    if (!hasXfixes(x))
        return nullptr;
    return xcb_xfixes_get_cursor_image_reply(x.conn, xcb_xfixes_get_cursor_image(x.conn), nullptr);
}

void CursorOverlay::update(XcbConnection &x, int originX, int originY)
{
    // Clearing this first hides the pointer whenever no image can be had, instead of leaving it at
    // its old place.
    valid_ = false;
    xcb_xfixes_get_cursor_image_reply_t *r = cursorImage(x);
    if (!r)
        return;
    if (r->width && r->height) {
        // The image is uploaded only when the server's cursor serial or the size changes; a mere
        // movement updates x_ and y_ alone.
        if (!tex_ || r->cursor_serial != serial_ || r->width != w_ || r->height != h_) {
            // The image goes into the corner of a square texture whose side
            // is a power of two, the rest left clear: a software renderer
            // builds its code for drawing a texture anew for a size of the
            // other kind, which held every frame up as a pointer of another
            // size first showed.
            uint32_t side = 64;
            while (side < r->width || side < r->height)
                side *= 2;
            if (tex_ && side != texSide_) {
                gs_texture_destroy(tex_);
                tex_ = nullptr;
            }
            if (!tex_) {
                tex_ = gs_texture_create(side, side, GS_BGRA, 1, nullptr, GS_DYNAMIC);
                texSide_ = tex_ ? side : 0;
            }
            if (tex_) {
                // Assigning zeros to the whole square wipes what a larger, earlier pointer left
                // outside the new image. Rows are copied one by one because the source is r->width
                // wide and the square is side wide.
                padded_.assign(size_t(side) * side, 0);
                const uint32_t *image = xcb_xfixes_get_cursor_image_cursor_image(r);
                for (uint32_t row = 0; row < r->height; ++row)
                    std::copy_n(image + size_t(row) * r->width, r->width, padded_.begin() + size_t(row) * side);
                gs_texture_set_image(tex_, reinterpret_cast<const uint8_t *>(padded_.data()), side * 4, false);
            }
            serial_ = r->cursor_serial;
            w_ = r->width;
            h_ = r->height;
        }
        // The reported position is that of the hotspot, so the hotspot offset is taken off to get
        // the image's corner. At x 500 with xhot 4 and originX 100 the result is 396; it turns
        // negative when the pointer hangs over the left edge.
        x_ = r->x - r->xhot - originX;
        y_ = r->y - r->yhot - originY;
        valid_ = tex_ != nullptr;
    }
    free(r);
}

void CursorOverlay::render(gs_effect_t *effect, uint32_t areaW, uint32_t areaH)
{
    // The casts to int matter because x_ and y_ can be negative and would become huge in an
    // unsigned comparison. With x_ at -20 and w_ at 16 the sum is -4, so nothing is drawn.
    if (!valid_ || !effect || x_ >= int(areaW) || y_ >= int(areaH) || x_ + int(w_) <= 0 || y_ + int(h_) <= 0)
        return;
    gs_blend_state_push();
    // The cursor image comes premultiplied.
    gs_blend_function(GS_BLEND_ONE, GS_BLEND_INVSRCALPHA);
    gs_matrix_push();
    gs_matrix_translate3f(float(x_), float(y_), 0.0f);
    gs_effect_set_texture(gs_effect_get_param_by_name(effect, "image"), tex_);
    // The full square is drawn, padding included; its zero pixels leave the background unchanged
    // under this blend.
    gs_draw_sprite(tex_, 0, texSide_, texSide_);
    gs_matrix_pop();
    gs_blend_state_pop();
}

void CursorOverlay::clear()
{
    // This only hides the pointer. The texture and its serial stay, so update() can show the same
    // image again without an upload.
    valid_ = false;
}

void CursorOverlay::blendInto(XcbConnection &x, int originX, int originY, uint8_t *pixels, uint32_t linesize,
                              uint32_t areaW, uint32_t areaH)
{
    xcb_xfixes_get_cursor_image_reply_t *r = cursorImage(x);
    if (!r)
        return;
    // ARGB, premultiplied: what the drawn overlay blends with (one, 1 - alpha).
    const uint32_t *image = xcb_xfixes_get_cursor_image_cursor_image(r);
    const int left = r->x - r->xhot - originX;
    const int top = r->y - r->yhot - originY;
    // Starting at -top skips the rows above the area: with top at -5 drawing begins at row 5. The
    // columns are clipped the same way, so nothing is written outside the picture.
    for (int row = std::max(0, -top); row < int(r->height) && top + row < int(areaH); ++row) {
        uint8_t *line = pixels + size_t(top + row) * linesize;
        for (int col = std::max(0, -left); col < int(r->width) && left + col < int(areaW); ++col) {
            const uint32_t argb = image[size_t(row) * r->width + size_t(col)];
            const uint32_t alpha = argb >> 24;
            if (!alpha)
                continue;
            uint8_t *px = line + size_t(left + col) * 4;
            // Channel 0 is blue in the low bits of argb and in byte 0 of the BGRX pixel, so shift
            // and index run together. The fourth byte is left alone.
            for (int c = 0; c < 3; ++c) {
                const uint32_t src = (argb >> (8 * c)) & 0xFF;
                // Adding 127 rounds the division to nearest. With src 128, alpha 128 and 200
                // underneath, (200 * 127 + 127) / 255 is 100 and the sum 228. The cap prevents
                // wrapping when a colour exceeds its alpha.
                px[c] = uint8_t(std::min<uint32_t>(255, src + (px[c] * (255 - alpha) + 127) / 255));
            }
        }
    }
    free(r);
}

// ---------------------------------------------------------------------------

namespace {

std::string propertyText(XcbConnection &x, xcb_window_t w, xcb_atom_t prop, xcb_atom_t type)
{
    // The length is counted in 32-bit units, so 4096 allows 16384 bytes and longer text is cut. If
    // the property has another type than asked for, the server sends no value and the result is
    // empty.
    xcb_get_property_reply_t *r =
        xcb_get_property_reply(x.conn, xcb_get_property(x.conn, 0, w, prop, type, 0, 4096), nullptr);
    std::string s;
    if (r && r->type != XCB_ATOM_NONE) {
        const int len = xcb_get_property_value_length(r);
        s.assign(static_cast<const char *>(xcb_get_property_value(r)), size_t(len));
    }
    free(r);
    return s;
}

uint32_t propertyCardinal(XcbConnection &x, xcb_window_t w, xcb_atom_t prop, bool &found)
{
    // found tells a stored 0 from a property that is absent or too short.
    found = false;
    xcb_get_property_reply_t *r =
        xcb_get_property_reply(x.conn, xcb_get_property(x.conn, 0, w, prop, XCB_ATOM_CARDINAL, 0, 1), nullptr);
    uint32_t v = 0;
    if (r && xcb_get_property_value_length(r) >= 4) {
        v = *static_cast<const uint32_t *>(xcb_get_property_value(r));
        found = true;
    }
    free(r);
    return v;
}

std::string executableOf(uint32_t pid)
{
    char link[64];
    snprintf(link, sizeof(link), "/proc/%u/exe", pid);
    char buf[PATH_MAX];
    // readlink adds no terminator, so one byte is held back for it. The link cannot be read for a
    // process that has ended or is closed to this user; the name then stays empty.
    const ssize_t n = readlink(link, buf, sizeof(buf) - 1);
    if (n <= 0)
        return {};
    buf[n] = 0;
    const char *slash = strrchr(buf, '/');
    // Only the file name is kept: "/usr/bin/xterm" gives "xterm".
    return slash ? slash + 1 : buf;
}

} // namespace

std::string WindowInfo::encoded() const
{
    return escapeIdPart(title) + ":" + escapeIdPart(windowClass) + ":" + escapeIdPart(executable);
}

bool windowInfo(XcbConnection &x, xcb_window_t w, WindowInfo &out)
{
    // Atoms are numbers given out by one server, so they are cached together with the connection
    // they came from. This saves three round trips per window, and being thread-local it needs no
    // lock.
    static thread_local xcb_connection_t *atomsFor = nullptr;
    static thread_local xcb_atom_t netWmName, utf8, netWmPid;
    if (atomsFor != x.conn) {
        netWmName = x.atom("_NET_WM_NAME");
        utf8 = x.atom("UTF8_STRING");
        netWmPid = x.atom("_NET_WM_PID");
        atomsFor = x.conn;
    }
    out = WindowInfo();
    out.id = w;
    out.title = propertyText(x, w, netWmName, utf8);
    // Older clients set only WM_NAME, in varying encodings, hence the request for any type.
    if (out.title.empty())
        out.title = propertyText(x, w, XCB_ATOM_WM_NAME, XCB_ATOM_ANY);
    const std::string cls = propertyText(x, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING);
    // WM_CLASS holds "instance\0class\0".
    const size_t nul = cls.find('\0');
    // For "xterm\0XTerm\0" nul is 5, c becomes "XTerm\0" and the part before its terminator is
    // "XTerm". Without a first terminator the class stays empty.
    if (nul != std::string::npos) {
        std::string c = cls.substr(nul + 1);
        const size_t end = c.find('\0');
        out.windowClass = end == std::string::npos ? c : c.substr(0, end);
    }
    bool hasPid = false;
    const uint32_t pid = propertyCardinal(x, w, netWmPid, hasPid);
    if (hasPid) {
        out.pid = pid;
        out.executable = executableOf(pid);
    }
    // A window with neither title nor class gives false, which listTopLevelWindows() uses to tell
    // application windows from bare frames.
    return !out.title.empty() || !out.windowClass.empty();
}

std::vector<WindowInfo> listTopLevelWindows(XcbConnection &x)
{
    std::vector<WindowInfo> result;
    if (!x.ok())
        return result;
    const xcb_window_t root = x.screen->root;
    std::vector<xcb_window_t> candidates;

    // With a window manager its client list names the application windows;
    // without one they are the mapped children of the root (or, inside a
    // frame, the frame's children).
    const xcb_atom_t clientList = x.atom("_NET_CLIENT_LIST");
    xcb_get_property_reply_t *r = xcb_get_property_reply(
        x.conn, xcb_get_property(x.conn, 0, root, clientList, XCB_ATOM_WINDOW, 0, 4096), nullptr);
    if (r && xcb_get_property_value_length(r) > 0) {
        const auto *ids = static_cast<const xcb_window_t *>(xcb_get_property_value(r));
        candidates.assign(ids, ids + xcb_get_property_value_length(r) / 4);
    }
    free(r);

    // An existing but empty client list leads here as well as a missing one.
    if (candidates.empty()) {
        xcb_query_tree_reply_t *tree = xcb_query_tree_reply(x.conn, xcb_query_tree(x.conn, root), nullptr);
        if (tree) {
            const xcb_window_t *kids = xcb_query_tree_children(tree);
            for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
                xcb_get_window_attributes_reply_t *a =
                    xcb_get_window_attributes_reply(x.conn, xcb_get_window_attributes(x.conn, kids[i]), nullptr);
                // Override-redirect windows, such as menus and tooltips, bypass the window manager
                // and are not wanted in the list.
                const bool viewable = a && a->map_state == XCB_MAP_STATE_VIEWABLE && !a->override_redirect;
                free(a);
                if (!viewable)
                    continue;
                WindowInfo info;
                if (windowInfo(x, kids[i], info)) {
                    candidates.push_back(kids[i]);
                    continue;
                }
                // A child without title or class is taken for a frame, and its own children are
                // examined, one level deep and no further.
                xcb_query_tree_reply_t *sub = xcb_query_tree_reply(x.conn, xcb_query_tree(x.conn, kids[i]), nullptr);
                if (sub) {
                    const xcb_window_t *sk = xcb_query_tree_children(sub);
                    for (int j = 0; j < xcb_query_tree_children_length(sub); ++j)
                        if (windowInfo(x, sk[j], info))
                            candidates.push_back(sk[j]);
                    free(sub);
                }
            }
            free(tree);
        }
    }

    // The details are read afresh for every candidate, so a window that has vanished since it was
    // collected usually drops out here.
    for (xcb_window_t w : candidates) {
        WindowInfo info;
        if (windowInfo(x, w, info))
            result.push_back(std::move(info));
    }
    return result;
}

} // namespace zcap
