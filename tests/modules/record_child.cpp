// Records into DIR/killed.mp4, .mkv and .flv until it is killed; prints
// "recording" once all three have started, then, every 20 ms, what the
// encoders have handed out and what the flv recording was given:
//   "encoded V held H given G lag L audio lag A"
// V video packets out of the encoder (counted by an output of its own that
// takes them straight from it), H of them newer than the newest sound packet
// (an audio and video recording waits for the sound of their time), G video
// packets given to the flv recording, L and A ms from the newest encoded
// frame's and sound's time to now. Used by the crash test.
#include "ObsTestEnv.h"
#include "OutputFixture.h"

#include <QCoreApplication>
#include <QTimer>

#include <obs.h>
#include <util/platform.h>

#include <atomic>
#include <cstdio>
#include <deque>
#include <mutex>

namespace {

// Packets straight from the encoders: one output for video, one for sound,
// neither waiting for the other.
struct PacketCount {
    std::mutex mutex;
    int64_t video = 0;
    std::deque<int64_t> videoTimes; // dts_usec of the video packets not yet matched by sound
    int64_t newestVideoUsec = 0;
    int64_t newestAudioUsec = 0;

    void add(const encoder_packet *p)
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (p->type == OBS_ENCODER_VIDEO) {
            ++video;
            newestVideoUsec = p->dts_usec;
            videoTimes.push_back(p->dts_usec);
        } else {
            newestAudioUsec = std::max(newestAudioUsec, p->dts_usec);
        }
        while (!videoTimes.empty() && videoTimes.front() < newestAudioUsec)
            videoTimes.pop_front();
    }
};
PacketCount counted;

void registerCounter(const char *id, uint32_t flags)
{
    obs_output_info info = {};
    info.id = id;
    info.flags = flags | OBS_OUTPUT_ENCODED;
    info.encoded_video_codecs = "h264";
    info.encoded_audio_codecs = "aac";
    info.get_name = [](void *) { return "packet counter"; };
    info.create = [](obs_data_t *, obs_output_t *output) -> void * { return output; };
    info.destroy = [](void *) {};
    info.start = [](void *data) {
        auto *out = static_cast<obs_output_t *>(data);
        return obs_output_can_begin_data_capture(out, 0) && obs_output_initialize_encoders(out, 0) &&
               obs_output_begin_data_capture(out, 0);
    };
    info.stop = [](void *data, uint64_t) { obs_output_end_data_capture(static_cast<obs_output_t *>(data)); };
    info.encoded_packet = [](void *, encoder_packet *p) {
        if (p)
            counted.add(p);
    };
    obs_register_output(&info);
}

} // namespace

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
    registerCounter("video_packet_counter", OBS_OUTPUT_VIDEO);
    registerCounter("audio_packet_counter", OBS_OUTPUT_AUDIO);
    TestScene scene;
    obs_encoder_t *video = makeStreamVideoEncoder("child_h264");
    obs_encoder_t *audio = makeAudioEncoder("child_aac");
    obs_output_t *flv = nullptr;
    for (const char *ext : {"mp4", "mkv", "flv"}) {
        obs_output_t *out = recordingOutput(QString(argv[1]) + "/killed." + ext, ext, video, audio);
        if (!obs_output_start(out)) {
            fprintf(stderr, "%s: %s\n", ext, obs_output_get_last_error(out));
            return 1;
        }
        flv = out;
    }
    obs_output_t *videoCounter = obs_output_create("video_packet_counter", "video count", nullptr, nullptr);
    obs_output_set_video_encoder(videoCounter, video);
    obs_output_t *audioCounter = obs_output_create("audio_packet_counter", "audio count", nullptr, nullptr);
    obs_output_set_audio_encoder(audioCounter, audio, 0);
    if (!obs_output_start(videoCounter) || !obs_output_start(audioCounter)) {
        fprintf(stderr, "the packet counters did not start\n");
        return 1;
    }
    printf("recording\n");
    fflush(stdout);
    QTimer report;
    QObject::connect(&report, &QTimer::timeout, [flv] {
        int64_t encoded, held, lagMs, audioLagMs;
        {
            std::lock_guard<std::mutex> lock(counted.mutex);
            const int64_t now = int64_t(os_gettime_ns() / 1000);
            encoded = counted.video;
            held = int64_t(counted.videoTimes.size());
            lagMs = counted.newestVideoUsec ? (now - counted.newestVideoUsec) / 1000 : -1;
            audioLagMs = counted.newestAudioUsec ? (now - counted.newestAudioUsec) / 1000 : -1;
        }
        printf("encoded %lld held %lld given %d lag %lld audio lag %lld\n", (long long)encoded, (long long)held,
               obs_output_get_total_frames(flv), (long long)lagMs, (long long)audioLagMs);
        fflush(stdout);
    });
    report.start(20);
    return app.exec();
}
