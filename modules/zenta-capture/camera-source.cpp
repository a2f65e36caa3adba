// "dshow_input": a camera. V4L2 devices when present and always a built-in
// test pattern. The device is opened and read on a capture thread of the
// source; the property buttons "do_deactivate"/"do_activate" release and
// retake it, and the thread reports the outcome with the signals
// "dshow_activated"/"dshow_activate_failed". Frames pushed into the source
// with obs_source_output_video are shown too, also while it is released.
// The source draws what libobs picks itself, and hands it over on the CPU
// (SelfDrawnFrames).

#include "device-id.hpp"
#include "imagesize.h"
#include "self-drawn-frames.hpp"

#include <obs-module.h>
#include <util/platform.h>
#include <util/threading.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libswscale/swscale.h>
}

#include <linux/videodev2.h>
#include <libv4l2.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace zcap;

namespace {

// This path is a marker, not a file: wherever a path is used it is compared with this string
// first, and a match goes to the built-in pattern instead of V4L2.
constexpr const char *kPatternPath = "zenta-test-pattern";
constexpr const char *kPatternName = "Test Pattern";

// The id joins name and path with a colon. It is what the settings store as "video_device_id" and
// what parseDeviceId takes apart again.
struct CameraDevice {
    std::string name, path;
    std::string id() const { return escapeIdPart(name) + ":" + escapeIdPart(path); }
};

bool parseDeviceId(const std::string &id, std::string &path)
{
    // Splitting at the first colon works only while the escaped name holds no bare colon. The name
    // is ignored here, so a device is opened by its path alone, and an id without a colon or with
    // an empty path is refused.
    const size_t colon = id.find(':');
    if (colon == std::string::npos)
        return false;
    path = unescapeIdPart(id.substr(colon + 1));
    return !path.empty();
}

std::vector<CameraDevice> listDevices()
{
    std::vector<CameraDevice> out;
    // Every node number from 0 to 63 is tried, because numbers can have gaps after a device is
    // unplugged. A node that does not open is left out of the list.
    for (int i = 0; i < 64; ++i) {
        const std::string path = "/dev/video" + std::to_string(i);
        const int fd = v4l2_open(path.c_str(), O_RDWR | O_NONBLOCK);
        if (fd < 0)
            continue;
        v4l2_capability cap = {};
        if (v4l2_ioctl(fd, VIDIOC_QUERYCAP, &cap) == 0) {
            // One device can have several nodes. `capabilities` describes the device as a whole
            // and `device_caps` this node alone, so the latter is preferred when the driver fills
            // it; otherwise a node that cannot capture would be listed as a camera.
            const uint32_t caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
            if ((caps & V4L2_CAP_VIDEO_CAPTURE) && (caps & V4L2_CAP_STREAMING))
                out.push_back({reinterpret_cast<const char *>(cap.card), path});
        }
        v4l2_close(fd);
    }
    // The pattern goes in last and unconditionally: the list is never empty, so getDefaults can
    // take front(), and a real camera comes before it.
    out.push_back({kPatternName, kPatternPath});
    return out;
}

std::vector<std::pair<uint32_t, uint32_t>> deviceSizes(const std::string &path)
{
    std::vector<std::pair<uint32_t, uint32_t>> sizes;
    if (path == kPatternPath) {
        sizes = {{320, 180}, {640, 360}, {1280, 720}, {1920, 1080}};
        return sizes;
    }
    const int fd = v4l2_open(path.c_str(), O_RDWR | O_NONBLOCK);
    if (fd < 0)
        return sizes;
    // The sizes of both formats that V4l2Capture::open can choose are merged, so one offered as
    // YUYV and as MJPEG appears once. The driver ends each enumeration by failing the ioctl.
    for (uint32_t fourcc : {uint32_t(V4L2_PIX_FMT_YUYV), uint32_t(V4L2_PIX_FMT_MJPEG)}) {
        v4l2_frmsizeenum fs = {};
        fs.pixel_format = fourcc;
        for (fs.index = 0; v4l2_ioctl(fd, VIDIOC_ENUM_FRAMESIZES, &fs) == 0; ++fs.index) {
            // Stepwise and continuous ranges have no single width and height to list, so a format
            // that reports one adds nothing.
            if (fs.type != V4L2_FRMSIZE_TYPE_DISCRETE)
                break;
            std::pair<uint32_t, uint32_t> s{fs.discrete.width, fs.discrete.height};
            if (std::find(sizes.begin(), sizes.end(), s) == sizes.end())
                sizes.push_back(s);
        }
    }
    v4l2_close(fd);
    std::sort(sizes.begin(), sizes.end());
    return sizes;
}

// An open V4L2 device streaming into mmap'ed buffers.
class V4l2Capture {
public:
    // The destructor may run after an explicit close(); the second call then finds no descriptor
    // and null pointers and does nothing.
    ~V4l2Capture() { close(); }

