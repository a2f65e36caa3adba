/*
 * Holds the parts of output handling that do not depend on how encoders are set up: frame counts
 * for a run, masking the stream key in text, and an orderly shutdown. A snapshot taken at an
 * output's start is subtracted from a fresh one at its stop, so noteFramesAtStart has to run
 * before logFramesAtStop for the same kind of output. The key passed to rememberStreamKey is what
 * maskStreamKey later hides, both under one mutex. Waiting for outputs to end relies on their
 * signals for a quick wake-up and on their active flags for the decision.
 */
#include "BasicOutputHandler.h"

#include <media-io/video-io.h>

#include <QElapsedTimer>
#include <QSemaphore>

BasicOutputHandler::BasicOutputHandler(OutputHandlerHost host_) : host(std::move(host_)) {}

BasicOutputHandler::~BasicOutputHandler()
{
    // Signals are disconnected while the handler still holds the outputs, so no callback reaches a
    // handler whose outputs are already gone.
    blog(LOG_INFO, "~BasicOutputHandler");
    disconnectSignals();
    replayOut = nullptr;
    streamOut = nullptr;
    recordOut = nullptr;
}

BasicOutputHandler::EncoderFrames BasicOutputHandler::encoderFrames() const
{
    // libobs's own video: a frame its renderer could not draw in time is
    // the last one again.
    video_t *video = obs_get_video();
    EncoderFrames frames;
    if (!video)
        return frames;
    // The video's total counts the frames it skipped too.
    const uint64_t total = video_output_get_total_frames(video);
    frames.skipped = video_output_get_skipped_frames(video);
    // With 1000 in total and 30 skipped, 970 were delivered. The counters are read one after the
    // other, so the check keeps the unsigned subtraction from wrapping.
    frames.delivered = total >= frames.skipped ? total - frames.skipped : 0;
    frames.repeated = obs_get_lagged_frames();
    const uint64_t rendered = obs_get_total_frames();
    frames.fresh = rendered >= frames.repeated ? rendered - frames.repeated : 0;
    frames.active = video_output_active(video);
    return frames;
}

void BasicOutputHandler::noteFramesAtStart(bool stream)
{
    (stream ? streamFramesAtStart : recordFramesAtStart) = encoderFrames();
}

void BasicOutputHandler::logFramesAtStop(bool stream, obs_output_t *output)
{
    const EncoderFrames start = stream ? streamFramesAtStart : recordFramesAtStart;
    // The call is virtual: a derived handler's own counts are used, including the dropped ones,
    // which the base version does not fill in.
    const EncoderFrames now = encoderFrames();
    // A count below the start is a video made anew since (none runs then).
    auto since = [](uint64_t now, uint64_t then) { return now >= then ? now - then : now; };
    // From 1000 at the start to 1600 now gives 600; a restarted count of 200 gives 200.
    const uint64_t delivered = since(now.delivered, start.delivered);
    const uint64_t repeated = since(now.repeated, start.repeated);
    // Left out by the video for busy encoders, or let go by this output's
    // busy encoder.
    const uint64_t skipped = since(now.skipped, start.skipped) +
                             (stream ? since(now.streamDropped, start.streamDropped)
                                     : since(now.recordDropped, start.recordDropped));
    // Skipped frames are a share of this sum, repeated ones a share of the delivered: 970
    // delivered and 30 skipped logs 3.0% skipped.
    const uint64_t all = delivered + skipped;
    blog(LOG_INFO,
         "Output '%s': %llu frames reached the video encoder, %llu of them repeating the picture before (%.1f%%); "
         "%llu skipped for a busy encoder (%.1f%%)",
         output ? obs_output_get_name(output) : "?", (unsigned long long)delivered, (unsigned long long)repeated,
         delivered ? 100.0 * double(repeated) / double(delivered) : 0.0, (unsigned long long)skipped,
         all ? 100.0 * double(skipped) / double(all) : 0.0);
}

bool BasicOutputHandler::pauseRecord(bool pause)
{
    return recordOut && obs_output_can_pause(recordOut) && obs_output_pause(recordOut, pause);
}

void BasicOutputHandler::disconnectSignals()
{
    replaySavedSignal.Disconnect();
    replayStoppingSignal.Disconnect();
    recordStoppingSignal.Disconnect();
    streamStoppingSignal.Disconnect();
    streamStartingSignal.Disconnect();
    streamStopSignal.Disconnect();
    streamStartSignal.Disconnect();
    replayStopSignal.Disconnect();
    replayStartSignal.Disconnect();
    recordStopSignal.Disconnect();
    recordStartSignal.Disconnect();
}

void BasicOutputHandler::rememberStreamKey(const char *key)
{
    std::lock_guard<std::mutex> lock(keyMutex);
    // Null clears the key, after which maskStreamKey returns text unchanged.
    streamKey = key ? key : "";
}

std::string BasicOutputHandler::maskStreamKey(const std::string &text) const
{
    std::lock_guard<std::mutex> lock(keyMutex);
    if (streamKey.empty())
        return text;
    // The longer form goes first: for "abc?x=1", masking "abc" first would leave "?x=1" readable.
    std::string masked = text;
    // The key with its query, and the bare key before it.
    const std::string keys[] = {streamKey, streamKey.substr(0, streamKey.find('?'))};
    for (const std::string &key : keys) {
        // A key starting with '?' has an empty bare part, which would match at every position
        // without end.
        if (key.empty())
            continue;
        // The search resumes after the four asterisks, so a replacement is never matched again.
        for (size_t at = masked.find(key); at != std::string::npos; at = masked.find(key, at + 4))
            masked.replace(at, key.size(), "****");
    }
    return masked;
}

void BasicOutputHandler::stopOutputsAndWait(int timeoutMs)
{
    // The handler holds the outputs for the whole wait.
    obs_output_t *outputs[] = {streamOut, recordOut, replayOut};
    QSemaphore ended;
    auto onEnd = [](void *data, calldata_t *) { static_cast<QSemaphore *>(data)->release(); };
    // Declared after the semaphore, so it is destroyed first and the callbacks are disconnected
    // before their target goes.
    std::vector<OBSSignal> endSignals;
    bool any = false;
    for (obs_output_t *output : outputs) {
        if (output && obs_output_active(output)) {
            signal_handler_t *handlerSignals = obs_output_get_signal_handler(output);
            // Connected before the stop request, so an immediate end still wakes the wait. One
            // output may release twice; that only costs an extra look at the flags.
            endSignals.emplace_back(handlerSignals, "deactivate", onEnd, &ended);
            endSignals.emplace_back(handlerSignals, "stop", onEnd, &ended);
            obs_output_stop(output);
            any = true;
        }
    }
    if (!any)
        return;
    // Woken at each output's end.
    QElapsedTimer waited;
    waited.start();
    for (;;) {
        bool active = false;
        for (obs_output_t *output : outputs)
            active = active || (output && obs_output_active(output));
        if (!active)
            return;
        // With a 5000 ms limit and 4950 ms gone, the next wait is 50 ms; earlier ones last at most
        // 100 ms.
        const qint64 left = timeoutMs - waited.elapsed();
        if (left <= 0) {
            blog(LOG_WARNING, "Outputs still active after %d ms; closing anyway", timeoutMs);
            return;
        }
        // The active flag drops just after the signal: look again soon.
        ended.tryAcquire(1, int(qMin<qint64>(left, 100)));
    }
}
