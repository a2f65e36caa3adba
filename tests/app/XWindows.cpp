/*
 * Lists the viewable windows directly under the X root and asks a window to close. Both use one
 * connection, opened on first use and kept for the process; if it cannot be opened, the list is
 * empty and closing reports false. Properties pass through one helper that turns a number into
 * decimal text, which the list parses back.
 */
#include "XWindows.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

Display *display()
{
    static Display *d = XOpenDisplay(nullptr);
    return d;
}

QByteArray property(Display *d, Window w, Atom name, Atom type)
{
    Atom actualType;
    int format;
    unsigned long items, after;
    unsigned char *data = nullptr;
    QByteArray value;
    if (XGetWindowProperty(d, w, name, 0, 4096, False, type, &actualType, &format, &items, &after, &data) ==
            Success &&
        data) {
        value = QByteArray(reinterpret_cast<char *>(data), int(items * (format / 8)));
        // Xlib hands 32-bit items over as longs, whatever the size of a long, so the first is read
        // as one; a process id of 1234 becomes the text "1234".
        if (format == 32 && type == XA_CARDINAL && items > 0)
            value = QByteArray::number(qint64(*reinterpret_cast<unsigned long *>(data)));
        XFree(data);
    }
    return value;
}

} // namespace

QList<XTopLevel> xTopLevelWindows()
{
    QList<XTopLevel> result;
    Display *d = display();
    if (!d)
        return result;
    XSync(d, False);
    Window root, parent, *children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count))
        return result;
    const Atom pidAtom = XInternAtom(d, "_NET_WM_PID", False);
    const Atom nameAtom = XInternAtom(d, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    for (unsigned int i = 0; i < count; ++i) {
        XWindowAttributes attributes;
        if (!XGetWindowAttributes(d, children[i], &attributes) || attributes.map_state != IsViewable)
            continue;
        XTopLevel window;
        window.id = children[i];
        // Without the property the text is empty and pid becomes 0.
        window.pid = property(d, children[i], pidAtom, XA_CARDINAL).toLongLong();
        QByteArray title = property(d, children[i], nameAtom, utf8);
        if (title.isEmpty())
            title = property(d, children[i], XA_WM_NAME, XA_STRING);
        window.title = QString::fromUtf8(title);
        result << window;
    }
    if (children)
        XFree(children);
    return result;
}

bool xCloseWindow(unsigned long id)
{
    Display *d = display();
    if (!d)
        return false;
    XEvent event = {};
    event.xclient.type = ClientMessage;
    event.xclient.window = id;
    event.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = long(XInternAtom(d, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    // An empty mask sends the event to the client that created the window; true means it was sent,
    // not that the window closed.
    const bool sent = XSendEvent(d, id, False, NoEventMask, &event) != 0;
    XFlush(d);
    return sent;
}
