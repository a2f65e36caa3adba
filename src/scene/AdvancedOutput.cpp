/*
 * Runs streaming and recording through libobs. The constructor makes the recording output and the
 * encoders from the configuration; setupStream makes the stream output to suit the service and has
 * to succeed before startStream. Both setupStream and startRecord refresh the encoder settings
 * and, while nothing runs, bind the encoders to their sources and outputs. libobs's signals arrive
 * on its own threads, where the handlers update the running flags and pass the event on to the
 * window's thread. One video encoder may serve stream and recording together, which is why
 * settings, binding and pausing treat that case apart.
 */
#include "AdvancedOutput.h"

#include "AacBitrate.h"
#include "CanvasVideo.h"
#include "JsonSettings.h"
#include "RecordFileName.h"
#include "platform/regularfile.h"

#include <QMetaObject>
#include <QObject>
#include <QString>

#include <algorithm>
#include <functional>

#include <obs.h>
#include <media-io/video-io.h>
#include <util/config-file.h>
#include <util/platform.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace {

// ---- configuration -------------------------------------------------------

std::string cfgString(config_t *config, const char *section, const char *key)
{
    // A missing configuration and a missing key look alike to the callers: an empty string here,
    // and false or 0 in the functions below.
    if (!config)
        return {};
    const char *value = config_get_string(config, section, key);
    return value ? value : "";
}

bool cfgBool(config_t *config, const char *section, const char *key)
{
    return config && config_get_bool(config, section, key);
}

int cfgInt(config_t *config, const char *section, const char *key)
{
    return config ? int(config_get_int(config, section, key)) : 0;
}

unsigned cfgUint(config_t *config, const char *section, const char *key)
{
    return config ? unsigned(config_get_uint(config, section, key)) : 0;
}

bool equalsIgnoreCase(const std::string &a, const char *b)
{
    return strcasecmp(a.c_str(), b) == 0;
}

// "WIDTHxHEIGHT"; 0 by 0 when it does not parse.
void parseSize(const std::string &text, uint32_t &cx, uint32_t &cy)
{
    unsigned w = 0, h = 0;
    // The numbers go into locals first, so that a half match such as "1280x" does not leave the
    // caller a width without a height. libobs takes 0 by 0 as "no scaling".
    if (sscanf(text.c_str(), "%ux%u", &w, &h) == 2) {
        cx = w;
        cy = h;
    } else {
        cx = 0;
        cy = 0;
    }
}

// The encoder's defaults when the file is missing, damaged, or no regular
// file of a settings file's size (libobs's own reader would block on a FIFO
// and read a directory or a huge file whole).
obs_data_t *loadJsonSettings(const std::string &file)
{
    std::string text;
    const regularfile::Verdict verdict = regularfile::read(file.c_str(), maxJsonSettingsBytes, text);
    // A missing file is an ordinary case and is not logged; the other verdicts are.
    if (verdict != regularfile::Verdict::Ok && verdict != regularfile::Verdict::Missing)
        blog(LOG_WARNING, "Settings file %s is %s; defaults used", file.c_str(), regularfile::describe(verdict));
    obs_data_t *data = verdict == regularfile::Verdict::Ok ? jsonSettingsFrom(text) : nullptr;
    // An empty object sets nothing, so the encoder's defaults apply. The caller owns the result
    // and has to release it.
    return data ? data : obs_data_create();
}

// ---- libobs type checks: an unknown id gives a placeholder, not null -------

bool encoderTypeExists(const char *id)
{
    return id && *id && obs_get_encoder_codec(id) != nullptr;
}

bool outputTypeExists(const char *id)
{
    const char *type = nullptr;
    for (size_t i = 0; obs_enum_output_types(i, &type); ++i)
        if (strcmp(type, id) == 0)
            return true;
    return false;
}

obs_output_t *createOutput(const char *type, const char *name, obs_data_t *hotkeys = nullptr)
{
    // Null therefore also means that the type is not registered. During construction the callers
    // turn it into an exception, in setupStream into a failed set-up.
    if (!outputTypeExists(type))
        return nullptr;
    return obs_output_create(type, name, nullptr, hotkeys);
}

// The first registered encoder of the codec is taken, so with several candidates the order of
// registration decides.
const char *encoderIdForCodec(const char *codec)
{
    const char *id = nullptr;
    for (size_t i = 0; obs_enum_encoder_types(i, &id); ++i) {
        const char *encoderCodec = obs_get_encoder_codec(id);
        if (encoderCodec && strcmp(encoderCodec, codec) == 0)
            return id;
    }
    return nullptr;
}

// ---- output events ---------------------------------------------------------

// On the window's thread: queued from libobs's output threads, dropped when
// the window is gone by then.
void tellWindow(BasicOutputHandler *handler, std::function<void(OutputEvents *)> event)
{
    QObject *window = handler->host.window;
    OutputEvents *events = handler->host.events;
    // On the window's own thread AutoConnection calls at once instead of queueing. Only `window`
    // guards a queued call, so `events` has to stay valid for as long as the window exists.
    if (window && events)
        QMetaObject::invokeMethod(window, [events, event = std::move(event)]() { event(events); }, Qt::AutoConnection);
}

void tellWindowStopped(BasicOutputHandler *handler, void (OutputEvents::*stopped)(int, const QString &),
                       calldata_t *params, bool mask)
{
    // The parameters last only as long as the signal, while the window may hear of it later. Code
    // and text are therefore copied here, and the stream's text is masked before it leaves this
    // thread.
    const int code = int(calldata_int(params, "code"));
    const char *error = calldata_string(params, "last_error");
    std::string text = error ? error : "";
    if (mask)
        text = handler->maskStreamKey(text);
    const QString lastError = QString::fromUtf8(text.c_str());
    tellWindow(handler, [stopped, code, lastError](OutputEvents *events) { (events->*stopped)(code, lastError); });
}

uint32_t activeDelayOf(calldata_t *params)
{
    auto *output = static_cast<obs_output_t *>(calldata_ptr(params, "output"));
    return output ? obs_output_get_active_delay(output) : 0;
}

// Also the mark by which startStream recognises its own second audio encoder on the output, so
// creation and check have to use the same text.
const char *const archiveEncoderName = "adv_archive_aac";

} // namespace

