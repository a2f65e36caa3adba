/*
 * Brings libobs up step by step: X display, platform, core, video, audio, then modules. The first
 * step that fails sets error_ and returns, leaving ok_ false, so callers check ok() before using
 * libobs. The helpers below build a recording output and count the sources still alive.
 */
#include "ObsTestEnv.h"

#include "livewindow/EngineSetup.h"

#include <QThread>

#include <obs.h>
#include <obs-nix-platform.h>

#include <X11/Xlib.h>

#include <clocale>

namespace {
// Shared by the whole process: a later ObsTestEnv finds it set and reuses the connection.
Display *display = nullptr;
}

ObsTestEnv::ObsTestEnv(const Video &video, bool loadModules)
{
    // libobs parses numbers from text files with the C locale.
    setlocale(LC_NUMERIC, "C");
    // A busy X server can turn a connection away for a moment (its queue of
    // waiting clients is full): try again briefly before giving up.
    for (int attempt = 0; !display && attempt < 20; ++attempt) {
        display = XOpenDisplay(nullptr);
        // Sleeps only if DISPLAY is set, which bounds the pauses at 20 x 100 ms = 2 s. Without the
        // variable there is nothing to wait for and the attempts fail quickly.
        if (!display && qEnvironmentVariableIsSet("DISPLAY"))
            QThread::msleep(100);
    }
    if (!display) {
        error_ = "no X display (is DISPLAY set?)";
        return;
    }
    // Platform and display must be set before obs_startup(), which already relies on them.
    obs_set_nix_platform(OBS_NIX_PLATFORM_X11_EGL);
    obs_set_nix_platform_display(display);
    if (!obs_startup("en-US", nullptr, nullptr)) {
        error_ = "obs_startup failed";
        return;
    }

    obs_video_info ovi = {};
    ovi.graphics_module = "libobs-opengl";
    ovi.fps_num = uint32_t(video.fpsNum);
    ovi.fps_den = uint32_t(video.fpsDen);
    // Canvas and output have the same size, so frames are not rescaled on their way to the
    // encoders.
    ovi.base_width = ovi.output_width = uint32_t(video.width);
    ovi.base_height = ovi.output_height = uint32_t(video.height);
    ovi.output_format = VIDEO_FORMAT_NV12;
    ovi.adapter = 0;
    ovi.gpu_conversion = true;
    ovi.colorspace = VIDEO_CS_709;
    ovi.range = VIDEO_RANGE_PARTIAL;
    ovi.scale_type = OBS_SCALE_BICUBIC;
    const int rc = obs_reset_video(&ovi);
    if (rc != OBS_VIDEO_SUCCESS) {
        error_ = QString("obs_reset_video failed: %1").arg(rc);
        return;
    }

    // The studio's own audio.
    if (!engine::resetAudioFormat(48000, SPEAKERS_STEREO)) {
        error_ = "obs_reset_audio2 failed";
        return;
    }

    if (loadModules) {
        // libobs replaces %module% with each module's name to find its data folder.
        obs_add_module_path(ZENTA_PLUGIN_DIR, ZENTA_PLUGIN_DATA_DIR "/%module%");
        obs_load_all_modules();
        obs_post_load_modules();
    }
    ok_ = true;
}

ObsTestEnv::~ObsTestEnv()
{
    // Asks libobs rather than ok_, so that a start which failed after obs_startup(), for example
    // at the video step, is shut down too.
    if (obs_initialized()) {
        // Release the channels before shutting down so sources are freed in order.
        for (uint32_t i = 0; i < MAX_CHANNELS; ++i)
            obs_set_output_source(i, nullptr);
        obs_shutdown();
    }
}

// The caller owns the returned output and has to release it.
obs_output_t *recordingOutput(const QString &path, const char *name, obs_encoder_t *video, obs_encoder_t *audio,
                              const QString &muxerSettings)
{
    obs_data_t *s = obs_data_create();
    obs_data_set_string(s, "path", path.toUtf8().constData());
    if (!muxerSettings.isEmpty())
        obs_data_set_string(s, "muxer_settings", muxerSettings.toUtf8().constData());
    obs_output_t *out = obs_output_create("ffmpeg_muxer", name, s, nullptr);
    // The output holds its own reference to the settings, so this one can go.
    obs_data_release(s);
    obs_output_set_video_encoder(out, video);
    obs_output_set_audio_encoder(out, audio, 0);
    return out;
}

int liveSourceCount()
{
    int n = 0;
    obs_enum_all_sources(
        [](void *param, obs_source_t *) {
            // param is the address of n; returning true keeps the enumeration going.
            ++*static_cast<int *>(param);
            return true;
        },
        &n);
    return n;
}
