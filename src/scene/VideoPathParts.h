#pragma once

// The parts of the encoders' video path (not for other code): what the
// displays and the frames put together on the CPU hand each other, the
// frames handed on in order, the canvas read back, the frames planned and
// put together. CanvasVideo owns one of each part but the first, which the
// displays reach too (see composedProgram).

#include "PictureCompose.h"

#include <obs.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

struct SwsContext;
struct video_frame;

namespace videopath {

// The program put together on the CPU as the displays draw it: which frames
// are, and the newest of them in RGB. On a software renderer each display
// drawing the program's sources again (a 1920x1080 video made RGB and
// uploaded, every item sampled) costs more than the frame itself.
class ComposedProgram {
public:
    // Graphics thread, as a frame is planned: whether it is put together on
    // the CPU (the first of a run starts the run).
    void planned(uint64_t frameTime, bool composed, bool runStarts);
    // Whether the frame of this time is put together on the CPU.
    bool composedAt(uint64_t frameTime) const;
    // The last frame in which a display asked for the program put together
    // (0: none yet).
    uint64_t displaysWantedAt() const { return displaysWantedAt_.load(); }
    // Graphics thread: see videopath::drawComposedProgram.
    bool draw(obs_source_t *source, float width, float height);
    // Worker thread: the newest frame put together, `bgra` (taken, its old
    // buffer handed back) or, with null, the last one again for this time.
    void offer(uint64_t timestamp, std::vector<uint8_t> *bgra, uint32_t width, uint32_t height);
    // Graphics thread: drops the picture and its texture.
    void clear();

private:
    // The time of the frame being drawn when it is put together on the CPU.
    std::atomic<uint64_t> frameTime_{0};
    // The first frame of the latest run of frames put together on the CPU.
    std::atomic<uint64_t> since_{0};
    // The last frame in which a display asked for the program put together.
    std::atomic<uint64_t> displaysWantedAt_{0};

    std::mutex mutex_;
    std::vector<uint8_t> bgra_;
    uint32_t width_ = 0, height_ = 0;
    uint64_t serial_ = 0;    // 0: none
    uint64_t timestamp_ = 0; // the newest frame it stands for
    // Graphics thread.
    gs_texture_t *texture_ = nullptr;
    uint64_t uploaded_ = 0;
};

// The one the displays draw.
ComposedProgram &composedProgram();

// Graphics thread, in a display's draw: see CanvasVideo.cpp.
void warmKeptScreenCapture();

// A frame taken straight from the program's screen capture: what of the
// screen (the item's crop) goes where on the canvas, pixel for pixel.
struct Screen {
    OBSWeakSource source;
    uint32_t crop[4] = {}; // left, top, right, bottom
    int x = 0, y = 0, width = 0, height = 0;
    // A picture scaled into the canvas (a region fitted to it) lands here in
    // the output; else it is placed pixel for pixel at x, y.
    bool scaled = false;
    compose::Rect rect;
    uint64_t timestamp = 0;
    uint32_t activation = 0;
    bool sameArea(const Screen &other) const;
};

// One source's picture in a frame put together on the CPU: its own
// (released when the layer goes), the part of it shown and where that lands
// in the output.
struct Layer {
    zenta_picture picture = {};
    OBSWeakSource source;
    compose::Crop crop;
    compose::Rect rect;
    int filter = 0; // libswscale's
    Layer() = default;
    Layer(Layer &&other) noexcept;
    Layer &operator=(Layer &&other) noexcept;
    ~Layer();
    bool sameAs(const Layer &other) const;
    // Where it goes and which picture it had (its serial and size), without
    // the picture.
    Layer place() const;
};

struct Composition {
    std::vector<Layer> layers; // bottom first
    uint64_t timestamp = 0;
    uint32_t activation = 0;
    // No encoder reads the video: for the displays only.
    bool forDisplays = false;
    bool sameAs(const Composition &other) const;
    // The layers' places and serials, without the pictures.
    Composition places() const;
};

// Where the last picture handed on came from, to tell when it can be handed
// on again.
enum class Origin { None, Canvas, Screen, Composed };

// The video the encoders read, and the frames handed on to it in their
// times' order (worker thread, but for the counters).
class FrameOutput {
public:
    FrameOutput(const obs_video_info &settings, int outFormat);
    ~FrameOutput();
    bool open();
    video_t *video() const { return video_; }
    const obs_video_info &settings() const { return settings_; }
    int outFormat() const { return outFormat_; }
    uint64_t frameNs() const { return frameNs_; }

