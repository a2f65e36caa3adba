/*
 * Runs the media side of a call on GStreamer: a camera capture, a publisher that encodes picture
 * and sound into a webrtcbin, and a subscriber that decodes what a remote user sends. The capture
 * hands out GstSamples in the form Publisher::pushSample takes them. Session descriptions, ICE
 * candidates and errors arise on GStreamer's threads and reach the owner's thread through
 * Link::post, while frames and sound levels are delivered directly on the media threads. The
 * callbacks hold plain pointers to their objects, so the destructors first stop the pipeline,
 * which ends those threads, and then cut the link, which discards what is still queued.
 */
#include "MediaPipelines.h"
#include "CallCloud.h"
#include "platform/imagesize.h"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/video/video.h>

#include <QCoreApplication>
#include <QDebug>
#include <QMetaObject>
#include <QStringList>

#include <chrono>
#include <pthread.h>
#include <thread>
#include <time.h>

namespace zcall {

void Link::post(std::function<void()> work)
{
    // Held until the call is queued, so cut() on another thread cannot clear the owner between the
    // test and its use.
    std::lock_guard<std::mutex> lock(mutex);
    if (!owner)
        return;
    // Checked again where it runs: the sender may be gone by then.
    std::shared_ptr<Link> self = shared_from_this();
    // Queued even when the sender is already on the owner's thread, so work never runs inside
    // post(). The lambda holds the Link itself, which therefore outlives the object that created
    // it.
    QMetaObject::invokeMethod(
        owner,
        [self, work = std::move(work)]() {
            // alive() has released the mutex again before work runs, so work may itself call
            // post() or cut() without locking twice.
            if (self->alive())
                work();
        },
        Qt::QueuedConnection);
}

// Only a snapshot: the link can be cut as soon as the lock is released.
bool Link::alive()
{
    std::lock_guard<std::mutex> lock(mutex);
    return owner != nullptr;
}

// Final: from here on post() queues nothing, and work still waiting in the owner's event queue is
// skipped. It does not wait for work that is already running.
void Link::cut()
{
    std::lock_guard<std::mutex> lock(mutex);
    owner = nullptr;
}

// The first tick comes one interval after construction, not at once. The wait starts anew after
// each tick, so the period is the interval plus the time the tick takes: 500 ms and a 20 ms tick
// give about 520 ms.
Ticker::Ticker(int intervalMs, std::function<void()> tick)
{
    thread = std::thread([this, intervalMs, tick = std::move(tick)]() {
        // Not the name of whichever thread created it.
        pthread_setname_np(pthread_self(), "call-ticker");
        std::unique_lock<std::mutex> lock(mutex);
        while (!wake.wait_for(lock, std::chrono::milliseconds(intervalMs), [this]() { return stopping; })) {
            // Unlocked during the tick, so the destructor can set the stop flag meanwhile; the
            // predicate sees it before the next wait begins.
            lock.unlock();
            tick();
            lock.lock();
        }
    });
}

// Waits for a tick in progress. It must therefore not run on the ticker's own thread, nor while
// the caller holds a lock that the tick needs.
Ticker::~Ticker()
{
    {
        // Set under the mutex: otherwise the thread could test the flag, miss the change and the
        // wake-up, and sleep for a whole further interval.
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
    }
    wake.notify_all();
    thread.join();
}

namespace {
// At the program's exit a background thread gets this long to finish, so
// that it does not run on into what the exit tears down. One held by a sound
// server that hangs (30 s) is not waited for: it touches only what it holds
// when it wakes.
constexpr int kBackgroundExitWaitMs = 3000;

struct BackgroundThreads {
    std::mutex mutex;
    std::condition_variable finished;
    // Threads announced by runInBackground whose work is not yet finished and released; guarded by
    // the mutex.
    int running = 0;
};

// Never destroyed: its threads may outlive the program's static objects.
BackgroundThreads &backgroundThreads()
{
    static auto *threads = new BackgroundThreads;
    return *threads;
}

void waitForBackgroundThreads()
{
    BackgroundThreads &b = backgroundThreads();
    std::unique_lock<std::mutex> lock(b.mutex);
    // The bound covers all threads together, not each one, and with none running the wait returns
    // at once.
    if (!b.finished.wait_for(lock, std::chrono::milliseconds(kBackgroundExitWaitMs), [&b] { return b.running == 0; }))
        qWarning("[call] exit: %d background thread(s) still waiting", b.running);
}
} // namespace

// Runs work on a detached thread that only the program's exit waits for. The name is kept as a
// pointer, so it must outlive the thread, as a string literal does; Linux takes at most 15
// characters and otherwise leaves the old name.
void runInBackground(const char *name, std::function<void()> work)
{
    // Before the application object goes, while all of Qt is still there.
    static std::once_flag atExit;
    std::call_once(atExit, [] { qAddPostRoutine(waitForBackgroundThreads); });
    BackgroundThreads &b = backgroundThreads();
    {
        // Counted before the thread exists, so an exit that begins right now already waits for it.
        std::lock_guard<std::mutex> lock(b.mutex);
        ++b.running;
    }
    std::thread([name, work = std::move(work)]() mutable {
        pthread_setname_np(pthread_self(), name);
        work();
        // Releases what the work captured before the count falls, so that the destructors of the
        // captures also run within the exit's wait.
        work = nullptr;
        BackgroundThreads &b = backgroundThreads();
        std::lock_guard<std::mutex> lock(b.mutex);
        --b.running;
        b.finished.notify_all();
    }).detach();
}

// Milliseconds on a clock that changes of the wall time do not move, fit only for differences: 12
// s and 345678901 ns give 12345.
uint64_t monotonicMs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec / 1000000);
}

// The first call initialises the library and later ones return its result; callers on other
// threads wait for the first to finish. A failure is kept for the life of the process and not
// tried again. `error` may be null.
bool ensureGstreamer(QString *error)
{
    static bool ready = false;
    static QString failure;
    static std::once_flag once;
    std::call_once(once, []() {
        GError *err = nullptr;
        if (!gst_init_check(nullptr, nullptr, &err)) {
            failure = QString::fromUtf8(err ? err->message : "GStreamer cannot start");
            g_clear_error(&err);
            return;
        }
        // Looked up in advance, so that a missing plugin is reported by its name rather than as a
        // failure in the middle of a call. Elements not listed, such as pulsesrc or v4l2src, show
        // their absence only when a pipeline is built.
        for (const char *name : {"webrtcbin", "vp8enc", "vp8dec", "opusenc", "opusdec", "appsrc", "appsink",
                                 "videotestsrc", "audiotestsrc", "nicesrc"}) {
            GstElementFactory *factory = gst_element_factory_find(name);
            if (!factory) {
                failure = QString("the GStreamer element %1 is missing").arg(name);
                return;
            }
            gst_object_unref(factory);
        }
        ready = true;
    });
    if (!ready && error)
        *error = failure;
    return ready;
}