// ---- signal handlers (libobs output threads) ---------------------------------

static void onStreamStarting(void *data, calldata_t *params)
{
    auto *handler = static_cast<BasicOutputHandler *>(data);
    // Set only when a delay is in force, and kept until onStreamStop clears it.
    if (activeDelayOf(params) != 0)
        handler->delayRunning = true;
}

static void onStreamStart(void *data, calldata_t *)
{
    auto *handler = static_cast<BasicOutputHandler *>(data);
    handler->noteFramesAtStart(true);
    handler->streamConnecting = false;
    handler->streamRunning = true;
    // The flags are set before the window is told, so its handler already finds the stream
    // running.
    tellWindow(handler, &OutputEvents::streamStarted);
}

static void onStreamStopping(void *data, calldata_t *params)
{
    auto *handler = static_cast<BasicOutputHandler *>(data);
    // With a delay in force the held-back part is still to be sent, so the window is told nothing
    // until the stop itself.
    if (activeDelayOf(params) == 0)
        tellWindow(handler, &OutputEvents::streamStopping);
}

static void onStreamStop(void *data, calldata_t *params)
{
    auto *handler = static_cast<BasicOutputHandler *>(data);
    // A stop can also end an attempt that did not get as far as "start", so the three flags are
    // cleared whatever stage was reached.
    handler->streamConnecting = false;
    handler->streamRunning = false;
    handler->delayRunning = false;
    handler->logFramesAtStop(true, static_cast<obs_output_t *>(calldata_ptr(params, "output")));
    tellWindowStopped(handler, &OutputEvents::streamStopped, params, true);
}

static void onRecordStart(void *data, calldata_t *)
{
    auto *handler = static_cast<BasicOutputHandler *>(data);
    handler->noteFramesAtStart(false);
    handler->recordRunning = true;
    tellWindow(handler, &OutputEvents::recordStarted);
}

static void onRecordStopping(void *data, calldata_t *)
{
    tellWindow(static_cast<BasicOutputHandler *>(data), &OutputEvents::recordStopping);
}

static void onRecordStop(void *data, calldata_t *params)
{
    auto *handler = static_cast<BasicOutputHandler *>(data);
    // Cleared before the window is told, so that its handler finds the recording ended.
    handler->recordRunning = false;
    handler->logFramesAtStop(false, static_cast<obs_output_t *>(calldata_ptr(params, "output")));
    tellWindowStopped(handler, &OutputEvents::recordStopped, params, false);
}

static void onReplayStart(void *data, calldata_t *)
{
    static_cast<BasicOutputHandler *>(data)->replayBufferRunning = true;
}

static void onReplayStop(void *data, calldata_t *)
{
    static_cast<BasicOutputHandler *>(data)->replayBufferRunning = false;
}

static void onReplayStopping(void *, calldata_t *) {}
static void onReplaySaved(void *, calldata_t *) {}

// ---- audio encoders ------------------------------------------------------------

bool updateAudioEncoder(OBSEncoderAutoRelease &encoder, std::string &id, int bitrate, const char *name,
                        size_t mixer)
{
    // `id` remembers which encoder type `encoder` holds. When no type offers this bitrate, both
    // are emptied and the call fails; a caller that wants a new encoder in any case passes an
    // empty `id`.
    const char *wanted = aacEncoderForBitrate(bitrate);
    if (!wanted) {
        id.clear();
        encoder = nullptr;
        return false;
    }
    // The same type keeps its encoder object even if the bitrate differs: the bitrate itself is
    // written later by updateAudioSettings.
    if (id == wanted)
        return true;
    id = wanted;
    encoder = obs_audio_encoder_create(wanted, name, nullptr, mixer, nullptr);
    return encoder != nullptr;
}

// ---- construction ----------------------------------------------------------------

AdvancedOutput::AdvancedOutput(OutputHandlerHost host_) : BasicOutputHandler(std::move(host_))
{
    config_t *config = host.basicConfig;
    if (!config)
        throw std::invalid_argument("basicConfig");
    // Has to precede construct(), whose first bitrate lookup builds the map and reads this
    // configuration. The registration is taken back by hand on failure, because the destructor
    // does not run for an object whose constructor throws.
    setAacMapMainConfig(config);
    try {
        construct();
    } catch (...) {
        clearAacMapMainConfig(config);
        throw;
    }
}

