#pragma once

// The frames that the class's encoders get, kept and compared: one NV12
// frame, a sink that an encoder's place takes, a CanvasVideo with such a
// sink, how far two frames are apart, and a still test picture.

#include "livewindow/EngineSetup.h"
#include "scene/CanvasFit.h"
#include "scene/CanvasVideo.h"

#include <QFont>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QRect>
#include <QString>

#include <media-io/video-frame.h>
#include <media-io/video-io.h>
#include <obs.h>
#include <util/config-file.h>

#include <algorithm>
#include <cstdint>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

// One NV12 frame as the encoders get it.
struct Nv12 {
    int width = 0, height = 0;
    uint64_t timestamp = 0;
    std::vector<uint8_t> y, uv;

    void take(const video_data *frame, int w, int h)
    {
        width = w;
        height = h;
        timestamp = frame->timestamp;
        y.resize(size_t(w * h));
        uv.resize(size_t(w * h / 2));
        for (int r = 0; r < h; ++r)
            memcpy(&y[size_t(r * w)], frame->data[0] + size_t(r) * frame->linesize[0], size_t(w));
        for (int r = 0; r < h / 2; ++r)
            memcpy(&uv[size_t(r * w)], frame->data[1] + size_t(r) * frame->linesize[1], size_t(w));
    }
    double meanLuma() const
    {
        double sum = 0;
        for (uint8_t v : y)
            sum += v;
        return y.empty() ? 0 : sum / double(y.size());
    }
};

// Keeps the newest frame of a video and the timestamps of all of them, and
// when `probe` is set the luma sample there of all of them.
struct FrameSink {
    std::mutex mutex;
    Nv12 latest;
    std::vector<uint64_t> timestamps;
    int width = 0, height = 0;
    size_t probe = SIZE_MAX; // index into the luma plane
    std::vector<int> probes;

    static void onFrame(void *param, video_data *frame)
    {
        auto *sink = static_cast<FrameSink *>(param);
        std::lock_guard<std::mutex> lock(sink->mutex);
        sink->latest.take(frame, sink->width, sink->height);
        sink->timestamps.push_back(frame->timestamp);
        if (sink->probe < sink->latest.y.size())
            sink->probes.push_back(sink->latest.y[sink->probe]);
    }
    Nv12 frame()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return latest;
    }
    size_t count()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return timestamps.size();
    }
};

// The video settings' own output format, size, colour space and range: what
// an encoder asks of a video, so that nothing converts the frames on the way.
inline video_scale_info conversionOf(const obs_video_info &ovi)
{
    video_scale_info conversion = {};
    conversion.format = ovi.output_format;
    conversion.width = ovi.output_width;
    conversion.height = ovi.output_height;
    conversion.range = ovi.range;
    conversion.colorspace = ovi.colorspace;
    return conversion;
}

// A CanvasVideo for some video settings, with a sink connected to it as an
// encoder connects.
struct CanvasSink {
    std::unique_ptr<CanvasVideo> canvas;
    FrameSink sink;

    explicit CanvasSink(const obs_video_info &ovi) : canvas(CanvasVideo::create(ovi))
    {
        sink.width = int(ovi.output_width);
        sink.height = int(ovi.output_height);
        const video_scale_info asIs = conversionOf(ovi);
        if (canvas)
            video_output_connect(canvas->video(), &asIs, &FrameSink::onFrame, &sink);
    }
    ~CanvasSink()
    {
        if (canvas)
            video_output_disconnect(canvas->video(), &FrameSink::onFrame, &sink);
    }
    int lumaAt(size_t at)
    {
        const Nv12 frame = sink.frame();
        return at < frame.y.size() ? int(frame.y[at]) : -1000;
    }
};

// How far one frame is from another, sample by sample.
struct Difference {
    double meanLuma = 0;
    double psnrLuma = 0, psnrChroma = 0; // dB
    int maxLuma = 0;

    // The same picture: the two scalers' kernels differ a little at edges
    // (the renderer's bicubic pass takes no low-pass before sampling), so a
    // few samples there are far apart; across the frame they agree.
    bool samePicture() const { return meanLuma < 1.5 && psnrLuma >= 31 && psnrChroma >= 40; }
    QString text() const
    {
        return QString("luma PSNR %1 dB, mean difference %2, max %3; chroma PSNR %4 dB")
            .arg(psnrLuma, 0, 'f', 1)
            .arg(meanLuma, 0, 'f', 3)
            .arg(maxLuma)
            .arg(psnrChroma, 0, 'f', 1);
    }
};

