#pragma once

#include "livewindow/EngineSetup.h"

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

// Stands in for the main window: has the slots the output handler invokes by
// name and records each call, with the thread it ran on.
class SlotRecorder : public QObject {
    Q_OBJECT

public:
    QStringList calls;
    QList<int> stopCodes;
    QStringList stopErrors;
    bool allOnOwnThread = true;

    int count(const QString &slot) const { return calls.count(slot); }

public slots:
    void streamStarted() { note("streamStarted"); }
    void streamStopping() { note("streamStopping"); }
    void streamStopped(int code, QString lastError) { noteStop("streamStopped", code, lastError); }
    void recordStarted() { note("recordStarted"); }
    void recordStopping() { note("recordStopping"); }
    void recordStopped(int code, QString lastError) { noteStop("recordStopped", code, lastError); }

private:
    void note(const QString &slot)
    {
        if (QThread::currentThread() != thread())
            allOnOwnThread = false;
        calls << slot;
    }
    void noteStop(const QString &slot, int code, const QString &error)
    {
        note(slot);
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
};

inline Probe probe(const QString &path)
{
    Probe result;
    QProcess ffprobe;
    ffprobe.start("ffprobe", {"-v", "error", "-show_entries", "stream=codec_type,codec_name:format=duration",
                              "-of", "json", path});
    if (!ffprobe.waitForFinished(30000) || ffprobe.exitCode() != 0) {
        result.error = QString::fromUtf8(ffprobe.readAllStandardError());
        return result;
    }
    const QJsonObject root = QJsonDocument::fromJson(ffprobe.readAllStandardOutput()).object();
    for (const QJsonValue &s : root.value("streams").toArray()) {
        const QJsonObject stream = s.toObject();
        result.codecs << stream.value("codec_type").toString() + ":" + stream.value("codec_name").toString();
    }
    result.duration = root.value("format").toObject().value("duration").toString().toDouble();
    result.ok = true;
    return result;
}

// Collects every libobs log line of the process (and still prints them).
class LogCapture {
public:
    LogCapture()
    {
        base_get_log_handler(&previous, &previousParam);
        base_set_log_handler(handler, this);
    }
    ~LogCapture() { base_set_log_handler(previous, previousParam); }

    QStringList lines() const
    {
        QMutexLocker lock(&mutex);
        return captured;
    }

private:
    static void handler(int level, const char *format, va_list args, void *param)
    {
        auto *self = static_cast<LogCapture *>(param);
        va_list copy;
        va_copy(copy, args);
        char text[4096];
        vsnprintf(text, sizeof(text), format, copy);
        va_end(copy);
        {
            QMutexLocker lock(&self->mutex);
            self->captured << QString::fromUtf8(text);
        }
        if (self->previous)
            self->previous(level, format, args, self->previousParam);
    }

    log_handler_t previous = nullptr;
    void *previousParam = nullptr;
    mutable QMutex mutex;
    QStringList captured;
};
