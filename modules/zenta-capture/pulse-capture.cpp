// "wasapi_input_capture" (a microphone) and "wasapi_output_capture" (what
// the speakers play: the monitor of a sink) on PulseAudio. Without a sound
// server the source stays silent after one log line. Sources that capture
// the same device share one recording of it. A recording stays on its
// device: when the device goes the source is silent (and says so through
// its "capturing" signal) until the device, or for "default" another real
// one, can be recorded again.

#include <obs-module.h>
#include <util/platform.h>
#include <util/threading.h>

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

constexpr const char *kDefault = "default";
// Captured blocks are timed by counting samples (see PulseCapture::onRead).
// The count starts a little ahead of the clock, so that a block handed over
// somewhat late is still mixed, and starts anew only when it strays far from
// the clock: libobs drops sound that comes about a second late, and a count
// running seconds ahead is a device clock gone wrong (some sources deliver
// two seconds of sound at once, so the count may run that far ahead).
constexpr uint64_t kLeadNs = 40000000ULL;
constexpr uint64_t kMaxLagNs = 500000000ULL;
constexpr uint64_t kMaxAheadNs = 3000000000ULL;
// Sound that waited in the server while the reading thread was held up
// arrives all at once: a count that stays behind for longer than that is
// not a backlog (a slow device clock, or sound that went missing).
constexpr uint64_t kBacklogNs = 200000000ULL;
// libobs runs a source's sound on across a gap in its timestamps shorter
// than this (its smoothing threshold), moving the sound after it early by
// the gap; a gap at least this long keeps the later sound at its time.
constexpr uint64_t kSmoothedGapNs = 70000000ULL;

struct Device {
    std::string id, name;
};

// A connected context on a threaded main loop of its own.
class PulseConnection {
public:
    ~PulseConnection() { close(); }

