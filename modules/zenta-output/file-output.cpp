// "ffmpeg_muxer": records the encoded streams into an mp4, mov, mkv, flv or
// ts file through libavformat. mp4 and mov are written in fragments of at
// most a second (mkv in clusters as short) and flushed to the system often,
// so a killed process leaves a file that plays up to about a second before. Pausing is libobs's: paused frames never
// reach the encoders, so the file stays continuous.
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

struct FileOutput {
    obs_output_t *output = nullptr;
    std::mutex mutex;
    zenta::AvMuxer mux;
    std::string path;
    bool active = false;
    bool stopping = false;
    int64_t stopTsUsec = 0;
};

const char *getName(void *)
{
    return obs_module_text("FFmpegMuxer");
}

void *create(obs_data_t *, obs_output_t *output)
{
    auto *out = new FileOutput;
    out->output = output;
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

// The container for a file name's extension; null for one we do not write.
const char *formatForPath(const std::string &path)
{
    const auto slash = path.find_last_of('/');
    const auto dot = path.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return nullptr;
    std::string ext = path.substr(dot + 1);
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    if (ext == "mp4" || ext == "m4v")
        return "mp4";
    if (ext == "mov")
        return "mov";
    if (ext == "mkv")
        return "matroska";
    if (ext == "flv")
        return "flv";
    if (ext == "ts")
        return "mpegts";
    return nullptr;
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
    const char *format = formatForPath(path);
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
    out->mux.setFlushOften(true);
    out->path = path;
    out->stopping = false;
    out->stopTsUsec = 0;
    out->active = true;
    if (!obs_output_begin_data_capture(out->output, 0)) {
        out->active = false;
        out->mux.finish(error);
        return fail(out, "The recording could not start capturing.");
    }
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
    std::string error;
    if (!out->mux.write(packet, error)) {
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
