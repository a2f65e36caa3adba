/*
 * Drives the pointer over an X connection of its own, apart from Qt's. The constructor finds the
 * root window and the XTEST extension; moves, presses and releases go through fake, which waits
 * for the server, and state asks the server what came of them. If one of these is lacking, the
 * calls do nothing and state returns its defaults.
 */
#include "XPointer.h"

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <cstdlib>

XPointer::XPointer()
{
    int screenNumber = 0;
    connection = xcb_connect(nullptr, &screenNumber);
    if (xcb_connection_has_error(connection))
        return;
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(connection));
    for (int i = 0; i < screenNumber && it.rem; ++i)
        xcb_screen_next(&it);
    if (it.rem)
        root = it.data->root;
    const xcb_query_extension_reply_t *ext = xcb_get_extension_data(connection, &xcb_test_id);
    hasXTest = ext && ext->present;
}

XPointer::~XPointer()
{
    // xcb_connect gives an object even when it fails, so that one is freed here too.
    if (connection)
        xcb_disconnect(connection);
}

bool XPointer::ok() const
{
    return connection && !xcb_connection_has_error(connection) && root && hasXTest;
}

void XPointer::fake(int type, int detail, const QPoint &at)
{
    if (!ok())
        return;
    xcb_test_fake_input(connection, uint8_t(type), uint8_t(detail), XCB_CURRENT_TIME, root, int16_t(at.x()),
                        int16_t(at.y()), 0);
    // A round trip: the server has handled the event when it answers.
    free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
}

void XPointer::moveTo(const QPoint &global)
{
    fake(XCB_MOTION_NOTIFY, 0, global);
}

void XPointer::press(int button)
{
    // XTEST ignores the position for buttons: the empty point moves nothing.
    fake(XCB_BUTTON_PRESS, button, QPoint());
}

void XPointer::release(int button)
{
    fake(XCB_BUTTON_RELEASE, button, QPoint());
}

XPointer::State XPointer::state() const
{
    State state;
    if (!ok())
        return state;
    if (xcb_query_pointer_reply_t *reply = xcb_query_pointer_reply(connection, xcb_query_pointer(connection, root), nullptr)) {
        state.at = QPoint(reply->root_x, reply->root_y);
        state.topWindow = reply->child;
        // Bits 8 to 12 are buttons 1 to 5: a mask of 0x100 gives 1, the left button.
        state.buttons = (reply->mask >> 8) & 0x1f;
        free(reply);
    }
    return state;
}
