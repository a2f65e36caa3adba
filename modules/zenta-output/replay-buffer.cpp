// "replay_buffer": keeps the last stretch of the encoded class in memory (at
// least "max_time_sec" seconds, whole keyframe intervals, and no more than
// "max_size_mb" megabytes) and writes it to a file in the folder "path" when
// its "save" procedure is called. The signal "saved" tells that the file is
// whole; the procedure "get_last_replay" where it is.
#include "avmux.h"
#include "common.h"

#include <util/platform.h>

extern "C" {
#include <libavutil/dict.h>
}

#include <sys/stat.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr const char *tag = "[replay_buffer]";

// State shared by three sides: the libobs thread that delivers packets, callers of start, stop and
// the procedures, and the saver thread that writes a file. It must outlive the saver, which works
// through a raw pointer to it.
struct ReplayBuffer {
    obs_output_t *output = nullptr;
    // Guards packets, bytes, active, waitingForKeyframe and lastReplay. It is not recursive, so it
    // is released before a signal is sent whose handlers may call back into this output.
    std::mutex mutex;
    std::deque<encoder_packet> packets; // each holds a reference
    // Sum of the sizes in packets; every push, drop and clear must keep the two in step, because
    // trim() compares it with maxBytes.
    uint64_t bytes = 0;
    bool active = false;
    // While true, arriving packets are discarded, so the first packet kept is a video keyframe
    // from which decoding can begin.
    bool waitingForKeyframe = true;
    int64_t maxUsec = 20000000;
    uint64_t maxBytes = 512ull * 1024 * 1024;
    std::string lastReplay;
    std::thread saver;
    // Claimed by saveProc() and cleared there on an error, otherwise by writeReplay() as its last
    // step.
    std::atomic<bool> saving{false};
};

const char *getName(void *)
{
    return obs_module_text("ReplayBuffer");
}

// Gives back every reference and resets the count. The caller holds the mutex, except in
// destroy().
void clearPackets(ReplayBuffer *rb)
{
    for (encoder_packet &p : rb->packets)
        obs_encoder_packet_release(&p);
    rb->packets.clear();
    rb->bytes = 0;
}

// Waits for the last writer. A finished std::thread stays joinable until joined, and assigning to
// or destroying a joinable one ends the process.
void joinSaver(ReplayBuffer *rb)
{
    if (rb->saver.joinable())
        rb->saver.join();
}

void saveProc(void *data, calldata_t *cd);
void lastReplayProc(void *data, calldata_t *cd);

void *create(obs_data_t *, obs_output_t *output)
{
    auto *rb = new ReplayBuffer;
    rb->output = output;
    proc_handler_t *ph = obs_output_get_proc_handler(output);
    proc_handler_add(ph, "void save()", saveProc, rb);
    proc_handler_add(ph, "void get_last_replay(out string path)", lastReplayProc, rb);
    signal_handler_add(obs_output_get_signal_handler(output), "void saved(ptr output)");
    return rb;
}

void destroy(void *data)
{
    auto *rb = static_cast<ReplayBuffer *>(data);
    // The writer still uses the mutex, the output and the saving flag, so it has to end before
    // anything is freed.
    joinSaver(rb);
    clearPackets(rb);
    delete rb;
}

