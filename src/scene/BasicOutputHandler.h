#pragma once

#include "OutputEvents.h"

#include <obs.hpp>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>

class QObject;
struct config_data;
typedef struct config_data config_t;

// What the main window gives its output handler.
struct OutputHandlerHost {
    // Told of the output events on the window's thread (nothing once the
    // window is gone). Both are the window: set them with setWindow.
    QObject *window = nullptr;
    OutputEvents *events = nullptr;
    template <class Window> void setWindow(Window *w)
    {
        window = w;
        events = w;
    }
    // The main window's "basic.ini" (its IniConfig handle); must stay open
    // while the handler lives.
    config_t *basicConfig = nullptr;
    // The application's "global.ini", or null (its settings read as unset).
    config_t *globalConfig = nullptr;
    // The interface's text for a key (the key itself when unset).
    std::function<std::string(const std::string &)> text;
    // The folder of "record_encoder.json", ending in "/".
    std::string sceneConfigDir;
    // The main window's current stream service (no new reference); may be
    // unset or answer null before the push address is known.
    std::function<obs_service_t *()> streamService;
};

// The outputs and encoders through which the class is streamed and recorded.
// Not a Qt object; its libobs signal handlers set the running flags on libobs
// threads and tell the window through OutputEvents.
struct BasicOutputHandler {
    OBSOutputAutoRelease recordOut;
    OBSOutputAutoRelease streamOut;
    OBSOutputAutoRelease replayOut;

    // Written by libobs output threads, read by the GUI thread.
    std::atomic<bool> streamRunning{false};
    std::atomic<bool> recordRunning{false};
    std::atomic<bool> delayRunning{false};
    std::atomic<bool> replayBufferRunning{false};
    // From a successful stream start until its "start" or "stop" event: the
    // output connects and libobs does not count it as active yet.
    std::atomic<bool> streamConnecting{false};

    OutputHandlerHost host;
    std::string streamOutputType;
    std::string lastStreamError;

    OBSSignal recordStartSignal;
    OBSSignal recordStopSignal;
    OBSSignal replayStartSignal;
    OBSSignal replayStopSignal;
    OBSSignal streamStartSignal;
    OBSSignal streamStopSignal;
    OBSSignal streamStartingSignal;
    OBSSignal streamStoppingSignal;
    OBSSignal recordStoppingSignal;
    OBSSignal replayStoppingSignal;
    OBSSignal replaySavedSignal;

    explicit BasicOutputHandler(OutputHandlerHost host);
    virtual ~BasicOutputHandler();
    BasicOutputHandler(const BasicOutputHandler &) = delete;
    BasicOutputHandler &operator=(const BasicOutputHandler &) = delete;

    virtual bool setupStream(obs_service_t *service) = 0;
    virtual bool startStream(obs_service_t *service) = 0;
    virtual bool startRecord() = 0;
    virtual bool startReplayBuffer() { return false; }
    virtual void stopStream(bool force) = 0;
    virtual void stopRecord(bool force) = 0;
    // Pauses or resumes the recording without touching the stream; false
    // when it did not change.
    virtual bool pauseRecord(bool pause);
    virtual void stopReplayBuffer(bool /*force*/) {}
    virtual bool streamActive() = 0;
    virtual bool recordActive() = 0;
    virtual bool replayBufferActive() { return false; }
    virtual void update() = 0;
    virtual void setupOutputs() = 0;

    // Any of the four running flags.
    bool anyRunning() const
    {
        return streamRunning || recordRunning || delayRunning || replayBufferRunning;
    }

    // The frames of the video the encoders read, counted from its start:
    // those handed to the encoders, of them those repeating the picture
    // before (none was made for their time: a busy renderer), and those
    // skipped because the encoders were still busy; `fresh`: those handed on
    // with a picture made for them, counted as they are made (with the
    // repeated ones, so that the two are never apart by frames on their
    // way). `streamDropped`, `recordDropped`: those the stream's or the
    // recording's encoder, still busy with earlier ones, let go (in its
    // current or last run): they reached no output. `active`: encoders (or
    // other readers) read that video now.
    struct EncoderFrames {
        uint64_t delivered = 0;
        uint64_t repeated = 0;
        uint64_t skipped = 0;
        uint64_t fresh = 0;
        uint64_t streamDropped = 0;
        uint64_t recordDropped = 0;
        bool active = false;
    };
    virtual EncoderFrames encoderFrames() const;
    // Libobs threads, at an output's start and stop: the log line of the
    // frames that reached the encoders while it ran.
    void noteFramesAtStart(bool stream);
    void logFramesAtStop(bool stream, obs_output_t *output);

    // Stops every active output and waits, at most timeoutMs, until each has
    // ended: a recording is only whole once its muxer has written the end of
    // the file.
    void stopOutputsAndWait(int timeoutMs);

    // The stream key of the last started stream, replaced by "****" in text
    // that is logged or shown.
    std::string maskStreamKey(const std::string &text) const;

protected:
    void disconnectSignals();
    void rememberStreamKey(const char *key);

private:
    EncoderFrames streamFramesAtStart;
    EncoderFrames recordFramesAtStart;
    mutable std::mutex keyMutex;
    std::string streamKey;
};
