#pragma once

// The sign-in window and the class main window, or plain stand-ins while those
// windows are not part of the build yet. Included by the application object and
// main only; everyone else includes the real headers.

#include <QWidget>

#if __has_include("widgets/LoginWindow.h")
#include "widgets/LoginWindow.h"
#define ZENTA_HAS_LOGIN_WINDOW 1
#else
#define ZENTA_HAS_LOGIN_WINDOW 0
// Stand-in: an empty window titled with the product name, so that the
// single-instance guard has a window to restore and raise.
class LoginWindow : public QWidget {
public:
    explicit LoginWindow(QWidget *parent = nullptr);
};
#endif

#if __has_include("livewindow/LiveWindow.h")
#include "livewindow/LiveWindow.h"
#define ZENTA_HAS_LIVE_WINDOW 1
#else
#define ZENTA_HAS_LIVE_WINDOW 0
class LiveWindow : public QWidget {
};
#if __has_include("livewindow/LiveWindowPlaceholder.h")
#include "livewindow/LiveWindowPlaceholder.h"
#define ZENTA_HAS_LIVE_WINDOW_PLACEHOLDER 1
#endif
#endif

#if __has_include("widgets/BaseWindow.h")
#include "widgets/BaseWindow.h"
#define ZENTA_HAS_RESIZE_FILTER 1
#else
#define ZENTA_HAS_RESIZE_FILTER 0
#endif