    bool open(const char *clientName, std::string &error)
    {
        loop_ = pa_threaded_mainloop_new();
        if (!loop_ || pa_threaded_mainloop_start(loop_) < 0) {
            error = "cannot start the PulseAudio main loop";
            close();
            return false;
        }
        pa_threaded_mainloop_lock(loop_);
        ctx_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), clientName);
        pa_context_set_state_callback(ctx_, &PulseConnection::onState, loop_);
        // Never start a sound server as a side effect of capturing.
        if (pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            error = pa_strerror(pa_context_errno(ctx_));
            pa_threaded_mainloop_unlock(loop_);
            close();
            return false;
        }
        for (;;) {
            const pa_context_state_t s = pa_context_get_state(ctx_);
            if (s == PA_CONTEXT_READY)
                break;
            if (!PA_CONTEXT_IS_GOOD(s)) {
                error = pa_strerror(pa_context_errno(ctx_));
                pa_threaded_mainloop_unlock(loop_);
                close();
                return false;
            }
            pa_threaded_mainloop_wait(loop_);
        }
        pa_threaded_mainloop_unlock(loop_);
        return true;
    }

    void close()
    {
        if (loop_)
            pa_threaded_mainloop_lock(loop_);
        if (ctx_) {
            pa_context_set_subscribe_callback(ctx_, nullptr, nullptr);
            pa_context_set_state_callback(ctx_, nullptr, nullptr);
            pa_context_disconnect(ctx_);
            pa_context_unref(ctx_);
            ctx_ = nullptr;
        }
        if (loop_) {
            pa_threaded_mainloop_unlock(loop_);
            pa_threaded_mainloop_stop(loop_);
            pa_threaded_mainloop_free(loop_);
            loop_ = nullptr;
        }
    }

    pa_threaded_mainloop *loop() const { return loop_; }
    pa_context *context() const { return ctx_; }

    // Calls `changed(param)` on the loop's thread whenever an input or an
    // output comes or goes, or the server's defaults change.
    void watchDevices(void (*changed)(void *), void *param)
    {
        if (!ctx_)
            return;
        pa_threaded_mainloop_lock(loop_);
        changed_ = changed;
        changedParam_ = param;
        pa_context_set_subscribe_callback(ctx_, &PulseConnection::onEvent, this);
        const auto mask =
            pa_subscription_mask_t(PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SERVER);
        pa_operation *op = pa_context_subscribe(ctx_, mask, nullptr, nullptr);
        if (op)
            pa_operation_unref(op);
        pa_threaded_mainloop_unlock(loop_);
    }

    // Runs an operation to its end; call with the loop locked.
    void wait(pa_operation *op)
    {
        if (!op)
            return;
        while (pa_operation_get_state(op) == PA_OPERATION_RUNNING)
            pa_threaded_mainloop_wait(loop_);
        pa_operation_unref(op);
    }

    std::vector<Device> devices(bool sinks)
    {
        struct Ctx {
            pa_threaded_mainloop *loop;
            std::vector<Device> list;
        } c{loop_, {}};
        pa_threaded_mainloop_lock(loop_);
        if (sinks) {
            wait(pa_context_get_sink_info_list(
                ctx_,
                [](pa_context *, const pa_sink_info *i, int eol, void *p) {
                    auto *c = static_cast<Ctx *>(p);
                    if (eol)
                        pa_threaded_mainloop_signal(c->loop, 0);
                    else
                        c->list.push_back({i->name, i->description ? i->description : i->name});
                },
                &c));
        } else {
            wait(pa_context_get_source_info_list(
                ctx_,
                [](pa_context *, const pa_source_info *i, int eol, void *p) {
                    auto *c = static_cast<Ctx *>(p);
                    if (eol)
                        pa_threaded_mainloop_signal(c->loop, 0);
                    else if (i->monitor_of_sink == PA_INVALID_INDEX)
                        c->list.push_back({i->name, i->description ? i->description : i->name});
                },
                &c));
        }
        pa_threaded_mainloop_unlock(loop_);
        return c.list;
    }

    // Whether a source of this name exists and is a device's input rather
    // than the monitor of an output (what the speakers play).
    bool isRealInput(const std::string &name)
    {
        struct Ctx {
            pa_threaded_mainloop *loop;
            bool real = false;
        } c{loop_};
        pa_threaded_mainloop_lock(loop_);
        wait(pa_context_get_source_info_by_name(
            ctx_, name.c_str(),
            [](pa_context *, const pa_source_info *i, int eol, void *p) {
                auto *c = static_cast<Ctx *>(p);
                if (eol)
                    pa_threaded_mainloop_signal(c->loop, 0);
                else
                    c->real = i->monitor_of_sink == PA_INVALID_INDEX;
            },
            &c));
        pa_threaded_mainloop_unlock(loop_);
        return c.real;
    }

    // The monitor source of a sink, by the sink's name.
    std::string monitorOf(const std::string &sink)
    {
        struct Ctx {
            pa_threaded_mainloop *loop;
            std::string monitor;
        } c{loop_, {}};
        pa_threaded_mainloop_lock(loop_);
        wait(pa_context_get_sink_info_by_name(
            ctx_, sink.c_str(),
            [](pa_context *, const pa_sink_info *i, int eol, void *p) {
                auto *c = static_cast<Ctx *>(p);
                if (eol)
                    pa_threaded_mainloop_signal(c->loop, 0);
                else if (i->monitor_source_name)
                    c->monitor = i->monitor_source_name;
            },
            &c));
        pa_threaded_mainloop_unlock(loop_);
        return c.monitor;
    }

    // The server's default sink and source.
    std::pair<std::string, std::string> defaults()
    {
        struct Ctx {
            pa_threaded_mainloop *loop;
            std::string sink, source;
        } c{loop_, {}, {}};
        pa_threaded_mainloop_lock(loop_);
        wait(pa_context_get_server_info(
            ctx_,
            [](pa_context *, const pa_server_info *i, void *p) {
                auto *c = static_cast<Ctx *>(p);
                if (i) {
                    c->sink = i->default_sink_name ? i->default_sink_name : "";
                    c->source = i->default_source_name ? i->default_source_name : "";
                }
                pa_threaded_mainloop_signal(c->loop, 0);
            },
            &c));
        pa_threaded_mainloop_unlock(loop_);
        return {c.sink, c.source};
    }

