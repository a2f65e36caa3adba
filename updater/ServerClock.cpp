/*
 * Reads the X server's time by making a harmless property change on a private window and taking
 * the stamp of the resulting event. The connection is opened on the first request and reused, and
 * each request blocks until the server answers or the connection breaks.
 */
#include "ServerClock.h"

#include <xcb/xcb.h>

#include <cstdlib>

ServerClock::~ServerClock()
{
    if (connection)
        xcb_disconnect(connection);
}

bool ServerClock::connect()
{
    // Only one attempt is made: after a failed connect or a broken connection, later calls return
    // false at once.
    if (tried)
        return connection != nullptr;
    tried = true;
    int screenNumber = 0;
    xcb_connection_t *c = xcb_connect(nullptr, &screenNumber);
    if (xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        return false;
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < screenNumber && it.rem; ++i)
        xcb_screen_next(&it);
    if (!it.rem) {
        xcb_disconnect(c);
        return false;
    }
    // An unmapped input-only window whose property changes come back stamped
    // with the server's time.
    window = xcb_generate_id(c);
    const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(c, 0, window, it.data->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT,
                      XCB_CW_EVENT_MASK, &mask);
    connection = c;
    return true;
}

std::optional<uint32_t> ServerClock::now()
{
    if (!connect())
        return std::nullopt;
    // Appending zero bytes leaves the property's content as it is but still produces a
    // PropertyNotify event.
    xcb_change_property(connection, XCB_PROP_MODE_APPEND, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, 0, nullptr);
    xcb_flush(connection);
    while (xcb_generic_event_t *event = xcb_wait_for_event(connection)) {
        // The mask drops the top bit, which marks events sent by another client.
        const bool notify = (event->response_type & 0x7f) == XCB_PROPERTY_NOTIFY;
        const uint32_t time = notify ? reinterpret_cast<xcb_property_notify_event_t *>(event)->time : 0;
        std::free(event);
        if (notify)
            return time;
    }
    // The connection broke: the server is gone.
    xcb_disconnect(connection);
    connection = nullptr;
    return std::nullopt;
}