// Makes the recording output, the encoders and the canvas video once. A part that cannot be made
// throws, and the members made so far release themselves. The stream output is missing here
// because its type depends on the service, which setupStream learns later.
void AdvancedOutput::construct()
{
    config_t *config = host.basicConfig;
    ensureDefaultRecordFolders(config);

    const std::string recType = cfgString(config, "AdvOut", "RecType");
    const std::string streamEncoder = cfgString(config, "AdvOut", "Encoder");
    const std::string recordEncoder = cfgString(config, "AdvOut", "RecEncoder");
    ffmpegOutput = equalsIgnoreCase(recType, "FFmpeg");
    // The FFmpeg output can write to a file or to a configured URL. Only for a file does
    // startRecord make up a name.
    ffmpegRecording = ffmpegOutput && cfgBool(config, "AdvOut", "FFOutputToFile");
    // "none" means that the recording has no encoder of its own; recordVideoEncoder then stays
    // null.
    useStreamEncoder = equalsIgnoreCase(recordEncoder, "none");

    // Starting values. streamVideoSettings forces the same six settings again before a stream, so
    // a change here has to be made there as well.
    OBSDataAutoRelease streamEncSettings = obs_data_create();
    obs_data_set_string(streamEncSettings, "rate_control", "CBR");
    obs_data_set_int(streamEncSettings, "bitrate", cfgUint(config, "Output", "ZentaBitrate"));
    obs_data_set_int(streamEncSettings, "keyint_sec", 2);
    obs_data_set_string(streamEncSettings, "profile", "baseline");
    obs_data_set_string(streamEncSettings, "tune", "zerolatency");
    obs_data_set_string(streamEncSettings, "x264opts", "sliced_threads=0");

    OBSDataAutoRelease recordEncSettings = loadJsonSettings(host.sceneConfigDir + "record_encoder.json");

    if (ffmpegOutput) {
        recordOut = createOutput("ffmpeg_output", "adv_ffmpeg_output");
        if (!recordOut)
            throw std::runtime_error("Failed to create recording FFmpeg output (advanced output)");
    } else {
        if (cfgBool(config, "AdvOut", "RecRB")) {
            const std::string hotkeyJson = cfgString(config, "Hotkeys", "ReplayBuffer");
            // Null stands for "no saved hotkeys"; an empty text is not handed to the JSON parser.
            OBSDataAutoRelease hotkeys =
                hotkeyJson.empty() ? nullptr : obs_data_create_from_json(hotkeyJson.c_str());
            replayOut = createOutput("replay_buffer", text("ReplayBuffer").c_str(), hotkeys);
            if (!replayOut)
                throw std::runtime_error("Failed to create replay buffer output (advanced output)");
            signal_handler_t *outputSignals = obs_output_get_signal_handler(replayOut);
            replayStartSignal.Connect(outputSignals, "start", onReplayStart, this);
            replayStopSignal.Connect(outputSignals, "stop", onReplayStop, this);
            replayStoppingSignal.Connect(outputSignals, "stopping", onReplayStopping, this);
            replaySavedSignal.Connect(outputSignals, "saved", onReplaySaved, this);
        }

        recordOut = createOutput("ffmpeg_muxer", "adv_file_output");
        if (!recordOut)
            throw std::runtime_error("Failed to create recording output (advanced output)");

        if (!useStreamEncoder) {
            if (encoderTypeExists(recordEncoder.c_str()))
                recordVideoEncoder = obs_video_encoder_create(recordEncoder.c_str(), "recording_h264",
                                                              recordEncSettings, nullptr);
            if (!recordVideoEncoder)
                throw std::runtime_error("Failed to create recording h264 encoder (advanced output)");
        }
    }

    if (encoderTypeExists(streamEncoder.c_str()))
        streamVideoEncoder =
            obs_video_encoder_create(streamEncoder.c_str(), "streaming_h264", streamEncSettings, nullptr);
    // One check for both cases, an unknown type and a creation that failed.
    if (!streamVideoEncoder)
        throw std::runtime_error("Failed to create streaming h264 encoder (advanced output)");

    // Recording "with the stream's encoder" shares the stream's encoder: one
    // encode for both. It is paused through the file output's own pause
    // (pauseRecord), which leaves the encoder running for the stream.

    for (size_t i = 0; i < 6; ++i) {
        char name[16];
        snprintf(name, sizeof(name), "adv_aac%d", int(i));
        // Encoder i takes its sound from mixer i. The configuration and the track names count from
        // 1, the arrays and mixers from 0.
        if (!updateAudioEncoder(trackAudioEncoders[i], trackEncoderIds[i], trackBitrate(i), name, i))
            throw std::runtime_error("Failed to create audio encoder (advanced output)");
    }

    // trackNumber returns 1 to 6, so the index is 0 to 5 without a further check.
    const size_t streamTrack = size_t(trackNumber("TrackIndex") - 1);
    // An empty id forces a new encoder. The stream has one besides the track's own, so that
    // updateAudioSettings can fit it to the service without touching the track that is recorded.
    std::string noId;
    if (!updateAudioEncoder(streamAudioEncoder, noId, trackBitrate(streamTrack), "adv_stream_aac", streamTrack))
        throw std::runtime_error("Failed to create streaming audio encoder (advanced output)");

    const size_t archiveTrack = size_t(trackNumber("VodTrackIndex") - 1);
    noId.clear();
    if (!updateAudioEncoder(archiveAudioEncoder, noId, trackBitrate(archiveTrack), archiveEncoderName,
                            archiveTrack))
        throw std::runtime_error("Failed to create archive audio encoder (advanced output)");

    // The recording output is made once, so its signals are wired once. Those of the stream output
    // are wired in setupStream with every new output.
    signal_handler_t *outputSignals = obs_output_get_signal_handler(recordOut);
    recordStartSignal.Connect(outputSignals, "start", onRecordStart, this);
    recordStopSignal.Connect(outputSignals, "stop", onRecordStop, this);
    recordStoppingSignal.Connect(outputSignals, "stopping", onRecordStopping, this);

    // The encoders' video from the class's start: the class's picture is
    // made the same way before going live (for the previews) as after, so
    // that going live only connects the encoders (see CanvasVideo).
    encoderVideo();
}

AdvancedOutput::~AdvancedOutput()
{
    // No event may reach a handler that is going away.
    disconnectSignals();
    // The outputs may keep the encoders a little longer than the canvas
    // video lives: leave them no pointer to it.
    if (canvasVideo) {
        // An active encoder is passed over, as libobs does not change the video of one that is
        // running.
        for (obs_encoder_t *encoder : {streamVideoEncoder.Get(), recordVideoEncoder.Get()})
            if (encoder && !obs_encoder_active(encoder))
                obs_encoder_set_video(encoder, obs_get_video());
    }
    for (std::string &id : trackEncoderIds)
        id.clear();
    recordVideoEncoder = nullptr;
    streamVideoEncoder = nullptr;
    for (auto &encoder : trackAudioEncoders)
        encoder = nullptr;
    archiveAudioEncoder = nullptr;
    streamAudioEncoder = nullptr;
    clearAacMapMainConfig(host.basicConfig);
}

AdvancedOutput *createAdvancedOutput(OutputHandlerHost host)
{
    // The caller owns the new handler. Exceptions of the constructor pass through to it.
    return new AdvancedOutput(std::move(host));
}

// ---- helpers -----------------------------------------------------------------------

std::string AdvancedOutput::text(const char *key) const
{
    // Without a translation function the key itself becomes the text, so callers get something to
    // show.
    return host.text ? host.text(key) : std::string(key);
}

obs_service_t *AdvancedOutput::currentService() const
{
    return host.streamService ? host.streamService() : nullptr;
}

// A missing or out-of-range setting gives track 1. Callers rely on the range 1 to 6 when they
// subtract 1 for an index or shift a bit.
int AdvancedOutput::trackNumber(const char *key) const
{
    const int number = cfgInt(host.basicConfig, "AdvOut", key);
    return number >= 1 && number <= 6 ? number : 1;
}

