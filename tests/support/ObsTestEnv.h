#pragma once

#include <QString>

// Starts libobs for a test process on the X display of $DISPLAY with the
// OpenGL renderer, and loads the project's own modules. One per process.
class ObsTestEnv {
public:
    struct Video {
        int width = 1280;
        int height = 720;
        int fpsNum = 30;
        int fpsDen = 1;
    };

    ObsTestEnv() : ObsTestEnv(Video()) {}
    explicit ObsTestEnv(const Video &video, bool loadModules = true);
    ~ObsTestEnv();
    ObsTestEnv(const ObsTestEnv &) = delete;
    ObsTestEnv &operator=(const ObsTestEnv &) = delete;

    bool ok() const { return ok_; }
    QString error() const { return error_; }

private:
    bool ok_ = false;
    QString error_;
};

struct obs_output;
struct obs_encoder;

// A recording to `path` through the muxer output, fed by the given encoders
// (the audio one on track 1).
obs_output *recordingOutput(const QString &path, const char *name, obs_encoder *video, obs_encoder *audio,
                            const QString &muxerSettings = QString());

// How many sources libobs has not yet destroyed (removed ones included).
int liveSourceCount();