bool start(void *data)
{
    auto *rb = static_cast<ReplayBuffer *>(data);
    obs_data_t *settings = obs_output_get_settings(rb->output);
    const int64_t seconds = obs_data_get_int(settings, "max_time_sec");
    const int64_t megabytes = obs_data_get_int(settings, "max_size_mb");
    obs_data_release(settings);
    if (!obs_output_can_begin_data_capture(rb->output, 0))
        return false;
    if (!obs_output_initialize_encoders(rb->output, 0)) {
        if (!obs_output_get_last_error(rb->output))
            obs_output_set_last_error(rb->output, "The encoders could not be started.");
        return false;
    }
    {
        // The buffer is made ready before capture begins, since packets may arrive as soon as it
        // does; with active still false they would be thrown away.
        std::lock_guard<std::mutex> lock(rb->mutex);
        clearPackets(rb);
        // Zero or negative settings are raised to 1, so a time of 0 keeps at least 1000000
        // microseconds. Both limits are read only here, and a changed setting counts from the next
        // start.
        rb->maxUsec = std::max<int64_t>(seconds, 1) * 1000000;
        rb->maxBytes = uint64_t(std::max<int64_t>(megabytes, 1)) * 1024 * 1024;
        rb->waitingForKeyframe = true;
        rb->active = true;
    }
    // Asked before capture begins, because beginning it starts an idle encoder and the answer
    // would then no longer tell the two cases apart.
    obs_encoder_t *video = obs_output_get_video_encoder(rb->output);
    const bool encoderRunning = video && obs_encoder_active(video);
    if (!obs_output_begin_data_capture(rb->output, 0)) {
        std::lock_guard<std::mutex> lock(rb->mutex);
        rb->active = false;
        return false;
    }
    // An encoder already running for the stream: the buffer starts at its next keyframe.
    if (encoderRunning)
        zenta::requestKeyframe(video, os_gettime_ns());
    blog(LOG_INFO, "%s keeping the last %lld s (at most %lld MB)", tag, (long long)(rb->maxUsec / 1000000),
         (long long)(rb->maxBytes / (1024 * 1024)));
    return true;
}

void stop(void *data, uint64_t)
{
    auto *rb = static_cast<ReplayBuffer *>(data);
    {
        // Clearing active first makes encodedPacket() ignore packets that still arrive while
        // capture winds down. A save under way is not disturbed, as it holds its own references.
        std::lock_guard<std::mutex> lock(rb->mutex);
        rb->active = false;
        clearPackets(rb);
    }
    obs_output_end_data_capture(rb->output);
}

bool isVideoKeyframe(const encoder_packet &p)
{
    return p.type == OBS_ENCODER_VIDEO && p.keyframe;
}

// Drops whole keyframe intervals from the front while what stays still
// covers the time kept, and while it is over the size.
void trim(ReplayBuffer *rb)
{
    for (;;) {
        // The front packet is a keyframe, so the search starts behind it and finds where the
        // second interval begins.
        size_t next = 1;
        while (next < rb->packets.size() && !isVideoKeyframe(rb->packets[next]))
            ++next;
        // With a single interval left nothing is dropped, whatever its size, so the buffer still
        // begins at a keyframe.
        if (next >= rb->packets.size())
            return;
        // The time that would remain if the first interval went. With 20 s to keep and keyframes
        // at 0, 2, 4 s and so on, a newest packet at 21.9 s leaves 19.9 s and nothing goes; at 22
        // s it leaves 20 s and the packets before the keyframe at 2 s are dropped.
        const int64_t keptSpan = rb->packets.back().dts_usec - rb->packets[next].dts_usec;
        if (keptSpan < rb->maxUsec && rb->bytes <= rb->maxBytes)
            return;
        for (size_t i = 0; i < next; ++i) {
            // The size is subtracted before the release, which clears the packet.
            rb->bytes -= rb->packets.front().size;
            obs_encoder_packet_release(&rb->packets.front());
            rb->packets.pop_front();
        }
    }
}

void encodedPacket(void *data, encoder_packet *packet)
{
    auto *rb = static_cast<ReplayBuffer *>(data);
    // libobs passes a null packet when an encoder has failed. What was kept is discarded, and the
    // lock is released before the stop is signalled.
    if (!packet) {
        obs_output_set_last_error(rb->output, "An encoder failed.");
        {
            std::lock_guard<std::mutex> lock(rb->mutex);
            rb->active = false;
            clearPackets(rb);
        }
        obs_output_signal_stop(rb->output, OBS_OUTPUT_ENCODE_ERROR);
        return;
    }
    std::lock_guard<std::mutex> lock(rb->mutex);
    if (!rb->active)
        return;
    if (rb->waitingForKeyframe) {
        // Audio is turned away here as well, until the first video keyframe comes.
        if (!isVideoKeyframe(*packet))
            return;
        rb->waitingForKeyframe = false;
    }
    encoder_packet kept = {};
    // Takes a reference to the encoded data instead of copying it, so keeping a packet is cheap;
    // trim(), clearPackets() or a failed encoder's cleanup gives it back.
    obs_encoder_packet_ref(&kept, packet);
    rb->packets.push_back(kept);
    rb->bytes += kept.size;
    trim(rb);
}

