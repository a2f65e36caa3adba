#pragma once

#include <QObject>
#include <QTimer>

#include <cstdint>
#include <unordered_set>

class ILiveStatusView;
class IClassEngine;
struct os_cpu_usage_info;

// Samples the class stream's health every 2000 ms and pushes it to every
// registered view: the mean upload bitrate of the last period, the program's
// processor use and the frame rate of the frames reaching the encoders
// (libobs's render rate while nothing is encoded).
class LiveStatusPresenter : public QObject {
    Q_OBJECT

public:
    LiveStatusPresenter(IClassEngine *window, QObject *parent = nullptr);
    ~LiveStatusPresenter() override;

    void addView(ILiveStatusView *view);
    void removeView(ILiveStatusView *view);
    // Shows a reconnect (or its end) at once, without waiting for the next
    // sample; the samples also read it from the stream output.
    void setReconnecting(bool reconnecting);

    bool isSampling() const { return timer.isActive(); }

    // Bits per second of `currentBytes - lastBytes` over the elapsed time;
    // a count below the last one (a new output) counts from zero.
    static uint64_t bitrate(uint64_t currentBytes, uint64_t lastBytes, uint64_t elapsedNs);

private slots:
    void update();

private:
    std::unordered_set<ILiveStatusView *> views;
    QTimer timer;
    uint64_t lastTime = 0;
    os_cpu_usage_info *cpuUsage = nullptr;
    uint64_t lastBytes = 0;
    uint64_t lastFrames = 0;
    bool lastFramesActive = false;
    IClassEngine *window = nullptr;
    bool reconnecting = false;
};