inline double psnr(double squaredSum, size_t n)
{
    return squaredSum == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / (squaredSum / double(n)));
}

inline Difference compare(const Nv12 &a, const Nv12 &b)
{
    Difference d;
    if (a.y.size() != b.y.size() || a.uv.size() != b.uv.size() || a.y.empty())
        return d;
    double sum = 0, squares = 0;
    for (size_t i = 0; i < a.y.size(); ++i) {
        const int delta = std::abs(int(a.y[i]) - int(b.y[i]));
        d.maxLuma = std::max(d.maxLuma, delta);
        sum += delta;
        squares += double(delta * delta);
    }
    d.meanLuma = sum / double(a.y.size());
    d.psnrLuma = psnr(squares, a.y.size());
    squares = 0;
    for (size_t i = 0; i < a.uv.size(); ++i) {
        const int delta = int(a.uv[i]) - int(b.uv[i]);
        squares += double(delta * delta);
    }
    d.psnrChroma = psnr(squares, a.uv.size());
    return d;
}

// A still test picture for the 1920x1080 canvas, like a class's slide: a
// gradient, colour bars, text in several sizes, rules and a disc. A coarser
// scaler, another colour matrix or range, swapped channels or a shifted
// picture would show in it. (Nothing thinner than 3 pixels: the renderer's
// bicubic pass samples without a low-pass, so the strength of a 1-pixel
// rule at 1280x720 depends on where it falls; libswscale keeps it even.)
inline QImage testPicture()
{
    QImage image(1920, 1080, QImage::Format_ARGB32);
    QPainter p(&image);
    QLinearGradient horizontal(0, 0, 1920, 0);
    horizontal.setColorAt(0, QColor(10, 40, 200));
    horizontal.setColorAt(1, QColor(240, 200, 30));
    p.fillRect(image.rect(), horizontal);
    const QColor bars[] = {Qt::white, Qt::yellow, Qt::cyan, Qt::green, Qt::magenta, Qt::red, Qt::blue, Qt::black};
    for (int i = 0; i < 8; ++i)
        p.fillRect(100 + i * 140, 100, 140, 300, bars[i]);
    p.fillRect(100, 450, 1200, 520, QColor(250, 250, 245));
    for (int i = 0; i < 5; ++i) {
        p.fillRect(120, 470 + i * 101, 1160, 3, Qt::black);
        p.setPen(Qt::black);
        p.setFont(QFont("DejaVu Sans", 20 + i * 8));
        p.drawText(140, 540 + i * 101, QStringLiteral("Zenta 课堂 %1 picture 0123456789").arg(i));
    }
    p.setRenderHint(QPainter::Antialiasing);
    p.setBrush(QColor(200, 30, 90));
    p.drawEllipse(QPoint(1600, 700), 200, 200);
    p.end();
    return image;
}

inline obs_video_info videoInfo()
{
    obs_video_info ovi = {};
    obs_get_video_info(&ovi);
    return ovi;
}

// A region of a 1920x1080 screen capture's item, cut out and fitted into
// the canvas, as the region share places it.
inline void fitRegionToCanvas(obs_sceneitem_t *item, const QRect &region)
{
    obs_sceneitem_crop crop = {region.left(), region.top(), 1920 - region.right() - 1, 1080 - region.bottom() - 1};
    obs_sceneitem_set_crop(item, &crop);
    fitItemToCanvas(item);
}

// The class's own video settings, from a new "basic.ini" in `folder`, put in
// place through the engine's reset with the encoder the settings choose.
inline bool resetClassVideo(config_t *&basic, const QString &folder)
{
    const std::string path = (folder + "/basic.ini").toStdString();
    if (config_open(&basic, path.c_str(), CONFIG_OPEN_ALWAYS) != CONFIG_SUCCESS)
        return false;
    engine::applyBasicDefaults(basic, path, folder.toStdString(), "Default", 1);
    qunsetenv("ZENTA_ENCODER_VIDEO");
    engine::resetVideo(basic, nullptr);
    return true;
}