// Folds two settings into the one value videoflip takes. A mirror turns x around and a half turn
// turns both x and y, so together x is back where it was and only y is turned: the vertical flip,
// 5.
int flipDirection(bool rotate180, bool mirror)
{
    // videoflip's video-direction: 0 identity, 2 rotate 180, 4 horizontal, 5 vertical.
    if (rotate180)
        return mirror ? 5 : 2;
    return mirror ? 4 : 0;
}

namespace {

// The boxed session description of webrtcbin, used by its type name since
// the library's development headers are not needed for two fields.
struct SessionDescription {
    // The fields stand for the library's own structure in memory, so their order and types must
    // stay as they are.
    int type; // 1 offer, 3 answer
    GstSDPMessage *sdp;
};

GType sessionDescriptionType()
{
    static GType type = 0;
    if (!type) {
        // The type is registered when the webrtc library loads; making a
        // webrtcbin once does that.
        GstElement *probe = gst_element_factory_make("webrtcbin", nullptr);
        if (probe)
            gst_object_unref(probe);
        // Gives 0 when the library did not load; 0 is not kept as an answer, so the next call
        // tries again.
        type = g_type_from_name("GstWebRTCSessionDescription");
    }
    return type;
}

// Parses the text and hands it to webrtcbin through the named action signal; `type` is numbered as
// in SessionDescription. Text that does not parse is logged and dropped, and the caller is not
// told.
void setDescription(GstElement *webrtc, const char *signal, int type, const QString &sdpText)
{
    GstSDPMessage *sdp = nullptr;
    gst_sdp_message_new(&sdp);
    const QByteArray text = sdpText.toUtf8();
    if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8 *>(text.constData()), guint(text.size()), sdp) !=
        GST_SDP_OK) {
        gst_sdp_message_free(sdp);
        qWarning("[call] unreadable session description");
        return;
    }
    // Lives on the stack and its message is freed below, so this relies on webrtcbin copying the
    // description while the signal is emitted.
    SessionDescription desc{type, sdp};
    GstPromise *promise = gst_promise_new();
    g_signal_emit_by_name(webrtc, signal, &desc, promise);
    // Says that nobody waits for the result. The description is still applied, in webrtcbin's own
    // queue and possibly after this function has returned.
    gst_promise_interrupt(promise);
    gst_promise_unref(promise);
    gst_sdp_message_free(sdp);
}

// Reads "offer" or "answer" from a reply; empty when the promise has none.
QString descriptionFromReply(GstPromise *promise, const char *field)
{
    // Called from the promise's change function, where the result is already there, so this does
    // not block. An interrupted or expired promise gives the empty string.
    if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED)
        return QString();
    const GstStructure *reply = gst_promise_get_reply(promise);
    if (!reply || !gst_structure_has_field(reply, field))
        return QString();
    SessionDescription *desc = nullptr;
    // Hands out a copy of the boxed value, which g_boxed_free below releases together with its
    // message.
    gst_structure_get(reply, field, sessionDescriptionType(), &desc, nullptr);
    if (!desc || !desc->sdp)
        return QString();
    gchar *text = gst_sdp_message_as_text(desc->sdp);
    QString sdp = QString::fromUtf8(text);
    g_free(text);
    g_boxed_free(sessionDescriptionType(), desc);
    return sdp;
}

// Sets up the ICE agent before the pipeline plays, since the addresses and ports have to be known
// when candidates are gathered. Properties are looked up first because not every release of the
// library has them.
void configureIce(GstElement *webrtc, const QString &addresses)
{
    GObject *ice = nullptr;
    g_object_get(webrtc, "ice-agent", &ice, nullptr);
    if (!ice)
        return;
    GObjectClass *klass = G_OBJECT_GET_CLASS(ice);
    if (g_object_class_find_property(klass, "ice-tcp"))
        g_object_set(ice, "ice-tcp", FALSE, nullptr);
    // Keeps the local media ports within 40000 to 49999, both included.
    if (g_object_class_find_property(klass, "min-rtp-port"))
        g_object_set(ice, "min-rtp-port", guint(40000), "max-rtp-port", guint(49999), nullptr);
    // A comma-separated list; blanks around an entry are trimmed and empty entries skipped. With
    // an empty list nothing is added and the agent finds the local addresses itself. One address
    // that is refused is logged and the others still count.
    for (const QString &address : addresses.split(',', Qt::SkipEmptyParts)) {
        gboolean ok = FALSE;
        g_signal_emit_by_name(ice, "add-local-ip-address", address.trimmed().toUtf8().constData(), &ok);
        if (!ok)
            qWarning("[call] ICE: cannot use the address %s", qPrintable(address));
    }
    if (g_object_class_find_property(klass, "agent")) {
        GObject *agent = nullptr;
        g_object_get(ice, "agent", &agent, nullptr);
        if (agent) {
            // Without this the agent may ask the router for port mappings while it gathers
            // candidates.
            if (g_object_class_find_property(G_OBJECT_GET_CLASS(agent), "upnp"))
                g_object_set(agent, "upnp", FALSE, nullptr);
            g_object_unref(agent);
        }
    }
    gst_object_unref(ice);
}

// Bus messages on the pipeline's own threads: errors to the owner, levels
// to the caller.
struct BusWatch {
    std::shared_ptr<Link> link;
    // Points at the owning object's member rather than holding a copy, so a callback assigned
    // after the start is used too. The object must outlive the pipeline's messages.
    std::function<void(int, const QString &)> *onError;
    // Null for a pipeline without a level meter, as the camera's.
    std::function<void(double)> *onLevel;
    // The code reported for errors other than a busy device.
    int errorCode;
};

