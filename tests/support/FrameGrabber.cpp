/*
 * Receives the output frames of libobs on its video thread and offers them to a test, either to
 * poll or through an observer. Each frame goes to the observer first, then is copied and swapped
 * in as the newest picture while the counter goes up under the same mutex. The waits poll that
 * counter and look at the picture only when it has changed. The observer has a mutex of its own,
 * so a slow one does not block the readers.
 */
#include "FrameGrabber.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTest>

#include <obs.h>

#include <cstdlib>
#include <cstring>

FrameGrabber::FrameGrabber()
{
    obs_video_info ovi = {};
    obs_get_video_info(&ovi);
    width_ = ovi.output_width;
    height_ = ovi.output_height;
    // The size stays that of the output, so no scaling takes place; onFrame reads the buffer with
    // these same dimensions.
    video_scale_info conversion = {};
    conversion.format = VIDEO_FORMAT_BGRA;
    conversion.width = width_;
    conversion.height = height_;
    conversion.range = VIDEO_RANGE_FULL;
    conversion.colorspace = ovi.colorspace;
    obs_add_raw_video_callback(&conversion, &FrameGrabber::onFrame, this);
}

FrameGrabber::~FrameGrabber()
{
    obs_remove_raw_video_callback(&FrameGrabber::onFrame, this);
}

void FrameGrabber::onFrame(void *param, video_data *frame)
{
    auto *self = static_cast<FrameGrabber *>(param);
    // Wraps the buffer of libobs without copying it, so an observer that keeps the picture beyond
    // the call needs a deep copy (QImage::copy).
    const QImage view(frame->data[0], int(self->width_), int(self->height_), int(frame->linesize[0]),
                      QImage::Format_ARGB32);
    {
        std::lock_guard<std::mutex> running(self->observerMutex_);
        // Nanoseconds to milliseconds: 2500000000 becomes 2500.
        if (self->observer_)
            self->observer_(view, qint64(frame->timestamp / 1000000));
    }
    // Copied into the image the frame before last (a new 3.7 MB block per
    // frame costs the sanitizer build so much that this callback fell behind
    // real time, and libobs queues every frame for it: the picture read back
    // trailed the program by a minute and more).
    QImage &spare = self->spare_;
    if (spare.width() != view.width() || spare.height() != view.height())
        spare = QImage(view.size(), QImage::Format_ARGB32);
    // Detaches first when a caller of latest() still holds this image.
    uchar *bits = spare.bits();
    // Four bytes a pixel, so 1280 pixels make 5120 bytes. Rows are copied one by one because the
    // line sizes of the two buffers may differ.
    const size_t row = size_t(view.width()) * 4;
    for (int y = 0; y < view.height(); ++y)
        memcpy(bits + size_t(y) * size_t(spare.bytesPerLine()), view.constScanLine(y), row);
    // The swap only exchanges the two image handles, so readers wait briefly, not for the whole
    // copy.
    std::lock_guard<std::mutex> g(self->mutex_);
    std::swap(self->image_, spare);
    ++self->count_;
}

quint64 FrameGrabber::frameCount() const
{
    std::lock_guard<std::mutex> g(mutex_);
    return count_;
}

QImage FrameGrabber::latest() const
{
    std::lock_guard<std::mutex> g(mutex_);
    return image_;
}

QColor FrameGrabber::pixel(int x, int y) const
{
    const QImage img = latest();
    if (img.isNull() || !img.valid(x, y))
        return QColor();
    return QColor::fromRgba(img.pixel(x, y));
}

bool FrameGrabber::near(const QColor &a, const QColor &b, int tolerance)
{
    // The tolerance is inclusive and applies to each channel alone; alpha is ignored. With 16, a
    // red of 239 matches 255 but 238 does not.
    return a.isValid() && b.isValid() && std::abs(a.red() - b.red()) <= tolerance &&
           std::abs(a.green() - b.green()) <= tolerance && std::abs(a.blue() - b.blue()) <= tolerance;
}

bool FrameGrabber::waitFor(const std::function<bool(const QImage &)> &check, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    // Starting at 0 means a frame that is already there is checked at once, even with a timeout of
    // 0.
    quint64 seen = 0;
    do {
        const quint64 n = frameCount();
        if (n != seen) {
            seen = n;
            // May be newer than frame n; the next round then checks the same picture again, which
            // does no harm.
            const QImage img = latest();
            if (!img.isNull() && check(img))
                return true;
        }
        QTest::qWait(5);
    } while (timer.elapsed() < timeoutMs);
    return false;
}

bool FrameGrabber::waitForPixel(int x, int y, const QColor &expected, int tolerance, int timeoutMs)
{
    return waitFor(
        [&](const QImage &img) {
            return img.valid(x, y) && near(QColor::fromRgba(img.pixel(x, y)), expected, tolerance);
        },
        timeoutMs);
}

bool FrameGrabber::waitForFrames(int count, int timeoutMs)
{
    // Counts from the moment of the call: after 100 frames, a count of 3 waits for number 103.
    const quint64 target = frameCount() + quint64(count);
    QElapsedTimer timer;
    timer.start();
    while (frameCount() < target) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QTest::qWait(5);
    }
    return true;
}

void FrameGrabber::setObserver(std::function<void(const QImage &)> observer)
{
    // Wrapping an empty function would give a lambda that looks set and throws on the first frame.
    if (!observer)
        return setTimedObserver(nullptr);
    setTimedObserver([observer](const QImage &frame, qint64) { observer(frame); });
}

void FrameGrabber::setTimedObserver(std::function<void(const QImage &, qint64)> observer)
{
    // onFrame holds this mutex during the call, so an observer that replaces itself from inside
    // would deadlock.
    std::lock_guard<std::mutex> running(observerMutex_);
    observer_ = std::move(observer);
}