int AdvancedOutput::trackBitrate(size_t track) const
{
    if (track > 5)
        track = 0;
    char key[16];
    // Index 2 reads "Track3Bitrate". A missing value reads as 0 and so ends up as the smallest
    // bitrate offered. Since the result comes from the map wherever possible, updateAudioEncoder
    // can find an encoder for exactly this number.
    snprintf(key, sizeof(key), "Track%dBitrate", int(track) + 1);
    return closestAacBitrate(int(cfgUint(host.basicConfig, "AdvOut", key)));
}

std::string AdvancedOutput::streamOutputTypeFor(const char *serviceOutputType, const char *url)
{
    if (serviceOutputType && *serviceOutputType)
        return serviceOutputType;
    if (!url)
        return "rtmp_output";
    if (strncmp(url, "ftl", 3) == 0)
        return "ftl_output";
    if (strncmp(url, "rtmp", 4) == 0)
        return "rtmp_output";
    return "ffmpeg_mpegts_muxer";
}

// ---- settings ------------------------------------------------------------------------

void AdvancedOutput::updateStreamSettings()
{
    OBSDataAutoRelease settings = streamVideoSettings();
    obs_encoder_update(streamVideoEncoder, settings);
    if (useStreamEncoder && recordVideoEncoder && !recordActive())
        obs_encoder_update(recordVideoEncoder, settings);
}

// Builds the settings in layers, the later over the earlier: the encoder's defaults, the forced
// live values, the service's rules if they are wanted, then single exceptions. The caller owns the
// result. The call also has an effect of its own, since it may set the encoder's preferred video
// format.
obs_data_t *AdvancedOutput::streamVideoSettings()
{
    config_t *config = host.basicConfig;
    OBSDataAutoRelease forced = obs_data_create();
    obs_data_set_string(forced, "rate_control", "CBR");
    obs_data_set_int(forced, "bitrate", cfgUint(config, "Output", "ZentaBitrate"));
    obs_data_set_int(forced, "keyint_sec", 2);
    obs_data_set_string(forced, "profile", "baseline");
    obs_data_set_string(forced, "tune", "zerolatency");
    obs_data_set_string(forced, "x264opts", "sliced_threads=0");

    obs_data_t *settings = obs_encoder_get_defaults(streamVideoEncoder);
    if (!settings)
        settings = obs_data_create();
    obs_data_apply(settings, forced);

    obs_service_t *service = currentService();
    if (service && cfgBool(config, "AdvOut", "ApplyServiceSettings")) {
        // Kept because the service may lower it. With 6000 configured and a service limit of 4500,
        // the encoder gets 4500, or 6000 again when IgnoreRecommended is set.
        const long long bitrate = obs_data_get_int(settings, "bitrate");
        obs_service_apply_encoder_settings(service, settings, nullptr);
        if (cfgBool(config, "Stream1", "IgnoreRecommended"))
            obs_data_set_int(settings, "bitrate", bitrate);
    }

    // Comes after the service's rules, so that lookahead ends up off for this encoder whatever the
    // layers before have asked for.
    if (cfgBool(config, "Output", "DynamicBitrate") &&
        equalsIgnoreCase(cfgString(config, "AdvOut", "Encoder"), "jim_nvenc"))
        obs_data_set_bool(settings, "lookahead", false);

    obs_video_info ovi = {};
    // A canvas in I420 or NV12 goes to the encoder as it is. For another format, such as I444,
    // NV12 is asked for instead.
    if (obs_get_video_info(&ovi) && ovi.output_format != VIDEO_FORMAT_I420 &&
        ovi.output_format != VIDEO_FORMAT_NV12) {
        obs_encoder_set_preferred_video_format(streamVideoEncoder, VIDEO_FORMAT_NV12);
        if (useStreamEncoder && recordVideoEncoder && !recordActive())
            obs_encoder_set_preferred_video_format(recordVideoEncoder, VIDEO_FORMAT_NV12);
    }
    return settings;
}

void AdvancedOutput::updateRecordSettings()
{
    // Null when the recording shares the stream's encoder or goes through FFmpeg; there is nothing
    // to set then. Otherwise the file is read afresh, so changes made since construction are taken
    // up.
    if (!recordVideoEncoder)
        return;
    OBSDataAutoRelease settings = loadJsonSettings(host.sceneConfigDir + "record_encoder.json");
    obs_encoder_update(recordVideoEncoder, settings);
}

void AdvancedOutput::updateAudioSettings()
{
    config_t *config = host.basicConfig;
    const int streamTrack = trackNumber("TrackIndex");
    const int archiveTrack = trackNumber("VodTrackIndex");
    const bool applyService = cfgBool(config, "AdvOut", "ApplyServiceSettings");
    const bool ignoreRecommended = cfgBool(config, "Stream1", "IgnoreRecommended");
    obs_service_t *service = currentService();

    OBSDataAutoRelease settings[6];
    for (size_t i = 0; i < 6; ++i) {
        const int n = int(i) + 1;
        settings[i] = obs_data_create();
        obs_data_set_int(settings[i], "bitrate", trackBitrate(i));
        char key[16];
        snprintf(key, sizeof(key), "Track%dName", n);
        std::string name = cfgString(config, "AdvOut", key);
        // An unnamed track 3 is called "Track3".
        if (name.empty())
            name = "Track" + std::to_string(n);
        if (trackAudioEncoders[i])
            obs_encoder_set_name(trackAudioEncoders[i], name.c_str());
    }

    for (size_t i = 0; i < 6; ++i) {
        const int n = int(i) + 1;
        if (trackAudioEncoders[i])
            obs_encoder_update(trackAudioEncoders[i], settings[i]);
        // The other tracks are finished here. With TrackIndex 1 and VodTrackIndex 2, tracks 3 to 6
        // stop at this point; when both settings name the same track, one adjusted copy serves
        // both encoders below.
        if (n != streamTrack && n != archiveTrack)
            continue;
        // The stream's copy may follow the service; the track keeps its own.
        OBSDataAutoRelease adjusted = obs_data_create();
        obs_data_apply(adjusted, settings[i]);
        if (applyService && service) {
            // As with the video, the configured bitrate is remembered, because the service may
            // replace it in the copy.
            const long long bitrate = obs_data_get_int(adjusted, "bitrate");
            obs_service_apply_encoder_settings(service, nullptr, adjusted);
            if (ignoreRecommended)
                obs_data_set_int(adjusted, "bitrate", bitrate);
        }
        if (n == streamTrack && streamAudioEncoder)
            obs_encoder_update(streamAudioEncoder, adjusted);
        if (n == archiveTrack && archiveAudioEncoder)
            obs_encoder_update(archiveAudioEncoder, adjusted);
    }
}