    // Sets up the device in the order V4L2 requires: format, buffers, mapping and queueing, then
    // streaming, with a decoder added for MJPEG. Each failure after the descriptor is open goes
    // through close(), so a false result leaves nothing held. Runs on the capture thread.
    bool open(const std::string &path, uint32_t w, uint32_t h, std::string &error)
    {
        fd_ = v4l2_open(path.c_str(), O_RDWR | O_NONBLOCK);
        if (fd_ < 0) {
            error = strerror(errno);
            return false;
        }
        v4l2_format fmt = {};
        fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (v4l2_ioctl(fd_, VIDIOC_G_FMT, &fmt) < 0) {
            error = "cannot read the capture format";
            close();
            return false;
        }
        // With 0 for either side, the size read by VIDIOC_G_FMT stays, which is how the
        // "preferred" resolution is expressed.
        if (w && h) {
            fmt.fmt.pix.width = w;
            fmt.fmt.pix.height = h;
        }
        fmt.fmt.pix.pixelformat = V4L2_PIX_FMT_YUYV;
        fmt.fmt.pix.field = V4L2_FIELD_ANY;
        // A driver may accept the call yet put another pixel format in the struct, so success
        // alone does not prove YUYV was taken. MJPEG is tried second because it needs a decoder
        // for each frame.
        if (v4l2_ioctl(fd_, VIDIOC_S_FMT, &fmt) < 0 || fmt.fmt.pix.pixelformat != V4L2_PIX_FMT_YUYV) {
            fmt.fmt.pix.pixelformat = V4L2_PIX_FMT_MJPEG;
            if (v4l2_ioctl(fd_, VIDIOC_S_FMT, &fmt) < 0) {
                error = "the device offers neither YUYV nor MJPEG";
                close();
                return false;
            }
        }
        // These values are read back from the driver, which may have adjusted the requested size.
        // readFrame must describe the frames with them and not with the caller's numbers.
        format_ = fmt.fmt.pix.pixelformat;
        width_ = fmt.fmt.pix.width;
        height_ = fmt.fmt.pix.height;
        // YUYV packs two bytes per pixel, so a driver that leaves bytesperline at 0 gets width *
        // 2, for example 1280 bytes for a row of 640 pixels.
        stride_ = fmt.fmt.pix.bytesperline ? fmt.fmt.pix.bytesperline : width_ * 2;

        v4l2_requestbuffers req = {};
        req.count = 4;
        req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        req.memory = V4L2_MEMORY_MMAP;
        // The driver may grant another number than the four asked for and writes it to req.count,
        // which then bounds the mapping loop. With a single buffer it would have none to fill
        // while readFrame holds that one.
        if (v4l2_ioctl(fd_, VIDIOC_REQBUFS, &req) < 0 || req.count < 2) {
            error = "cannot get capture buffers";
            close();
            return false;
        }
        for (uint32_t i = 0; i < req.count; ++i) {
            v4l2_buffer buf = {};
            buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            buf.memory = V4L2_MEMORY_MMAP;
            buf.index = i;
            if (v4l2_ioctl(fd_, VIDIOC_QUERYBUF, &buf) < 0) {
                error = "cannot map capture buffers";
                close();
                return false;
            }
            void *p = v4l2_mmap(nullptr, buf.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, buf.m.offset);
            if (p == MAP_FAILED) {
                error = "cannot map capture buffers";
                close();
                return false;
            }
            // Buffers are appended in index order, so buffers_[buf.index] in readFrame finds the
            // mapping of the buffer the driver hands back.
            buffers_.push_back({p, buf.length});
            v4l2_ioctl(fd_, VIDIOC_QBUF, &buf);
        }
        v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (v4l2_ioctl(fd_, VIDIOC_STREAMON, &type) < 0) {
            error = "cannot start streaming";
            close();
            return false;
        }
        if (format_ == V4L2_PIX_FMT_MJPEG) {
            const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_MJPEG);
            mjpeg_ = codec ? avcodec_alloc_context3(codec) : nullptr;
            // The limit has to be set before avcodec_open2 and the first packet, so that it
            // applies to each picture the decoder allocates.
            if (mjpeg_)
                mjpeg_->max_pixels = int64_t(imagesize::maxPixels);
            if (!mjpeg_ || avcodec_open2(mjpeg_, codec, nullptr) < 0) {
                error = "no MJPEG decoder";
                close();
                return false;
            }
            packet_ = av_packet_alloc();
            frame_ = av_frame_alloc();
        }
        return true;
    }

