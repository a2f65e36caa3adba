/*
 * Lets a test watch an output, feed it and read back what it wrote. An OutputEvents is built
 * before the output starts, gathers signals from whatever thread raises them under one mutex, and
 * is then polled by the test thread. TestScene puts a picture on channel 0, and the two factory
 * functions give encoders already bound to the libobs video and audio, so libobs must be running
 * before any of them is used. ffprobe() stands apart from libobs: it runs the program, blocks
 * until it ends and turns its JSON into a Probe.
 */
#pragma once

// Shared pieces of the output tests: output signal recording,
// a small scene, our encoders and ffprobe.

#include "LibobsLog.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QVector>

#include <obs.h>
#include <util/base.h>

#include <cstdarg>
#include <cstdio>


// Records the signals an output raises, with their codes and times.
class OutputEvents {
public:
    // Holds a reference, so the output may be released before this object.
    explicit OutputEvents(obs_output_t *output) : output_(obs_output_get_ref(output))
    {
        // Started before the handlers are connected, since a signal may come from another thread
        // at once and record() reads this clock.
        clock_.start();
        connectAll(true);
    }
    ~OutputEvents()
    {
        // Has to come before the release: the handlers hold a raw pointer to this object, and the
        // release may destroy the output together with its signal handler.
        connectAll(false);
        obs_output_release(output_);
    }
    // Matches the whole name, so "starting" does not count as "start".
    int count(const QString &name) const
    {
        QMutexLocker lock(&mutex_);
        int n = 0;
        for (const auto &e : events_)
            n += e.name == name ? 1 : 0;
        return n;
    }
    // Code of the last "stop" (1 when there was none).
    int stopCode() const
    {
        QMutexLocker lock(&mutex_);
        for (int i = events_.size() - 1; i >= 0; --i)
            if (events_[i].name == "stop")
                return events_[i].code;
        // Success is 0 and the libobs error codes are negative, so 1 cannot be mistaken for
        // either.
        return 1;
    }
    // Text of the latest "stop" that carried one; a later "stop" without a text leaves it as it
    // was.
    QString stopError() const
    {
        QMutexLocker lock(&mutex_);
        return stopError_;
    }
    // Milliseconds from reset() to the first such signal; -1 when none.
    qint64 firstAt(const QString &name) const
    {
        QMutexLocker lock(&mutex_);
        for (const auto &e : events_)
            if (e.name == name)
                return e.ms;
        return -1;
    }
    // "start@120 stop(-2)@300 ..." for failure messages.
    QString describe() const
    {
        QMutexLocker lock(&mutex_);
        QStringList parts;
        for (const auto &e : events_)
            parts << QString("%1(%2)@%3").arg(e.name).arg(e.code).arg(e.ms);
        return parts.join(' ');
    }
    // Restarts the clock together with the list, so one object can watch several runs, each timed
    // from its own zero.
    void reset()
    {
        QMutexLocker lock(&mutex_);
        events_.clear();
        stopError_.clear();
        clock_.restart();
    }

private:
    struct Event {
        QString name;
        // 0 for signals that carry no "code".
        int code;
        qint64 ms;
    };
    // The position in this list is the template argument of onSignal. A new name also needs its
    // onSignal<N> in connectAll() and a higher loop bound there.
    static constexpr const char *kNames[] = {"starting", "start", "stopping", "stop", "reconnect",
                                             "reconnect_success"};
    // A libobs signal callback gets only its param and the call data, not the signal's name, so
    // each name has an instance of its own.
    template <int I> static void onSignal(void *param, calldata_t *cd)
    {
        static_cast<OutputEvents *>(param)->record(kNames[I], cd);
    }
    // Connects and disconnects through the same table, because a disconnect must name the same
    // callback and param as the connect did.
    void connectAll(bool on)
    {
        signal_handler_t *sh = obs_output_get_signal_handler(output_);
        signal_callback_t cbs[] = {onSignal<0>, onSignal<1>, onSignal<2>, onSignal<3>, onSignal<4>, onSignal<5>};
        for (int i = 0; i < 6; ++i) {
            if (on)
                signal_handler_connect(sh, kNames[i], cbs[i], this);
            else
                signal_handler_disconnect(sh, kNames[i], cbs[i], this);
        }
    }
    void record(const char *name, calldata_t *cd)
    {
        // calldata_get_int leaves the variable alone when the signal has no such value, hence the
        // 0.
        long long code = 0;
        calldata_get_int(cd, "code", &code);
        QMutexLocker lock(&mutex_);
        if (QString(name) == "stop") {
            const char *err = nullptr;
            if (calldata_get_string(cd, "last_error", &err) && err)
                stopError_ = QString::fromUtf8(err);
        }
        // The time is read under the lock, so the list stays in time order even when signals come
        // from several threads.
        events_.append({QString(name), int(code), clock_.elapsed()});
    }

    obs_output_t *output_;
    mutable QMutex mutex_;
    QVector<Event> events_;
    QString stopError_;
    QElapsedTimer clock_;
};

