#include <QtTest>

#include <sys/stat.h>

#include "BigPictures.h"
#include "CaptureTestUtil.h"
#include "FrameGrabber.h"
#include "MemoryBound.h"
#include "ObsTestEnv.h"
#include "ProcStatus.h"
#include "Settled.h"
#include "TestMedia.h"

#include <obs.h>
#include <obs.hpp>
#include <util/base.h>
#include <util/platform.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <linux/sched.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <memory>
#include <mutex>

namespace {

LibobsLog obsLog;

const char *const kSignalNames[] = {"media_play",    "media_pause",   "media_started",
                                    "media_stopped", "media_restart", "media_ended"};

// The libobs media signals of one source, in the order they came, with
// when they came.
struct MediaSignals {
    obs_source_t *source;
    std::mutex m;
    QStringList names;
    QVector<uint64_t> times;

    explicit MediaSignals(obs_source_t *s) : source(s) { connectAll<0>(); }
    ~MediaSignals() { disconnectAll<0>(); }

    template <int N> static void onSignal(void *param, calldata_t *)
    {
        auto *self = static_cast<MediaSignals *>(param);
        std::lock_guard<std::mutex> g(self->m);
        self->names << kSignalNames[N];
        self->times << os_gettime_ns();
    }
    template <int N> void connectAll()
    {
        if constexpr (N < 6) {
            signal_handler_connect(obs_source_get_signal_handler(source), kSignalNames[N], &onSignal<N>, this);
            connectAll<N + 1>();
        }
    }
    template <int N> void disconnectAll()
    {
        if constexpr (N < 6) {
            signal_handler_disconnect(obs_source_get_signal_handler(source), kSignalNames[N], &onSignal<N>, this);
            disconnectAll<N + 1>();
        }
    }
    int count(const char *name)
    {
        std::lock_guard<std::mutex> g(m);
        return int(names.count(name));
    }
    QStringList all()
    {
        std::lock_guard<std::mutex> g(m);
        return names;
    }
    // When each `name` signal came, in milliseconds.
    QVector<double> msOf(const char *name)
    {
        std::lock_guard<std::mutex> g(m);
        QVector<double> at;
        for (int i = 0; i < names.size(); ++i)
            if (names[i] == name)
                at << double(times[i]) / 1e6;
        return at;
    }
    // Milliseconds from the first `from` signal to the first `to` after it
    // (-1: not both).
    double msBetween(const char *from, const char *to)
    {
        std::lock_guard<std::mutex> g(m);
        const int a = int(names.indexOf(from));
        const int b = a < 0 ? -1 : int(names.indexOf(to, a));
        return b < 0 ? -1.0 : double(times[b] - times[a]) / 1e6;
    }
    void clear()
    {
        std::lock_guard<std::mutex> g(m);
        names.clear();
        times.clear();
    }
};

// Video frames the player put on show (of those, late by half their time or
// more: maybe on screen too briefly to be drawn) and left out for being late.
struct PlayedFrames {
    long long shown = 0, late = 0, dropped = 0;