    void close()
    {
        // Streaming stops before the buffers are unmapped, so the driver no longer fills them, and
        // the descriptor is closed last. Clearing the list matters for reuse: the next open() must
        // start again at index 0.
        if (fd_ >= 0) {
            v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            v4l2_ioctl(fd_, VIDIOC_STREAMOFF, &type);
            for (auto &b : buffers_)
                v4l2_munmap(b.first, b.second);
            buffers_.clear();
            v4l2_close(fd_);
            fd_ = -1;
        }
        // These calls sit outside the descriptor check. They accept a pointer that is already null
        // and set it to null, so it does not matter whether MJPEG was ever in use.
        avcodec_free_context(&mjpeg_);
        av_packet_free(&packet_);
        av_frame_free(&frame_);
    }

    // Waits up to `ms` for a frame and hands it to libobs.
    bool readFrame(obs_source_t *source, int ms)
    {
        pollfd p = {fd_, POLLIN, 0};
        // A timeout is not a failure: true only means that the capture loop may go on, not that a
        // frame was delivered.
        if (poll(&p, 1, ms) <= 0)
            return true;
        v4l2_buffer buf = {};
        buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buf.memory = V4L2_MEMORY_MMAP;
        // The descriptor is non-blocking, so EAGAIN just means that no buffer is ready. Another
        // error, such as the one after unplugging, returns false and makes run() release the
        // camera.
        if (v4l2_ioctl(fd_, VIDIOC_DQBUF, &buf) < 0)
            return errno == EAGAIN;
        const uint8_t *data = static_cast<const uint8_t *>(buffers_[buf.index].first);
        obs_source_frame frame = {};
        frame.timestamp = os_gettime_ns();
        if (format_ == V4L2_PIX_FMT_YUYV) {
            // The frame points straight into the mapped buffer. libobs copies it during
            // obs_source_output_video, so the buffer may go back to the driver afterwards but not
            // before.
            frame.data[0] = const_cast<uint8_t *>(data);
            frame.linesize[0] = stride_;
            frame.width = width_;
            frame.height = height_;
            frame.format = VIDEO_FORMAT_YUY2;
            video_format_get_parameters_for_format(VIDEO_CS_601, VIDEO_RANGE_PARTIAL, frame.format,
                                                   frame.color_matrix, frame.color_range_min,
                                                   frame.color_range_max);
            obs_source_output_video(source, &frame);
        } else if (mjpeg_) {
            packet_->data = const_cast<uint8_t *>(data);
            packet_->size = int(buf.bytesused);
            // Each frame is a JPEG of its own: the decoder allocates no more
            // than the picture bounds, and no picture past them goes on.
            if (avcodec_send_packet(mjpeg_, packet_) == 0 && avcodec_receive_frame(mjpeg_, frame_) == 0 &&
                imagesize::withinBounds(uint32_t(frame_->width), uint32_t(frame_->height))) {
                // 4:2:2 chroma planes are as tall as the luma plane, while 4:2:0 ones have half
                // its rows. The format given to libobs therefore decides how many rows it reads
                // from planes 1 and 2.
                const bool is422 = frame_->format == AV_PIX_FMT_YUVJ422P || frame_->format == AV_PIX_FMT_YUV422P;
                for (int i = 0; i < 3; ++i) {
                    frame.data[i] = frame_->data[i];
                    frame.linesize[i] = uint32_t(frame_->linesize[i]);
                }
                frame.width = uint32_t(frame_->width);
                frame.height = uint32_t(frame_->height);
                frame.format = is422 ? VIDEO_FORMAT_I422 : VIDEO_FORMAT_I420;
                // JPEG samples use the whole range from 0 to 255, unlike the partial range assumed
                // for YUYV. The flag and the parameters computed below have to agree on that.
                frame.full_range = true;
                video_format_get_parameters_for_format(VIDEO_CS_601, VIDEO_RANGE_FULL, frame.format,
                                                       frame.color_matrix, frame.color_range_min,
                                                       frame.color_range_max);
                obs_source_output_video(source, &frame);
            }
        }
        // The buffer is queued again even when a JPEG could not be decoded or was too large.
        // Without this each bad frame would cost one buffer, and capture would stall once all were
        // gone.
        v4l2_ioctl(fd_, VIDIOC_QBUF, &buf);
        return true;
    }

private:
    int fd_ = -1;
    uint32_t format_ = 0, width_ = 0, height_ = 0, stride_ = 0;
    std::vector<std::pair<void *, size_t>> buffers_;
    AVCodecContext *mjpeg_ = nullptr;
    AVPacket *packet_ = nullptr;
    AVFrame *frame_ = nullptr;
};

