#pragma once

#include "PictureCompose.h"

#include <obs.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct SwsContext;
struct video_frame;

// Where the class's encoders take their frames from.
//
// libobs scales the canvas to the output size and converts it to NV12 in
// shaders. With a GPU that is nearly free; with a software renderer (Mesa's
// llvmpipe) those passes cost several times what the same scale and
// conversion cost in libswscale. There the encoders read a CanvasVideo
// instead: the canvas is read back once a frame and scaled and converted on
// a thread of its own, with the scale filter, colour space and range of the
// video settings. On a machine with a GPU the encoders read libobs's video.
//
// A shared screen costs the renderer most: the screen uploaded into a
// texture, drawn into the canvas, read back. When no display shows the
// program (see setUnseenScene), nothing else reads libobs's own video, and
// the program is a scene of one screen capture, drawn upright, that offers
// its picture on the CPU ("read_screen"), the encoders take the screen
// straight from the capture: cut as the item's crop says, put where the
// item lies on the canvas, scaled and converted as the canvas would be (a
// region fitted to the canvas is scaled once, straight to the output size);
// the capture is not drawn into the canvas meanwhile. Anything else on the
// program (a student's picture, a filter, a rotation or scaling), a display
// that shows it or a reader of libobs's video brings the canvas back from
// the next frame on, with no gap in the frames' times.
//
// The program is put together from its sources' pictures also before any
// encoder reads the video (a few times a second, for the displays): going
// live then changes nothing that the renderer draws, and the renderer,
// which a new texture, stage surface or shader costs tens to hundreds of
// milliseconds, keeps its pace as the encoders come.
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

// The scene that no display shows now (the desktop share's scene while the
// class window is hidden and no preview shows it); null when every scene
// may be on screen. Kept as a weak reference: a scene that goes away takes
// the setting with it.
void setUnseenScene(obs_source_t *scene);
bool isUnseenScene(obs_source_t *source);

// Graphics thread: whether the frame of this time (obs_get_video_frame_time)
// is put together from the sources' pictures, its canvas left without them.
bool programComposedAt(uint64_t frameTime);

// Graphics thread, in a display's draw, the space set so that (0, 0) to
// (width, height) is where `source` goes: when `source` is the program and
// this frame is put together on the CPU, draws the newest such frame there
// (uploaded once a frame, whichever displays draw it) instead of the
// program's sources. False when the caller is to draw `source` itself.
bool drawComposedProgram(obs_source_t *source, float width, float height);

} // namespace videopath