private:
    static void onState(pa_context *, void *loop) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop *>(loop), 0); }

    static void onEvent(pa_context *, pa_subscription_event_type_t event, uint32_t, void *param)
    {
        auto *self = static_cast<PulseConnection *>(param);
        const int facility = event & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
        const int type = event & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
        // A device's volume or state changes often and says nothing of
        // which devices there are.
        if (facility != PA_SUBSCRIPTION_EVENT_SERVER && type == PA_SUBSCRIPTION_EVENT_CHANGE)
            return;
        if (self->changed_)
            self->changed_(self->changedParam_);
    }

    pa_threaded_mainloop *loop_ = nullptr;
    pa_context *ctx_ = nullptr;
    void (*changed_)(void *) = nullptr;
    void *changedParam_ = nullptr;
};

struct PulseCapture;

// One recording of one device for every source that captures it. Each block
// goes to all of them with one timestamp: captured apart, the same sound
// would be timed by when each recording happened to start, and added at two
// offsets it cancels itself out at some pitches (the class's microphone
// beside the studio's, both on the default device, lost a tone that way).
class DeviceRecording {
public:
    struct Format {
        uint32_t rate = 48000;
        uint32_t channels = 2;
        speaker_layout speakers = SPEAKERS_STEREO;
    };

    // The recording of `target` (a source's name) with `capture` among its
    // sources, started by the first source that asks for it; null when it
    // cannot start. A recording that failed is started anew.
    static std::shared_ptr<DeviceRecording> of(const std::string &target, const Format &format,
                                               PulseCapture *capture, std::string &error)
    {
        static std::mutex registryMutex;
        static std::map<std::string, std::weak_ptr<DeviceRecording>> registry;
        const std::string key = target + "/" + std::to_string(format.rate) + "/" + std::to_string(format.channels);
        std::lock_guard<std::mutex> lock(registryMutex);
        std::shared_ptr<DeviceRecording> running = registry[key].lock();
        if (running && !running->failed) {
            running->add(capture);
            return running;
        }
        auto recording = std::shared_ptr<DeviceRecording>(new DeviceRecording(format));
        // Added first, so that it hears of a recording that fails at once.
        recording->add(capture);
        if (!recording->start(target, error))
            return nullptr;
        registry[key] = recording;
        return recording;
    }

    ~DeviceRecording()
    {
        if (stream) {
            pa_threaded_mainloop_lock(pulse.loop());
            pa_stream_set_read_callback(stream, nullptr, nullptr);
            pa_stream_set_overflow_callback(stream, nullptr, nullptr);
            pa_stream_set_state_callback(stream, nullptr, nullptr);
            pa_stream_disconnect(stream);
            pa_stream_unref(stream);
            stream = nullptr;
            pa_threaded_mainloop_unlock(pulse.loop());
        }
        pulse.close();
    }

    void add(PulseCapture *capture)
    {
        std::lock_guard<std::mutex> lock(mutex);
        captures.push_back(capture);
    }

    void remove(PulseCapture *capture)
    {
        std::lock_guard<std::mutex> lock(mutex);
        captures.erase(std::remove(captures.begin(), captures.end(), capture), captures.end());
    }

    bool running() const { return !failed; }
    const std::string &device() const { return target; }

private:
    explicit DeviceRecording(const Format &format) : format(format) {}