    // Hands one picture from `origin` on for the frame at `timestamp`: the
    // last one again when `same` (only when lastOrigin says one is kept),
    // else what `draw` puts into the frame. Nothing when it was read for
    // encoders that have gone since (`activation`).
    bool deliver(uint64_t timestamp, uint32_t activation, Origin origin, bool same,
                 const std::function<void(video_frame &)> &draw);
    Origin lastOrigin() const { return lastOrigin_; }
    // No picture kept (a new scaler makes the next one anew).
    void forgetLastPicture() { lastOrigin_ = Origin::None; }
    // A frame put together for the displays only, into the last picture.
    void drawLastPicture(Origin origin, const std::function<void(video_frame &)> &draw);
    // The last picture's planes (no padding).
    const std::vector<uint8_t> &lastPicture(int plane) const { return lastPicture_[plane]; }
    // The output frame as the compositor fills it (NV12 or I420).
    compose::Target composeTarget(const video_frame &frame) const;
    // A scaler of a canvas-sized picture to the output.
    SwsContext *scaler(int srcWidth, int srcHeight, int srcFormat, int width, int height) const;

    // Counts the times that encoders came to the video after none read it:
    // what was read for earlier ones is nobody's, and the time without
    // encoders is no frames missed.
    std::atomic<uint32_t> activation{0};
    std::atomic<uint32_t> dropped{0};
    std::atomic<uint64_t> screenFrames{0};
    std::atomic<uint64_t> composedFrames{0};
    std::atomic<uint64_t> repeatedFrames{0};
    std::atomic<uint64_t> freshFrames{0};
    std::atomic<uint64_t> lastScreenTs{0};

private:
    // The output frame's planes as lastPicture_ keeps them (no padding).
    int planeCount() const;
    uint32_t planeRows(int plane) const;
    size_t planeBytes(int plane) const;

    obs_video_info settings_ = {};
    int outFormat_ = 0; // AVPixelFormat
    int swsFlags_ = 0;
    uint64_t frameNs_ = 0;
    video_t *video_ = nullptr;
    uint64_t lastTs_ = 0;
    uint32_t lastActivation_ = 0;
    // The last picture handed on, plane by plane, and where it came from
    // (None: no picture kept for the current scaler): a canvas or screen
    // that has not changed (a still slide, an empty scene) is not scaled
    // again.
    std::vector<uint8_t> lastPicture_[3];
    Origin lastOrigin_ = Origin::None;
};

// The canvas read back through stage surfaces on the graphics thread and
// scaled on the worker. Its slots are guarded by the caller's mutex (the
// one the worker waits on); `lock` arguments hold it.
class ReadBack {
public:
    explicit ReadBack(FrameOutput &output) : output_(output) {}
    // Graphics thread, the mutex not held: the stage surfaces, made before
    // the encoders need them.
    // False while libobs has no canvas to read yet (none drawn so far).
    bool prepareSurfaces(std::mutex &mutex);
    // Graphics thread, the mutex not held: the canvas of `canvasTs` queued
    // for the worker when `readBack` (true then: wake the worker); stage
    // surfaces it is done with released.
    bool readBack(std::mutex &mutex, uint64_t canvasTs, bool wanted, bool readBack);
    // Worker thread, the mutex held: whether a canvas is queued, and the
    // time of the oldest (when one is).
    bool anyQueued() const { return nextQueued() != nullptr; }
    uint64_t nextTimestamp() const;
    // Worker thread: scales the oldest canvas queued (the mutex held on
    // entry and return, let go meanwhile).
    void scaleNext(std::unique_lock<std::mutex> &lock);
    // Graphics thread, the worker gone: the surfaces released.
    void release();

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
        uint32_t activation = 0; // of the encoders that wanted it
        State state = Free;
    };
    Slot *nextQueued();
    const Slot *nextQueued() const;
    bool scale(Slot &slot, const Slot *previous);
    static bool samePicture(const Slot &a, const Slot &b);