// Carries changed values into the existing encoders. Which encoders and which kind of recording
// output there are was settled in construct and is not looked at again here.
void AdvancedOutput::update()
{
    updateStreamSettings();
    if (!useStreamEncoder && !ffmpegOutput)
        updateRecordSettings();
    updateAudioSettings();
}

// ---- bindings ------------------------------------------------------------------------

// The encoders read a CanvasVideo: its frames, of which those with no
// picture made for their time. libobs's renderer lagging only slows the
// preview then.
namespace {

// The frames our x264 encoder let go because it was still busy with earlier
// ones; none for any other encoder.
uint64_t droppedFrames(obs_encoder_t *encoder)
{
    if (!encoder)
        return 0;
    // The count comes through a procedure that has to be registered with libobs. If it is absent,
    // the call fails and the result stays 0.
    calldata_t cd = {};
    calldata_set_ptr(&cd, "encoder", encoder);
    long long frames = 0;
    if (proc_handler_call(obs_get_proc_handler(), "obs_x264_dropped_frames", &cd))
        frames = calldata_int(&cd, "frames");
    calldata_free(&cd);
    // A negative count is raised to 0 first, as the cast would turn -1 into a huge number.
    return uint64_t(std::max(frames, 0LL));
}

} // namespace

BasicOutputHandler::EncoderFrames AdvancedOutput::encoderFrames() const
{
    EncoderFrames frames;
    // Without a canvas video the base class supplies the counts, and only the two dropped counts
    // are added. With one, the counts come from that video, because the encoders read it and not
    // libobs's own.
    if (!canvasVideo)
        frames = BasicOutputHandler::encoderFrames();
    frames.streamDropped = droppedFrames(streamVideoEncoder);
    frames.recordDropped = droppedFrames(recordVideoEncoder);
    if (!canvasVideo)
        return frames;
    video_t *video = canvasVideo->video();
    const uint64_t total = video_output_get_total_frames(video);
    frames.skipped = video_output_get_skipped_frames(video);
    // The counters are read one after the other while the video may be running. The comparison
    // keeps the unsigned difference from wrapping; 900 in all with 12 skipped gives 888.
    frames.delivered = total >= frames.skipped ? total - frames.skipped : 0;
    frames.repeated = canvasVideo->repeatedFrames();
    frames.fresh = canvasVideo->freshFrames();
    frames.active = video_output_active(video);
    return frames;
}

// Returns the video that the encoders are to read: the canvas video when that path is on and can
// be made, else libobs's own. While the video settings match, the same object is kept. A replaced
// one is destroyed, so no running encoder may still read it; the callers of setupOutputs check
// anyRunning() for that reason.
video_t *AdvancedOutput::encoderVideo()
{
    obs_video_info ovi = {};
    if (!videopath::cpuEncoderVideo() || !obs_get_video_info(&ovi)) {
        canvasVideo.reset();
        return obs_get_video();
    }
    if (!canvasVideo || !canvasVideo->matches(ovi)) {
        // The old object goes before the new one is made, so that the two do not exist side by
        // side.
        canvasVideo.reset();
        canvasVideo = CanvasVideo::create(ovi);
    }
    return canvasVideo ? canvasVideo->video() : obs_get_video();
}

// Binds the encoders to their video and sound and hangs them on the outputs. It may run only while
// no output does, since libobs does not rebind active encoders; setupStream and startRecord see to
// that.
void AdvancedOutput::setupOutputs()
{
    config_t *config = host.basicConfig;
    video_t *video = encoderVideo();
    audio_t *audio = obs_get_audio();

    obs_encoder_set_video(streamVideoEncoder, video);
    if (recordVideoEncoder)
        obs_encoder_set_video(recordVideoEncoder, video);
    for (auto &encoder : trackAudioEncoders)
        if (encoder)
            obs_encoder_set_audio(encoder, audio);
    if (streamAudioEncoder)
        obs_encoder_set_audio(streamAudioEncoder, audio);
    if (archiveAudioEncoder)
        obs_encoder_set_audio(archiveAudioEncoder, audio);

    // 0 by 0 remains when rescaling is off, has no size or does not parse, and the stream then
    // keeps the size of its video.
    uint32_t cx = 0, cy = 0;
    const std::string rescaleRes = cfgString(config, "AdvOut", "RescaleRes");
    if (cfgBool(config, "AdvOut", "Rescale") && !rescaleRes.empty())
        parseSize(rescaleRes, cx, cy);

    // On the first stream there is no output yet, as setupStream makes it after this call and
    // attaches the encoders itself.
    if (streamOut && streamAudioEncoder)
        obs_output_set_audio_encoder(streamOut, streamAudioEncoder, 0);
    obs_encoder_set_scaled_size(streamVideoEncoder, cx, cy);
    obs_encoder_set_video(streamVideoEncoder, video);

    obs_service_t *service = currentService();
    if (service && strcmp(obs_service_get_id(service), "rtmp_custom") == 0) {
        // Starts from an empty object, so that only what the service itself sets is written;
        // obs_encoder_update merges this into the settings the encoder already has.
        OBSDataAutoRelease settings = obs_data_create();
        obs_service_apply_encoder_settings(service, settings, nullptr);
        obs_encoder_update(streamVideoEncoder, settings);
    }

    if (ffmpegOutput)
        setupFfmpeg();
    else
        setupRecording();
}