    bool start(const std::string &name, std::string &error)
    {
        target = name;
        if (!pulse.open("vexa", error))
            return false;
        pa_sample_spec spec = {PA_SAMPLE_FLOAT32LE, format.rate, uint8_t(format.channels)};
        pa_channel_map map;
        pa_channel_map_init_stereo(&map);
        if (format.channels != 2)
            pa_channel_map_init_auto(&map, format.channels, PA_CHANNEL_MAP_DEFAULT);
        pa_threaded_mainloop_lock(pulse.loop());
        stream = pa_stream_new(pulse.context(), "vexa", &spec, &map);
        if (stream) {
            pa_stream_set_read_callback(stream, &DeviceRecording::onRead, this);
            pa_stream_set_overflow_callback(stream, &DeviceRecording::onOverflow, this);
            pa_stream_set_state_callback(stream, &DeviceRecording::onStreamState, this);
            pa_buffer_attr attr = {};
            attr.maxlength = uint32_t(-1);
            attr.fragsize = uint32_t(pa_usec_to_bytes(10000, &spec)); // 10 ms blocks
            // Never moved by the server: when the device goes, the server
            // would move the stream to its new default input, which may be
            // what the speakers play (the class would hear it twice).
            if (pa_stream_connect_record(stream, target.c_str(), &attr,
                                         pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE)) < 0) {
                error = pa_strerror(pa_context_errno(pulse.context()));
                pa_stream_unref(stream);
                stream = nullptr;
            }
        } else {
            error = pa_strerror(pa_context_errno(pulse.context()));
        }
        pa_threaded_mainloop_unlock(pulse.loop());
        return stream != nullptr;
    }

    uint64_t framesToNs(uint64_t frames) const { return util_mul_div64(frames, 1000000000ULL, format.rate); }

    static void onRead(pa_stream *s, size_t, void *param);
    static void onOverflow(pa_stream *, void *param);
    static void onStreamState(pa_stream *s, void *param);

    const Format format;
    std::string target;
    PulseConnection pulse;
    pa_stream *stream = nullptr;
    std::mutex mutex;
    std::vector<PulseCapture *> captures;
    std::atomic<bool> failed{false};
    // Time of the next sample the server hands over; 0 until the first
    // block or after an overflow.
    uint64_t nextTs = 0;
    // When the count fell too far behind the clock (0: it is not).
    uint64_t behindSince = 0;
    // Sound of the current gap left out (0: none).
    uint64_t leftOutNs = 0;
};

struct PulseCapture {
    obs_source_t *source = nullptr;
    bool output = false;
    PulseConnection pulse;
    bool connected = false;
    DeviceRecording::Format format;

    // The device and its recording, changed by the settings (update) and by
    // the watcher.
    std::mutex mutex;
    std::shared_ptr<DeviceRecording> recording;
    std::string device;
    // A device whose recording failed: not tried again until the server's
    // devices change (it would fail again at once).
    std::string failedOn;
    // Whether a device's sound reaches the source, as last told (by the
    // "capturing" signal, and to get_capturing without waiting for `mutex`).
    std::mutex tellMutex;
    std::atomic<bool> told{false};
    // The last device that could not be found, logged once.
    std::string missingLogged;

    // The watcher: looks again when the server's devices change or a
    // recording fails, off the sound server's threads.
    std::thread watcher;
    std::mutex watchMutex;
    std::condition_variable watchWake;
    bool devicesChanged = false;
    bool recordingFailed = false;
    bool stopping = false;

    const char *kind() const { return output ? "wasapi_output_capture" : "wasapi_input_capture"; }

    void stopStream()
    {
        if (recording)
            recording->remove(this);
        recording.reset();
    }

    // The input a microphone records: never the monitor of an output (the
    // computer's sound would then play twice in the class). "Default" is the
    // server's default input, or the first real one when that default is a
    // monitor (the server falls back to one when its input goes away);
    // empty when there is no real input.
    std::string microphoneFor(const std::string &defaultSource)
    {
        if (device != kDefault)
            return pulse.isRealInput(device) ? device : std::string();
        if (!defaultSource.empty() && pulse.isRealInput(defaultSource))
            return defaultSource;
        const std::vector<Device> inputs = pulse.devices(false);
        return inputs.empty() ? std::string() : inputs.front().id;
    }

