// "rtmp_output": FLV over RTMP(S) through libavformat. Connecting, writing the
// header and sending run on a thread of the output, so neither the caller nor
// libobs's packet thread ever waits on the network. Packets are queued; at a
// normal stop every packet up to the stop time is still sent.
#include "avmux.h"
#include "common.h"

#include "urlmask.h"

#include <util/platform.h>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
}

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include <netdb.h>
#include <sys/socket.h>

namespace {

// A queue that holds more than this much video is congested: video is
// dropped up to the next keyframe.
constexpr int64_t kMaxQueuedUsec = 4'000'000;
// How long a normal stop waits without progress (neither a packet from before
// the stop time handed over by the encoders nor one taken by the server)
// before it gives up on the rest. An encoder behind on a busy machine still
// hands over the class's last seconds; a server that stopped reading does not
// hold the stop for long.
constexpr int64_t kStopGraceUsec = 5'000'000;

struct RtmpOutput {
    obs_output_t *output = nullptr;
    std::thread thread;
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<encoder_packet> queue;
    enum class State { Idle, Connecting, Sending } state = State::Idle;
    bool capturing = false;          // data capture begun for this connection
    bool stopRequested = false;      // stop() was called
    bool dropUntilKeyframe = false;
    int64_t stopTsUsec = 0;          // 0: stop now
    std::atomic<int64_t> stopDeadlineUsec{0}; // a normal stop gives up after this; 0: none
    std::atomic<bool> cancel{false}; // aborts a connect or a blocked write
    std::atomic<bool> encoderFailed{false};
    enum class Encoders { Pending, Ready, Failed } encoders = Encoders::Pending; // under mutex
    std::atomic<int> connectMs{-1};
    std::atomic<uint64_t> totalBytes{0};
    std::atomic<int> dropped{0};
};

// The host of a stream address ("[::1]" without its brackets).
std::string urlHost(const std::string &url)
{
    const size_t scheme = url.find("://");
    const size_t start = scheme == std::string::npos ? 0 : scheme + 3;
    const size_t end = url.find_first_of("/?#", start);
    std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
    const size_t at = authority.rfind('@');
    if (at != std::string::npos)
        authority.erase(0, at + 1);
    if (!authority.empty() && authority[0] == '[')
        return authority.substr(1, authority.find(']') - 1);
    return authority.substr(0, authority.find(':'));
}

// Whether a connection that could not be made was refused by the server (it
// answered, and would not take this stream: its address or key) rather than
// failed on the way (no route, no answer, no such name): the teacher does
// something else about each.
bool refusedByServer(int code, const std::string &host)
{
    switch (code) {
    case AVERROR(ECONNREFUSED):
    case AVERROR(ETIMEDOUT):
    case AVERROR(EHOSTUNREACH):
    case AVERROR(ENETUNREACH):
    case AVERROR(ENETDOWN):
    case AVERROR(EHOSTDOWN):
    case AVERROR(ECONNRESET):
    case AVERROR(EPIPE):
        return false;
    case AVERROR(EIO): {
        // Also what a name that does not resolve gives.
        addrinfo hints = {};
        hints.ai_socktype = SOCK_STREAM;
        addrinfo *found = nullptr;
        const bool resolves = getaddrinfo(host.c_str(), nullptr, &hints, &found) == 0;
        if (found)
            freeaddrinfo(found);
        return resolves;
    }
    default:
        return true;
    }
}

int interruptCallback(void *opaque)
{
    auto *out = static_cast<RtmpOutput *>(opaque);
    if (out->cancel.load())
        return 1;
    // A stop does not wait for a server that stopped reading.
    const int64_t deadline = out->stopDeadlineUsec.load();
    return deadline && int64_t(os_gettime_ns() / 1000) > deadline ? 1 : 0;
}

const char *getName(void *)
{
    return obs_module_text("RTMPStream");
}

void clearQueue(RtmpOutput *out)
{
    for (auto &p : out->queue)
        obs_encoder_packet_release(&p);
    out->queue.clear();
}

void *create(obs_data_t *, obs_output_t *output)
{
    auto *out = new RtmpOutput;
    out->output = output;
    return out;
}

void joinThread(RtmpOutput *out)
{
    if (!out->thread.joinable())
        return;
    if (out->thread.get_id() == std::this_thread::get_id())
        out->thread.detach(); // restarted from a handler of our own stop signal
    else
        out->thread.join();
}

void destroy(void *data)
{
    auto *out = static_cast<RtmpOutput *>(data);
    out->cancel = true;
    {
        std::lock_guard<std::mutex> lock(out->mutex);
        out->stopRequested = true;
        out->stopTsUsec = 0;
    }
    out->cv.notify_all();
    joinThread(out);
    clearQueue(out);
    delete out;
}

// Ends the connection: `code` OBS_OUTPUT_SUCCESS for a stop, anything else
// for a failure that libobs may answer with a reconnect.
void finishRun(RtmpOutput *out, int code)
{
    {
        std::lock_guard<std::mutex> lock(out->mutex);
        out->capturing = false;
        out->state = RtmpOutput::State::Idle;
        clearQueue(out);
    }
    obs_output_signal_stop(out->output, code);
}

// A stop under way made progress: its bound starts again.
void stillStopping(RtmpOutput *out)
{
    if (out->stopDeadlineUsec.load())
        out->stopDeadlineUsec = int64_t(os_gettime_ns() / 1000) + kStopGraceUsec;
}

void sendLoop(RtmpOutput *out, zenta::AvMuxer &mux, const std::string &where)
{
    std::string error;
    for (;;) {
        encoder_packet pkt = {};
        {
            std::unique_lock<std::mutex> lock(out->mutex);
            out->cv.wait_for(lock, std::chrono::milliseconds(200),
                             [&] { return !out->queue.empty() || (out->stopRequested && out->stopTsUsec == 0); });
            if (out->stopRequested && out->stopTsUsec == 0)
                break; // forced stop
            if (out->stopRequested && int64_t(os_gettime_ns() / 1000) > out->stopDeadlineUsec) {
                blog(LOG_WARNING, "[rtmp_output] the last packets did not arrive in time; stopping");
                break;
            }
            if (out->queue.empty())
                continue;
            pkt = out->queue.front();
            out->queue.pop_front();
            if (out->stopRequested && pkt.sys_dts_usec >= out->stopTsUsec) {
                obs_encoder_packet_release(&pkt);
                break; // everything before the stop time is sent
            }
        }
        const bool ok = mux.write(&pkt, error);
        obs_encoder_packet_release(&pkt);
        if (ok)
            stillStopping(out);
        if (!ok) {
            bool stopping;
            {
                std::lock_guard<std::mutex> lock(out->mutex);
                stopping = out->stopRequested;
            }
            if (out->cancel || stopping)
                break;
            blog(LOG_WARNING, "[rtmp_output] connection to %s lost: %s", where.c_str(), error.c_str());
            obs_output_set_last_error(out->output, ("The connection to the server was lost: " + error).c_str());
            out->totalBytes = mux.bytesWritten();
            mux.abort();
            finishRun(out, OBS_OUTPUT_DISCONNECTED);
            return;
        }
        out->totalBytes = mux.bytesWritten();
    }
    if (!mux.finish(error))
        blog(LOG_INFO, "[rtmp_output] closing the stream: %s", error.c_str());
    blog(LOG_INFO, "[rtmp_output] stream to %s stopped, %llu bytes sent", where.c_str(),
         (unsigned long long)out->totalBytes.load());
    finishRun(out, out->encoderFailed ? OBS_OUTPUT_ENCODE_ERROR : OBS_OUTPUT_SUCCESS);
}

// During a reconnect libobs may still be winding down the previous
// connection's capture; wait for it here rather than fail the attempt
// (libobs makes no further attempt after a failed start).
bool prepareForReconnect(RtmpOutput *out)
{
    const uint64_t until = os_gettime_ns() + 10'000'000'000ULL;
    while (!obs_output_can_begin_data_capture(out->output, 0)) {
        if (out->cancel || os_gettime_ns() > until)
            return false;
        os_sleep_ms(50);
    }
    return obs_output_initialize_encoders(out->output, 0);
}

// Waits until start() has started the encoders (the connection is made
// meanwhile); false when they failed or the run was cancelled.
bool waitForEncoders(RtmpOutput *out)
{
    std::unique_lock<std::mutex> lock(out->mutex);
    out->cv.wait(lock, [&] { return out->encoders != RtmpOutput::Encoders::Pending; });
    return out->encoders == RtmpOutput::Encoders::Ready;
}

void runConnection(RtmpOutput *out, std::string url, std::string where, bool reconnecting)
{
    if (reconnecting && !prepareForReconnect(out)) {
        blog(LOG_WARNING, "[rtmp_output] not ready to reconnect yet");
        finishRun(out, out->cancel ? OBS_OUTPUT_SUCCESS : OBS_OUTPUT_DISCONNECTED);
        return;
    }
    AVDictionary *io = nullptr;
    av_dict_set(&io, "tcp_nodelay", "1", 0);
    av_dict_set(&io, "rw_timeout", "10000000", 0); // 10 s without progress ends a write
    AVDictionary *fmt = nullptr;
    AVIOInterruptCB cb{interruptCallback, out};
    zenta::AvMuxer mux;
    std::string error;
    const uint64_t t0 = os_gettime_ns();
    blog(LOG_INFO, "[rtmp_output] connecting to %s", where.c_str());
    const std::string host = urlHost(url);
    bool ok = mux.connect(url, &io, &cb, error);
    const int connectError = ok ? 0 : mux.connectError();
    url.assign(url.size(), '\0');
    const int connectMs = int((os_gettime_ns() - t0) / 1000000);
    if (!waitForEncoders(out)) {
        // start() failed and reports it; nothing to signal.
        mux.abort();
        std::lock_guard<std::mutex> lock(out->mutex);
        out->state = RtmpOutput::State::Idle;
        return;
    }
    if (ok)
        ok = mux.open(out->output, "flv", std::string(), &fmt, nullptr, &cb, error);
    else
        av_dict_free(&fmt);
    if (!ok) {
        if (out->cancel) {
            finishRun(out, OBS_OUTPUT_SUCCESS);
            return;
        }
        blog(LOG_WARNING, "[rtmp_output] could not connect to %s: %s", where.c_str(), error.c_str());
        obs_output_set_last_error(out->output, ("Could not connect to " + where + ": " + error).c_str());
        const bool refused = connectError != 0 && refusedByServer(connectError, host);
        finishRun(out, refused ? OBS_OUTPUT_INVALID_STREAM : OBS_OUTPUT_CONNECT_FAILED);
        return;
    }
    out->connectMs = connectMs;
    blog(LOG_INFO, "[rtmp_output] connected to %s in %d ms", where.c_str(), out->connectMs.load());
    {
        std::lock_guard<std::mutex> lock(out->mutex);
        if (out->stopRequested) {
            mux.finish(error);
            out->capturing = false;
        } else {
            out->capturing = true;
            out->state = RtmpOutput::State::Sending;
        }
    }
    if (!out->capturing) {
        finishRun(out, OBS_OUTPUT_SUCCESS);
        return;
    }
    // A video encoder that already runs (for a recording) would make the
    // stream wait for its next keyframe.
    obs_encoder_t *video = obs_output_get_video_encoder(out->output);
    const bool encoderRunning = video && obs_encoder_active(video);
    if (!obs_output_begin_data_capture(out->output, 0)) {
        mux.abort();
        obs_output_set_last_error(out->output, "The stream could not start capturing.");
        finishRun(out, OBS_OUTPUT_ERROR);
        return;
    }
    if (encoderRunning)
        zenta::requestKeyframe(video, os_gettime_ns());
    sendLoop(out, mux, where);
}

bool start(void *data)
{
    auto *out = static_cast<RtmpOutput *>(data);
    joinThread(out);
    obs_service_t *service = obs_output_get_service(out->output);
    if (!service) {
        obs_output_set_last_error(out->output, "No stream service is set.");
        return false;
    }
    std::string server = obs_service_get_url(service) ? obs_service_get_url(service) : "";
    const std::string key = obs_service_get_key(service) ? obs_service_get_key(service) : "";
    const std::string scheme = zenta::urlScheme(server);
    if (scheme != "rtmp" && scheme != "rtmps") {
        const std::string msg = "The server address must begin with rtmp:// or rtmps:// (got '" +
                                (scheme.empty() ? std::string("no scheme") : scheme + "://") + "').";
        blog(LOG_WARNING, "[rtmp_output] %s", msg.c_str());
        obs_output_set_last_error(out->output, msg.c_str());
        return false;
    }
    const bool reconnecting = obs_output_reconnecting(out->output);
    if (!reconnecting && !obs_output_can_begin_data_capture(out->output, 0)) {
        blog(LOG_WARNING, "[rtmp_output] cannot begin capturing (no encoders, or still active)");
        return false;
    }
    std::string url = server;
    if (!key.empty()) {
        if (url.back() != '/')
            url += '/';
        url += key;
    }
    {
        std::lock_guard<std::mutex> lock(out->mutex);
        clearQueue(out);
        out->capturing = false;
        out->stopRequested = false;
        out->stopTsUsec = 0;
        out->dropUntilKeyframe = false;
        out->stopDeadlineUsec = 0;
        out->state = RtmpOutput::State::Connecting;
        out->encoders = reconnecting ? RtmpOutput::Encoders::Ready : RtmpOutput::Encoders::Pending;
    }
    out->cancel = false;
    out->encoderFailed = false;
    out->connectMs = -1;
    // The connection is made while the encoders start.
    out->thread = std::thread(runConnection, out, url, zenta::maskUrl(server), reconnecting);
    if (!reconnecting) {
        const bool ready = obs_output_initialize_encoders(out->output, 0);
        if (!ready) {
            out->cancel = true;
            if (!obs_output_get_last_error(out->output))
                obs_output_set_last_error(out->output, "The encoders could not be started.");
            blog(LOG_WARNING, "[rtmp_output] the encoders could not be started");
        }
        {
            std::lock_guard<std::mutex> lock(out->mutex);
            out->encoders = ready ? RtmpOutput::Encoders::Ready : RtmpOutput::Encoders::Failed;
        }
        out->cv.notify_all();
        if (!ready) {
            out->thread.join();
            url.assign(url.size(), '\0');
            return false;
        }
    }
    url.assign(url.size(), '\0');
    return true;
}

void stop(void *data, uint64_t ts)
{
    auto *out = static_cast<RtmpOutput *>(data);
    bool idle;
    {
        std::lock_guard<std::mutex> lock(out->mutex);
        idle = out->state == RtmpOutput::State::Idle;
        if (out->state == RtmpOutput::State::Connecting)
            out->cancel = true; // nothing was sent yet: no need to wait
        if (!idle) {
            out->stopRequested = true;
            out->stopTsUsec = int64_t(ts / 1000);
            out->stopDeadlineUsec = int64_t(os_gettime_ns() / 1000) + kStopGraceUsec;
        }
    }
    if (idle) {
        // Between reconnect attempts there is no connection to close.
        obs_output_signal_stop(out->output, OBS_OUTPUT_SUCCESS);
        return;
    }
    if (ts == 0)
        out->cancel = true;
    out->cv.notify_all();
}

void encodedPacket(void *data, encoder_packet *packet)
{
    auto *out = static_cast<RtmpOutput *>(data);
    if (!packet) {
        // An encoder failed.
        obs_output_set_last_error(out->output, "An encoder failed.");
        out->encoderFailed = true;
        {
            std::lock_guard<std::mutex> lock(out->mutex);
            out->stopRequested = true;
            out->stopTsUsec = 0;
        }
        out->cancel = true;
        out->cv.notify_all();
        return;
    }
    std::lock_guard<std::mutex> lock(out->mutex);
    if (!out->capturing)
        return;
    if (packet->type == OBS_ENCODER_VIDEO) {
        if (!out->queue.empty()) {
            int64_t oldest = -1;
            for (const auto &p : out->queue) {
                if (p.type == OBS_ENCODER_VIDEO) {
                    oldest = p.dts_usec;
                    break;
                }
            }
            if (oldest >= 0 && packet->dts_usec - oldest > kMaxQueuedUsec)
                out->dropUntilKeyframe = true;
        }
        if (out->dropUntilKeyframe) {
            if (!packet->keyframe) {
                out->dropped++;
                return;
            }
            out->dropUntilKeyframe = false;
        }
    }
    encoder_packet copy = {};
    obs_encoder_packet_ref(&copy, packet);
    out->queue.push_back(copy);
    if (out->stopRequested && out->stopTsUsec && packet->sys_dts_usec < out->stopTsUsec)
        stillStopping(out);
    out->cv.notify_all();
}

uint64_t totalBytes(void *data)
{
    return static_cast<RtmpOutput *>(data)->totalBytes.load();
}

int droppedFrames(void *data)
{
    return static_cast<RtmpOutput *>(data)->dropped.load();
}

int connectTime(void *data)
{
    return static_cast<RtmpOutput *>(data)->connectMs.load();
}

void defaults(obs_data_t *settings)
{
    obs_data_set_default_string(settings, "bind_ip", "default");
    obs_data_set_default_bool(settings, "new_socket_loop_enabled", false);
    obs_data_set_default_bool(settings, "low_latency_mode_enabled", false);
    obs_data_set_default_bool(settings, "dyn_bitrate", false);
}

} // namespace

namespace zenta {

void registerRtmpOutput()
{
    obs_output_info info = {};
    info.id = "rtmp_output";
    info.flags = OBS_OUTPUT_AV | OBS_OUTPUT_ENCODED | OBS_OUTPUT_SERVICE;
    info.encoded_video_codecs = "h264";
    info.encoded_audio_codecs = "aac";
    info.get_name = getName;
    info.create = create;
    info.destroy = destroy;
    info.start = start;
    info.stop = stop;
    info.encoded_packet = encodedPacket;
    info.get_defaults = defaults;
    info.get_total_bytes = totalBytes;
    info.get_dropped_frames = droppedFrames;
    info.get_connect_time_ms = connectTime;
    obs_register_output(&info);
}

} // namespace zenta
