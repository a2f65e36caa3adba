#pragma once

// Levels of captured sound: what a libobs source delivers, and what ffmpeg
// measures in a recorded file.

#include <QProcess>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include <obs.h>

#include <atomic>
#include <cmath>
#include <mutex>

// The RMS level of a source's blocks: the last one, the loudest one, and
// the loudest run of ten since the start or the last reset.
class SourceLevel {
public:
    explicit SourceLevel(obs_source_t *source) : source(source)
    {
        obs_source_add_audio_capture_callback(source, &SourceLevel::onAudio, this);
    }
    ~SourceLevel() { obs_source_remove_audio_capture_callback(source, &SourceLevel::onAudio, this); }
    SourceLevel(const SourceLevel &) = delete;
    SourceLevel &operator=(const SourceLevel &) = delete;

    float sustained() const { return best.load(); }
    float last() const { return latest.load(); }
    float loudest() const { return peak.load(); }
    void reset()
    {
        best.store(0.0f);
        peak.store(0.0f);
    }

private:
    static void onAudio(void *param, obs_source_t *, const audio_data *audio, bool muted)
    {
        auto *self = static_cast<SourceLevel *>(param);
        const float *samples = reinterpret_cast<const float *>(audio->data[0]);
        double sum = 0.0;
        for (uint32_t i = 0; samples && i < audio->frames; ++i)
            sum += double(samples[i]) * samples[i];
        const float rms = (muted || !audio->frames) ? 0.0f : float(std::sqrt(sum / audio->frames));
        self->latest.store(rms);
        std::lock_guard<std::mutex> g(self->mutex);
        if (rms > self->peak.load())
            self->peak.store(rms);
        self->recent[self->next++ % 10] = rms;
        float mean = 0.0f;
        for (float r : self->recent)
            mean += r / 10.0f;
        if (mean > self->best.load())
            self->best.store(mean);
    }

    obs_source_t *source;
    std::mutex mutex;
    float recent[10] = {};
    size_t next = 0;
    std::atomic<float> best{0.0f};
    std::atomic<float> latest{0.0f};
    std::atomic<float> peak{0.0f};
};

// The mean volume (dB) ffmpeg's volumedetect finds in a file's audio, after
// the given filters, optionally of a span only; -1000 for silence (-inf),
// not a number (no comparison holds) with `error` set when ffmpeg fails.
inline double meanVolume(const QString &path, QString *error, const QString &filters = QString(), double from = -1,
                         double length = -1)
{
    QStringList args{"-hide_banner", "-nostats"};
    if (from >= 0)
        args << "-ss" << QString::number(from);
    if (length > 0)
        args << "-t" << QString::number(length);
    const QString chain = filters.isEmpty() ? "volumedetect" : filters + ",volumedetect";
    args << "-i" << path << "-vn" << "-af" << chain << "-f" << "null" << "-";
    QProcess ff;
    ff.start("ffmpeg", args);
    if (!ff.waitForFinished(30000) || ff.exitCode() != 0) {
        *error = QString::fromUtf8(ff.readAllStandardError());
        return std::nan("");
    }
    const QString text = QString::fromUtf8(ff.readAllStandardError());
    const QRegularExpressionMatch m = QRegularExpression("mean_volume: (-?[0-9.]+|-inf) dB").match(text);
    if (!m.hasMatch()) {
        *error = text;
        return std::nan("");
    }
    return m.captured(1) == "-inf" ? -1000 : m.captured(1).toDouble();
}