    // Whether a device's sound reaches the source now.
    bool capturing() const { return recording && recording->running(); }

    // Call with `mutex` held.
    void startStream()
    {
        stopStream();
        if (!connected)
            return;
        // "Default" is the server's default device as it is now, by name, so
        // that it shares a recording with a source that names that device.
        const auto [defaultSink, defaultSource] = pulse.defaults();
        std::string target;
        if (output)
            target = pulse.monitorOf(device == kDefault ? defaultSink : device);
        else
            target = microphoneFor(defaultSource);
        if (target.empty()) {
            // Once for each device missed in a row: the watcher looks again
            // at every change of the server's devices.
            if (missingLogged == device)
                return;
            missingLogged = device;
            if (output)
                blog(LOG_WARNING, "[%s] '%s': no output device '%s'; the source stays silent", kind(),
                     obs_source_get_name(source), device.c_str());
            else if (device == kDefault)
                blog(LOG_WARNING, "[%s] '%s': no microphone; the source stays silent", kind(),
                     obs_source_get_name(source));
            else
                blog(LOG_WARNING, "[%s] '%s': no microphone '%s' (none, or the monitor of an output); the source "
                     "stays silent", kind(), obs_source_get_name(source), device.c_str());
            return;
        }
        missingLogged.clear();
        if (target == failedOn)
            return;
        failedOn.clear();
        std::string error;
        recording = DeviceRecording::of(target, format, this, error);
        if (!recording) {
            blog(LOG_WARNING, "[%s] '%s': cannot record from '%s': %s", kind(), obs_source_get_name(source),
                 target.c_str(), error.c_str());
            failedOn = target;
            return;
        }
        blog(LOG_INFO, "[%s] '%s': recording from '%s'", kind(), obs_source_get_name(source), target.c_str());
    }

    // Tells the studio when the source starts or stops hearing a device.
    void tellCapturing()
    {
        std::lock_guard<std::mutex> telling(tellMutex);
        bool now;
        {
            std::lock_guard<std::mutex> lock(mutex);
            now = capturing();
        }
        if (now == told.load())
            return;
        told = now;
        uint8_t stack[128];
        calldata_t cd;
        calldata_init_fixed(&cd, stack, sizeof(stack));
        calldata_set_ptr(&cd, "source", source);
        calldata_set_bool(&cd, "capturing", now);
        signal_handler_signal(obs_source_get_signal_handler(source), "capturing", &cd);
    }

    void wake(bool devices)
    {
        {
            std::lock_guard<std::mutex> lock(watchMutex);
            (devices ? devicesChanged : recordingFailed) = true;
        }
        watchWake.notify_one();
    }

    void watch()
    {
        os_set_thread_name("pulse-capture-watch");
        for (;;) {
            bool devices, failed;
            {
                std::unique_lock<std::mutex> lock(watchMutex);
                watchWake.wait(lock, [this] { return stopping || devicesChanged || recordingFailed; });
                if (stopping)
                    return;
                devices = devicesChanged;
                failed = recordingFailed;
                devicesChanged = recordingFailed = false;
            }
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (devices)
                    failedOn.clear();
                if (!capturing()) {
                    // A device that went away is tried again under its name
                    // (or, for "default", what is the default now) only
                    // when the server's devices change.
                    if (failed && recording && !recording->running() && !devices)
                        failedOn = recording->device();
                    if (devices || failed)
                        startStream();
                }
            }
            tellCapturing();
        }
    }
};