    static PlayedFrames of(obs_source_t *source)
    {
        PlayedFrames p;
        calldata_t cd = {};
        if (proc_handler_call(obs_source_get_proc_handler(source), "get_played_frames", &cd)) {
            p.shown = calldata_int(&cd, "shown");
            p.late = calldata_int(&cd, "late");
            p.dropped = calldata_int(&cd, "dropped");
        }
        calldata_free(&cd);
        return p;
    }
};

// Runs one thread of this process on `share` of a CPU, no more and no less,
// however idle or busy the machine is (a deadline policy of that budget
// every 10 ms): below what its work needs it is starved as on a machine busy
// with other work; above, it is sure of its CPU beside any load. Threads it
// starts run as usual.
class ThreadShare {
    // The kernel's argument of sched_setattr (no C library wrapper here).
    struct sched_attr {
        uint32_t size, sched_policy;
        uint64_t sched_flags;
        int32_t sched_nice;
        uint32_t sched_priority;
        uint64_t sched_runtime, sched_deadline, sched_period;
    };

public:
    ThreadShare(pid_t tid, double share) : tid_(tid)
    {
        // The policy is for threads free to run on any CPU (the process may
        // have been given fewer, e.g. with taskset).
        cpu_set_t all;
        CPU_ZERO(&all);
        for (int cpu = 0; cpu < get_nprocs_conf() && cpu < CPU_SETSIZE; ++cpu)
            CPU_SET(cpu, &all);
        sched_setaffinity(tid_, sizeof(all), &all);
        sched_attr attr = {};
        attr.size = sizeof(attr);
        attr.sched_policy = SCHED_DEADLINE;
        attr.sched_flags = SCHED_FLAG_RESET_ON_FORK;
        attr.sched_period = attr.sched_deadline = 10 * 1000 * 1000;
        attr.sched_runtime = std::max<uint64_t>(100 * 1000, uint64_t(share * double(attr.sched_period)));
        // The machine's budget for such threads is shared with other
        // programs' (EBUSY while it is spent): wait for theirs to end.
        for (int i = 0; i < 300 && !(ok_ = syscall(SYS_sched_setattr, tid_, &attr, 0) == 0) && errno == EBUSY; ++i)
            QThread::msleep(100);
        if (!ok_)
            error_ = qt_error_string(errno);
    }
    ~ThreadShare()
    {
        sched_attr attr = {};
        attr.size = sizeof(attr);
        attr.sched_policy = 0; // SCHED_OTHER
        syscall(SYS_sched_setattr, tid_, &attr, 0);
    }
    bool ok() const { return ok_; }
    QString error() const { return error_; }

    // The thread of this process with this name that is not in `before`.
    static pid_t newThread(const QString &name, const QSet<pid_t> &before)
    {
        for (pid_t tid : threadsNamed(name))
            if (!before.contains(tid))
                return tid;
        return 0;
    }
    static QSet<pid_t> threadsNamed(const QString &name)
    {
        QSet<pid_t> tids;
        for (const QString &task : QDir("/proc/self/task").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            QFile comm("/proc/self/task/" + task + "/comm");
            if (comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == name.toUtf8())
                tids << pid_t(task.toInt());
        }
        return tids;
    }

private:
    pid_t tid_;
    bool ok_ = false;
    QString error_;
};

// A field of a thread's schedstat, in ms.
double schedstatMs(pid_t tid, int field)
{
    QFile stat(QString("/proc/self/task/%1/schedstat").arg(tid));
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    const QList<QByteArray> fields = stat.readAll().split(' ');
    return fields.size() > field ? fields[field].toDouble() / 1e6 : 0;
}
// How long a thread of this process has waited, runnable, for a CPU (ms):
// what a busy machine held it back.
double runQueueWaitMs(pid_t tid)
{
    return schedstatMs(tid, 1);
}
// CPU time a thread of this process has had (ms).
double cpuMs(pid_t tid)
{
    return schedstatMs(tid, 0);
}

// Audio that a source hands to libobs: blocks, peak level, and how far and
// how evenly their times reach. It can hold up the thread that hands the
// sound over (the player's), once, as a busy machine does.
struct AudioProbe {
    obs_source_t *source;
    std::atomic<int> blocks{0};
    std::atomic<int> peakMilli{0};
    int holdMs = 0, holdFromMs = 0;
    std::mutex m;
    uint64_t firstNs = 0, endNs = 0, longestStepNs = 0;

    explicit AudioProbe(obs_source_t *s, int holdMs = 0, int holdFromMs = 0)
        : source(s), holdMs(holdMs), holdFromMs(holdFromMs)
    {
        obs_source_add_audio_capture_callback(s, &onAudio, this);
    }
    ~AudioProbe() { obs_source_remove_audio_capture_callback(source, &onAudio, this); }
    static void onAudio(void *param, obs_source_t *, const audio_data *audio, bool muted)
    {
        auto *self = static_cast<AudioProbe *>(param);
        if (muted || !audio->data[0])
            return;
        const float *samples = reinterpret_cast<const float *>(audio->data[0]);
        float peak = 0.0f;
        for (uint32_t i = 0; i < audio->frames; ++i)
            peak = std::max(peak, std::fabs(samples[i]));
        ++self->blocks;
        self->peakMilli = std::max(self->peakMilli.load(), int(peak * 1000));
        bool hold = false;
        {
            std::lock_guard<std::mutex> g(self->m);
            if (!self->firstNs)
                self->firstNs = audio->timestamp;
            if (self->endNs)
                self->longestStepNs = std::max(self->longestStepNs, audio->timestamp - std::min(audio->timestamp, self->endNs));
            self->endNs = audio->timestamp + uint64_t(audio->frames) * 1000000000 / 48000;
            hold = self->holdMs > 0 && audio->timestamp - self->firstNs >= uint64_t(self->holdFromMs) * 1000000;
        }
        if (hold) {
            QThread::msleep(uint64_t(self->holdMs));
            self->holdMs = 0;
        }
    }
    // Milliseconds of sound from the first block's time to the last one's
    // end, and the longest gap between one block's end and the next.
    double reachedMs()
    {
        std::lock_guard<std::mutex> g(m);
        return double(endNs - firstNs) / 1e6;
    }
    double longestGapMs()
    {
        std::lock_guard<std::mutex> g(m);
        return double(longestStepNs) / 1e6;
    }
};

} // namespace

