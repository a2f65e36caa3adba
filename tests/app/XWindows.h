#pragma once

#include <QList>
#include <QString>

// Top-level X windows of the display in $DISPLAY, for tests that watch other
// processes' windows. Kept apart: Xlib's macros break Qt headers.
struct XTopLevel {
    unsigned long id = 0;
    qint64 pid = 0;   // _NET_WM_PID, 0 when unset
    QString title;    // _NET_WM_NAME, else WM_NAME
};

// Mapped top-level windows, bottom of the stack first.
QList<XTopLevel> xTopLevelWindows();

// Asks the window to close, as a window manager's close button does.
bool xCloseWindow(unsigned long id);
