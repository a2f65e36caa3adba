#pragma once

#include <QPoint>

struct xcb_connection_t;

// The X pointer driven through the XTEST extension: the events the server
// then sends are those of a real mouse. Each call returns once the server has
// handled it.
class XPointer {
public:
    XPointer();
    ~XPointer();
    XPointer(const XPointer &) = delete;
    XPointer &operator=(const XPointer &) = delete;

    bool ok() const;
    void moveTo(const QPoint &global);
    void press(int button = 1);
    void release(int button = 1);

    // What the X server has: the pointer's place, the top-level window under
    // it (a child of the root) and the buttons held down. For failure
    // messages: which window took a press that a widget never had.
    struct State {
        QPoint at;
        unsigned int topWindow = 0;
        unsigned int buttons = 0;
    };
    State state() const;

private:
    void fake(int type, int detail, const QPoint &at);

    xcb_connection_t *connection = nullptr;
    unsigned int root = 0;
    bool hasXTest = false;
};
