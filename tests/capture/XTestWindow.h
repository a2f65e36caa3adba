#pragma once

#include <QColor>
#include <QString>

#include <cstdint>

// A plain X window of one colour for capture tests, made with its own xcb
// connection (name, class and _NET_WM_PID set like an application's).
class XTestWindow {
public:
    XTestWindow(const QString &title, const QString &windowClass, int x, int y, int width, int height,
                const QColor &color);
    ~XTestWindow();
    XTestWindow(const XTestWindow &) = delete;
    XTestWindow &operator=(const XTestWindow &) = delete;

    bool ok() const { return window_ != 0; }
    uint32_t id() const { return window_; }
    void setColor(const QColor &color);
    void move(int x, int y);
    void resize(int width, int height);
    // Unmaps (hides) or maps (shows) the window.
    void setMapped(bool mapped);
    void destroy();
    // Waits until the server has handled every request sent so far.
    void sync();
    // Moves the mouse pointer to a root position.
    void warpPointer(int x, int y);

private:
    struct xcb_connection_t *conn_ = nullptr;
    uint32_t window_ = 0;
};