// A clip made with ffmpeg: 2 s at 10 frames/s, frame N a grey of its own
// level, with a 440 Hz tone. Playback is read back from the program output.
// A heavier one (30 frames/s, the grey patch on noise) is for a decoder
// that falls behind.
namespace {

using procstatus::statusKb;

} // namespace

class TestCaptureMedia : public QObject {
    Q_OBJECT

    std::unique_ptr<ObsTestEnv> env;
    std::unique_ptr<FrameGrabber> grabber;
    QTemporaryDir dir;
    QString clip, heavyClip;
    double heavyShare = 0; // of a CPU that playing the heavy clip takes
    double decodeShare = 0; // of it, decoding

    std::mutex seenMutex;
    QVector<int> seen; // the red of the probed pixel in each output frame
    std::atomic<qint64> grabbedMs{0}; // when the newest frame grabbed was composed

    // The grey of frame N is luma N*step+20 (11 in the light clip, 3 in the
    // heavy one); the output is full-range BGRA. -1: nothing shown.
    static int frameIndexOf(const QColor &c, int step = 11)
    {
        const double luma = c.red() * 219.0 / 255.0 + 16.0;
        return c.red() < 3 ? -1 : int(std::lround((luma - 20.0) / step));
    }

    int shownIndex() { return frameIndexOf(grabber->pixel(32, 32)); }

    // The frame index shown in each output frame since the last call.
    QVector<int> takeSeen(int step = 11)
    {
        std::lock_guard<std::mutex> g(seenMutex);
        QVector<int> s;
        for (int red : seen)
            s << frameIndexOf(QColor(red, red, red), step);
        seen.clear();
        return s;
    }

    // Waits until a frame composed after the clip's end has reached the
    // grabber, and so every frame before it (its thread may run seconds
    // behind the clip on a busy machine, and the black from before the clip
    // proves nothing), and until the grabber shows black.
    bool endReachedTheGrabber(MediaSignals &sig)
    {
        const double endedMs = sig.msOf("media_ended").value(0);
        return QTest::qWaitFor([&] { return double(grabbedMs.load()) > endedMs; }, FrameGrabber::waitMs) &&
               grabber->waitForPixel(32, 32, QColor(0, 0, 0), 3);
    }

    // Owned by the caller's scope, so that a check that fails midway does not
    // leave the source behind.
    OBSSourceAutoRelease mediaSource(const QString &file, bool looping, bool clearOnEnd)
    {
        obs_data_t *s = obs_data_create();
        obs_data_set_bool(s, "is_local_file", true);
        obs_data_set_string(s, "local_file", file.toUtf8().constData());
        obs_data_set_bool(s, "looping", looping);
        obs_data_set_bool(s, "clear_on_media_end", clearOnEnd);
        obs_data_set_bool(s, "restart_on_activate", false);
        OBSSourceAutoRelease src = obs_source_create("ffmpeg_source", "media", s, nullptr);
        obs_data_release(s);
        return src;
    }

    // Idle, the player is sure of a tenth of a CPU, far more than the light
    // clip needs, so that what is checked is the player and not how a busy
    // machine runs its thread; starved, it gets 40 % of what decoding the
    // heavy clip needs, beside what the rest of its playing needs.
    std::unique_ptr<ThreadShare> playerShare(pid_t player, bool starved) const
    {
        const double rest = std::max(0.0, heavyShare - decodeShare);
        return std::make_unique<ThreadShare>(player, starved ? rest + decodeShare / 2.5 : 0.1);
    }