// The built-in device: colour bars with a moving bar, 30 frames a second.
class TestPattern {
public:
    void open(uint32_t w, uint32_t h)
    {
        // Each side falls back on its own when it is 0, giving 640x360 for the preferred
        // resolution.
        w_ = w ? w : 640;
        h_ = h ? h : 360;
        static const uint32_t bars[] = {0xFFC0C0C0, 0xFF00C0C0, 0xFFC0C000, 0xFF00C000,
                                        0xFFC000C0, 0xFF0000C0, 0xFFC00000, 0xFF101010};
        base_.resize(size_t(w_) * h_);
        // x * 8 / w_ stays within 0 to 7 because x is below w_. At width 640 each bar is 80 pixels
        // wide: x = 79 gives 0, x = 80 gives 1 and x = 639 gives 7.
        for (uint32_t y = 0; y < h_; ++y)
            for (uint32_t x = 0; x < w_; ++x)
                base_[size_t(y) * w_ + x] = bars[x * 8 / w_];
        // base_ keeps the clean bars and frame_ is the copy that is drawn on, so output() can
        // repair a few rows instead of painting the whole picture again.
        frame_ = base_;
        count_ = 0;
        next_ = os_gettime_ns();
    }

    // Nanoseconds until the next frame is due (0: due now).
    uint64_t wait() const
    {
        const uint64_t now = os_gettime_ns();
        return next_ > now ? next_ - now : 0;
    }