void AdvancedOutput::setupRecording()
{
    config_t *config = host.basicConfig;
    const std::string path = cfgString(config, "AdvOut", "RecFilePath");
    const std::string muxer = cfgString(config, "AdvOut", "RecMuxerCustom");
    const bool rescale = cfgBool(config, "AdvOut", "RecRescale");
    const std::string rescaleRes = cfgString(config, "AdvOut", "RecRescaleRes");
    const bool flv = cfgString(config, "AdvOut", "RecFormat") == "flv";

    // With the stream's settings the recording also has the stream's size.
    uint32_t cx = 0, cy = 0;
    if (useStreamEncoder) {
        const std::string streamRes = cfgString(config, "AdvOut", "RescaleRes");
        if (cfgBool(config, "AdvOut", "Rescale") && !streamRes.empty())
            parseSize(streamRes, cx, cy);
    } else if (rescale) {
        parseSize(rescaleRes, cx, cy);
    }
    // Without an encoder of its own the recording gets the stream's, and one encode feeds both
    // outputs.
    obs_encoder_t *videoEncoder = recordVideoEncoder ? recordVideoEncoder.Get() : streamVideoEncoder.Get();
    if (recordVideoEncoder) {
        obs_encoder_set_scaled_size(recordVideoEncoder, cx, cy);
        // Read back from the stream's encoder, so that both encoders work from the same video.
        obs_encoder_set_video(recordVideoEncoder, obs_encoder_video(streamVideoEncoder));
    }
    obs_output_set_video_encoder(recordOut, videoEncoder);
    if (replayOut)
        obs_output_set_video_encoder(replayOut, videoEncoder);

    // Clear what an earlier set-up attached, so only the named tracks remain.
    for (size_t idx = 0; idx < 6; ++idx) {
        obs_output_set_audio_encoder(recordOut, nullptr, idx);
        if (replayOut)
            obs_output_set_audio_encoder(replayOut, nullptr, idx);
    }

    // FLV gets a single audio track, in slot 0. A FLVTrack outside 1 to 6 falls back on the
    // stream's track.
    if (flv) {
        int track = cfgInt(config, "AdvOut", "FLVTrack");
        if (track < 1 || track > 6)
            track = trackNumber("TrackIndex");
        obs_encoder_t *encoder = trackAudioEncoders[size_t(track - 1)];
        obs_output_set_audio_encoder(recordOut, encoder, 0);
        if (replayOut)
            obs_output_set_audio_encoder(replayOut, encoder, 0);
    } else {
        // A mask of tracks, bit 0 = track 1; none set means the stream's track.
        unsigned mask = cfgUint(config, "AdvOut", "RecTracks") & 0x3f;
        if (mask == 0)
            mask = 1u << (trackNumber("TrackIndex") - 1);
        // The output's slots are filled without gaps, whatever the track numbers. A mask of 5
        // (tracks 1 and 3) puts track 1 in slot 0 and track 3 in slot 1.
        size_t idx = 0;
        for (size_t i = 0; i < 6; ++i) {
            if (!(mask & (1u << i)))
                continue;
            obs_output_set_audio_encoder(recordOut, trackAudioEncoders[i], idx);
            if (replayOut)
                obs_output_set_audio_encoder(replayOut, trackAudioEncoders[i], idx);
            ++idx;
        }
    }

    OBSDataAutoRelease settings = obs_data_create();
    // Only the folder so far. startRecord writes the full file name over it before the output
    // starts.
    obs_data_set_string(settings, "path", path.c_str());
    obs_data_set_string(settings, "muxer_settings", muxer.c_str());
    obs_output_update(recordOut, settings);
    if (replayOut) {
        // The buffer keeps "RecRBTime" seconds, at most "RecRBSize" MB, and
        // saves in the recording's container.
        obs_data_set_int(settings, "max_time_sec", cfgInt(config, "AdvOut", "RecRBTime"));
        obs_data_set_int(settings, "max_size_mb", cfgInt(config, "AdvOut", "RecRBSize"));
        obs_data_set_string(settings, "extension", cfgString(config, "AdvOut", "RecFormat").c_str());
        // The same object still holds the path and muxer settings from above, so the replay buffer
        // receives them as well.
        obs_output_update(replayOut, settings);
    }
}

// The FFmpeg output encodes by itself. It is therefore given names and options of encoders, a mask
// of audio mixers and libobs's raw video and audio, and the encoders made in construct are not
// attached to it.
void AdvancedOutput::setupFfmpeg()
{
    config_t *config = host.basicConfig;
    OBSDataAutoRelease settings = obs_data_create();
    obs_data_set_string(settings, "url", cfgString(config, "AdvOut", "FFURL").c_str());
    obs_data_set_string(settings, "format_name", cfgString(config, "AdvOut", "FFFormat").c_str());
    obs_data_set_string(settings, "format_mime_type", cfgString(config, "AdvOut", "FFFormatMimeType").c_str());
    obs_data_set_string(settings, "muxer_settings", cfgString(config, "AdvOut", "FFMCustom").c_str());
    obs_data_set_int(settings, "gop_size", cfgInt(config, "AdvOut", "FFVGOPSize"));
    obs_data_set_int(settings, "video_bitrate", cfgInt(config, "AdvOut", "FFVBitrate"));
    obs_data_set_string(settings, "video_encoder", cfgString(config, "AdvOut", "FFVEncoder").c_str());
    obs_data_set_int(settings, "video_encoder_id", cfgInt(config, "AdvOut", "FFVEncoderId"));
    obs_data_set_string(settings, "video_settings", cfgString(config, "AdvOut", "FFVCustom").c_str());
    obs_data_set_int(settings, "audio_bitrate", cfgInt(config, "AdvOut", "FFABitrate"));
    obs_data_set_string(settings, "audio_encoder", cfgString(config, "AdvOut", "FFAEncoder").c_str());
    obs_data_set_int(settings, "audio_encoder_id", cfgInt(config, "AdvOut", "FFAEncoderId"));
    obs_data_set_string(settings, "audio_settings", cfgString(config, "AdvOut", "FFACustom").c_str());

    int width = 0, height = 0;
    // A size counts only when both numbers parse and neither is 0. "1280x0" sets no scaling at
    // all.
    if (cfgBool(config, "AdvOut", "FFRescale") &&
        sscanf(cfgString(config, "AdvOut", "FFRescaleRes").c_str(), "%dx%d", &width, &height) == 2 && width &&
        height) {
        obs_data_set_int(settings, "scale_width", width);
        obs_data_set_int(settings, "scale_height", height);
    }

    obs_output_set_mixers(recordOut, cfgUint(config, "AdvOut", "FFAudioMixes"));
    obs_output_set_media(recordOut, obs_get_video(), obs_get_audio());
    obs_output_update(recordOut, settings);
}