// Called on whichever thread posts the message, and drops every message, so nothing piles up on a
// bus that no main loop reads. Errors travel through the link, while levels call their callback
// right here, on a media thread.
GstBusSyncReply onBusMessage(GstBus *, GstMessage *message, gpointer data)
{
    auto *watch = static_cast<BusWatch *>(data);
    switch (GST_MESSAGE_TYPE(message)) {
    case GST_MESSAGE_ERROR: {
        GError *err = nullptr;
        gchar *debug = nullptr;
        gst_message_parse_error(message, &err, &debug);
        const QString text = QString("%1: %2").arg(GST_OBJECT_NAME(message->src)).arg(err ? err->message : "");
        // A device held by another program gets a code of its own, so that the owner can tell it
        // from a device that fails.
        const bool busy = err && err->domain == GST_RESOURCE_ERROR && err->code == GST_RESOURCE_ERROR_BUSY;
        qWarning("[call] media error: %s (%s)", qPrintable(text), debug ? debug : "");
        g_clear_error(&err);
        g_free(debug);
        const int code = busy ? ErrCameraOccupied : watch->errorCode;
        // Taken out of `watch` here, since stopping the pipeline deletes the watch, possibly
        // before the posted work runs.
        auto *onError = watch->onError;
        watch->link->post([onError, code, text]() {
            if (*onError)
                (*onError)(code, text);
        });
        break;
    }
    case GST_MESSAGE_ELEMENT: {
        const GstStructure *s = gst_message_get_structure(message);
        if (watch->onLevel && *watch->onLevel && gst_structure_has_name(s, "level")) {
            const GValue *peaks = gst_structure_get_value(s, "peak");
            // The floor of the scale: the result when there is no value, and also for digital
            // silence, whose level is minus infinity. Otherwise the loudest channel counts: -12.5
            // and -9 give -9.
            double peak = -200.0;
            if (peaks && G_VALUE_HOLDS(peaks, G_TYPE_VALUE_ARRAY)) {
                G_GNUC_BEGIN_IGNORE_DEPRECATIONS
                auto *array = static_cast<GValueArray *>(g_value_get_boxed(peaks));
                for (guint i = 0; array && i < array->n_values; ++i)
                    peak = std::max(peak, g_value_get_double(g_value_array_get_nth(array, i)));
                G_GNUC_END_IGNORE_DEPRECATIONS
            }
            (*watch->onLevel)(peak);
        }
        break;
    }
    default:
        break;
    }
    // A message dropped here is this handler's to free: each one kept holds
    // its source, and the state changes' source is the pipeline itself.
    gst_message_unref(message);
    return GST_BUS_DROP;
}

// The bus takes ownership of `watch` and deletes it when the handler is replaced or the bus goes.
// Called before the pipeline plays, so errors of the start are seen as well.
void watchBus(GstElement *pipeline, BusWatch *watch)
{
    GstBus *bus = gst_element_get_bus(pipeline);
    gst_bus_set_sync_handler(bus, onBusMessage, watch, [](gpointer p) { delete static_cast<BusWatch *>(p); });
    gst_object_unref(bus);
}

// Clears the caller's pointer, which makes a second call do nothing. It must not run on one of the
// pipeline's own streaming threads, because the change to NULL waits for them to end.
void stopPipeline(GstElement *&pipeline)
{
    if (!pipeline)
        return;
    gst_element_set_state(pipeline, GST_STATE_NULL);
    // Removed only after the change of state, which still posts messages; removing the handler
    // deletes its BusWatch.
    GstBus *bus = gst_element_get_bus(pipeline);
    gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
    gst_object_unref(bus);
    gst_object_unref(pipeline);
    pipeline = nullptr;
}

GstElement *parse(const QString &description, QString *error)
{
    GError *err = nullptr;
    GstElement *pipeline = gst_parse_launch(description.toUtf8().constData(), &err);
    // The parser can report an error and still return a partly built pipeline; that counts as a
    // failure too, and the partial one is released.
    if (err) {
        if (error)
            *error = QString::fromUtf8(err->message);
        g_clear_error(&err);
        if (pipeline)
            gst_object_unref(pipeline);
        return nullptr;
    }
    return pipeline;
}

// The returned pointer is borrowed: it holds only while the pipeline lives, and the caller must
// not release it. Null when no element has the name.
GstElement *byName(GstElement *pipeline, const char *name)
{
    GstElement *e = gst_bin_get_by_name(GST_BIN(pipeline), name);
    if (e)
        gst_object_unref(e); // the pipeline keeps it
    return e;
}

void setCaps(GstElement *filter, const QString &caps)
{
    GstCaps *c = gst_caps_from_string(caps.toUtf8().constData());
    g_object_set(filter, "caps", c, nullptr);
    gst_caps_unref(c);
}

bool startPlaying(GstElement *pipeline, QString *error)
{
    // Only an immediate failure counts here. Live pipelines go on starting after this returns, and
    // what fails later arrives as an error on the bus.
    if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        if (error)
            *error = QStringLiteral("the media pipeline does not start");
        return false;
    }
    return true;
}

// Calls `f` at most once, with a picture of four bytes per pixel. The data belongs to the mapped
// buffer or to a local copy, so `f` must copy what it wants to keep. A sample without buffer, caps
// or a readable mapping is passed over.
template<typename F> void forEachMapped(GstSample *sample, F &&f)
{
    GstBuffer *buffer = gst_sample_get_buffer(sample);
    GstCaps *caps = gst_sample_get_caps(sample);
    GstVideoInfo info;
    if (!buffer || !caps || !gst_video_info_from_caps(&info, caps))
        return;
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_READ))
        return;
    // Rows are handed on tightly packed, as the frame callbacks expect.
    const int width = GST_VIDEO_INFO_WIDTH(&info), height = GST_VIDEO_INFO_HEIGHT(&info);
    const int stride = GST_VIDEO_INFO_PLANE_STRIDE(&info, 0);
    // A width of 100 makes rows of 400 bytes. With that stride the buffer is passed on as it is;
    // with a stride of 448 the rows are copied to the offsets 0, 400, 800 and so on, without the
    // 48 bytes of padding.
    if (stride == width * 4) {
        f(map.data, uint32_t(std::min<gsize>(map.size, gsize(width) * height * 4)), width, height);
    } else {
        std::vector<uint8_t> packed(size_t(width) * height * 4);
        // Stops at the first row that does not lie wholly in the buffer; the rows not copied stay
        // zero.
        for (int y = 0; y < height && gsize(y) * stride + gsize(width) * 4 <= map.size; ++y)
            memcpy(&packed[size_t(y) * width * 4], map.data + size_t(y) * stride, size_t(width) * 4);
        f(packed.data(), uint32_t(packed.size()), width, height);
    }
    gst_buffer_unmap(buffer, &map);
}

} // namespace

// ---- camera capture ------------------------------------------------------

CameraCapture::CameraCapture(QObject *owner) : link(std::make_shared<Link>(owner)) {}

CameraCapture::~CameraCapture()
{
    stop();
    link->cut();
}