void DeviceRecording::onRead(pa_stream *s, size_t, void *param)
{
    auto *r = static_cast<DeviceRecording *>(param);
    const void *data = nullptr;
    size_t bytes = 0;
    const size_t frameBytes = sizeof(float) * r->format.channels;
    while (pa_stream_readable_size(s) > 0) {
        if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0)
            break;
        const uint32_t frames = uint32_t(bytes / frameBytes);
        // Timestamps follow the samples: each block starts where the
        // previous one ended. Starting the count anew makes libobs throw
        // buffered sound away and puts all later sound behind its time, so
        // it happens only at the start, after an overflow, or when the count
        // strays out of what libobs can mix for good. A backlog from a held
        // up reading thread is too late to be mixed where it is behind by
        // more than the mix waits: that part is left out and the count goes
        // on, so the sound after it keeps its time.
        const uint64_t now = os_gettime_ns();
        const uint64_t next = r->nextTs;
        const bool behind = next && next + kMaxLagNs < now;
        if (!behind)
            r->behindSince = 0;
        else if (!r->behindSince)
            r->behindSince = now;
        const bool backlog = behind && now - r->behindSince <= kBacklogNs;
        const bool inStep = next && (!behind || backlog) && next <= now + kMaxAheadNs;
        const uint64_t ts = inStep ? next : now + kLeadNs;
        if (!inStep)
            r->behindSince = 0;
        // A gap left out is made long enough for libobs to keep it: run on
        // across, this capture's sound would sit early against the picture
        // and against a capture of the same device started after the gap.
        const bool leftOut = inStep && (behind || (r->leftOutNs && r->leftOutNs < kSmoothedGapNs));
        r->leftOutNs = leftOut ? r->leftOutNs + r->framesToNs(frames) : 0;
        if (data && !leftOut) {
            obs_source_audio out = {};
            out.data[0] = static_cast<const uint8_t *>(data);
            out.frames = frames;
            out.speakers = r->format.speakers;
            out.format = AUDIO_FORMAT_FLOAT;
            out.samples_per_sec = r->format.rate;
            out.timestamp = ts;
            std::lock_guard<std::mutex> lock(r->mutex);
            for (PulseCapture *c : r->captures)
                obs_source_output_audio(c->source, &out);
        }
        // A hole in the stream (no data) is lost sound: time moves on.
        r->nextTs = ts + r->framesToNs(frames);
        pa_stream_drop(s);
    }
}

void DeviceRecording::onOverflow(pa_stream *, void *param)
{
    auto *r = static_cast<DeviceRecording *>(param);
    std::lock_guard<std::mutex> lock(r->mutex);
    for (PulseCapture *c : r->captures)
        blog(LOG_WARNING, "[%s] '%s': the capture buffer overflowed; some sound was lost", c->kind(),
             obs_source_get_name(c->source));
    r->nextTs = 0;
    r->behindSince = 0;
    r->leftOutNs = 0;
}

// A device that does not exist, or one that goes away, ends the stream.
void DeviceRecording::onStreamState(pa_stream *s, void *param)
{
    auto *r = static_cast<DeviceRecording *>(param);
    if (pa_stream_get_state(s) != PA_STREAM_FAILED)
        return;
    r->failed = true;
    std::lock_guard<std::mutex> lock(r->mutex);
    for (PulseCapture *c : r->captures) {
        blog(LOG_WARNING, "[%s] '%s': recording from '%s' stopped: %s; the source is silent", c->kind(),
             obs_source_get_name(c->source), r->target.c_str(),
             pa_strerror(pa_context_errno(pa_stream_get_context(s))));
        c->wake(false);
    }
}

void update(void *data, obs_data_t *settings)
{
    auto *c = static_cast<PulseCapture *>(data);
    std::string id = obs_data_get_string(settings, "device_id");
    if (id.empty())
        id = kDefault;
    {
        std::lock_guard<std::mutex> lock(c->mutex);
        if (id == c->device && (c->recording || !c->connected))
            return;
        // A device chosen anew is tried at once.
        c->device = id;
        c->failedOn.clear();
        c->missingLogged.clear();
        c->startStream();
    }
    c->tellCapturing();
}

