// Records into DIR/killed.mp4, .mkv and .flv until it is killed; prints
// "recording" once all three have started. Used by the crash test.
#include "ObsTestEnv.h"
#include "OutputFixture.h"

#include <QCoreApplication>
#include <QThread>

#include <obs.h>

#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 2) {
        fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    ObsTestEnv env(ObsTestEnv::Video{640, 360});
    if (!env.ok()) {
        fprintf(stderr, "%s\n", qPrintable(env.error()));
        return 1;
    }
    TestScene scene;
    obs_encoder_t *video = makeStreamVideoEncoder("child_h264");
    obs_encoder_t *audio = makeAudioEncoder("child_aac");
    int started = 0;
    for (const char *ext : {"mp4", "mkv", "flv"}) {
        obs_data_t *s = obs_data_create();
        obs_data_set_string(s, "path", (QString(argv[1]) + "/killed." + ext).toUtf8().constData());
        obs_output_t *out = obs_output_create("ffmpeg_muxer", ext, s, nullptr);
        obs_data_release(s);
        obs_output_set_video_encoder(out, video);
        obs_output_set_audio_encoder(out, audio, 0);
        if (obs_output_start(out))
            ++started;
        else
            fprintf(stderr, "%s: %s\n", ext, obs_output_get_last_error(out));
    }
    if (started != 3)
        return 1;
    // Wait for the first packets before announcing.
    QThread::msleep(300);
    printf("recording\n");
    fflush(stdout);
    for (;;)
        QThread::sleep(1);
}