// Also serves as a restart, since it stops a running capture first. On false no pipeline is left
// behind. Callbacks may run on media threads before this returns.
bool CameraCapture::start(const QString &device, int width, int height, QString *error)
{
    stop();
    if (!ensureGstreamer(error))
        return false;
    // At least 16 and rounded down to even, because I420 stores colour at half the width and
    // height: 641 becomes 640 and 5 becomes 16.
    width = std::max(16, width) & ~1;
    height = std::max(16, height) & ~1;
    QString source;
    if (device == "zenta-test-pattern" || device.isEmpty())
        source = QString("videotestsrc is-live=true pattern=smpte ! video/x-raw,format=I420,width=%1,height=%2,"
                         "framerate=30/1")
                     .arg(width)
                     .arg(height);
    else
        source = QString("v4l2src device=\"%1\" ! decodebin ! videoconvert ! videoscale ! videorate ! "
                         "video/x-raw,format=I420,width=%2,height=%3,framerate=30/1")
                     .arg(device)
                     .arg(width)
                     .arg(height);
    // The tee feeds two independent branches, RGBA for display and I420 for the encoder, with a
    // flip of its own in each. The leaky queues and dropping sinks discard old frames, so a slow
    // receiver on one side holds up neither the other nor the camera.
    const QString description =
        source + " ! tee name=t "
                 "t. ! queue max-size-buffers=2 leaky=downstream ! videoflip name=renderflip ! videoconvert ! "
                 "video/x-raw,format=RGBA ! appsink name=render sync=false max-buffers=1 drop=true "
                 "t. ! queue max-size-buffers=2 leaky=downstream ! videoflip name=encodeflip ! "
                 "appsink name=encode sync=false max-buffers=1 drop=true";
    pipeline = parse(description, error);
    if (!pipeline)
        return false;
    renderFlip = byName(pipeline, "renderflip");
    encodeFlip = byName(pipeline, "encodeflip");
    // The directions may have been set before the start or during an earlier run; the new elements
    // begin with them.
    g_object_set(renderFlip, "video-direction", renderDirection, nullptr);
    g_object_set(encodeFlip, "video-direction", encodeDirection, nullptr);

    GstAppSinkCallbacks renderCallbacks = {};
    renderCallbacks.new_sample = [](GstAppSink *sink, gpointer data) -> GstFlowReturn {
        auto *self = static_cast<CameraCapture *>(data);
        GstSample *sample = gst_app_sink_pull_sample(sink);
        // Null when the sink has stopped or the stream has ended. OK is returned all the same, as
        // nothing has failed.
        if (!sample)
            return GST_FLOW_OK;
        if (self->onRenderFrame)
            forEachMapped(sample, self->onRenderFrame);
        gst_sample_unref(sample);
        return GST_FLOW_OK;
    };
    gst_app_sink_set_callbacks(GST_APP_SINK(byName(pipeline, "render")), &renderCallbacks, this, nullptr);
    GstAppSinkCallbacks encodeCallbacks = {};
    encodeCallbacks.new_sample = [](GstAppSink *sink, gpointer data) -> GstFlowReturn {
        auto *self = static_cast<CameraCapture *>(data);
        GstSample *sample = gst_app_sink_pull_sample(sink);
        if (!sample)
            return GST_FLOW_OK;
        // The sample is only lent for the call; a receiver that needs it longer must take a
        // reference.
        if (self->onEncodeSample)
            self->onEncodeSample(sample);
        gst_sample_unref(sample);
        return GST_FLOW_OK;
    };
    gst_app_sink_set_callbacks(GST_APP_SINK(byName(pipeline, "encode")), &encodeCallbacks, this, nullptr);
    watchBus(pipeline, new BusWatch{link, &onError, nullptr, ErrCameraStartFailed});
    if (!startPlaying(pipeline, error)) {
        stop();
        return false;
    }
    return true;
}

void CameraCapture::stop()
{
    // The flip elements belong to the pipeline and go with it, so their pointers are cleared right
    // after; the setters test them.
    stopPipeline(pipeline);
    renderFlip = encodeFlip = nullptr;
}

void CameraCapture::setRenderDirection(int direction)
{
    // Remembered first, so that it counts for the next start even when no pipeline is running now.
    renderDirection = direction;
    if (renderFlip)
        g_object_set(renderFlip, "video-direction", direction, nullptr);
}

void CameraCapture::setEncodeDirection(int direction)
{
    encodeDirection = direction;
    if (encodeFlip)
        g_object_set(encodeFlip, "video-direction", direction, nullptr);
}

// ---- publisher -------------------------------------------------------------

namespace {
// Length of the receiving jitter buffer: less delay, but packets later than this no longer count.
constexpr unsigned kReceiveLatencyMs = 40;
// Has to be longer than the 400 ms of quiet that keepVideoAlive asks for, or its own black frame
// would hold back the next one.
constexpr int kVideoAliveTickMs = 500;
// The two streams share one transport, so their numbers must differ. Each is given to the
// payloader and to the caps behind it, which have to agree.
constexpr unsigned kVideoSsrc = 0x5a300001;
constexpr unsigned kAudioSsrc = 0x5a300002;
const char *kMidExtension = "urn:ietf:params:rtp-hdrext:sdes:mid";

using CandidateSink = std::pair<std::shared_ptr<Link>, std::function<void(int, const QString &)> *>;

// Called on a thread of webrtcbin. The candidate text belongs to the emitter, so it is copied
// before the work is queued.
void onIceCandidate(GstElement *, guint mline, gchar *candidate, gpointer data)
{
    auto *sink = static_cast<CandidateSink *>(data);
    const QString text = QString::fromUtf8(candidate);
    auto *callback = sink->second;
    sink->first->post([callback, mline, text]() {
        if (*callback)
            (*callback)(int(mline), text);
    });
}

// Each step of the connection in the log, so that a slow call shows where
// its time went.
void logConnectionState(GstElement *webrtc, GParamSpec *spec, gpointer side)
{
    gint state = 0;
    // The name comes from the notification, so one handler serves both connection properties.
    g_object_get(webrtc, spec->name, &state, nullptr);
    GEnumValue *value = g_enum_get_value(G_PARAM_SPEC_ENUM(spec)->enum_class, state);
    qDebug("[call] %s: %s %s", static_cast<const char *>(side), spec->name, value ? value->value_nick : "?");
}

// What both peers do last: their ICE candidates go to the owner, their bus
// is watched, and the pipeline plays.
bool startPeer(GstElement *pipeline, GstElement *webrtc, const std::shared_ptr<Link> &link,
               std::function<void(int, const QString &)> *onCandidate, BusWatch *watch, const QString &side,
               QString *error)
{
    // The handler owns its copy of the label, which is freed when the signal is disconnected, at
    // the latest with the element.
    for (const char *property : {"notify::ice-connection-state", "notify::connection-state"})
        g_signal_connect_data(webrtc, property, G_CALLBACK(logConnectionState), g_strdup(side.toUtf8().constData()),
                              [](gpointer p, GClosure *) { g_free(p); }, GConnectFlags(0));
    // Connected before the pipeline plays, so that no candidate goes unnoticed.
    g_signal_connect_data(webrtc, "on-ice-candidate", G_CALLBACK(onIceCandidate), new CandidateSink(link, onCandidate),
                          [](gpointer p, GClosure *) { delete static_cast<CandidateSink *>(p); }, GConnectFlags(0));
    watchBus(pipeline, watch);
    return startPlaying(pipeline, error);
}

// Asked with a sink: a sound source that fails to reach the server keeps its
// own main-loop thread and files for as long as the process lives.
bool soundServerAnswers()
{
    GstElement *probe = gst_element_factory_make("pulsesink", nullptr);
    if (!probe)
        return false;
    // Going to READY makes pulsesink connect to the server, so this can block for as long as a
    // hanging server takes. A missing pulsesink counts as no answer.
    const bool ok = gst_element_set_state(probe, GST_STATE_READY) != GST_STATE_CHANGE_FAILURE;
    gst_element_set_state(probe, GST_STATE_NULL);
    gst_object_unref(probe);
    return ok;
}
} // namespace

