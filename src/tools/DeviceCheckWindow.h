#pragma once

#include "WebPageWindow.h"

// The platform's device check page, window-modal, 700x492.
class DeviceCheckWindow : public WebPageWindow {
    Q_OBJECT

public:
    DeviceCheckWindow(QString url, QWidget *parent = nullptr);
};
