/*
 * Puts a window filled with one colour on an X server and changes it on request, over a connection
 * of its own. Requests are only queued by xcb, so the operations end in sync(), whose round trip
 * sends them and waits until the server has handled them. A window_ of 0 means there is no window,
 * and the calls that change it then do nothing.
 */
#include "XTestWindow.h"

#include <xcb/xcb.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {
xcb_atom_t atom(xcb_connection_t *c, const char *name)
{
    // The 0 makes the server create the atom if it does not exist yet. Each call waits for a
    // reply, which is null on failure.
    xcb_intern_atom_reply_t *r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(strlen(name)), name), nullptr);
    const xcb_atom_t a = r ? r->atom : XCB_ATOM_NONE;
    free(r);
    return a;
}

uint32_t pixelOf(const QColor &c)
{
    // Packs as 0xRRGGBB, so (255, 128, 0) gives 0xFF8000; alpha is dropped.
    return uint32_t(c.red()) << 16 | uint32_t(c.green()) << 8 | uint32_t(c.blue());
}
} // namespace

XTestWindow::XTestWindow(const QString &title, const QString &windowClass, int x, int y, int width, int height,
                         const QColor &color)
{
    conn_ = xcb_connect(nullptr, nullptr);
    // xcb_connect returns an object even on failure, so the destructor still disconnects it, while
    // window_ stays 0 and ok() is false.
    if (xcb_connection_has_error(conn_))
        return;
    xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
    window_ = xcb_generate_id(conn_);
    const uint32_t values[] = {pixelOf(color)};
    xcb_create_window(conn_, XCB_COPY_FROM_PARENT, window_, screen->root, int16_t(x), int16_t(y), uint16_t(width),
                      uint16_t(height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      XCB_CW_BACK_PIXEL, values);
    const QByteArray t = title.toUtf8();
    xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, window_, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                        uint32_t(t.size()), t.constData());
    xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, window_, atom(conn_, "_NET_WM_NAME"),
                        atom(conn_, "UTF8_STRING"), 8, uint32_t(t.size()), t.constData());
    const QByteArray c = windowClass.toUtf8();
    // WM_CLASS holds instance and class, each ending in a null byte: "Demo" becomes
    // "demo\0Demo\0", 10 bytes.
    QByteArray cls = c.toLower() + '\0' + c + '\0';
    xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, window_, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                        uint32_t(cls.size()), cls.constData());
    const uint32_t pid = uint32_t(getpid());
    xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, window_, atom(conn_, "_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1,
                        &pid);
    xcb_map_window(conn_, window_);
    sync();
}

XTestWindow::~XTestWindow()
{
    destroy();
    if (conn_)
        xcb_disconnect(conn_);
}

void XTestWindow::setColor(const QColor &color)
{
    if (!window_)
        return;
    const uint32_t pixel = pixelOf(color);
    xcb_change_window_attributes(conn_, window_, XCB_CW_BACK_PIXEL, &pixel);
    // A new background pixel alone repaints nothing. Zero width and height clear through to the
    // window's far edges.
    xcb_clear_area(conn_, 0, window_, 0, 0, 0, 0);
    sync();
}

void XTestWindow::move(int x, int y)
{
    if (!window_)
        return;
    const uint32_t values[] = {uint32_t(x), uint32_t(y)};
    xcb_configure_window(conn_, window_, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, values);
    sync();
}

void XTestWindow::resize(int width, int height)
{
    if (!window_)
        return;
    const uint32_t values[] = {uint32_t(width), uint32_t(height)};
    xcb_configure_window(conn_, window_, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, values);
    xcb_clear_area(conn_, 0, window_, 0, 0, 0, 0);
    sync();
}

void XTestWindow::setMapped(bool mapped)
{
    if (!window_)
        return;
    if (mapped)
        xcb_map_window(conn_, window_);
    else
        xcb_unmap_window(conn_, window_);
    sync();
}

void XTestWindow::destroy()
{
    if (!window_)
        return;
    xcb_destroy_window(conn_, window_);
    // Makes a second call, such as the destructor's, harmless.
    window_ = 0;
    sync();
}

void XTestWindow::sync()
{
    if (!conn_)
        return;
    // The server answers a connection's requests in order, so this reply proves the earlier ones
    // were handled; its content is unused.
    free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
}

void XTestWindow::warpPointer(int x, int y)
{
    if (!conn_)
        return;
    xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
    xcb_warp_pointer(conn_, XCB_NONE, screen->root, 0, 0, 0, 0, int16_t(x), int16_t(y));
    sync();
}