    FrameOutput &output_;
    Slot slots_[3];
    bool loggedFormat_ = false; // graphics thread
    // Worker thread only.
    SwsContext *sws_ = nullptr;
    int swsSrcW_ = 0, swsSrcH_ = 0, swsSrcFormat_ = -1;
};

// Graphics thread: what each frame is made from.
class FramePlanner {
public:
    explicit FramePlanner(const FrameOutput &output) : output_(output) {}
    // Whether this frame is taken from a screen capture (and the capture
    // told not to draw into it).
    bool planScreen(uint64_t frameTime, Screen &plan);
    // Whether this frame is put together from the sources' pictures (and
    // the sources told not to draw into the canvas); else `why` says what
    // keeps it on the canvas.
    bool planComposition(uint64_t frameTime, Composition &plan, std::string &why);
    // Whether the canvas of the frame last planned is cut (nothing reads
    // it) until its last source lifts the cut.
    bool cutsCanvas() const { return cutCanvas_; }
    // Graphics thread, before a frame is planned: its canvas is not cut.
    void newFrame() { cutCanvas_ = false; }
    // Worker thread: the capture gave no picture; the canvas draws it again
    // for a while. True when that was noted already.
    bool noteScreenFailed() { return screenFailed_.exchange(true); }

private:
    const FrameOutput &output_;
    bool cutCanvas_ = false;
    int screenBackoff_ = 0; // frames to compose after a failed read
    std::atomic<bool> screenFailed_{false};
};

// Worker thread: the frames put together from the sources' pictures or the
// screen taken straight, into the video.
class FrameComposer {
public:
    FrameComposer(FrameOutput &output, FramePlanner &planner, ComposedProgram &program)
        : output_(output), planner_(planner), program_(program)
    {
    }
    ~FrameComposer();
    // The frame put together from the pictures, into the video (or, before
    // any encoder reads it, for the displays only).
    void compose(Composition &job);
    // The pictures of the items as planned in `job` (the layers' places),
    // as the sources have them now; false when a source has gone or its
    // picture is of another size than planned.
    static bool takePictures(Composition &job);
    // The screen read now from the capture, straight into the video.
    // `leftScreenAt`: the first frame planned from elsewhere after frames
    // from the screen.
    void takeScreen(const Screen &planned, const std::atomic<uint64_t> &leftScreenAt);

private:
    // The frame just put together (the output's last picture), made RGB for
    // the displays that draw the program.
    void offerToDisplays(uint64_t timestamp, bool same);
    static void onScreen(void *param, calldata_t *frame);
    bool scaleScreen(const Screen &job, const uint8_t *data, int linesize, int width, int height, uint64_t serial);

    FrameOutput &output_;
    FramePlanner &planner_;
    ComposedProgram &program_;
    compose::Composer composer_;       // its slots are the composition's layers
    compose::Composer screenComposer_; // a region fitted to the canvas
    Composition lastComposition_;      // its layers' places and serials (no pictures)
    SwsContext *screenSws_ = nullptr;  // a canvas of BGRX to the output
    std::vector<uint8_t> screenCanvas_; // the screen placed on a black canvas
    Screen lastScreen_; // the source and area of the last screen picture
    uint64_t lastSerial_ = 0;
    SwsContext *displaySws_ = nullptr; // the output's YUV to RGB
    // NV12's chroma split into planes: swscale turns planar 4:2:0 into RGB
    // about nine times faster than NV12.
    std::vector<uint8_t> displayChroma_[2];
    std::vector<uint8_t> displayPicture_; // filled here, then handed over
    bool displayCurrent_ = false; // the displays have the last frame put together
};

} // namespace videopath

// libswscale's filter for a scale type of the video settings.
int swsFilter(obs_scale_type type);