// The encoders' video on the CPU path. Its parts: reading the canvas back
// and handing the frames on in order (CanvasVideo.cpp); planning what each
// frame is made from, on the graphics thread (FramePlanning.cpp); putting
// frames together from the sources' pictures or the screen taken straight
// (FrameComposition.cpp, with compose::Composer); the renderer and the
// displays' picture (VideoPath.cpp).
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
    // Frames taken straight from a screen capture, without the canvas.
    uint64_t screenFrames() const { return screenFrames_.load(); }
    // Frames put together from the sources' pictures, without the canvas.
    uint64_t composedFrames() const { return composedFrames_.load(); }
    // Frames handed on with the last picture again because no picture was
    // made for their time (a busy machine): pictures lost to the class.
    uint64_t repeatedFrames() const { return repeatedFrames_.load(); }
    // Frames handed on with a picture made for their time, of whichever way.
    uint64_t freshFrames() const { return freshFrames_.load(); }
    // Frames put together by the worker itself because the graphics thread
    // was late to plan them (see standInFrame).
    uint64_t standInFrames() const { return standInFrames_.load(); }
    // The time of the newest frame taken straight from the screen (0: none).
    uint64_t lastScreenFrameTime() const { return lastScreenTs_.load(); }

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

    // A frame taken straight from the program's screen capture: what of the
    // screen (the item's crop) goes where on the canvas, pixel for pixel.
    struct Screen {
        OBSWeakSource source;
        uint32_t crop[4] = {}; // left, top, right, bottom
        int x = 0, y = 0, width = 0, height = 0;
        // A picture scaled into the canvas (a region fitted to it) lands
        // here in the output; else it is placed pixel for pixel at x, y.
        bool scaled = false;
        compose::Rect rect;
        uint64_t timestamp = 0;
        uint32_t activation = 0;
        bool sameArea(const Screen &other) const;
    };
    // One source's picture in a frame put together on the CPU: its own
    // (released when the layer goes), the part of it shown and where that
    // lands in the output.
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
        // Where it goes and which picture it had (its serial and size),
        // without the picture.
        Layer place() const;
    };
    struct Composition {
        std::vector<Layer> layers; // bottom first
        uint64_t timestamp = 0;
        uint32_t activation = 0;
        // No encoder reads the video: for the displays only.
        bool forDisplays = false;
        bool sameAs(const Composition &other) const;
    };
    // Where the last picture handed on came from, to tell when it can be
    // handed on again.
    enum class Origin { None, Canvas, Screen, Composed };

    explicit CanvasVideo(const obs_video_info &ovi);
    bool open();
    static void onTick(void *param, float seconds);
    static void onMainRender(void *param, uint32_t width, uint32_t height);
    void tick();
    void readBack(uint64_t canvasTs, bool wanted, bool readBack);
    // Graphics thread: whether this frame is taken from a screen capture
    // (and the capture told not to draw into it).
    bool planScreen(uint64_t frameTime, Screen &plan);
    // Graphics thread: whether this frame is put together from the sources'
    // pictures (and the sources told not to draw into the canvas); else
    // `why` says what keeps it on the canvas.
    bool planComposition(uint64_t frameTime, Composition &plan, std::string &why);
    void compose(Composition &job);
    // Worker thread, with the lock held, while frames are put together from
    // the pictures: when the graphics thread has not planned a frame half a
    // frame after its time (a renderer held up by a display, a driver, a
    // lock), the worker puts that frame together itself from the items as
    // last planned (layout_) and the sources' pictures as they are now.
    // Returns false when no frame is due; `deadline` is when one will be.
    bool standInDue(uint64_t now, uint64_t &frameTime, uint64_t &deadline) const;
    bool standInFrame(std::unique_lock<std::mutex> &lock, uint64_t frameTime);
    // Worker thread: the frame just put together (lastPicture_), made RGB for
    // the displays that draw the program.
    void offerToDisplays(uint64_t timestamp, bool same);
    // The output frame's planes as lastPicture_ keeps them (no padding).
    int planeCount() const;
    uint32_t planeRows(int plane) const;
    size_t planeBytes(int plane) const;
    // Graphics thread: the stage surfaces that the canvas is read back
    // through, made before the encoders need them.
    void prepareSurfaces();
    // Graphics thread, once, at the class's start: has the renderer build
    // now what the canvas's cut first needs later (see the .cpp).
    void warmUpRenderer();
    // The output frame as the compositor fills it (NV12 or I420).
    compose::Target composeTarget(const video_frame &frame) const;
    void work();
    bool scale(Slot &slot, const Slot *previous);
    static bool samePicture(const Slot &a, const Slot &b);
    SwsContext *scaler(int srcWidth, int srcHeight, int srcFormat, int width, int height) const;
    void takeScreen(const Screen &job);
    static void onScreen(void *param, calldata_t *frame);
    bool scaleScreen(const Screen &job, const uint8_t *data, int linesize, int width, int height, uint64_t serial);
    // Hands one picture from `origin` on for the frame at `timestamp`: the
    // last one again when `same` (only when lastOrigin_ says one is kept),
    // else what `draw` puts into the frame. Nothing when it was read for
    // encoders that have gone since (`activation`).
    bool deliver(uint64_t timestamp, uint32_t activation, Origin origin, bool same,
                 const std::function<void(video_frame &)> &draw);

    obs_video_info settings_ = {};
    video_t *video_ = nullptr;
    int outFormat_ = 0;   // AVPixelFormat
    int swsFlags_ = 0;
    uint64_t frameNs_ = 0;

    // Graphics thread only.
    uint64_t renderedTs_ = 0; // time of the canvas that the main texture holds
    bool renderedWithoutCapture_ = false; // that canvas lacks the screen taken straight
    // That canvas's drawing is cut (nothing reads it) until the source told
    // to lift the cut draws; cutSet_: the cut was set for it.
    bool cutCanvas_ = false;
    bool cutSet_ = false;
    int screenBackoff_ = 0;               // frames to compose after a failed read
    bool tookScreen_ = false;             // for the log
    bool composedLast_ = false;           // for the log
    std::string canvasWhy_;               // for the log: what kept the last frame on the canvas
    bool loggedFormat_ = false;
    bool wasWanted_ = false;
    bool surfacesPrepared_ = false;
    bool warmedUp_ = false;
    uint64_t displaysComposedTs_ = 0; // the last frame put together for the displays only

    std::mutex mutex_;
    std::condition_variable wake_;
    Slot slots_[3];
    Screen screenJob_;
    bool screenQueued_ = false;
    Composition composeJob_;
    bool composeQueued_ = false;
    // While frames are put together from the pictures: the items as last
    // planned (layers without pictures; each picture's size as planned), and
    // the newest frame time put together or queued.
    bool composing_ = false;
    Composition layout_;
    uint64_t lastComposeTs_ = 0;
    bool stopping_ = false;
    std::thread worker_;

    // Worker thread only.
    SwsContext *sws_ = nullptr;
    int swsSrcW_ = 0, swsSrcH_ = 0, swsSrcFormat_ = -1;
    SwsContext *screenSws_ = nullptr;  // a canvas of BGRX to the output
    std::vector<uint8_t> screenCanvas_; // the screen placed on a black canvas
    uint64_t lastTs_ = 0;
    uint32_t lastActivation_ = 0;
    // The last scaled picture, plane by plane, and where it came from (None:
    // no picture kept for the current scaler): a canvas or screen that has
    // not changed (a still slide, an empty scene) is not scaled again.
    std::vector<uint8_t> lastPicture_[3];
    Origin lastOrigin_ = Origin::None;
    Screen lastScreen_; // the source and area of the last screen picture
    uint64_t lastSerial_ = 0;
    compose::Composer composer_;       // its slots are the composition's layers
    compose::Composer screenComposer_; // a region fitted to the canvas
    Composition lastComposition_; // its layers' places and serials (no pictures)
    SwsContext *displaySws_ = nullptr; // the output's YUV to RGB
    // NV12's chroma split into planes: swscale turns planar 4:2:0 into RGB
    // about nine times faster than NV12.
    std::vector<uint8_t> displayChroma_[2];
    std::vector<uint8_t> displayPicture_; // filled here, then handed over
    bool displayCurrent_ = false; // the displays have the last frame put together

    // Counts the times that encoders came to the video after none read it:
    // what was read for earlier ones is nobody's, and the time without
    // encoders is no frames missed.
    std::atomic<uint32_t> activation_{0};
    std::atomic<uint32_t> dropped_{0};
    std::atomic<uint64_t> screenFrames_{0};
    std::atomic<uint64_t> composedFrames_{0};
    std::atomic<uint64_t> repeatedFrames_{0};
    std::atomic<uint64_t> freshFrames_{0};
    std::atomic<uint64_t> standInFrames_{0};
    std::atomic<uint64_t> lastScreenTs_{0};
    // The first frame planned from elsewhere after frames from the screen.
    std::atomic<uint64_t> leftScreenAt_{0};
    std::atomic<bool> screenFailed_{false};
};