    // A source with nothing to play yet, and its player's thread.
    OBSSourceAutoRelease idlePlayer(bool looping, pid_t &thread)
    {
        const QSet<pid_t> before = ThreadShare::threadsNamed("zenta media");
        OBSSourceAutoRelease src = mediaSource(QString(), looping, true);
        QElapsedTimer wait;
        wait.start();
        while (!(thread = ThreadShare::newThread("zenta media", before)) && wait.elapsed() < 5000)
            QTest::qWait(10);
        return src;
    }

    void play(obs_source_t *src, const QString &file)
    {
        obs_data_t *s = obs_data_create();
        obs_data_set_string(s, "local_file", file.toUtf8().constData());
        obs_source_update(src, s);
        obs_data_release(s);
    }

private slots:
    void initTestCase()
    {
        obsLog.install();
        ObsTestEnv::Video video;
        video.width = 128;
        video.height = 72;
        env = std::make_unique<ObsTestEnv>(video);
        QVERIFY2(env->ok(), qPrintable(env->error()));
        QVERIFY(typeExists("ffmpeg_source"));
        QVERIFY(obs_get_source_output_flags("ffmpeg_source") & OBS_SOURCE_CONTROLLABLE_MEDIA);

        QVERIFY(dir.isValid());
        clip = dir.filePath("clip.mp4");
        QProcess ff;
        ff.start("ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i",
                            "color=c=black:s=64x64:r=10:d=2,format=yuv420p,geq=lum='N*11+20':cb=128:cr=128", "-f",
                            "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=2", "-c:v", "libx264",
                            "-preset", "ultrafast", "-qp", "0", "-g", "10", "-c:a", "aac", "-shortest", clip});
        QVERIFY(ff.waitForFinished(30000));
        QVERIFY2(ff.exitCode() == 0, ff.readAllStandardError().constData());
        // Lossless noise: several milliseconds a frame to decode.
        heavyClip = dir.filePath("heavy.mp4");
        QString error;
        QVERIFY2(runFfmpeg({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=2", "-filter_complex",
                            "color=c=black:s=64x64:r=30:d=2,format=yuv420p,geq=lum='N*3+20':cb=128:cr=128[index];"
                            "color=c=gray:s=640x360:r=30:d=2,format=yuv420p,noise=alls=100:allf=t+u[noise];"
                            "[noise][index]overlay=0:0[v]",
                            "-map", "[v]", "-map", "0:a", "-c:v", "libx264", "-preset", "ultrafast", "-qp", "0", "-g",
                            "30", "-c:a", "aac", "-shortest", heavyClip},
                           &error),
                 qPrintable(error));
        // What decoding it takes on one thread.
        QProcess bench;
        bench.setProcessChannelMode(QProcess::MergedChannels);
        bench.start("ffmpeg", {"-threads", "1", "-benchmark", "-i", heavyClip, "-an", "-f", "null", "-"});
        QVERIFY(bench.waitForFinished(60000));
        const QRegularExpressionMatch utime =
            QRegularExpression("utime=([0-9.]+)s").match(QString::fromUtf8(bench.readAllStandardOutput()));
        QVERIFY(utime.hasMatch());
        decodeShare = utime.captured(1).toDouble() / 2.0;

        grabber = std::make_unique<FrameGrabber>();
        grabber->setTimedObserver([this](const QImage &img, qint64 composedMs) {
            std::lock_guard<std::mutex> g(seenMutex);
            seen << QColor::fromRgba(img.pixel(32, 32)).red();
            grabbedMs = composedMs;
        });

