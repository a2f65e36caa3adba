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

private:
    void fake(int type, int detail, const QPoint &at);

    xcb_connection_t *connection = nullptr;
    unsigned int root = 0;
    bool hasXTest = false;
};