// Static functions, as the C signals need them. The sequence is: webrtcbin asks for negotiation,
// an offer is requested, its promise calls offerCreated, and the owner receives the text.
struct PublisherAccess {
    static void offerCreated(GstPromise *promise, gpointer data)
    {
        auto *self = static_cast<Publisher *>(data);
        const QString sdp = descriptionFromReply(promise, "offer");
        gst_promise_unref(promise);
        if (sdp.isEmpty()) {
            self->link->post([self]() {
                if (self->onError)
                    self->onError(ErrEnterRoomFailed, QStringLiteral("no offer from the media engine"));
            });
            return;
        }
        // The local description comes first, as it starts the gathering of candidates. Emptiness
        // was tested before, so only an offer that exists goes to the owner.
        setDescription(self->webrtc, "set-local-description", 1, sdp);
        self->link->post([self, sdp]() {
            if (self->onOffer)
                self->onOffer(sdp);
        });
    }

    // Only requests the offer; the promise's change function continues when it is ready.
    static void negotiationNeeded(GstElement *webrtc, gpointer data)
    {
        GstPromise *promise = gst_promise_new_with_change_func(offerCreated, data, nullptr);
        g_signal_emit_by_name(webrtc, "create-offer", nullptr, promise);
    }
};

Publisher::Publisher(QObject *owner, const PublisherConfig &config)
    : config(config), link(std::make_shared<Link>(owner))
{
}

Publisher::~Publisher()
{
    stop();
    link->cut();
}

// Ends all reports to the owner without stopping the pipeline. As relayMicLevel holds the same
// mutex while it calls out, no level callback is running or can begin once this returns. For the
// same reason the level callback must not call it.
void Publisher::abandon()
{
    link->cut();
    std::lock_guard<std::mutex> lock(levelMutex);
    abandoned = true;
}

void Publisher::relayMicLevel(double peakDb)
{
    std::lock_guard<std::mutex> lock(levelMutex);
    // Called with the lock held, which is what makes abandon() wait for it.
    if (!abandoned.load() && onMicLevel)
        onMicLevel(peakDb);
}

// Tries the microphone first and then silence, so true does not mean that a microphone is open;
// that is reported through onError. The result is what counts, because `error` can still hold the
// text of the failed first attempt. The question to the sound server can block for a long time.
bool Publisher::start(QString *error)
{
    if (!ensureGstreamer(error))
        return false;
    const bool testTone = config.micDevice == "zenta-test-tone";
    QString micError;
    // The test tone needs no sound server, so the question is skipped.
    const bool server = testTone || soundServerAnswers();
    // The question may have taken long: the call may have ended meanwhile.
    if (abandoned.load()) {
        if (error)
            *error = QStringLiteral("no longer wanted");
        return false;
    }
    if (server) {
        if (build(false, error))
            return true;
        // The tone opens no device, so its failure lies elsewhere in the pipeline and silence
        // would not help.
        if (testTone)
            return false;
        micError = error ? *error : QString();
    } else {
        micError = QStringLiteral("no sound server answers");
    }
    // Without a microphone the call still sends its picture, and silence.
    if (!build(true, error))
        return false;
    link->post([this, micError]() {
        if (onError)
            onError(ErrMicStartFailed,
                    QString("the microphone cannot be opened (%1); the call sends silence").arg(micError));
    });
    return true;
}

// Builds and starts one complete pipeline; `silent` replaces the configured microphone by
// generated silence. On false nothing is left running, so start() can call it a second time.
bool Publisher::build(bool silent, QString *error)
{
    QString mic;
    if (silent)
        mic = "audiotestsrc is-live=true wave=silence";
    else if (config.micDevice == "zenta-test-tone")
        mic = "audiotestsrc is-live=true wave=sine freq=440 volume=0.3";
    else if (config.micDevice.isEmpty() || config.micDevice == "default")
        mic = "pulsesrc";
    else
        mic = QString("pulsesrc device=\"%1\"").arg(config.micDevice);
    // One encoder thread: libvpx's threads wait for each other by spinning,
    // and on a busy machine a descheduled partner turns that into most of a
    // core burnt and a third of the frames encoded. 640x360 needs no second.
    const QString description =
        QString("webrtcbin name=webrtc bundle-policy=max-bundle "
                "appsrc name=video is-live=true do-timestamp=true format=time ! queue max-size-buffers=2 "
                "leaky=downstream ! videoconvert ! videoscale ! capsfilter name=size ! "
                "vp8enc name=encoder deadline=1 cpu-used=8 end-usage=cbr lag-in-frames=0 threads=1 "
                "keyframe-max-dist=60 error-resilient=default ! rtpvp8pay name=vpay pt=96 ssrc=%1 "
                "picture-id-mode=15-bit ! capsfilter name=vcaps ! webrtc. "
                "%2 ! audioconvert ! audioresample ! audio/x-raw,rate=48000,channels=2 ! level name=miclevel "
                "interval=100000000 ! volume name=micvolume ! opusenc bitrate=48000 ! rtpopuspay name=apay pt=111 "
                "ssrc=%3 ! capsfilter name=acaps ! webrtc.")
            .arg(kVideoSsrc)
            .arg(mic)
            .arg(kAudioSsrc);
    // Two chains end in the same webrtcbin. The level meter sits before the mute, so the owner
    // still gets levels while muted, and its interval of 100000000 ns makes ten a second.
    pipeline = parse(description, error);
    if (!pipeline)
        return false;
    webrtc = byName(pipeline, "webrtc");
    videoSrc = byName(pipeline, "video");
    scaleCaps = byName(pipeline, "size");
    encoder = byName(pipeline, "encoder");
    micVolume = byName(pipeline, "micvolume");
    // Payload type and ssrc repeat those of the payloader in the description and must be changed
    // together with them. The extmap entry gives the header extension for the media section's name
    // the id 4.
    setCaps(byName(pipeline, "vcaps"),
            QString("application/x-rtp,media=video,encoding-name=VP8,payload=96,clock-rate=90000,ssrc=(uint)%1,"
                    "extmap-4=(string)\"%2\"")
                .arg(kVideoSsrc)
                .arg(kMidExtension));
    setCaps(byName(pipeline, "acaps"),
            QString("application/x-rtp,media=audio,encoding-name=OPUS,payload=111,clock-rate=48000,"
                    "encoding-params=(string)2,ssrc=(uint)%1,extmap-4=(string)\"%2\"")
                .arg(kAudioSsrc)
                .arg(kMidExtension));
    // One uncompressed RGBA frame of 1920x1080 takes 8294400 bytes and just fits into these
    // 8388608.
    g_object_set(videoSrc, "max-bytes", guint64(8 * 1024 * 1024), nullptr);
    // Muting leaves the chain running, so encoded silence goes out and the stream does not break
    // off.
    g_object_set(micVolume, "mute", gboolean(config.micMuted), nullptr);
    // The size filter has no caps until this call, so it has to come before the start.
    setEncoder(config.width, config.height, config.fps, config.bitrateKbps);
    configureIce(webrtc, config.iceAddresses);
    // Before the start as well, because the change of state can already trigger the signal.
    g_signal_connect(webrtc, "on-negotiation-needed", G_CALLBACK(PublisherAccess::negotiationNeeded), this);
    if (!startPeer(pipeline, webrtc, link, &onCandidate, new BusWatch{link, &onError, &micLevelRelay, ErrMicStartFailed},
                   QStringLiteral("sending"), error)) {
        stop();
        return false;
    }
    // Last, when the pipeline plays: the tick pushes frames into it from a thread of its own.
    aliveTicker = std::make_unique<Ticker>(kVideoAliveTickMs, [this]() { keepVideoAlive(); });
    return true;
}

