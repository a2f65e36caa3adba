#pragma once

// The windows that main and the application object create and hold.

#include "livewindow/LiveWindow.h"
#include "widgets/BaseWindow.h"
#include "tools/LoginWindow.h"
