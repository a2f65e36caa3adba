// Streams a moving scene (colour + text + an image that moves) through our
// libobs types to an RTMP server and prints what it cost, one "key=value"
// per line:
//   zenta_stream_bench --server rtmp://127.0.0.1:PORT/live --key NAME
//                      --image FILE [--seconds 60] [--width 1280]
//                      [--height 720] [--fps 30]
#include "ObsTestEnv.h"
#include "ProcStats.h"
#include "scene/CanvasVideo.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <media-io/video-io.h>
#include <obs.h>
#include <util/platform.h>

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>
#include <string>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <memory>

namespace {

using namespace procstats;

// Zero means the stream has not started. libobs may raise its signals on a thread of its own, so
// both values are atomic, and main polls them through runUntil.
std::atomic<uint64_t> startedAtNs{0};
// 1 stands for "not stopped yet". libobs reports 0 for a clean stop and negative codes for
// failures, so no real result can be mistaken for it.
std::atomic<int> stopCode{1};

void onStart(void *, calldata_t *)
{
    // Stamped here rather than when main notices, so the connect time does not include the polling
    // interval.
    startedAtNs = os_gettime_ns();
}

void onStop(void *, calldata_t *cd)
{
    // Also raised when connecting fails. startedAtNs is then still 0, which is how main tells a
    // failed connection from a finished stream.
    stopCode = int(calldata_int(cd, "code"));
}

// Runs the event loop, asleep between events, until done() holds; checked
// every pollMs. (processEvents in a loop would keep this thread busy and
// count as our CPU.)
void runUntil(const std::function<bool()> &done, int pollMs)
{
    // A condition that already holds returns without entering the loop. There is no time limit
    // here, so a caller that needs one puts it into done().
    if (done())
        return;
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done())
            loop.quit();
    });
    poll.start(pollMs);
    // Other timers on this thread fire while this loop runs, which is what keeps main's picture
    // moving during the waits.
    loop.exec();
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser cli;
    cli.addOptions({{"server", "push server", "url"},
                    {"key", "stream key", "key", "bench"},
                    {"image", "moving picture", "file"},
                    {"seconds", "streamed seconds", "n", "60"},
                    {"width", "canvas width", "px", "1280"},
                    {"height", "canvas height", "px", "720"},
                    {"fps", "frames per second", "n", "30"},
                    {"cpu-conversion", "scale and convert to NV12 on the CPU (the studio's path under a software "
                                       "renderer) instead of in shaders"}});
    cli.process(app);
    const int seconds = cli.value("seconds").toInt();

    ObsTestEnv::Video v;
    v.width = cli.value("width").toInt();
    v.height = cli.value("height").toInt();
    v.fpsNum = cli.value("fps").toInt();
    ObsTestEnv env(v);
    if (!env.ok()) {
        fprintf(stderr, "libobs: %s\n", qPrintable(env.error()));
        return 1;
    }
    // libobs's own gpu_conversion=false does not help here: with an NV12
    // output it hands the encoders empty frames.
    std::unique_ptr<CanvasVideo> canvasVideo;
    if (cli.isSet("cpu-conversion")) {
        // The CPU path is built from the video settings libobs ended up with, so ObsTestEnv must
        // have started it first.
        obs_video_info ovi = {};
        obs_get_video_info(&ovi);
        canvasVideo = CanvasVideo::create(ovi);
        if (!canvasVideo) {
            fprintf(stderr, "libobs: no canvas video for these settings\n");
            return 1;
        }
    }

    obs_scene_t *scene = obs_scene_create("bench");
    obs_data_t *s = obs_data_create();
    obs_data_set_int(s, "color", 0xFFC06030); // 0xAABBGGRR: the ffmpeg side's 0x3060C0
    obs_source_t *color = obs_source_create("color_source", "background", s, nullptr);
    // The same variable carries the settings of one object after another. Each release drops
    // main's own reference before the next create overwrites the pointer.
    obs_data_release(s);
    s = obs_data_create();
    obs_data_set_string(s, "text", "Zenta bench");
    obs_data_t *font = obs_data_create();
    obs_data_set_string(font, "face", "DejaVu Sans");
    obs_data_set_int(font, "size", 48);
    obs_data_set_obj(s, "font", font);
    obs_data_release(font);
    obs_source_t *text = obs_source_create("text_gdiplus", "caption", s, nullptr);
    obs_data_release(s);
    s = obs_data_create();
    obs_data_set_string(s, "file", cli.value("image").toUtf8().constData());
    obs_source_t *image = obs_source_create("image_source", "picture", s, nullptr);
    obs_data_release(s);
    // Items added later are drawn over earlier ones: the colour at the bottom, then the text, then
    // the picture.
    obs_scene_add(scene, color);
    obs_sceneitem_t *textItem = obs_scene_add(scene, text);
    vec2 pos{40.f, 40.f};
    obs_sceneitem_set_pos(textItem, &pos);
    obs_sceneitem_t *imageItem = obs_scene_add(scene, image);
    // Channel 0 puts the scene into the rendered output. The channel holds a reference of its own
    // until it is cleared at the end.
    obs_set_output_source(0, obs_scene_get_source(scene));

    // The same path as the ffmpeg side's overlay expression.
    QElapsedTimer clock;
    clock.start();
    QTimer mover;
    QObject::connect(&mover, &QTimer::timeout, [&] {
        const double t = clock.elapsed() / 1000.0;
        // x swings between 100 and 500 and y between 100 and 300, once around in about 6.3 s; at t
        // = 0 the picture is at (300, 300). The place follows from elapsed time, so a late timer
        // tick does not slow the movement.
        vec2 p{float(100 + 400 * (0.5 + 0.5 * std::sin(t))), float(100 + 200 * (0.5 + 0.5 * std::cos(t)))};
        obs_sceneitem_set_pos(imageItem, &p);
    });
    // Whole milliseconds: 30 fps gives 33 ms, slightly shorter than a frame.
    mover.start(1000 / v.fpsNum);

    s = obs_data_create();
    obs_data_set_string(s, "rate_control", "CBR");
    obs_data_set_int(s, "bitrate", 2500);
    obs_data_set_int(s, "keyint_sec", 2);
    obs_data_set_string(s, "preset", "veryfast");
    obs_encoder_t *venc = obs_video_encoder_create("obs_x264", "bench_h264", s, nullptr);
    obs_data_release(s);
    s = obs_data_create();
    obs_data_set_int(s, "bitrate", 160);
    obs_encoder_t *aenc = obs_audio_encoder_create("ffmpeg_aac", "bench_aac", s, 0, nullptr);
    obs_data_release(s);
    // With the CPU path the encoder reads the converted canvas; otherwise it reads libobs's own
    // video. The skipped frames below are counted on whichever was chosen.
    obs_encoder_set_video(venc, canvasVideo ? canvasVideo->video() : obs_get_video());
    obs_encoder_set_audio(aenc, obs_get_audio());

    s = obs_data_create();
    obs_data_set_string(s, "server", cli.value("server").toUtf8().constData());
    obs_data_set_string(s, "key", cli.value("key").toUtf8().constData());
    obs_service_t *service = obs_service_create("rtmp_custom", "bench_service", s, nullptr);
    obs_data_release(s);
    obs_output_t *out = obs_output_create("rtmp_output", "bench_stream", nullptr, nullptr);
    obs_output_set_video_encoder(out, venc);
    obs_output_set_audio_encoder(out, aenc, 0);
    obs_output_set_service(out, service);
    signal_handler_t *sh = obs_output_get_signal_handler(out);
    // Connected before the output starts, so that an early start or stop signal is not missed.
    signal_handler_connect(sh, "start", onStart, nullptr);
    signal_handler_connect(sh, "stop", onStop, nullptr);

    // Let the scene settle before measuring.
    QElapsedTimer settle;
    settle.start();
    runUntil([&] { return settle.elapsed() >= 1000; }, 50);

    // libobs's frame counters run on from its start, so the figures are differences from these
    // values.
    const uint32_t totalBefore = obs_get_total_frames();
    const uint32_t laggedBefore = obs_get_lagged_frames();
    // Frames the encoder had no time for, on the video it reads (and those
    // the CPU scaler had no room for).
    video_t *video = obs_encoder_video(venc);
    const uint32_t skippedBefore =
        video_output_get_skipped_frames(video) + (canvasVideo ? canvasVideo->droppedFrames() : 0);
    // Taken before connecting, so the CPU figure includes connecting and stopping as well as the
    // streamed seconds.
    const double cpuBefore = cpuSeconds();
    const uint64_t startNs = os_gettime_ns();
    // Success here means only that connecting has begun; the outcome arrives through onStart or
    // onStop.
    if (!obs_output_start(out)) {
        fprintf(stderr, "start failed: %s\n", obs_output_get_last_error(out));
        return 1;
    }
    // Ends on a start, on a stop that came first, or after 10 s.
    runUntil([&] { return startedAtNs || stopCode != 1 || os_gettime_ns() - startNs >= 10'000'000'000ULL; }, 5);
    if (!startedAtNs) {
        fprintf(stderr, "did not connect: %s\n", obs_output_get_last_error(out));
        return 1;
    }
    const double connectMs = double(startedAtNs - startNs) / 1e6;
    QElapsedTimer streamed;
    streamed.start();
    runUntil([&] { return streamed.elapsed() >= seconds * 1000; }, 50);
    obs_output_stop(out);
    // Stopping is asynchronous: the output may still be sending when obs_output_stop returns, and
    // onStop marks its end.
    runUntil([&] { return stopCode != 1; }, 20);
    // Runs from the start signal until the stop was seen, so it comes out a little above the
    // seconds asked for.
    const double streamedSeconds = double(os_gettime_ns() - startedAtNs) / 1e9;
    const double cpu = cpuSeconds() - cpuBefore;

    printf("streamed_seconds=%.2f\n", streamedSeconds);
    printf("cpu_seconds=%.2f\n", cpu);
    printf("cpu_per_streamed_second=%.3f\n", cpu / streamedSeconds);
    // The kernel gives kB. This is the peak over the process's whole life, setup included.
    printf("peak_rss_mb=%.1f\n", statusKb("VmHWM:") / 1024.0);
    printf("frames_rendered=%u\n", obs_get_total_frames() - totalBefore);
    printf("frames_lagged=%u\n", obs_get_lagged_frames() - laggedBefore);
    printf("frames_skipped=%u\n", video_output_get_skipped_frames(video) +
                                       (canvasVideo ? canvasVideo->droppedFrames() : 0) - skippedBefore);
    // No earlier value is subtracted from this or the next figure, because the output was created
    // for this one stream.
    printf("frames_dropped=%d\n", obs_output_get_frames_dropped(out));
    printf("frames_output=%d\n", obs_output_get_total_frames(out));
    printf("start_to_connected_ms=%.1f\n", connectMs);
    printf("connect_ms=%d\n", obs_output_get_connect_time_ms(out));
    printf("stop_code=%d\n", stopCode.load());
    fflush(stdout);
    // Where the time went (whole run, by thread), for the curious.
    for (const auto &[name, secs] : threadCpu())
        if (secs >= 0.5)
            fprintf(stderr, "thread %-20s %7.2f s\n", name.c_str(), secs);

    // The handler belongs to the output, so the callbacks are disconnected before the output is
    // released.
    signal_handler_disconnect(sh, "start", onStart, nullptr);
    signal_handler_disconnect(sh, "stop", onStop, nullptr);
    obs_output_release(out);
    obs_service_release(service);
    obs_encoder_release(venc);
    obs_encoder_release(aenc);
    // Freed only after the output and the video encoder, which read frames from it.
    canvasVideo.reset();
    // Drops the channel's reference, without which the scene would outlive the release below.
    obs_set_output_source(0, nullptr);
    obs_source_release(color);
    obs_source_release(text);
    obs_source_release(image);
    obs_scene_release(scene);
    return 0;
}