// The file for a save: the folder, the name format with the date and time
// filled in, and a number added when that name is taken.
std::string replayPath(obs_data_t *settings, std::string &error)
{
    std::string folder = obs_data_get_string(settings, "path");
    const std::string extension = obs_data_get_string(settings, "extension");
    const std::string format = obs_data_get_string(settings, "format");
    const bool spaces = obs_data_get_bool(settings, "allow_spaces");
    struct stat st = {};
    // Only an existing folder given by an absolute path is accepted. On failure error is set and
    // the returned path is empty, and saveProc() tests error.
    if (folder.empty() || folder.front() != '/' || stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        error = "The replay folder does not exist: " + folder;
        return {};
    }
    if (folder.back() != '/')
        folder += '/';
    char *name = os_generate_formatted_filename(extension.c_str(), spaces, format.c_str());
    const std::string base = name ? name : "Replay." + extension;
    bfree(name);
    std::string path = folder + base;
    const auto dot = path.find_last_of('.');
    for (int n = 2; os_file_exists(path.c_str()); ++n)
        path = folder + base.substr(0, base.find_last_of('.')) + (spaces ? " (" : "_") + std::to_string(n) +
               (spaces ? ")" : "") + path.substr(dot);
    if (!zenta::containerForPath(path)) {
        error = "Unsupported replay format (use mp4, mov, mkv, flv or ts): " + path;
        return {};
    }
    return path;
}

// Runs on the saver thread and owns the references in packets, as well as its own copies of the
// path and settings, so the buffer can go on changing meanwhile.
void writeReplay(ReplayBuffer *rb, std::vector<encoder_packet> packets, std::string path, std::string muxerSettings)
{
    std::string error;
    AVDictionary *fmt = nullptr;
    // The settings are key=value pairs separated by spaces, such as "movflags=faststart". A parse
    // error leaves ok false, which skips opening and writing but not the cleanup below.
    bool ok = muxerSettings.empty() || av_dict_parse_string(&fmt, muxerSettings.c_str(), "=", " ", 0) >= 0;
    if (!ok)
        error = "the muxer settings could not be read: " + muxerSettings;
    zenta::AvMuxer mux;
    ok = ok && mux.open(rb->output, zenta::containerForPath(path), "file:" + path, &fmt, nullptr, nullptr, error);
    av_dict_free(&fmt);
    // The buffer starts at a video keyframe: its time is the file's zero.
    const int64_t zeroUsec = packets.empty() ? 0 : packets.front().dts_usec;
    for (encoder_packet &p : packets) {
        // Packets timed before the opening keyframe are left out, as they would get negative times
        // in the file.
        if (ok && p.dts_usec >= zeroUsec) {
            encoder_packet shifted = p;
            // Converts the start time to ticks of this packet's own timebase. For a start at
            // 90000000 microseconds, a timebase of 1/30 gives 2700 ticks and one of 1/48000 gives
            // 4320000, so audio and video move by the same time.
            const int64_t offset = zeroUsec * p.timebase_den / (int64_t(p.timebase_num) * 1000000);
            shifted.pts -= offset;
            shifted.dts -= offset;
            ok = mux.write(&shifted, error);
        }
        // Released for skipped packets and after a failed write too. The shifted struct shares the
        // same data without a reference of its own, so it is not released.
        obs_encoder_packet_release(&p);
    }
    ok = ok && mux.finish(error);
    if (!ok) {
        blog(LOG_WARNING, "%s saving %s failed: %s", tag, path.c_str(), error.c_str());
        os_unlink(path.c_str());
    } else {
        blog(LOG_INFO, "%s saved %s", tag, path.c_str());
        {
            // The path is stored before "saved" is sent, so a handler can ask get_last_replay for
            // it, and the lock is dropped first because that procedure takes it.
            std::lock_guard<std::mutex> lock(rb->mutex);
            rb->lastReplay = path;
        }
        calldata_t cd = {};
        calldata_set_ptr(&cd, "output", rb->output);
        signal_handler_signal(obs_output_get_signal_handler(rb->output), "saved", &cd);
        calldata_free(&cd);
    }
    // Cleared after the signal: a handler that calls save() is turned away by the flag and never
    // makes this thread join itself.
    rb->saving = false;
}

