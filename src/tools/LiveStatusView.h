#pragma once

#include "ILiveStatusView.h"

#include <QWidget>

class QLabel;

// Bit rate, processor use and frame rate side by side.
class LiveStatusView : public QWidget, public ILiveStatusView {
    Q_OBJECT

public:
    explicit LiveStatusView(QWidget *parent = nullptr);

    void setBitrate(double bitsPerSecond) override;
    void setCpuUsage(double percent) override;
    void setFrameRate(double fps) override;

private:
    QLabel *bitrateLabel = nullptr;
    QLabel *cpuLabel = nullptr;
    QLabel *fpsLabel = nullptr;
};