// The order matters. The ticker ends first, and without pushMutex held, because its tick takes
// that mutex. Then videoSrc is cleared under the mutex, so a push from another thread either
// finishes before the pipeline goes or finds null and returns.
void Publisher::stop()
{
    aliveTicker.reset();
    {
        std::lock_guard<std::mutex> lock(pushMutex);
        videoSrc = nullptr;
    }
    stopPipeline(pipeline);
    webrtc = nullptr;
    // Forgotten so that the first frame of a new pipeline sets its caps again, even if they are
    // the same.
    if (lastCaps) {
        gst_caps_unref(lastCaps);
        lastCaps = nullptr;
    }
}

// Also keeps the values in `config`, from which build() starts. On a running pipeline the scaler
// follows the new caps, and kilobits become the bits the encoder takes: 600 gives 600000.
void Publisher::setEncoder(int width, int height, int fps, int bitrateKbps)
{
    config.width = width;
    config.height = height;
    config.fps = fps;
    config.bitrateKbps = bitrateKbps;
    if (scaleCaps)
        setCaps(scaleCaps, QString("video/x-raw,format=I420,width=%1,height=%2,pixel-aspect-ratio=1/1")
                               .arg(width)
                               .arg(height));
    if (encoder)
        g_object_set(encoder, "target-bitrate", gint(bitrateKbps * 1000), nullptr);
}

void Publisher::setRemoteAnswer(const QString &sdp)
{
    // webrtcbin accepts an answer only after its own offer has been set as the local description,
    // as offerCreated does.
    if (webrtc)
        setDescription(webrtc, "set-remote-description", 3, sdp);
}

// May be called from the capture's streaming thread. The sample stays the caller's.
void Publisher::pushSample(GstSample *sample)
{
    std::lock_guard<std::mutex> lock(pushMutex);
    if (!videoSrc)
        return;
    GstCaps *caps = gst_sample_get_caps(sample);
    GstBuffer *buffer = gst_sample_get_buffer(sample);
    if (!caps || !buffer)
        return;
    // Set only when they differ, because new caps make everything behind the appsrc negotiate
    // again.
    if (!lastCaps || !gst_caps_is_equal(lastCaps, caps)) {
        gst_caps_replace(&lastCaps, caps);
        gst_app_src_set_caps(GST_APP_SRC(videoSrc), caps);
    }
    // The capture runs on another clock: this pipeline stamps the frame.
    lastPushMs.store(monotonicMs());
    // The buffer is shared with the capture, so its times are cleared on a copy. The copy shares
    // the picture memory, and the push below takes ownership of it.
    GstBuffer *copy = gst_buffer_copy(buffer);
    GST_BUFFER_PTS(copy) = GST_CLOCK_TIME_NONE;
    GST_BUFFER_DTS(copy) = GST_CLOCK_TIME_NONE;
    GST_BUFFER_DURATION(copy) = GST_CLOCK_TIME_NONE;
    gst_app_src_push_buffer(GST_APP_SRC(videoSrc), copy);
}

// Copies the picture, so the caller's memory is free again on return. Uses the same mutex and caps
// memory as pushSample, so the two may alternate.
void Publisher::pushFrame(const uint8_t *data, uint32_t length, int width, int height, bool rgba)
{
    std::lock_guard<std::mutex> lock(pushMutex);
    if (!videoSrc)
        return;
    GstVideoInfo info;
    gst_video_info_set_format(&info, rgba ? GST_VIDEO_FORMAT_RGBA : GST_VIDEO_FORMAT_I420, guint(width),
                              guint(height));
    // A frame whose length does not fit its format is dropped without a message. For 640x360 that
    // means 345600 bytes of I420 or 921600 of RGBA. I420 follows GStreamer's layout, with rows
    // rounded up to a multiple of four bytes.
    if (length != GST_VIDEO_INFO_SIZE(&info) && !(rgba && length == uint32_t(width) * height * 4))
        return;
    GstCaps *caps = gst_video_info_to_caps(&info);
    gst_caps_set_simple(caps, "framerate", GST_TYPE_FRACTION, 30, 1, nullptr);
    if (!lastCaps || !gst_caps_is_equal(lastCaps, caps)) {
        gst_caps_replace(&lastCaps, caps);
        gst_app_src_set_caps(GST_APP_SRC(videoSrc), caps);
    }
    gst_caps_unref(caps);
    // Carries no timestamp; the appsrc adds one through do-timestamp.
    GstBuffer *buffer = gst_buffer_new_memdup(data, length);
    lastPushMs.store(monotonicMs());
    gst_app_src_push_buffer(GST_APP_SRC(videoSrc), buffer);
}

