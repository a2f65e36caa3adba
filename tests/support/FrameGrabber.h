#pragma once

#include <QColor>
#include <QImage>

#include <cstdint>
#include <functional>
#include <mutex>

struct video_data;

// Reads back the program output of libobs: a raw video callback converts
// every output frame to BGRA (RGBA reads zeros) and keeps the newest one.
// Create it after libobs video is set up and destroy it before shutdown.
class FrameGrabber {
public:
    FrameGrabber();
    ~FrameGrabber();
    FrameGrabber(const FrameGrabber &) = delete;
    FrameGrabber &operator=(const FrameGrabber &) = delete;

    quint64 frameCount() const;
    // The newest frame as QImage::Format_ARGB32 (B, G, R, A in memory);
    // null before the first frame.
    QImage latest() const;
    // A pixel of the newest frame; an invalid colour before the first frame.
    QColor pixel(int x, int y) const;

    // How long a wait may last by default. The read-back runs behind the
    // composition by a queue of frames: a second or more when the machine is
    // busy (more under the sanitizers). A check that holds returns at once.
    static constexpr int waitMs = 20000;

    // Waits, processing Qt events, until `check` accepts the newest frame.
    bool waitFor(const std::function<bool(const QImage &)> &check, int timeoutMs = waitMs);
    bool waitForPixel(int x, int y, const QColor &expected, int tolerance = 16, int timeoutMs = waitMs);
    // Waits until `count` more frames have arrived.
    bool waitForFrames(int count, int timeoutMs = waitMs);

    // Called on the video thread with every frame (no copy is made; keep it short).
    // Replacing or clearing it waits for a call in progress to end, so that
    // what the old observer refers to may go right after.
    void setObserver(std::function<void(const QImage &)> observer);
    // The same with the time libobs composed the frame (CLOCK_MONOTONIC, ms):
    // the read-back queue behind it can lag when the machine is busy.
    void setTimedObserver(std::function<void(const QImage &, qint64 composedMs)> observer);

    // An observer for a scope: cleared when the returned object goes, also
    // when a failed check leaves the test early (an observer that refers to
    // the test's locals must not outlive them).
    class Observation {
    public:
        explicit Observation(FrameGrabber *grabber) : grabber_(grabber) {}
        ~Observation() { grabber_->setObserver(nullptr); }
        Observation(const Observation &) = delete;
        Observation &operator=(const Observation &) = delete;

    private:
        FrameGrabber *grabber_;
    };
    [[nodiscard]] Observation observe(std::function<void(const QImage &)> observer)
    {
        setObserver(std::move(observer));
        return Observation(this);
    }
    [[nodiscard]] Observation observeTimed(std::function<void(const QImage &, qint64 composedMs)> observer)
    {
        setTimedObserver(std::move(observer));
        return Observation(this);
    }

    static bool near(const QColor &a, const QColor &b, int tolerance = 16);

private:
    static void onFrame(void *param, video_data *frame);

    mutable std::mutex mutex_;
    // Held while the observer runs.
    std::mutex observerMutex_;
    QImage image_;
    // The video thread's own: the next frame goes into it.
    QImage spare_;
    quint64 count_ = 0;
    uint32_t width_ = 0, height_ = 0;
    std::function<void(const QImage &, qint64)> observer_;
};