void *create(obs_data_t *settings, obs_source_t *source, bool output)
{
    auto *c = new PulseCapture;
    c->source = source;
    c->output = output;
    if (audio_t *audio = obs_get_audio()) {
        c->format.rate = audio_output_get_sample_rate(audio);
        c->format.channels = uint32_t(audio_output_get_channels(audio));
        c->format.speakers = c->format.channels == 1 ? SPEAKERS_MONO : SPEAKERS_STEREO;
        if (c->format.channels > 2)
            c->format.channels = 2;
    }
    std::string error;
    c->connected = c->pulse.open("vexa", error);
    if (!c->connected)
        blog(LOG_WARNING, "[%s] '%s': no PulseAudio sound server (%s); the source stays silent", c->kind(),
             obs_source_get_name(source), error.c_str());
    // Whether a device is recorded (a sound server answers and has the
    // device), for the studio to tell the teacher; the signal says when
    // that changes.
    proc_handler_add(obs_source_get_proc_handler(source), "void get_capturing(out bool capturing)",
                     [](void *data, calldata_t *cd) {
                         calldata_set_bool(cd, "capturing", static_cast<PulseCapture *>(data)->told.load());
                     },
                     c);
    signal_handler_add(obs_source_get_signal_handler(source), "void capturing(ptr source, bool capturing)");
    update(c, settings);
    if (c->connected) {
        c->watcher = std::thread([c] { c->watch(); });
        c->pulse.watchDevices([](void *param) { static_cast<PulseCapture *>(param)->wake(true); }, c);
    }
    return c;
}

void destroy(void *data)
{
    auto *c = static_cast<PulseCapture *>(data);
    if (c->watcher.joinable()) {
        {
            std::lock_guard<std::mutex> lock(c->watchMutex);
            c->stopping = true;
        }
        c->watchWake.notify_one();
        c->watcher.join();
    }
    {
        std::lock_guard<std::mutex> lock(c->mutex);
        c->stopStream();
    }
    c->pulse.close();
    delete c;
}

void getDefaults(obs_data_t *settings)
{
    obs_data_set_default_string(settings, "device_id", kDefault);
}

obs_properties_t *properties(bool output)
{
    obs_properties_t *props = obs_properties_create();
    obs_property_t *list = obs_properties_add_list(props, "device_id", obs_module_text("Device"), OBS_COMBO_TYPE_LIST,
                                                   OBS_COMBO_FORMAT_STRING);
    PulseConnection pulse;
    std::string error;
    if (pulse.open("vexa", error)) {
        const std::vector<Device> devices = pulse.devices(output);
        // "Default" follows the server's default device; it is offered only
        // when there is a device at all.
        if (!devices.empty())
            obs_property_list_add_string(list, obs_module_text("Default"), kDefault);
        for (const Device &d : devices)
            obs_property_list_add_string(list, d.name.c_str(), d.id.c_str());
    }
    return props;
}

} // namespace

void registerPulseCaptures()
{
    obs_source_info input = {};
    input.id = "wasapi_input_capture";
    input.type = OBS_SOURCE_TYPE_INPUT;
    input.output_flags = OBS_SOURCE_AUDIO | OBS_SOURCE_DO_NOT_DUPLICATE;
    input.get_name = [](void *) { return obs_module_text("AudioInput"); };
    input.create = [](obs_data_t *s, obs_source_t *src) { return create(s, src, false); };
    input.destroy = destroy;
    input.update = update;
    input.get_defaults = getDefaults;
    input.get_properties = [](void *) { return properties(false); };
    input.icon_type = OBS_ICON_TYPE_AUDIO_INPUT;
    obs_register_source(&input);

    obs_source_info output = input;
    output.id = "wasapi_output_capture";
    output.output_flags = OBS_SOURCE_AUDIO | OBS_SOURCE_DO_NOT_DUPLICATE | OBS_SOURCE_DO_NOT_SELF_MONITOR;
    output.get_name = [](void *) { return obs_module_text("AudioOutput"); };
    output.create = [](obs_data_t *s, obs_source_t *src) { return create(s, src, true); };
    output.get_properties = [](void *) { return properties(true); };
    output.icon_type = OBS_ICON_TYPE_AUDIO_OUTPUT;
    obs_register_source(&output);
}
