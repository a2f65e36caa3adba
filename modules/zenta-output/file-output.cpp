// "ffmpeg_muxer": records the encoded streams into an mp4, mov, mkv, flv or
// ts file through libavformat. mp4 and mov are written in fragments of at
// most a second (mkv in clusters as short), and every packet is handed to the
// system as it is written: a killed process leaves an flv or ts with every
// packet it was given, an mp4 or mkv that plays up to its last fragment.
//
// Two ways to pause. libobs's (obs_output_pause): paused frames never reach
// the encoders, which suits encoders of the recording's own. And the
// output's own ("set_paused" procedure), for a video encoder that the
// recording shares with the stream: the encoder keeps running for the
// stream, the recording leaves out what comes while paused, resumes at a
// keyframe asked of the encoder, and shifts what follows so that the file
// stays continuous.
#include "avmux.h"
#include "common.h"

#include <util/platform.h>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
}

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <string>

namespace {

// The output's own pause: what it drops and how far it shifts what follows.
struct SelfPause {
    enum State { Running, Paused, Resuming };
    State state = Running;
    int64_t pausedAtUsec = 0;  // packets from this system time on are left out
    int64_t resumedAtUsec = 0; // the resuming keyframe waits from here
    int64_t keyframeUsec = 0;  // system time of the keyframe that resumed
    // Per stream (video, then audio tracks): the shift in the packets' time
    // base, the last written dts and the step between the last two.
    struct Track {
        int64_t offset = 0;
        int64_t lastDts = 0;
        int64_t step = 0;
        bool written = false;
        bool shiftPending = false;
    };
    Track tracks[1 + MAX_AUDIO_MIXES];