void Publisher::keepVideoAlive()
{
    // At 30 frames a second the last push is about 33 ms old and nothing happens. Without a camera
    // the last black frame is about 500 ms old at the next tick, so roughly two a second go out.
    if (monotonicMs() - lastPushMs.load() < 400)
        return;
    const int w = 160, h = 90;
    // Black in I420: brightness 16 and both colour planes 128. The size is 160 * 90 = 14400 bytes
    // of brightness plus twice 3600 of colour, 21600 in all, which is what pushFrame expects.
    std::vector<uint8_t> black(size_t(w) * h * 3 / 2, 16);
    std::fill(black.begin() + w * h, black.end(), 128);
    pushFrame(black.data(), uint32_t(black.size()), w, h, false);
}

QString Publisher::iceState()
{
    if (!webrtc)
        return QStringLiteral("no media engine");
    gint gathering = 0, connection = 0;
    g_object_get(webrtc, "ice-gathering-state", &gathering, "ice-connection-state", &connection, nullptr);
    // In the numeric order of webrtcbin's enumerations; a number past the end is shown as "?".
    static const char *const gatherings[] = {"new", "gathering", "complete"};
    static const char *const connections[] = {"new", "checking", "connected", "completed", "failed", "disconnected",
                                              "closed"};
    return QString("ICE gathering %1, connection %2")
        .arg(gathering >= 0 && gathering < 3 ? gatherings[gathering] : "?")
        .arg(connection >= 0 && connection < 7 ? connections[connection] : "?");
}

void Publisher::setMicMuted(bool muted)
{
    if (micVolume)
        g_object_set(micVolume, "mute", gboolean(muted), nullptr);
}

// ---- subscriber ------------------------------------------------------------

// Asked on a thread of its own: a sound server that hangs keeps libpulse
// waiting 30 s, and a streaming thread waiting that long would hold up the
// stop of the call, and with it the studio. Not runInBackground: the
// program's exit would wait its 3 s for a server that hangs, and this thread
// touches only the question it holds.
std::shared_ptr<SoundServerQuestion> SoundServerQuestion::ask()
{
    auto question = std::make_shared<SoundServerQuestion>();
    std::thread([question]() {
        pthread_setname_np(pthread_self(), "call-soundask");
        // Asked without the lock, since answers() could otherwise be stuck on the mutex beyond its
        // own time limit.
        const bool answer = soundServerAnswers();
        std::lock_guard<std::mutex> lock(question->mutex);
        question->answer = answer ? 1 : 0;
        question->answered.notify_all();
    }).detach();
    return question;
}

// Returns at once when the answer is known. When the time runs out it says no, though a later call
// can still find the answer that has come in by then.
bool SoundServerQuestion::answers()
{
    std::unique_lock<std::mutex> lock(mutex);
    answered.wait_for(lock, std::chrono::milliseconds(kSoundServerWaitMs), [this]() { return answer >= 0; });
    return answer == 1;
}

namespace {

struct SubscriberAccess {
    static void answerCreated(GstPromise *promise, gpointer data)
    {
        auto *self = static_cast<Subscriber *>(data);
        const QString sdp = descriptionFromReply(promise, "answer");
        gst_promise_unref(promise);
        if (sdp.isEmpty()) {
            self->link->post([self]() {
                if (self->onError)
                    self->onError(ErrEnterRoomFailed, QStringLiteral("no answer from the media engine"));
            });
            return;
        }
        // Done before the owner hears of the answer, so the local side is already being set up
        // when the text goes out.
        setDescription(self->webrtc, "set-local-description", 3, sdp);
        self->link->post([self, sdp]() {
            if (self->onAnswer)
                self->onAnswer(sdp);
        });
    }

    static GstPadProbeReturn mediaArrived(GstPad *, GstPadProbeInfo *, gpointer data)
    {
        auto *self = static_cast<Subscriber *>(data);
        // The exchange returns the previous time, and 0 means that nothing had come yet, so the
        // line is logged only for the first buffer.
        if (self->lastMedia.exchange(monotonicMs()) == 0)
            qDebug("[call] receiving from %s: first media", qPrintable(self->userId));
        return GST_PAD_PROBE_OK;
    }

    // The rule of every picture the studio decodes (imagesize.h): a VP8
    // picture whose key frame says it is past the bounds goes to no decoder
    // (which takes the memory of the size it is told), nor does what
    // follows it until a key frame within them.
    static GstPadProbeReturn boundPicture(GstPad *, GstPadProbeInfo *info, gpointer data)
    {
        auto *self = static_cast<Subscriber *>(data);
        GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER(info);
        GstMapInfo map;
        if (buffer && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
            const guint8 *p = map.data;
            // A clear lowest bit marks a key frame, and three fixed bytes precede its size. Other
            // frames, and buffers under 10 bytes, carry no size and leave the last verdict
            // standing.
            if (map.size >= 10 && !(p[0] & 1) && p[3] == 0x9d && p[4] == 0x01 && p[5] == 0x2a) {
                // Little-endian with 14 bits for the size; the two upper bits are a scaling hint
                // and are masked off. The bytes 80 02 68 01 give 640 x 360.
                const uint32_t width = (p[6] | uint32_t(p[7]) << 8) & 0x3fff;
                const uint32_t height = (p[8] | uint32_t(p[9]) << 8) & 0x3fff;
                const bool past = !imagesize::withinBounds(width, height);
                // The exchange returns the former verdict, so the warning comes once when refusal
                // begins and not with every further key frame.
                if (self->pictureRefused.exchange(past) != past && past)
                    qWarning("[call] the picture of %s is %ux%u, past the bounds of a picture: not decoded",
                             qPrintable(self->userId), width, height);
            }
            gst_buffer_unmap(buffer, &map);
        }
        return self->pictureRefused.load() ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
    }