// ---- stream ---------------------------------------------------------------------------

bool AdvancedOutput::setupStream(obs_service_t *service)
{
    // Prepares the encoders and the output for this service. After false there is no complete
    // stream set-up and startStream should not follow.
    if (!service)
        return false;
    const int streamTrack = trackNumber("TrackIndex");

    updateStreamSettings();
    updateAudioSettings();
    // While a recording runs its encoders are in use, so the bindings stay as they are and only
    // the settings above are refreshed.
    if (!anyRunning())
        setupOutputs();

    const std::string type =
        streamOutputTypeFor(obs_service_get_output_type(service), obs_service_get_url(service));

    // An output of the same type is used again with its signals in place. For another type the old
    // signals are cut first, so that a late event of the old output does not change the flags of
    // the new stream.
    if (type != streamOutputType) {
        streamStartingSignal.Disconnect();
        streamStoppingSignal.Disconnect();
        streamStartSignal.Disconnect();
        streamStopSignal.Disconnect();

        streamOut = createOutput(type.c_str(), "adv_stream");
        if (!streamOut) {
            blog(LOG_WARNING, "Creation of stream output type '%s' failed!", type.c_str());
            return false;
        }

        signal_handler_t *outputSignals = obs_output_get_signal_handler(streamOut);
        streamStartingSignal.Connect(outputSignals, "starting", onStreamStarting, this);
        streamStoppingSignal.Connect(outputSignals, "stopping", onStreamStopping, this);
        streamStartSignal.Connect(outputSignals, "start", onStreamStart, this);
        streamStopSignal.Connect(outputSignals, "stop", onStreamStop, this);

        // Only outputs that take encoded data name the audio codec they accept. The others skip
        // the choice of encoder.
        if (obs_output_get_flags(streamOut) & OBS_OUTPUT_ENCODED) {
            const char *codecs = obs_output_get_supported_audio_codecs(streamOut);
            if (!codecs) {
                blog(LOG_WARNING, "Failed to load audio codec");
                return false;
            }
            if (strcmp(codecs, "aac") != 0) {
                // Fetched before the old encoder is let go below. An output that wants another
                // codec, such as Opus, gets a new encoder in place of the AAC one, and these
                // settings carry the bitrate over to it.
                OBSDataAutoRelease kept = obs_encoder_get_settings(streamAudioEncoder);
                const char *id = encoderIdForCodec(codecs);
                streamAudioEncoder =
                    id ? obs_audio_encoder_create(id, "alt_audio_enc", nullptr, size_t(streamTrack - 1), nullptr)
                       : nullptr;
                if (!streamAudioEncoder)
                    return false;
                obs_encoder_update(streamAudioEncoder, kept);
                // This encoder came into being after setupOutputs, so its sound has to be bound
                // here.
                obs_encoder_set_audio(streamAudioEncoder, obs_get_audio());
            }
        }
        // Remembered only once everything has worked. After a failure above, the next call with
        // this type builds the output again.
        streamOutputType = type;
    }

    // Done on every call, because setupOutputs may have been skipped or may have run before this
    // output existed.
    obs_output_set_video_encoder(streamOut, streamVideoEncoder);
    obs_output_set_audio_encoder(streamOut, streamAudioEncoder, 0);
    return true;
}

bool AdvancedOutput::startStream(obs_service_t *service)
{
    config_t *config = host.basicConfig;
    if (!streamOut || !service) {
        lastStreamError.clear();
        return false;
    }
    // Has to come before the start, since error texts are passed through maskStreamKey both below
    // and in onStreamStop.
    rememberStreamKey(obs_service_get_key(service));
    obs_output_set_service(streamOut, service);

    OBSDataAutoRelease settings = obs_data_create();
    obs_data_set_string(settings, "bind_ip", cfgString(config, "Output", "BindIP").c_str());
    obs_data_set_bool(settings, "new_socket_loop_enabled", cfgBool(config, "Output", "NewSocketLoopEnable"));
    obs_data_set_bool(settings, "low_latency_mode_enabled", cfgBool(config, "Output", "LowLatencyEnable"));
    obs_data_set_bool(settings, "dyn_bitrate", cfgBool(config, "Output", "DynamicBitrate"));
    obs_output_update(streamOut, settings);

    const bool delayEnabled = cfgBool(config, "Output", "DelayEnable");
    // A feature that is off is written as 0 and not skipped: the output is used again and would
    // otherwise keep the delay of an earlier stream. The retries below follow the same rule.
    const uint32_t delaySec = delayEnabled ? cfgUint(config, "Output", "DelaySec") : 0;
    const bool preserve = cfgBool(config, "Output", "DelayPreserve");
    obs_output_set_delay(streamOut, delaySec, preserve ? OBS_OUTPUT_DELAY_PRESERVE : 0);

    const bool reconnect = cfgBool(config, "Output", "Reconnect");
    const int maxRetries = reconnect ? cfgInt(config, "Output", "MaxRetries") : 0;
    const int retryDelay = cfgInt(config, "Output", "RetryDelay");
    obs_output_set_reconnect_settings(streamOut, maxRetries, retryDelay);

    // The second audio track needs several consents. It must be enabled, the service must be
    // Twitch or a custom server with its own global switch on, and its track must differ from the
    // stream's.
    bool archiveWanted = cfgBool(config, "AdvOut", "VodTrackEnabled");
    if (strcmp(obs_service_get_id(service), "rtmp_custom") == 0) {
        archiveWanted = archiveWanted && cfgBool(host.globalConfig, "General", "EnableCustomServerVodTrack");
    } else {
        OBSDataAutoRelease serviceSettings = obs_service_get_settings(service);
        const char *name = obs_data_get_string(serviceSettings, "service");
        archiveWanted = archiveWanted && name && strcasecmp(name, "Twitch") == 0;
    }
    if (archiveWanted && trackNumber("TrackIndex") != trackNumber("VodTrackIndex")) {
        obs_output_set_audio_encoder(streamOut, archiveAudioEncoder, 1);
    } else {
        // The output may still carry the second track of an earlier stream. Its name is checked,
        // so that only the archive encoder of this class is taken off.
        obs_encoder_t *second = obs_output_get_audio_encoder(streamOut, 1);
        if (second && strcmp(obs_encoder_get_name(second), archiveEncoderName) == 0)
            obs_output_set_audio_encoder(streamOut, nullptr, 1);
    }

    // Set before the start because signals come on other threads, possibly before obs_output_start
    // returns. Set afterwards, it could overwrite the false that onStreamStart has already
    // written.
    streamConnecting = true;
    if (obs_output_start(streamOut))
        return true;
    // Refused at once: the flag is taken back here and does not wait for a stop signal.
    streamConnecting = false;

    const char *error = obs_output_get_last_error(streamOut);
    lastStreamError = error && *error ? maskStreamKey(error) : std::string();
    const char *serviceType = obs_service_get_output_type(service);
    blog(LOG_WARNING, "Stream output type '%s' failed to start!%s%s", serviceType ? serviceType : "",
         lastStreamError.empty() ? "" : "  Last Error: ", lastStreamError.c_str());
    return false;
}

