#pragma once

#include "widgets/BaseWebpage.h"

class DeviceCheckWindow;

// Bridge object "deviceCheckWindow": the device-check page reports that the
// teacher has finished the check.
class DeviceCheckWindowDelegate : public QObject {
    Q_OBJECT

public:
    explicit DeviceCheckWindowDelegate(DeviceCheckWindow *window);

public slots:
    void accepted();

private:
    DeviceCheckWindow *window;
};

// The platform's device-check page, window-modal, 700x492. Only the
// platform's own site may use the camera and microphone from it.
class DeviceCheckWindow : public BaseWebpage {
    Q_OBJECT

public:
    DeviceCheckWindow(QString url, QWidget *parent = nullptr);

    // Whether a page of `origin` may have `feature` (a QWebEnginePage::Feature).
    static bool permits(const QUrl &origin, int feature);

signals:
    // The page has finished the check; the window has closed.
    void accepted();
};