        // What this player's thread spends on playing the heavy clip,
        // played once with nothing held back: decoding, and reading and
        // handing on what it decoded, which no hurry leaves out (in a
        // sanitizer's build, whose allocator maps fresh pages for every large
        // packet, that part is larger than decoding).
        TestScene scene;
        pid_t player = 0;
        OBSSourceAutoRelease src = idlePlayer(false, player);
        QVERIFY(player);
        MediaSignals sig(src);
        scene.add(src);
        const double before = cpuMs(player);
        play(src, heavyClip);
        QTRY_VERIFY_WITH_TIMEOUT(sig.count("media_ended") == 1, 20000);
        heavyShare = (cpuMs(player) - before) / 2000.0;
        // None of its pictures is left on the way to the grabber.
        QVERIFY(endReachedTheGrabber(sig));
        takeSeen();
        QVERIFY2(heavyShare > 0.01, qPrintable(QString::number(heavyShare)));
        qInfo("the player takes %.2f of a CPU to play the heavy clip, of which decoding %.2f", heavyShare,
              decodeShare);
    }

    void cleanupTestCase()
    {
        grabber.reset();
        env.reset();
        obsLog.uninstall();
    }

    void playsTheWholeClip_data()
    {
        QTest::addColumn<bool>("starved");
        QTest::addColumn<int>("holdMs");
        QTest::newRow("idle") << false << 0;
        // The heavy clip decoded on 40 % of the CPU it needs falls behind.
        QTest::newRow("decoding starved") << true << 0;
        // The player's thread held up from 1.6 s to past the clip's end.
        QTest::newRow("held up at its end") << false << 700;
    }

    // The clip plays at its own pace, for its duration, with its audio, and
    // the media signals report start and end. Every frame is shown once in
    // order, except those the player left out because they came too late.
    void playsTheWholeClip()
    {
        QFETCH(bool, starved);
        QFETCH(int, holdMs);
        const int frames = starved ? 60 : 20;
        const int step = starved ? 3 : 11;
        TestScene scene;
        pid_t player = 0;
        OBSSourceAutoRelease src = idlePlayer(false, player);
        QVERIFY(player);
        MediaSignals sig(src);
        AudioProbe audio(src, holdMs, 1600);
        scene.add(src);
        auto share = playerShare(player, starved);
        QVERIFY2(share->ok(), qPrintable(share->error()));
        const PlayedFrames before = PlayedFrames::of(src);
        takeSeen();
        const uint32_t laggedBefore = obs_get_lagged_frames();
        const double waitedBefore = runQueueWaitMs(player);
        play(src, starved ? heavyClip : clip);
        QTRY_VERIFY_WITH_TIMEOUT(sig.count("media_ended") == 1, 20000);
        const double played = sig.msBetween("media_started", "media_ended");
        const double waited = runQueueWaitMs(player) - waitedBefore;
        share.reset();
        const PlayedFrames after = PlayedFrames::of(src);
        const long long shownByPlayer = after.shown - before.shown;
        const long long dropped = after.dropped - before.dropped;
        const long long late = after.late - before.late;
        QTRY_COMPARE(obs_source_get_width(src), 0u);
        // "clear_on_media_end": nothing is shown after the end.
        QVERIFY(endReachedTheGrabber(sig));
        const QVector<int> shown = takeSeen(step);
        // Clip frames (10 a second) that fell into output frames libobs drew
        // late (30 a second): those pictures were never drawn. Read once a
        // frame composed after the end is out: libobs counts a stall of its
        // renderer (held, e.g., while the player's thread is held inside
        // libobs's sound output) only when it draws the next frame.
        const int missedByRenderer = int(obs_get_lagged_frames() - laggedBefore) * frames / 60;

        QCOMPARE(obs_source_media_get_duration(src), qint64(2000));
        QCOMPARE(obs_source_media_get_state(src), OBS_MEDIA_STATE_ENDED);
        QCOMPARE(sig.all().first(), QString("media_started"));
        // The end may come as late as the machine runs the player's thread;
        // a clip played slower than its pace takes seconds more.
        QVERIFY2(played > 1950 && played < 2500, qPrintable(QString("played in %1 ms; the player's thread waited %2 ms "
                                                                    "for a CPU; %3 audio blocks")
                                                                .arg(played).arg(waited).arg(audio.blocks)));

        QVector<int> distinct;
        for (int i : shown)
            if (i >= 0 && (distinct.isEmpty() || distinct.last() != i))
                distinct << i;
        const QString report = QString("shown: %1; the player showed %2 (%6 late) and left out %3; %4 missed by "
                                       "the renderer; played in %5 ms; the player's thread waited %7 ms for a CPU")
                                   .arg(QStringList([&] {
                                            QStringList l;
                                            for (int i : shown)
                                                l << QString::number(i);
                                            return l;
                                        }())
                                            .join(' '))
                                   .arg(shownByPlayer)
                                   .arg(dropped)
                                   .arg(missedByRenderer)
                                   .arg(played)
                                   .arg(late)
                                   .arg(waited);
        QVERIFY2(shownByPlayer + dropped == frames, qPrintable(report));
        QVERIFY2(std::is_sorted(distinct.begin(), distinct.end()), qPrintable(report));
        if (starved)
            QVERIFY2(dropped > 0, qPrintable("the player kept up, so it was not slowed; " + report));
        else
            QVERIFY2(!distinct.isEmpty() && distinct.size() >= frames - dropped - late - missedByRenderer,
                     qPrintable(report));

        // All of the sound is handed over, also when it is late (the mix
        // waits for late sound): every block, to the clip's end.
        const QString sound = QString("%1 blocks of sound reaching %2 ms, the longest gap %3 ms; ")
                                  .arg(audio.blocks)
                                  .arg(audio.reachedMs())
                                  .arg(audio.longestGapMs());
        QVERIFY2(audio.reachedMs() > 1950 && audio.longestGapMs() < 10, qPrintable(sound + report));
        QVERIFY2(audio.peakMilli > 100, qPrintable(QString::number(audio.peakMilli)));

    }

    void controls()
    {
        TestScene scene;
        OBSSourceAutoRelease src = mediaSource(clip, false, false);
        MediaSignals sig(src);
        scene.add(src);
        QTRY_VERIFY(obs_source_media_get_time(src) >= 400);

        obs_source_media_play_pause(src, true);
        QTRY_COMPARE(obs_source_media_get_state(src), OBS_MEDIA_STATE_PAUSED);
        QCOMPARE(sig.count("media_pause"), 1);
        QVERIFY(grabber->waitForFrames(2));
        const int pausedAt = shownIndex();
        const qint64 pausedTime = obs_source_media_get_time(src);
        // The program's next 12 frames: the clip would have shown 4 more.
        QVERIFY(grabber->waitForFrames(12));
        QCOMPARE(shownIndex(), pausedAt);
        QCOMPARE(obs_source_media_get_time(src), pausedTime);

        // Seeking while paused shows the frame sought and stays paused.
        obs_source_media_set_time(src, 1500);
        QTRY_COMPARE(obs_source_media_get_time(src), qint64(1500));
        QVERIFY2(grabber->waitFor([&](const QImage &img) {
            return frameIndexOf(QColor::fromRgba(img.pixel(32, 32))) == 15;
        }),
                 qPrintable(QString::number(shownIndex())));
        QCOMPARE(obs_source_media_get_state(src), OBS_MEDIA_STATE_PAUSED);

        obs_source_media_play_pause(src, false);
        QCOMPARE(sig.count("media_play"), 1);
        QTRY_VERIFY(obs_source_media_get_time(src) >= 1700);
        QTRY_COMPARE_WITH_TIMEOUT(obs_source_media_get_state(src), OBS_MEDIA_STATE_ENDED, 3000);
        // Without "clear_on_media_end" the last frame stays.
        QVERIFY(grabber->waitForFrames(2));
        QCOMPARE(shownIndex(), 19);

        // The first start may come before the signals were connected (the
        // player opens the clip on its own thread): count from here.
        const int startedBefore = sig.count("media_started");
        obs_source_media_restart(src);
        QTRY_COMPARE(obs_source_media_get_state(src), OBS_MEDIA_STATE_PLAYING);
        QCOMPARE(sig.count("media_restart"), 1);
        QTRY_COMPARE(sig.count("media_started"), startedBefore + 1);
        QVERIFY(grabber->waitFor([&](const QImage &img) {
            const int i = frameIndexOf(QColor::fromRgba(img.pixel(32, 32)));
            return i >= 0 && i < 5;
        }));

        obs_source_media_stop(src);
        QTRY_COMPARE(obs_source_media_get_state(src), OBS_MEDIA_STATE_STOPPED);
        QCOMPARE(sig.count("media_stopped"), 1);
        QCOMPARE(obs_source_media_get_time(src), qint64(0));
        QVERIFY(grabber->waitForPixel(32, 32, QColor(0, 0, 0), 3));

        // Play from stopped starts at the beginning.
        obs_source_media_play_pause(src, false);
        QTRY_COMPARE(obs_source_media_get_state(src), OBS_MEDIA_STATE_PLAYING);
        QTRY_COMPARE(sig.count("media_started"), startedBefore + 2);
    }

    void loops_data()
    {
        QTest::addColumn<bool>("starved");
        QTest::newRow("idle") << false;
        QTest::newRow("decoding starved") << true;
    }

    // Each round starts when the last one ends, however slow decoding is.
    void loops()
    {
        QFETCH(bool, starved);
        TestScene scene;
        pid_t player = 0;
        OBSSourceAutoRelease src = idlePlayer(true, player);
        QVERIFY(player);
        MediaSignals sig(src);
        scene.add(src);
        auto share = playerShare(player, starved);
        QVERIFY2(share->ok(), qPrintable(share->error()));
        takeSeen();
        const double waitedBefore = runQueueWaitMs(player);
        play(src, starved ? heavyClip : clip);
        QTRY_VERIFY_WITH_TIMEOUT(sig.count("media_started") >= 3, 20000);
        const double waited = runQueueWaitMs(player) - waitedBefore;
        // Rounds follow each other at the clip's pace, without drifting.
        const QVector<double> starts = sig.msOf("media_started");
        for (int i = 1; i < 3; ++i)
            QVERIFY2(std::abs(starts[i] - starts[0] - 2000 * i) < 500,
                     qPrintable(QString("round %1 %2 ms after the first; the player's thread waited %3 ms for a CPU")
                                    .arg(i + 1)
                                    .arg(starts[i] - starts[0])
                                    .arg(waited)));
        share.reset();
        // The first half of a round (frames 2 to 9 of the light clip).
        const int step = starved ? 3 : 11, perTenth = starved ? 3 : 1;
        QVERIFY(grabber->waitFor([&](const QImage &img) {
            const int i = frameIndexOf(QColor::fromRgba(img.pixel(32, 32)), step);
            return i >= 2 * perTenth && i < 10 * perTenth;
        }));
        QCOMPARE(sig.count("media_ended"), 0);
        QCOMPARE(obs_source_media_get_state(src), OBS_MEDIA_STATE_PLAYING);
        const QVector<int> shown = takeSeen();
        if (!starved) {
            // Frame 19 is followed by frame 0 again.
            const int last = shown.lastIndexOf(19);
            QVERIFY(last >= 0);
            bool wrapped = false;
            for (int i = last + 1; i < shown.size() && !wrapped; ++i)
                wrapped = shown[i] >= 0 && shown[i] < 3;
            QVERIFY(wrapped);
            QVERIFY(!shown.mid(last).contains(-1));
        }

        // Turning looping off lets the current round end.
        obs_data_t *s = obs_data_create();
        obs_data_set_bool(s, "looping", false);
        obs_source_update(src, s);
        obs_data_release(s);
        QTRY_VERIFY_WITH_TIMEOUT(sig.count("media_ended") == 1, 4000);
    }

    // An address instead of a local file, and restart when the source is
    // shown again.
    void inputAndRestartOnActivate()
    {
        obs_data_t *s = obs_data_create();
        obs_data_set_bool(s, "is_local_file", false);
        obs_data_set_string(s, "input", clip.toUtf8().constData());
        obs_data_set_bool(s, "restart_on_activate", true);
        obs_data_set_bool(s, "clear_on_media_end", false);
        OBSSourceAutoRelease src = obs_source_create("ffmpeg_source", "media", s, nullptr);
        obs_data_release(s);
        MediaSignals sig(src);
        {
            TestScene scene;
            scene.add(src);
            QTRY_COMPARE(obs_source_media_get_duration(src), qint64(2000));
            obs_source_media_set_time(src, 1800);
            QTRY_COMPARE_WITH_TIMEOUT(obs_source_media_get_state(src), OBS_MEDIA_STATE_ENDED, 3000);
        }
        QTRY_VERIFY(!obs_source_active(src));
        // libobs calls the (de)activation on its next video tick.
        QVERIFY(settled::videoFrame());
        const int started = sig.count("media_started");
        TestScene again;
        again.add(src);
        QTRY_COMPARE(sig.count("media_started"), started + 1);
        QCOMPARE(obs_source_media_get_state(src), OBS_MEDIA_STATE_PLAYING);
        QVERIFY(obs_source_media_get_time(src) < 1000);
    }

    // A server that accepts but never answers: removing the source does not
    // wait for the network.
    void stalledInputDoesNotHoldUpRemoval()
    {
        const int listener = socket(AF_INET, SOCK_STREAM, 0);
        QVERIFY(listener >= 0);
        sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        QCOMPARE(bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
        QCOMPARE(listen(listener, 4), 0);
        socklen_t len = sizeof(addr);
        getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len);
        const QString url = QString("http://127.0.0.1:%1/stream.flv").arg(ntohs(addr.sin_port));

        obs_data_t *s = obs_data_create();
        obs_data_set_bool(s, "is_local_file", false);
        obs_data_set_string(s, "input", url.toUtf8().constData());
        OBSSourceAutoRelease src = obs_source_create("ffmpeg_source", "stalled", s, nullptr);
        obs_data_release(s);
        QTRY_COMPARE(obs_source_media_get_state(src), OBS_MEDIA_STATE_OPENING);
        QTest::qWait(300);
        // The playing thread gives up the read at once (and says so), so the
        // source can go; without that it would sit in the read for seconds.
        QElapsedTimer timer;
        timer.start();
        src = nullptr;
        QTRY_COMPARE_WITH_TIMEOUT(obsLog.mentioning(url).size(), 1, 3000);
        QVERIFY(timer.elapsed() < 3000);
        ::close(listener);
    }

    void badInputGivesAnEmptySource_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("content");
        QTest::newRow("missing") << "missing.mp4" << QByteArray();
        QTest::newRow("empty") << "empty.mp4" << QByteArray("");
        QTest::newRow("garbage") << "garbage.mp4" << QByteArray(4096, '\x5a');
        QTest::newRow("text") << "notes.mkv" << QByteArray("this is not a video\n");
        // Opening either would block the source's thread (and its end) for good.
        QTest::newRow("a FIFO") << "fifo.mp4" << QByteArray("<fifo>");
        QTest::newRow("a folder") << "folder.mp4" << QByteArray("<folder>");
        // Past the picture bounds (8192 x 8192 pixels in all): a few hundred
        // KB that decode to gigabytes.
        QTest::newRow("a TIFF of 16000 x 16000") << "wall.tif" << bigpictures::tiff(16000, 16000);
        QTest::newRow("a PNG of 12000 x 12000") << "wall.png" << bigpictures::png(12000, 12000);
    }

    void badInputGivesAnEmptySource()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, content);
        const QString path = dir.filePath(name);
        if (content == "<fifo>") {
            QVERIFY(mkfifo(QFile::encodeName(path).constData(), 0600) == 0);
        } else if (content == "<folder>") {
            QVERIFY(QDir().mkpath(path));
        } else if (name != "missing.mp4") {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(content);
        }
        TestScene scene;
        {
            QFile refs("/proc/self/clear_refs"); // the peak starts again from here
            if (refs.open(QIODevice::WriteOnly))
                refs.write("5");
        }
        const long before = statusKb("VmRSS");
        OBSSourceAutoRelease src = mediaSource(path, false, true);
        QVERIFY(src);
        scene.add(src);
        QTRY_COMPARE(obs_source_media_get_state(src), OBS_MEDIA_STATE_ERROR);
        QTRY_COMPARE(obsLog.mentioning(path).size(), 1);
        QVERIFY(obsLog.mentioning(path).first().contains("cannot play"));
        const long grown = (statusKb("VmHWM") - before) / 1024;
        QVERIFY2(grown < memoryBoundMb(64), qPrintable(QString("peak %1 MB above the process before").arg(grown)));
        QCOMPARE(obs_source_get_width(src), 0u);
        // The controls do nothing harmful.
        obs_source_media_play_pause(src, false);
        obs_source_media_set_time(src, 500);
        obs_source_media_stop(src);
        obs_source_media_restart(src);
        QVERIFY(grabber->waitForFrames(3));
        QCOMPARE(obs_source_get_width(src), 0u);
        QCOMPARE(obs_source_media_get_duration(src), qint64(0));
    }
};

QTEST_GUILESS_MAIN(TestCaptureMedia)
#include "test_capture_media.moc"
