#pragma once

#include "VideoPathParts.h"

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

// The screen capture ("monitor_capture") that a share starts from, made and
// drawn once as the class starts (see CanvasVideo::warmUpRenderer): its
// first reading of the screen makes a screen-sized texture and memory,
// which held the renderer up for a third of a second when the share dialog
// first showed it, live. Null when none is kept (no software renderer, or
// the class not started yet): the caller makes one.
OBSSource keptScreenCapture();

// Graphics thread: `draw` done under an empty scissor, so that nothing is
// drawn. A software renderer builds its code for each kind of drawing the
// first time it meets it (tens to hundreds of milliseconds, every frame held
// up meanwhile): drawing out of sight before the class goes live has it do
// that then.
template <typename Draw> void drawOutOfSight(Draw draw)
{
    const gs_rect nothing = {0, 0, 0, 0};
    gs_set_scissor_rect(&nothing);
    draw();
    gs_set_scissor_rect(nullptr);
}

} // namespace videopath

// The encoders' video on the CPU path. Its parts (VideoPathParts.h): the
// video and the frames handed on to it in order (videopath::FrameOutput,
// CanvasVideo.cpp); the canvas read back (videopath::ReadBack,
// CanvasVideo.cpp); what each frame is made from, planned on the graphics
// thread (videopath::FramePlanner, FramePlanning.cpp); frames put together
// from the sources' pictures or the screen taken straight
// (videopath::FrameComposer, FrameComposition.cpp, with compose::Composer);
// the renderer and the displays' picture (videopath::ComposedProgram,
// VideoPath.cpp). This class runs them: the graphics thread's tick and the
// worker thread.
class CanvasVideo {
public:
    // Null (and a log line) when the video settings name something this path
    // does not produce; the caller then keeps libobs's video.
    static std::unique_ptr<CanvasVideo> create(const obs_video_info &ovi);
    ~CanvasVideo();
    CanvasVideo(const CanvasVideo &) = delete;
    CanvasVideo &operator=(const CanvasVideo &) = delete;

    video_t *video() const { return output_.video(); }
    // Made for these video settings (output size, format, colour, scale
    // filter, frame rate)?
    bool matches(const obs_video_info &ovi) const;
    // Canvas frames dropped because the scaler was still busy with earlier
    // ones (the encoders' own lag is counted by the video, as with libobs's).
    uint32_t droppedFrames() const { return output_.dropped.load(); }
    // Frames taken straight from a screen capture, without the canvas.
    uint64_t screenFrames() const { return output_.screenFrames.load(); }
    // Frames put together from the sources' pictures, without the canvas.
    uint64_t composedFrames() const { return output_.composedFrames.load(); }
    // Frames handed on with the last picture again because no picture was
    // made for their time (a busy machine): pictures lost to the class.
    uint64_t repeatedFrames() const { return output_.repeatedFrames.load(); }
    // Frames handed on with a picture made for their time, of whichever way.
    uint64_t freshFrames() const { return output_.freshFrames.load(); }
    // Frames put together by the worker itself because the graphics thread
    // was late to plan them (see standInFrame).
    uint64_t standInFrames() const { return standInFrames_.load(); }
    // The time of the newest frame taken straight from the screen (0: none).
    uint64_t lastScreenFrameTime() const { return output_.lastScreenTs.load(); }

private:
    explicit CanvasVideo(const obs_video_info &ovi);
    bool open();
    static void onTick(void *param, float seconds);
    static void onMainRender(void *param, uint32_t width, uint32_t height);
    void tick();
    // Graphics thread: hands the planned frame to the worker (`planned`:
    // null when this frame is not put together from the pictures).
    void queueScreen(videopath::Screen &screen);
    void queueComposition(videopath::Composition *planned, bool wanted);
    // Worker thread, with the lock held, while frames are put together from
    // the pictures: when the graphics thread has not planned a frame half a
    // frame after its time (a renderer held up by a display, a driver, a
    // lock), the worker puts that frame together itself from the items as
    // last planned (layout_) and the sources' pictures as they are now.
    // Returns false when no frame is due; `deadline` is when one will be.
    bool standInDue(uint64_t now, uint64_t &frameTime, uint64_t &deadline) const;
    bool standInFrame(std::unique_lock<std::mutex> &lock, uint64_t frameTime);
    // Graphics thread, once, at the class's start: has the renderer build
    // now what the canvas's cut first needs later (see the .cpp).
    void warmUpRenderer();
    void keepScreenCapture();
    void dropScreenCapture();
    void work();

    videopath::ComposedProgram &program_;
    // Destroyed in the reverse order: the video closed last.
    videopath::FrameOutput output_;
    videopath::ReadBack readBack_{output_};
    videopath::FramePlanner planner_{output_};
    videopath::FrameComposer composer_{output_, planner_, program_};

    // Graphics thread only.
    uint64_t renderedTs_ = 0; // time of the canvas that the main texture holds
    bool renderedWithoutCapture_ = false; // that canvas lacks the screen taken straight
    // The canvas's drawing was cut (nothing reads it) for the last frame.
    bool cutSet_ = false;
    bool tookScreen_ = false;             // for the log
    bool composedLast_ = false;           // for the log
    std::string canvasWhy_;               // for the log: what kept the last frame on the canvas
    bool wasWanted_ = false;
    bool surfacesPrepared_ = false;
    bool warmedUp_ = false;
    OBSSource screenCapture_; // see keptScreenCapture
    uint64_t displaysComposedTs_ = 0; // the last frame put together for the displays only

    std::mutex mutex_;
    std::condition_variable wake_;
    videopath::Screen screenJob_;
    bool screenQueued_ = false;
    videopath::Composition composeJob_;
    bool composeQueued_ = false;
    // While frames are put together from the pictures: the items as last
    // planned (layers without pictures; each picture's size as planned), and
    // the newest frame time put together or queued.
    bool composing_ = false;
    videopath::Composition layout_;
    uint64_t lastComposeTs_ = 0;
    bool stopping_ = false;
    std::thread worker_;

    std::atomic<uint64_t> standInFrames_{0};
    // The first frame planned from elsewhere after frames from the screen.
    std::atomic<uint64_t> leftScreenAt_{0};
};