// save(): writes what the buffer holds now; one save at a time.
void saveProc(void *data, calldata_t *)
{
    auto *rb = static_cast<ReplayBuffer *>(data);
    // The exchange tests and claims the flag in one step, so of two simultaneous calls only one
    // goes on.
    if (rb->saving.exchange(true)) {
        blog(LOG_INFO, "%s a save is still being written", tag);
        return;
    }
    // The earlier writer has already cleared the flag, so this wait is short.
    joinSaver(rb);
    obs_data_t *settings = obs_output_get_settings(rb->output);
    std::string error;
    const std::string path = replayPath(settings, error);
    const std::string muxerSettings = obs_data_get_string(settings, "muxer_settings");
    obs_data_release(settings);
    std::vector<encoder_packet> snapshot;
    {
        // Only references are taken under the lock; the slow file writing happens later without
        // it, and incoming packets are not held up.
        std::lock_guard<std::mutex> lock(rb->mutex);
        if (!rb->active || rb->packets.empty())
            error = "nothing has been kept yet";
        if (error.empty()) {
            snapshot.reserve(rb->packets.size());
            for (const encoder_packet &p : rb->packets) {
                encoder_packet copy = {};
                obs_encoder_packet_ref(&copy, const_cast<encoder_packet *>(&p));
                snapshot.push_back(copy);
            }
        }
    }
    if (!error.empty()) {
        blog(LOG_WARNING, "%s not saved: %s", tag, error.c_str());
        rb->saving = false;
        return;
    }
    // The call returns before the file is written. Success is told by the "saved" signal, failure
    // only by the log.
    rb->saver = std::thread(writeReplay, rb, std::move(snapshot), path, muxerSettings);
}

void lastReplayProc(void *data, calldata_t *cd)
{
    auto *rb = static_cast<ReplayBuffer *>(data);
    // The lock keeps writeReplay() from replacing the string while it is read. The path stays
    // empty until a save succeeds and survives a stop.
    std::lock_guard<std::mutex> lock(rb->mutex);
    calldata_set_string(cd, "path", rb->lastReplay.c_str());
}

// Reports what memory holds now, so the number falls when trim() drops an interval and is zero
// after a stop.
uint64_t totalBytes(void *data)
{
    auto *rb = static_cast<ReplayBuffer *>(data);
    std::lock_guard<std::mutex> lock(rb->mutex);
    return rb->bytes;
}

// The folder, name format, extension and muxer settings are read anew at each save, unlike the two
// limits.
void defaults(obs_data_t *settings)
{
    obs_data_set_default_string(settings, "path", "");
    obs_data_set_default_string(settings, "muxer_settings", "");
    obs_data_set_default_string(settings, "extension", "mp4");
    obs_data_set_default_string(settings, "format", "Replay %CCYY-%MM-%DD %hh-%mm-%ss");
    obs_data_set_default_bool(settings, "allow_spaces", true);
    obs_data_set_default_int(settings, "max_time_sec", 20);
    obs_data_set_default_int(settings, "max_size_mb", 512);
}

obs_properties_t *properties(void *)
{
    obs_properties_t *props = obs_properties_create();
    obs_properties_add_text(props, "path", obs_module_text("Folder"), OBS_TEXT_DEFAULT);
    obs_properties_add_int(props, "max_time_sec", obs_module_text("MaxTime"), 1, 21600, 1);
    obs_properties_add_int(props, "max_size_mb", obs_module_text("MaxSize"), 1, 1048576, 1);
    return props;
}

} // namespace

namespace zenta {

void registerReplayBuffer()
{
    obs_output_info info = {};
    info.id = "replay_buffer";
    // Takes packets already encoded, with more than one audio track allowed; without the service
    // flag it needs no streaming service.
    info.flags = OBS_OUTPUT_AV | OBS_OUTPUT_ENCODED | OBS_OUTPUT_MULTI_TRACK;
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
