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
// processor use and the new pictures a second that reached the encoders
// (frames repeating the picture before for want of a new one not counted,
// never more than the output's frame rate; none while nothing is encoded).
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
    // New pictures a second over `elapsedNs` in which `fresh` frames were
    // handed to the encoders with a picture made for them and `skipped`
    // frames were left out for busy encoders, at most `outputFps`; below 0
    // when there is no time to tell it over.
    static double newPicturesPerSecond(uint64_t fresh, uint64_t skipped, uint64_t elapsedNs, double outputFps);

private slots:
    void update();

private:
    std::unordered_set<ILiveStatusView *> views;
    QTimer timer;
    uint64_t lastTime = 0;
    os_cpu_usage_info *cpuUsage = nullptr;
    uint64_t lastBytes = 0;
    uint64_t lastFresh = 0, lastSkipped = 0, lastDropped = 0;
    bool lastFramesActive = false;
    IClassEngine *window = nullptr;
    bool reconnecting = false;
};