    Track &track(const encoder_packet *p)
    {
        return tracks[p->type == OBS_ENCODER_VIDEO ? 0 : 1 + std::min<size_t>(p->track_idx, MAX_AUDIO_MIXES - 1)];
    }
};

struct FileOutput {
    obs_output_t *output = nullptr;
    std::mutex mutex;
    zenta::AvMuxer mux;
    std::string path;
    bool active = false;
    bool stopping = false;
    int64_t stopTsUsec = 0;
    SelfPause pause;
};

const char *getName(void *)
{
    return obs_module_text("FFmpegMuxer");
}

void setPausedProc(void *data, calldata_t *cd);

void *create(obs_data_t *, obs_output_t *output)
{
    auto *out = new FileOutput;
    out->output = output;
    proc_handler_add(obs_output_get_proc_handler(output), "void set_paused(in bool paused, out bool ok)",
                     setPausedProc, out);
    return out;
}

void destroy(void *data)
{
    auto *out = static_cast<FileOutput *>(data);
    {
        std::lock_guard<std::mutex> lock(out->mutex);
        std::string error;
        out->mux.finish(error);
    }
    delete out;
}

bool fail(FileOutput *out, const std::string &msg)
{
    blog(LOG_WARNING, "[ffmpeg_muxer] %s", msg.c_str());
    obs_output_set_last_error(out->output, msg.c_str());
    return false;
}

bool start(void *data)
{
    auto *out = static_cast<FileOutput *>(data);
    obs_data_t *settings = obs_output_get_settings(out->output);
    const std::string path = obs_data_get_string(settings, "path");
    const std::string muxerSettings = obs_data_get_string(settings, "muxer_settings");
    obs_data_release(settings);

    if (path.empty())
        return fail(out, "No file name was given for the recording.");
    if (path.front() != '/')
        return fail(out, "The recording path must be absolute: " + path);
    const char *format = zenta::containerForPath(path);
    if (!format)
        return fail(out, "Unsupported recording format (use mp4, mov, mkv, flv or ts): " + path);
    const std::string folder = path.substr(0, path.find_last_of('/') + 1);
    struct stat st = {};
    if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return fail(out, "The recording folder does not exist: " + folder);

    if (!obs_output_can_begin_data_capture(out->output, 0))
        return false;
    if (!obs_output_initialize_encoders(out->output, 0)) {
        if (!obs_output_get_last_error(out->output))
            obs_output_set_last_error(out->output, "The encoders could not be started.");
        return false;
    }

    AVDictionary *fmt = nullptr;
    // Short fragments and clusters: a crash loses at most about a second.
    if (!strcmp(format, "mp4") || !strcmp(format, "mov")) {
        av_dict_set(&fmt, "movflags", "frag_keyframe+empty_moov+default_base_moof", 0);
        av_dict_set(&fmt, "frag_duration", "1000000", 0);
    } else if (!strcmp(format, "matroska")) {
        av_dict_set(&fmt, "cluster_time_limit", "1000", 0);
    }
    if (!muxerSettings.empty() &&
        av_dict_parse_string(&fmt, muxerSettings.c_str(), "=", " ", 0) < 0) {
        av_dict_free(&fmt);
        return fail(out, "The muxer settings could not be read: " + muxerSettings);
    }
    AVDictionary *io = nullptr;
    std::string error;
    std::lock_guard<std::mutex> lock(out->mutex);
    // The "file:" prefix keeps any other protocol out of a record path.
    if (!out->mux.open(out->output, format, "file:" + path, &fmt, &io, nullptr, error))
        return fail(out, "Could not create the recording file " + path + ": " + error);
    out->mux.setFlushEachPacket(true);
    out->path = path;
    out->stopping = false;
    out->stopTsUsec = 0;
    out->pause = SelfPause();
    out->active = true;
    // A video encoder that already runs (for the stream) would make the
    // recording wait for its next keyframe.
    obs_encoder_t *video = obs_output_get_video_encoder(out->output);
    const bool encoderRunning = video && obs_encoder_active(video);
    if (!obs_output_begin_data_capture(out->output, 0)) {
        out->active = false;
        out->mux.finish(error);
        return fail(out, "The recording could not start capturing.");
    }
    if (encoderRunning)
        zenta::requestKeyframe(video, os_gettime_ns());
    blog(LOG_INFO, "[ffmpeg_muxer] recording to %s", path.c_str());
    return true;
}

// Closes the file and reports the end; called with the mutex held.
void finishLocked(FileOutput *out, int code)
{
    if (!out->active)
        return;
    out->active = false;
    std::string error;
    if (!out->mux.finish(error) && code == OBS_OUTPUT_SUCCESS) {
        obs_output_set_last_error(out->output, ("Could not finish the recording file: " + error).c_str());
        code = OBS_OUTPUT_ERROR;
    }
    blog(LOG_INFO, "[ffmpeg_muxer] recording %s ended", out->path.c_str());
    obs_output_signal_stop(out->output, code);
}

void stop(void *data, uint64_t ts)
{
    auto *out = static_cast<FileOutput *>(data);
    std::unique_lock<std::mutex> lock(out->mutex);
    if (!out->active) {
        lock.unlock();
        obs_output_signal_stop(out->output, OBS_OUTPUT_SUCCESS);
        return;
    }
    if (ts == 0) {
        finishLocked(out, OBS_OUTPUT_SUCCESS);
        return;
    }
    out->stopping = true;
    out->stopTsUsec = int64_t(ts / 1000);
}

// The keyframe asked for at a resume is the next frame the encoder takes,
// which may have been captured a frame or two before the resume.
int64_t resumeMarginUsec(const encoder_packet *video)
{
    return video->timebase_den > 0 ? 3 * 1000000ll * video->timebase_num / video->timebase_den : 100000;
}

// The output's own pause, on a packet about to be written: false to leave
// it out, else the packet with its times shifted past the paused spans.
bool pauseAdjust(SelfPause &pause, const encoder_packet *packet, encoder_packet &shifted)
{
    const bool video = packet->type == OBS_ENCODER_VIDEO;
    if (pause.state == SelfPause::Paused && packet->sys_dts_usec >= pause.pausedAtUsec)
        return false;
    if (pause.state == SelfPause::Resuming) {
        if (packet->sys_dts_usec < pause.pausedAtUsec) {
            // Still from before the pause: written as it is.
        } else if (video && packet->keyframe && packet->sys_dts_usec >= pause.resumedAtUsec - resumeMarginUsec(packet)) {
            pause.state = SelfPause::Running;
            pause.keyframeUsec = packet->sys_dts_usec;
            for (SelfPause::Track &t : pause.tracks)
                t.shiftPending = t.written;
        } else {
            return false;
        }
    }
    SelfPause::Track &track = pause.track(packet);
    if (pause.state == SelfPause::Running && pause.keyframeUsec && packet->sys_dts_usec < pause.keyframeUsec &&
        packet->sys_dts_usec >= pause.pausedAtUsec)
        return false; // sound from the wait for the keyframe
    if (track.shiftPending) {
        // The first packet after the pause follows the last one before it
        // by one step.
        track.offset = packet->dts - (track.lastDts + std::max<int64_t>(track.step, 1));
        track.shiftPending = false;
    }
    shifted = *packet;
    shifted.pts -= track.offset;
    shifted.dts -= track.offset;
    if (track.written && shifted.dts > track.lastDts)
        track.step = shifted.dts - track.lastDts;
    track.lastDts = shifted.dts;
    track.written = true;
    return true;
}

// set_paused(in bool paused, out bool ok): the output's own pause.
void setPausedProc(void *data, calldata_t *cd)
{
    auto *out = static_cast<FileOutput *>(data);
    const bool paused = calldata_bool(cd, "paused");
    const int64_t now = int64_t(os_gettime_ns() / 1000);
    bool ok = false;
    {
        std::lock_guard<std::mutex> lock(out->mutex);
        SelfPause &pause = out->pause;
        if (out->active && paused && pause.state == SelfPause::Running) {
            pause.state = SelfPause::Paused;
            pause.pausedAtUsec = now;
            pause.keyframeUsec = 0;
            ok = true;
        } else if (out->active && !paused && pause.state == SelfPause::Paused) {
            pause.state = SelfPause::Resuming;
            pause.resumedAtUsec = now;
            ok = true;
        }
    }
    if (ok && !paused)
        zenta::requestKeyframe(obs_output_get_video_encoder(out->output), uint64_t(now) * 1000);
    if (ok)
        blog(LOG_INFO, "[ffmpeg_muxer] recording %s", paused ? "paused" : "resumed");
    calldata_set_bool(cd, "ok", ok);
}

void encodedPacket(void *data, encoder_packet *packet)
{
    auto *out = static_cast<FileOutput *>(data);
    std::lock_guard<std::mutex> lock(out->mutex);
    if (!out->active)
        return;
    if (!packet) {
        obs_output_set_last_error(out->output, "An encoder failed.");
        finishLocked(out, OBS_OUTPUT_ENCODE_ERROR);
        return;
    }
    if (out->stopping && packet->sys_dts_usec >= out->stopTsUsec) {
        finishLocked(out, OBS_OUTPUT_SUCCESS);
        return;
    }
    encoder_packet shifted;
    if (!pauseAdjust(out->pause, packet, shifted))
        return;
    std::string error;
    if (!out->mux.write(&shifted, error)) {
        const bool full = error.find("space") != std::string::npos;
        obs_output_set_last_error(out->output, ("Writing the recording failed: " + error).c_str());
        blog(LOG_WARNING, "[ffmpeg_muxer] writing %s failed: %s", out->path.c_str(), error.c_str());
        out->active = false;
        out->mux.abort();
        obs_output_signal_stop(out->output, full ? OBS_OUTPUT_NO_SPACE : OBS_OUTPUT_ERROR);
    }
}

uint64_t totalBytes(void *data)
{
    auto *out = static_cast<FileOutput *>(data);
    return out->mux.bytesWritten();
}

void defaults(obs_data_t *settings)
{
    obs_data_set_default_string(settings, "path", "");
    obs_data_set_default_string(settings, "muxer_settings", "");
}

obs_properties_t *properties(void *)
{
    obs_properties_t *props = obs_properties_create();
    obs_properties_add_text(props, "path", obs_module_text("FilePath"), OBS_TEXT_DEFAULT);
    obs_properties_add_text(props, "muxer_settings", obs_module_text("MuxerSettings"), OBS_TEXT_DEFAULT);
    return props;
}

} // namespace

namespace zenta {

void registerFileOutput()
{
    obs_output_info info = {};
    info.id = "ffmpeg_muxer";
    info.flags = OBS_OUTPUT_AV | OBS_OUTPUT_ENCODED | OBS_OUTPUT_MULTI_TRACK | OBS_OUTPUT_CAN_PAUSE;
    info.encoded_video_codecs = "h264";
    info.encoded_audio_codecs = "aac";
    info.get_name = getName;
    info.create = create;
    info.destroy = destroy;
    info.start = start;
    info.stop = stop;
    info.encoded_packet = encodedPacket;
    info.get_total_bytes = totalBytes;
    info.get_defaults = defaults;
    info.get_properties = properties;
    obs_register_output(&info);
}

} // namespace zenta