    // Call it when wait() returns 0: it sends one frame and moves the due time on, without
    // checking the time first.
    void output(obs_source_t *source)
    {
        // Restore the rows of the previous moving bar, draw the new one.
        const uint32_t bar = std::max<uint32_t>(h_ / 20, 1);
        // The bar moves down 4 rows a frame and wraps at the height. With 360 rows it is 18 high;
        // at count_ = 90 the old bar began at 89 * 4 = 356, so rows 356 to 359 are restored and
        // the new bar starts at row 0. Both loops stop at h_, so a bar at the bottom edge is cut
        // off.
        const uint32_t prev = uint32_t((count_ == 0 ? 0 : count_ - 1) * 4 % h_);
        for (uint32_t y = prev; y < std::min(prev + bar, h_); ++y)
            memcpy(&frame_[size_t(y) * w_], &base_[size_t(y) * w_], w_ * 4);
        const uint32_t top = uint32_t(count_ * 4 % h_);
        for (uint32_t y = top; y < std::min(top + bar, h_); ++y)
            std::fill_n(&frame_[size_t(y) * w_], w_, 0xFFFFFFFF);
        obs_source_frame frame = {};
        frame.data[0] = reinterpret_cast<uint8_t *>(frame_.data());
        frame.linesize[0] = w_ * 4;
        frame.width = w_;
        frame.height = h_;
        frame.format = VIDEO_FORMAT_BGRA;
        frame.full_range = true;
        frame.timestamp = os_gettime_ns();
        obs_source_output_video(source, &frame);
        ++count_;
        // Adding a fixed step to the due time, not to the current time, keeps the average at 30
        // frames a second even when single frames go out late. Once more than 100 ms behind, the
        // schedule restarts from now, so the missed frames are dropped and not sent in a burst.
        next_ += 1000000000ULL / 30;
        const uint64_t now = os_gettime_ns();
        if (next_ + 100000000ULL < now)
            next_ = now;
    }

private:
    uint32_t w_ = 0, h_ = 0;
    std::vector<uint32_t> base_, frame_;
    uint64_t count_ = 0, next_ = 0;
};

// Open follows a change of settings and clears the count of failed attempts; Activate comes from
// the button and is subject to the retry limits in activate().
enum class Request { Open, Activate, Deactivate };

// Other threads talk to the capture thread through `requests`, `quit` and the chosen device and
// size, all guarded by `lock`. The device objects and retry state further down have no lock,
// because only the capture thread touches them once it runs.
struct CameraSource {
    obs_source_t *source = nullptr;

    std::mutex lock;
    std::condition_variable wake;
    std::deque<Request> requests;
    bool quit = false;
    std::string deviceId;
    uint32_t width = 0, height = 0;
    std::thread thread;
    SelfDrawnFrames frames;

    // Capture thread side.
    bool active = false; // the device is held
    std::string openPath;
    TestPattern pattern;
    V4l2Capture v4l2;
    uint64_t lastFailure = 0;
    std::string lastError;

    // Can be called from any thread and never waits for the camera itself. Requests are queued,
    // not merged, and run in the order posted.
    void post(Request r)
    {
        {
            std::lock_guard<std::mutex> g(lock);
            requests.push_back(r);
        }
        wake.notify_all();
    }

    // The connected handlers run inside this call, on the calling thread. It must be called
    // without `lock` held, since a handler may press a button and so reach post(), which takes
    // that lock.
    void signal(const char *name)
    {
        calldata_t cd = {};
        calldata_set_ptr(&cd, "source", source);
        signal_handler_signal(obs_source_get_signal_handler(source), name, &cd);
        calldata_free(&cd);
    }

    void release()
    {
        // openPath tells which of the two devices is held. The pattern has nothing to close, so
        // clearing the fields is enough for it.
        if (active && openPath != kPatternPath)
            v4l2.close();
        active = false;
        openPath.clear();
    }

    bool acquire(std::string &error)
    {
        std::string id, path;
        uint32_t w, h;
        {
            // The settings are copied under the lock and used after it is dropped, so that
            // update() is not held up while a slow device opens.
            std::lock_guard<std::mutex> g(lock);
            id = deviceId;
            w = width;
            h = height;
        }
        // The old device goes first, even if the new id turns out to be malformed. Reopening the
        // same camera at another size also needs this, as a streaming device generally refuses a
        // new format.
        release();
        if (!parseDeviceId(id, path)) {
            error = id.empty() ? "no device chosen" : "malformed device id '" + id + "'";
            return false;
        }
        if (path == kPatternPath) {
            pattern.open(w, h);
        } else if (!v4l2.open(path, w, h, error)) {
            error = path + ": " + error;
            return false;
        }
        // Set only on success, so `active` and openPath always describe a device that is really
        // held.
        openPath = path;
        active = true;
        return true;
    }