// ffprobe's view of a file or a live URL.
struct Probe {
    // True when ffprobe exited with 0 and found at least one stream.
    bool ok = false;
    QString error;
    QStringList codecs;   // codec_name of every stream, in order
    double duration = 0;  // container duration in seconds
    int videoFrames = -1; // packets of the first video stream (with countPackets)
    double fps = 0;
    QJsonArray streams;
};

inline Probe ffprobe(const QString &input, bool countPackets = false, int timeoutMs = 30000)
{
    Probe r;
    QStringList args{"-v", "error", "-print_format", "json", "-show_format", "-show_streams"};
    if (countPackets)
        args << "-count_packets";
    // The value is in microseconds: a silent server makes ffprobe give up after 8 s with a message
    // of its own, well within the default 30 s wait.
    if (input.startsWith("rtmp"))
        args << "-rw_timeout" << "8000000";
    args << input;
    QProcess p;
    p.start("ffprobe", args);
    if (!p.waitForFinished(timeoutMs)) {
        // The second wait lets the killed process end before its QProcess is destroyed.
        p.kill();
        p.waitForFinished();
        r.error = "ffprobe timed out";
        return r;
    }
    // Empty or broken output parses to an empty object, which leaves no streams and so makes ok
    // false.
    const QJsonObject o = QJsonDocument::fromJson(p.readAllStandardOutput()).object();
    r.error = QString::fromUtf8(p.readAllStandardError());
    r.streams = o.value("streams").toArray();
    for (const auto &s : r.streams) {
        const QJsonObject so = s.toObject();
        r.codecs << so.value("codec_name").toString();
        if (so.value("codec_type").toString() == "video" && r.videoFrames < 0) {
            if (countPackets)
                r.videoFrames = so.value("nb_read_packets").toString().toInt();
            // The rate is a fraction, as "30000/1001" for 29.97; "0/0" stands for unknown and
            // leaves fps at 0.
            const QStringList rate = so.value("avg_frame_rate").toString().split('/');
            if (rate.size() == 2 && rate[1].toDouble() > 0)
                r.fps = rate[0].toDouble() / rate[1].toDouble();
        }
    }
    r.duration = o.value("format").toObject().value("duration").toString().toDouble();
    r.ok = p.exitCode() == 0 && !r.streams.isEmpty();
    return r;
}

// A colour background with a line of text over it on output channel 0.
class TestScene {
public:
    TestScene()
    {
        scene_ = obs_scene_create("output test scene");
        obs_data_t *cs = obs_data_create();
        obs_data_set_int(cs, "color", 0xFF3060C0);
        color_ = obs_source_create("color_source", "background", cs, nullptr);
        obs_data_release(cs);
        obs_scene_add(scene_, color_);
        obs_data_t *ts = obs_data_create();
        obs_data_set_string(ts, "text", "Class 1 课堂");
        text_ = obs_source_create("text_gdiplus", "caption", ts, nullptr);
        obs_data_release(ts);
        obs_scene_add(scene_, text_);
        // The channel takes a reference of its own, while obs_scene_get_source() adds none, so
        // there is nothing to release here.
        obs_set_output_source(0, obs_scene_get_source(scene_));
    }
    ~TestScene()
    {
        // The channel lets go first; otherwise its reference would keep the scene alive past the
        // releases below.
        obs_set_output_source(0, nullptr);
        obs_source_release(text_);
        obs_source_release(color_);
        obs_scene_release(scene_);
    }
    obs_scene_t *scene() const { return scene_; }

private:
    obs_scene_t *scene_ = nullptr;
    obs_source_t *color_ = nullptr;
    obs_source_t *text_ = nullptr;
};

// The stream encoder settings the output handler forces.
inline obs_encoder_t *makeStreamVideoEncoder(const char *name = "test_h264", int bitrate = 800, bool lookahead = false,
                                             int keyintSec = 2)
{
    obs_data_t *s = obs_data_create();
    obs_data_set_string(s, "rate_control", "CBR");
    obs_data_set_int(s, "bitrate", bitrate);
    obs_data_set_int(s, "keyint_sec", keyintSec);
    // Baseline and zerolatency rule out B-frames and lookahead, so packets come out in display
    // order with little delay. That tune also turns on sliced threads, which the x264 option turns
    // off again. With lookahead asked for, none of this is set.
    if (!lookahead) {
        obs_data_set_string(s, "profile", "baseline");
        obs_data_set_string(s, "tune", "zerolatency");
        obs_data_set_string(s, "x264opts", "sliced_threads=0");
    }
    obs_encoder_t *enc = obs_video_encoder_create("obs_x264", name, s, nullptr);
    obs_data_release(s);
    obs_encoder_set_video(enc, obs_get_video());
    return enc;
}

// `mixer` is the index of one mix, from 0, not a bit mask as in obs_output_set_mixers(). The
// caller owns the returned encoder and releases it.
inline obs_encoder_t *makeAudioEncoder(const char *name = "test_aac", int bitrate = 160, size_t mixer = 0)
{
    obs_data_t *s = obs_data_create();
    obs_data_set_int(s, "bitrate", bitrate);
    obs_encoder_t *enc = obs_audio_encoder_create("ffmpeg_aac", name, s, mixer, nullptr);
    obs_data_release(s);
    obs_encoder_set_audio(enc, obs_get_audio());
    return enc;
}
