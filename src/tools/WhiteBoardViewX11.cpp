// The whiteboard's place in the X stacking order. Kept apart: Xlib's macros
// break Qt headers.

#include <QWidget>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

void stackWindowTopMost(QWidget *window, bool topMost);

namespace {

Display *stackingDisplay()
{
    // A connection of our own; Qt's is not reachable through public headers.
    static Display *display = XOpenDisplay(nullptr);
    return display;
}

// Whether a window manager that knows the extended hints runs.
bool hasWindowManager(Display *display)
{
    const Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", True);
    if (check == None)
        return false;
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char *data = nullptr;
    const int status = XGetWindowProperty(display, DefaultRootWindow(display), check, 0, 1, False, XA_WINDOW, &type,
                                          &format, &count, &after, &data);
    const bool found = status == Success && type == XA_WINDOW && count == 1;
    if (data)
        XFree(data);
    return found;
}

} // namespace

void stackWindowTopMost(QWidget *window, bool topMost)
{
    if (!window || !window->isWindow())
        return;
    Display *display = stackingDisplay();
    if (!display)
        return;
    const Window id = Window(window->winId());
    if (hasWindowManager(display)) {
        // The manager keeps the window above the others while the state is set.
        XEvent event = {};
        event.xclient.type = ClientMessage;
        event.xclient.window = id;
        event.xclient.message_type = XInternAtom(display, "_NET_WM_STATE", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = topMost ? 1 : 0; // add / remove
        event.xclient.data.l[1] = long(XInternAtom(display, "_NET_WM_STATE_ABOVE", False));
        event.xclient.data.l[3] = 1; // from an application
        XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask,
                   &event);
    }
    if (topMost)
        XRaiseWindow(display, id);
    else
        XLowerWindow(display, id);
    XFlush(display);
}