    // One burst of retries: handlers that press "do_activate" again on every
    // failure get at most this many attempts, then the camera stays released
    // until a press that is not such a retry (one that comes a while after
    // the last failure) or a change of its settings.
    static constexpr int kMaxAttempts = 10;
    static constexpr uint64_t kFreshRequestNs = 1000000000ULL;
    int failedAttempts = 0;

    void activate(bool settingsChanged)
    {
        const uint64_t now = os_gettime_ns();
        // lastFailure is 0 while no failure is pending. Attempts refused by the limit below do not
        // update it, so the one second counts from the last real attempt and constant pressing
        // cannot put off the fresh start.
        if (settingsChanged || (lastFailure && now - lastFailure >= kFreshRequestNs))
            failedAttempts = 0;
        if (failedAttempts >= kMaxAttempts)
            return;
        // A failed attempt is retried at most ten times a second, however
        // often the button is pressed.
        if (lastFailure && now - lastFailure < 100000000ULL)
            os_sleep_ms(uint32_t((100000000ULL - (now - lastFailure)) / 1000000));
        std::string error;
        // The success signal follows the reset of the failure state, and by then the device is
        // held and openPath is set for the log line.
        if (acquire(error)) {
            lastFailure = 0;
            failedAttempts = 0;
            lastError.clear();
            blog(LOG_INFO, "[dshow_input] '%s': capturing from '%s'", obs_source_get_name(source), openPath.c_str());
            signal("dshow_activated");
        } else {
            // The time is taken after the attempt, so the pause before the next one does not
            // shrink by however long the open took. A retry 30 ms later sleeps the remaining 70
            // ms.
            lastFailure = os_gettime_ns();
            // Retries of the same failure are logged once.
            if (error != lastError)
                blog(LOG_WARNING, "[dshow_input] '%s': cannot open the camera: %s", obs_source_get_name(source),
                     error.c_str());
            lastError = error;
            if (++failedAttempts == kMaxAttempts)
                blog(LOG_WARNING, "[dshow_input] '%s': gave up after %d attempts in a row", obs_source_get_name(source),
                     kMaxAttempts);
            signal("dshow_activate_failed");
        }
    }

    // The capture thread's loop: each pass handles one request or, with none waiting, delivers at
    // most one frame.
    void run()
    {
        os_set_thread_name("zenta camera");
        for (;;) {
            Request r;
            bool have = false;
            {
                std::unique_lock<std::mutex> g(lock);
                // The wait depends on the state: without a device it lasts until something is
                // posted, with the pattern until the next frame is due. A V4L2 camera is not
                // waited for here; readFrame polls for up to 50 ms without the lock, which bounds
                // how long a request or quit goes unnoticed between frames.
                if (!active)
                    wake.wait(g, [&] { return quit || !requests.empty(); });
                else if (openPath == kPatternPath && requests.empty() && !quit)
                    wake.wait_for(g, std::chrono::nanoseconds(pattern.wait()),
                                  [&] { return quit || !requests.empty(); });
                // Quit is checked before the queue, so requests still waiting at destruction are
                // dropped and no camera is opened for them.
                if (quit)
                    break;
                if (!requests.empty()) {
                    r = requests.front();
                    requests.pop_front();
                    have = true;
                }
            }
            if (have) {
                switch (r) {
                case Request::Open:
                    activate(true);
                    break;
                case Request::Activate:
                    activate(false);
                    break;
                case Request::Deactivate:
                    if (active)
                        blog(LOG_INFO, "[dshow_input] '%s': camera released", obs_source_get_name(source));
                    release();
                    break;
                }
                // Goes back for further requests before any frame is read, so a release that is
                // already queued takes effect at once.
                continue;
            }
            if (!active)
                continue;
            if (openPath == kPatternPath) {
                if (pattern.wait() == 0)
                    pattern.output(source);
            } else if (!v4l2.readFrame(source, 50)) {
                blog(LOG_WARNING, "[dshow_input] '%s': the camera stopped delivering frames",
                     obs_source_get_name(source));
                // After this the thread sleeps until a request arrives; a camera that is plugged
                // in again is not picked up by itself.
                release();
            }
        }
        // The device is given back on the thread that used it, before destroy() gets past its
        // join.
        release();
    }
};

