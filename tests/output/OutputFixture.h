/*
 * Records what an output handler reports and inspects the media that comes out. EventRecorder
 * notes the handler's calls in order and checks the thread of each, so a test can compare the
 * sequence, the stop codes and the last errors. The probe and frameAt functions run ffprobe and
 * ffmpeg as child processes, block until these end and turn their standard output into values. A
 * failed run gives an empty result and whatever the tool wrote to standard error.
 */
#pragma once

#include "LibobsLog.h"
#include "livewindow/EngineSetup.h"
#include "scene/OutputEvents.h"

#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QObject>
#include <QProcess>
#include <QStringList>
#include <QThread>

#include <obs.hpp>
#include <util/base.h>
#include <util/config-file.h>

#include <cstdarg>
#include <cstdio>

// Stands in for the main window: takes the output handler's events and
// records each call, with the thread it ran on.
class EventRecorder : public QObject, public OutputEvents {
public:
    QStringList calls;
    // Stream and record stops share these lists; index i here and in stopErrors is the same stop.
    // The indexes do not match those in calls, which holds the other events too.
    QList<int> stopCodes;
    QStringList stopErrors;
    bool allOnOwnThread = true;

    int count(const QString &event) const { return calls.count(event); }

    void streamStarted() override { note("streamStarted"); }
    void streamStopping() override { note("streamStopping"); }
    void streamStopped(int code, const QString &lastError) override { noteStop("streamStopped", code, lastError); }
    void recordStarted() override { note("recordStarted"); }
    void recordStopping() override { note("recordStopping"); }
    void recordStopped(int code, const QString &lastError) override { noteStop("recordStopped", code, lastError); }

private:
    void note(const QString &event)
    {
        // thread() is the thread this object lives in; one call from another thread turns the flag
        // off for good.
        if (QThread::currentThread() != thread())
            allOnOwnThread = false;
        calls << event;
    }
    void noteStop(const QString &event, int code, const QString &error)
    {
        note(event);
        stopCodes << code;
        stopErrors << error;
    }
};

// The main window's "basic.ini" defaults, which the handler reads.
inline void setBasicDefaults(config_t *c, const QString &path, const QString &movies)
{
    engine::applyBasicDefaults(c, path.toStdString(), movies.toStdString(), "Default", 1);
}

// What ffprobe says of a file or stream: codec types and names, duration.
struct Probe {
    bool ok = false;
    QStringList codecs; // "video:h264", "audio:aac", ...
    double duration = 0;
    QString error;

    int countOf(const QString &type) const
    {
        int n = 0;
        for (const QString &c : codecs)
            n += c.startsWith(type + ":");
        return n;
    }
    // One H.264 and one AAC stream, in either order (nginx's copies).
    bool oneH264AndOneAac() const
    {
        // The counts refuse extra streams: video:h264, video:png and audio:aac together fail.
        return countOf("video") == 1 && countOf("audio") == 1 && codecs.contains("video:h264") &&
               codecs.contains("audio:aac");
    }
};

inline Probe probe(const QString &path)
{
    Probe result;
    QProcess ffprobe;
    ffprobe.start("ffprobe", {"-v", "error", "-show_entries", "stream=codec_type,codec_name:format=duration",
                              "-of", "json", path});
    // A timeout of 30 seconds, a tool that does not start and a nonzero exit all leave ok false.
    if (!ffprobe.waitForFinished(30000) || ffprobe.exitCode() != 0) {
        result.error = QString::fromUtf8(ffprobe.readAllStandardError());
        return result;
    }
    const QJsonObject root = QJsonDocument::fromJson(ffprobe.readAllStandardOutput()).object();
    for (const QJsonValue &s : root.value("streams").toArray()) {
        const QJsonObject stream = s.toObject();
        result.codecs << stream.value("codec_type").toString() + ":" + stream.value("codec_name").toString();
    }
    // ffprobe writes the duration as a JSON string, such as "2.000000"; without one the result is
    // 0.
    result.duration = root.value("format").toObject().value("duration").toString().toDouble();
    result.ok = true;
    return result;
}

// One decoded frame of a file at the given time.
inline QImage frameAt(const QString &path, double seconds, QString *error)
{
    QProcess ff;
    ff.start("ffmpeg", {"-v", "error", "-ss", QString::number(seconds), "-i", path, "-frames:v", "1", "-f",
                        "image2pipe", "-vcodec", "png", "-"});
    if (!ff.waitForFinished(30000) || ff.exitCode() != 0) {
        *error = QString::fromUtf8(ff.readAllStandardError());
        return {};
    }
    // No output, or bytes that are not a PNG, give a null image while error stays as it was.
    return QImage::fromData(ff.readAllStandardOutput(), "PNG");
}