void AdvancedOutput::stopStream(bool force)
{
    if (!streamOut)
        return;
    // libobs ignores a normal stop before the output is active; while it
    // still connects nothing was sent, so ending it at once loses nothing.
    if (!force && streamConnecting && !obs_output_active(streamOut) && !obs_output_reconnecting(streamOut))
        force = true;
    // A normal stop lets a stream delay run out, a forced one cuts it off.
    if (force)
        obs_output_force_stop(streamOut);
    else
        obs_output_stop(streamOut);
}

bool AdvancedOutput::streamActive()
{
    // Asks the output itself. The flags change only when a signal arrives and can lag behind.
    return streamOut && obs_output_active(streamOut);
}

// ---- recording ----------------------------------------------------------------------

std::string AdvancedOutput::outputFileName(const std::string &folder, const std::string &extension,
                                           bool noSpace, bool overwrite, const std::string &format,
                                           bool ffmpegFile) const
{
    return recordFilePath(folder, extension, noSpace, overwrite, format, ffmpegFile,
                          cfgBool(host.basicConfig, "Video", "AutoRemux"));
}

// A start that fails throws with the reason and does not return false, so callers have to catch
// it.
bool AdvancedOutput::startRecord()
{
    config_t *config = host.basicConfig;
    if (useStreamEncoder) {
        OBSDataAutoRelease settings = streamVideoSettings();
        // A live stream keeps the settings it started with. Otherwise the shared encoder is
        // brought up to date here, because a recording on its own does not pass through
        // setupStream.
        if (!streamActive())
            obs_encoder_update(streamVideoEncoder, settings);
        if (recordVideoEncoder)
            obs_encoder_update(recordVideoEncoder, settings);
    } else if (!ffmpegOutput) {
        updateRecordSettings();
    }
    updateAudioSettings();
    if (!anyRunning())
        setupOutputs();

    // An FFmpeg output to a URL is left out: it keeps the address that setupFfmpeg gave it.
    if (!ffmpegOutput || ffmpegRecording) {
        ensureDefaultRecordFolders(config);
        const char *folderKey = ffmpegOutput ? "FFFilePath" : "RecFilePath";
        const char *extKey = ffmpegOutput ? "FFExtension" : "RecFormat";
        const char *noSpaceKey = ffmpegOutput ? "FFFileNameWithoutSpace" : "RecFileNameWithoutSpace";
        const std::string path = outputFileName(
            cfgString(config, "AdvOut", folderKey), cfgString(config, "AdvOut", extKey),
            cfgBool(config, "AdvOut", noSpaceKey), cfgBool(config, "Output", "OverwriteIfExists"),
            cfgString(config, "Output", "FilenameFormatting"), ffmpegOutput);
        OBSDataAutoRelease settings = obs_data_create();
        obs_data_set_string(settings, ffmpegOutput ? "url" : "path", path.c_str());
        // The update merges, so only the path or URL changes and the other settings stay. It has
        // to follow setupOutputs, which would put the bare folder or the configured URL back.
        obs_output_update(recordOut, settings);
    }

    if (obs_output_start(recordOut))
        return true;

    const char *error = obs_output_get_last_error(recordOut);
    throw std::runtime_error(std::string("Failed to startup record output: ") +
                             (error && *error ? error : text("Output.StartFailedGeneric")));
}

bool AdvancedOutput::pauseRecord(bool pause)
{
    if (!recordActive())
        return false;
    // The encoder on the output shows whether it is shared. With an encoder of its own, or with
    // none as for FFmpeg, the base class's pause is enough.
    obs_encoder_t *video = obs_output_get_video_encoder(recordOut);
    if (!video || video != streamVideoEncoder.Get())
        return BasicOutputHandler::pauseRecord(pause);
    // libobs would pause the shared encoder, and the stream with it.
    calldata_t cd = {};
    calldata_set_bool(&cd, "paused", pause);
    // Both answers count: the call fails when the output has no such procedure, and "ok" tells
    // whether the output really changed its state.
    const bool ok =
        proc_handler_call(obs_output_get_proc_handler(recordOut), "set_paused", &cd) && calldata_bool(&cd, "ok");
    calldata_free(&cd);
    if (!ok)
        blog(LOG_WARNING, "The recording could not be %s", pause ? "paused" : "resumed");
    return ok;
}

void AdvancedOutput::stopRecord(bool force)
{
    if (!recordOut)
        return;
    // A normal stop lets the output finish what it has taken in, while a forced one ends it
    // without waiting.
    if (force)
        obs_output_force_stop(recordOut);
    else
        obs_output_stop(recordOut);
}

bool AdvancedOutput::recordActive()
{
    return recordOut && obs_output_active(recordOut);
}

// ---- replay buffer: made and wired, never started ---------------------------------

bool AdvancedOutput::startReplayBuffer()
{
    return true;
}

void AdvancedOutput::stopReplayBuffer(bool force)
{
    // The buffer exists only when RecRB was on at construction and the recording does not go
    // through FFmpeg.
    if (!replayOut)
        return;
    if (force)
        obs_output_force_stop(replayOut);
    else
        obs_output_stop(replayOut);
}

bool AdvancedOutput::replayBufferActive()
{
    return replayOut && obs_output_active(replayOut);
}