const char *getName(void *)
{
    return obs_module_text("Camera");
}

void update(void *data, obs_data_t *settings)
{
    auto *c = static_cast<CameraSource *>(data);
    const std::string id = obs_data_get_string(settings, "video_device_id");
    uint32_t w = 0, h = 0;
    if (obs_data_get_int(settings, "res_type") == 1) {
        const std::string res = obs_data_get_string(settings, "resolution");
        unsigned rw = 0, rh = 0;
        // Text that is not two numbers, or a side outside 16 to 8192, leaves 0x0 and so the
        // device's own size: "1280x720" is taken, "8x8" is not.
        if (sscanf(res.c_str(), "%ux%u", &rw, &rh) == 2 && rw >= 16 && rh >= 16 && rw <= 8192 && rh <= 8192) {
            w = rw;
            h = rh;
        }
    }
    bool reopen;
    {
        std::lock_guard<std::mutex> g(c->lock);
        // Only a change of device or size reopens the camera, so saving other settings does not
        // interrupt the picture. On creation the stored id is empty, so the first real id counts
        // as a change and starts the capture.
        reopen = id != c->deviceId || w != c->width || h != c->height;
        c->deviceId = id;
        c->width = w;
        c->height = h;
    }
    if (reopen)
        c->post(Request::Open);
    c->signal("dshow_update");
}

void *create(obs_data_t *settings, obs_source_t *source)
{
    auto *c = new CameraSource;
    c->source = source;
    signal_handler_t *sh = obs_source_get_signal_handler(source);
    // The signals must be declared before update() runs below, since it already emits
    // "dshow_update" and can lead the thread to emit the others.
    signal_handler_add(sh, "void dshow_update(ptr source)");
    signal_handler_add(sh, "void dshow_activated(ptr source)");
    signal_handler_add(sh, "void dshow_activate_failed(ptr source)");
    // Frames are shown as they come, from the device or pushed from outside.
    obs_source_set_async_unbuffered(source, true);
    c->frames.attach(source);
    c->thread = std::thread([c] { c->run(); });
    update(c, settings);
    return c;
}

void destroy(void *data)
{
    auto *c = static_cast<CameraSource *>(data);
    {
        // Setting quit under the lock keeps the thread from missing the wake-up between testing
        // its condition and going to sleep, which would leave the join waiting forever.
        std::lock_guard<std::mutex> g(c->lock);
        c->quit = true;
    }
    c->wake.notify_all();
    if (c->thread.joinable())
        c->thread.join();
    // Detached only after the join, when the capture thread can no longer push frames into the
    // source.
    c->frames.detach();
    delete c;
}

void videoTick(void *data, float)
{
    static_cast<CameraSource *>(data)->frames.tick();
}

void videoRender(void *data, gs_effect_t *)
{
    static_cast<CameraSource *>(data)->frames.render();
}

// The buttons only ask the capture thread; the outcome comes back as a
// signal from that thread, never from inside the button press.
bool activateClicked(obs_properties_t *, obs_property_t *, void *data)
{
    // The properties can be built without a source, in which case there is no capture thread to
    // ask. Returning false tells libobs that the property view needs no refresh.
    if (data)
        static_cast<CameraSource *>(data)->post(Request::Activate);
    return false;
}

bool deactivateClicked(obs_properties_t *, obs_property_t *, void *data)
{
    if (data)
        static_cast<CameraSource *>(data)->post(Request::Deactivate);
    return false;
}

void fillResolutions(obs_property_t *list, const std::string &deviceId)
{
    // Cleared before the id is parsed, so an unusable id leaves an empty list and not the sizes of
    // the device chosen before.
    obs_property_list_clear(list);
    std::string path;
    if (!parseDeviceId(deviceId, path))
        return;
    for (const auto &s : deviceSizes(path)) {
        const std::string text = std::to_string(s.first) + "x" + std::to_string(s.second);
        obs_property_list_add_string(list, text.c_str(), text.c_str());
    }
}

