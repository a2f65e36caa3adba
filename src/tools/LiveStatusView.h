#pragma once

#include "ILiveStatusView.h"

#include <QWidget>

class QLabel;

// The bitrate, processor and frame-rate figures in a row; while the stream
// reconnects, a note in front of them says so.
class LiveStatusView : public QWidget, public ILiveStatusView {
    Q_OBJECT

public:
    explicit LiveStatusView(QWidget *parent = nullptr);

    void setBitrate(uint64_t bitsPerSecond) override;
    void setCpuUsage(double percent) override;
    void setFps(double fps) override;
    void setReconnecting(bool reconnecting) override;

    static QString bitrateText(uint64_t bitsPerSecond);
    static QString cpuUsageText(double percent);
    static QString fpsText(double fps);

    QLabel *bitrateLabel = nullptr;
    QLabel *cpuUsageLabel = nullptr;
    QLabel *fpsLabel = nullptr;
    QLabel *reconnectingLabel = nullptr;
};