    // Called on a thread of webrtcbin for each pad it adds. Builds the decoding branch that fits
    // the stream, hooks up its callbacks, starts it and only then links it.
    static void padAdded(GstElement *, GstPad *pad, gpointer data)
    {
        auto *self = static_cast<Subscriber *>(data);
        if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC)
            return;
        // Current caps may not be there yet on a new pad; then the query tells what it will carry.
        GstCaps *caps = gst_pad_get_current_caps(pad);
        if (!caps)
            caps = gst_pad_query_caps(pad, nullptr);
        const GstStructure *s = gst_caps_get_structure(caps, 0);
        const QString media = QString::fromUtf8(gst_structure_get_string(s, "media"));
        const QString encoding = QString::fromUtf8(gst_structure_get_string(s, "encoding-name")).toUpper();
        gst_caps_unref(caps);
        QString description;
        if (media == "video") {
            // Decoded pictures wait for nobody: a busy machine drops old
            // ones instead of running behind.
            description = encoding == "VP8" ? "rtpvp8depay ! vp8dec name=decoder" : "decodebin";
            description += " ! queue max-size-buffers=1 max-size-bytes=0 max-size-time=0 leaky=downstream ! "
                           "videoconvert ! video/x-raw,format=RGBA ! appsink name=frames sync=false "
                           "max-buffers=1 drop=true";
        } else if (media == "audio") {
            // A sink description from the environment takes the place of the choice below; start()
            // asks no sound server in that case.
            QByteArray sink = qgetenv("ZENTA_CALL_AUDIO_SINK");
            if (sink.isEmpty()) {
                // Without a sound server the received sound is still measured, not played.
                const bool server = self->soundServer && self->soundServer->answers();
                if (!server)
                    qWarning("[call] no sound server answers: the other side's sound is not played");
                sink = server ? "pulsesink sync=false" : "fakesink sync=false";
            }
            // Here the volume comes before the meter, unlike on the sending side, so a muted user
            // is measured as silent.
            description = QString("queue ! %1 ! audioconvert ! audioresample ! volume name=remotevolume ! "
                                  "level name=remotelevel interval=100000000 ! %2")
                              .arg(encoding == "OPUS" ? "rtpopusdepay ! opusdec" : "decodebin")
                              .arg(QString::fromUtf8(sink));
        } else {
            // Unknown media still needs a receiver: a pad linked to nothing would end its stream
            // with an error.
            description = "fakesink";
        }
        GError *err = nullptr;
        // TRUE gives the bin outer pads for its open ends, which is where the "sink" pad linked
        // below comes from.
        GstElement *bin = gst_parse_bin_from_description(description.toUtf8().constData(), TRUE, &err);
        if (!bin) {
            qWarning("[call] cannot build the receiving branch: %s", err ? err->message : "");
            g_clear_error(&err);
            return;
        }
        gst_bin_add(GST_BIN(self->pipeline), bin);
        // Only the VP8 branch has an element of this name. The probe is in place before the branch
        // is linked, so it sees the first key frame.
        if (GstElement *decoder = gst_bin_get_by_name(GST_BIN(bin), "decoder")) {
            GstPad *encoded = gst_element_get_static_pad(decoder, "sink");
            gst_pad_add_probe(encoded, GST_PAD_PROBE_TYPE_BUFFER, boundPicture, self, nullptr);
            gst_object_unref(encoded);
            gst_object_unref(decoder);
        }
        if (GstElement *frames = gst_bin_get_by_name(GST_BIN(bin), "frames")) {
            GstAppSinkCallbacks callbacks = {};
            callbacks.new_sample = [](GstAppSink *sink, gpointer d) -> GstFlowReturn {
                auto *sub = static_cast<Subscriber *>(d);
                GstSample *sample = gst_app_sink_pull_sample(sink);
                if (!sample)
                    return GST_FLOW_OK;
                if (sub->onVideoFrame)
                    forEachMapped(sample, sub->onVideoFrame);
                gst_sample_unref(sample);
                return GST_FLOW_OK;
            };
            gst_app_sink_set_callbacks(GST_APP_SINK(frames), &callbacks, self, nullptr);
            gst_object_unref(frames);
        }
        if (GstElement *volume = gst_bin_get_by_name(GST_BIN(bin), "remotevolume")) {
            // The pointer is stored before the flag is read, while setAudioMuted writes the flag
            // before it reads the pointer. Whichever comes first, one of the two sees the other's
            // change and no mute is lost.
            self->volume.store(volume);
            g_object_set(volume, "mute", gboolean(self->audioMuted.load()), nullptr);
            gst_object_unref(volume);
        }
        // A bin added to a running pipeline does not start by itself, and it has to run before the
        // link lets data in.
        gst_element_sync_state_with_parent(bin);
        GstPad *sinkPad = gst_element_get_static_pad(bin, "sink");
        if (gst_pad_link(pad, sinkPad) != GST_PAD_LINK_OK)
            qWarning("[call] cannot link the received %s stream", qPrintable(media));
        gst_object_unref(sinkPad);
        gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, mediaArrived, self, nullptr);
    }
};

} // namespace

Subscriber::Subscriber(QObject *owner, const QString &userId, const QString &iceAddresses)
    : link(std::make_shared<Link>(owner)), iceAddresses(iceAddresses), userId(userId)
{
}

Subscriber::~Subscriber()
{
    stop();
    link->cut();
}

bool Subscriber::start(QString *error)
{
    if (!ensureGstreamer(error))
        return false;
    if (qEnvironmentVariableIsEmpty("ZENTA_CALL_AUDIO_SINK"))
        soundServer = SoundServerQuestion::ask();
    pipeline = gst_pipeline_new(nullptr);
    // A new pipeline has a floating reference; this makes it the one that stopPipeline releases.
    gst_object_ref_sink(pipeline);
    webrtc = gst_element_factory_make("webrtcbin", "webrtc");
    // The jitter buffer holds 200 ms by default: too much for a conversation.
    g_object_set(webrtc, "bundle-policy", 3 /* max-bundle */, "latency", guint(kReceiveLatencyMs), nullptr);
    gst_bin_add(GST_BIN(pipeline), webrtc);
    configureIce(webrtc, iceAddresses);
    g_signal_connect(webrtc, "pad-added", G_CALLBACK(SubscriberAccess::padAdded), this);
    if (!startPeer(pipeline, webrtc, link, &onCandidate,
                   new BusWatch{link, &onError, &onAudioLevel, ErrEnterRoomFailed},
                   QStringLiteral("receiving from ") + userId, error)) {
        stop();
        return false;
    }
    return true;
}

void Subscriber::stop()
{
    stopPipeline(pipeline);
    webrtc = nullptr;
    // The element went with the pipeline; setAudioMuted then only keeps the flag.
    volume.store(nullptr);
}

// The offer goes in before the answer is requested, and webrtcbin works through both in that
// order. The answer arrives later through answerCreated. Without a running pipeline the offer is
// ignored.
void Subscriber::setRemoteOffer(const QString &sdp)
{
    if (!webrtc)
        return;
    setDescription(webrtc, "set-remote-description", 1, sdp);
    GstPromise *promise = gst_promise_new_with_change_func(SubscriberAccess::answerCreated, this, nullptr);
    g_signal_emit_by_name(webrtc, "create-answer", nullptr, promise);
}

void Subscriber::setAudioMuted(bool muted)
{
    // Works before any sound has arrived too: padAdded applies the flag when it builds the audio
    // branch.
    audioMuted = muted;
    if (GstElement *v = volume.load())
        g_object_set(v, "mute", gboolean(muted), nullptr);
}

} // namespace zcall