bool deviceChanged(obs_properties_t *props, obs_property_t *, obs_data_t *settings)
{
    fillResolutions(obs_properties_get(props, "resolution"), obs_data_get_string(settings, "video_device_id"));
    // True makes the property view rebuild itself, which is what brings the new list of sizes on
    // screen.
    return true;
}

bool resTypeChanged(obs_properties_t *props, obs_property_t *, obs_data_t *settings)
{
    obs_property_set_enabled(obs_properties_get(props, "resolution"), obs_data_get_int(settings, "res_type") == 1);
    return true;
}

obs_properties_t *getProperties(void *data)
{
    obs_properties_t *props = obs_properties_create();
    obs_property_t *devices = obs_properties_add_list(props, "video_device_id", obs_module_text("Device"),
                                                      OBS_COMBO_TYPE_LIST, OBS_COMBO_FORMAT_STRING);
    for (const CameraDevice &d : listDevices()) {
        // Only the shown text is translated. The id keeps the fixed name, so saved settings still
        // match after a change of language.
        const std::string shown = d.path == kPatternPath ? obs_module_text("TestPattern") : d.name;
        obs_property_list_add_string(devices, shown.c_str(), d.id().c_str());
    }
    obs_property_set_modified_callback(devices, deviceChanged);
    obs_property_t *resType = obs_properties_add_list(props, "res_type", obs_module_text("ResType"),
                                                      OBS_COMBO_TYPE_LIST, OBS_COMBO_FORMAT_INT);
    obs_property_list_add_int(resType, obs_module_text("ResType.Preferred"), 0);
    obs_property_list_add_int(resType, obs_module_text("ResType.Custom"), 1);
    obs_property_set_modified_callback(resType, resTypeChanged);
    obs_property_t *res = obs_properties_add_list(props, "resolution", obs_module_text("Resolution"),
                                                  OBS_COMBO_TYPE_EDITABLE, OBS_COMBO_FORMAT_STRING);
    if (data) {
        auto *c = static_cast<CameraSource *>(data);
        std::string id;
        {
            // The id is copied under the lock and the sizes are read after it, because asking a
            // device for them can take a while and the capture thread needs the same lock.
            std::lock_guard<std::mutex> g(c->lock);
            id = c->deviceId;
        }
        fillResolutions(res, id);
    }
    obs_properties_add_bool(props, "frameless", obs_module_text("Frameless"));
    obs_properties_add_bool(props, "rtc_source", obs_module_text("RtcSource"));
    obs_properties_add_button(props, "do_activate", obs_module_text("Activate"), activateClicked);
    obs_properties_add_button(props, "do_deactivate", obs_module_text("Deactivate"), deactivateClicked);
    return props;
}

void getDefaults(obs_data_t *settings)
{
    // The first device: a real camera when there is one.
    obs_data_set_default_string(settings, "video_device_id", listDevices().front().id().c_str());
    obs_data_set_default_int(settings, "res_type", 0);
    obs_data_set_default_string(settings, "resolution", "");
    obs_data_set_default_bool(settings, "frameless", false);
    obs_data_set_default_bool(settings, "rtc_source", false);
}

} // namespace

void registerCameraSource()
{
    obs_source_info info = {};
    info.id = "dshow_input";
    info.type = OBS_SOURCE_TYPE_INPUT;
    // With custom drawing, libobs still queues and times the asynchronous frames but leaves the
    // drawing to videoRender. Do-not-duplicate makes a copied scene refer to this same source, as
    // a second one would compete for the same camera.
    info.output_flags = OBS_SOURCE_ASYNC_VIDEO | OBS_SOURCE_CUSTOM_DRAW | OBS_SOURCE_DO_NOT_DUPLICATE;
    info.get_name = getName;
    info.create = create;
    info.destroy = destroy;
    info.update = update;
    info.video_tick = videoTick;
    info.video_render = videoRender;
    info.get_properties = getProperties;
    info.get_defaults = getDefaults;
    info.icon_type = OBS_ICON_TYPE_CAMERA;
    obs_register_source(&info);
}
