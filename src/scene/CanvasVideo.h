#pragma once

#include <obs.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct SwsContext;

// Where the class's encoders take their frames from.
//
// libobs scales the canvas to the output size and converts it to NV12 in
// shaders. With a GPU that is nearly free; with a software renderer (Mesa's
// llvmpipe) those passes cost several times what the same scale and
// conversion cost in libswscale. There the encoders read a CanvasVideo
// instead: the canvas is read back once a frame and scaled and converted on
// a thread of its own, with the scale filter, colour space and range of the
// video settings. On a machine with a GPU the encoders read libobs's video.
namespace videopath {

// Called after every successful video reset: reads the renderer's name from
// the graphics context and chooses the path. ZENTA_ENCODER_VIDEO=gpu or cpu
// forces a path (tests, benchmarks).
void onVideoReset();

// The renderer's name as the driver gives it ("llvmpipe (LLVM 15.0.6, 256
// bits)"); empty before the first video reset.
std::string rendererName();
bool softwareRenderer();
// True when the class's encoders read a CanvasVideo.
bool cpuEncoderVideo();

// Whether a renderer name is one of Mesa's software rasterisers.
bool isSoftwareRendererName(const std::string &name);

} // namespace videopath

class CanvasVideo {
public:
    // Null (and a log line) when the video settings name something this path
    // does not produce; the caller then keeps libobs's video.
    static std::unique_ptr<CanvasVideo> create(const obs_video_info &ovi);
    ~CanvasVideo();
    CanvasVideo(const CanvasVideo &) = delete;
    CanvasVideo &operator=(const CanvasVideo &) = delete;

    video_t *video() const { return video_; }
    // Made for these video settings (output size, format, colour, scale
    // filter, frame rate)?
    bool matches(const obs_video_info &ovi) const;
    // Canvas frames dropped because the scaler was still busy with earlier
    // ones (the encoders' own lag is counted by the video, as with libobs's).
    uint32_t droppedFrames() const { return dropped_.load(); }

private:
    struct Slot {
        // Done: to be unmapped by the graphics thread. Held: the last frame
        // scaled, kept mapped to tell whether the next one is the same.
        enum State { Free, Queued, Scaling, Held, Done };
        gs_stagesurf_t *surface = nullptr;
        uint8_t *data = nullptr;
        uint32_t linesize = 0;
        uint32_t width = 0, height = 0;
        int format = 0; // AVPixelFormat of the mapped canvas
        uint64_t timestamp = 0;
        State state = Free;
    };

    explicit CanvasVideo(const obs_video_info &ovi);
    bool open();
    static void onTick(void *param, float seconds);
    void tick();
    void work();
    bool scale(Slot &slot, const Slot *previous);
    static bool samePicture(const Slot &a, const Slot &b);

    obs_video_info settings_ = {};
    video_t *video_ = nullptr;
    int outFormat_ = 0;   // AVPixelFormat
    int swsFlags_ = 0;
    uint64_t frameNs_ = 0;

    // Graphics thread only.
    uint64_t renderedTs_ = 0; // time of the canvas that the main texture holds
    bool loggedFormat_ = false;

    std::mutex mutex_;
    std::condition_variable wake_;
    Slot slots_[3];
    bool stopping_ = false;
    std::thread worker_;

    // Worker thread only.
    SwsContext *sws_ = nullptr;
    int swsSrcW_ = 0, swsSrcH_ = 0, swsSrcFormat_ = -1;
    uint64_t lastTs_ = 0;
    // The last scaled picture, plane by plane: a canvas that has not changed
    // (a still slide, an empty scene) is not scaled again.
    std::vector<uint8_t> lastPicture_[3];
    bool lastPictureValid_ = false;

    std::atomic<uint32_t> dropped_{0};
};
