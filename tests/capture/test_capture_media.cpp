#include <QtTest>

#include <sys/stat.h>

#include "CaptureTestUtil.h"
#include "FrameGrabber.h"
#include "ObsTestEnv.h"

#include <obs.h>
#include <obs.hpp>
#include <util/base.h>

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdarg>
#include <memory>
#include <mutex>

namespace {

LibobsLog obsLog;

const char *const kSignalNames[] = {"media_play",    "media_pause",   "media_started",
                                    "media_stopped", "media_restart", "media_ended"};

// The libobs media signals of one source, in the order they came.
struct MediaSignals {
    obs_source_t *source;
    std::mutex m;
    QStringList names;

    explicit MediaSignals(obs_source_t *s) : source(s) { connectAll<0>(); }
    ~MediaSignals() { disconnectAll<0>(); }

    template <int N> static void onSignal(void *param, calldata_t *)
    {
        auto *self = static_cast<MediaSignals *>(param);
        std::lock_guard<std::mutex> g(self->m);
        self->names << kSignalNames[N];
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
    void clear()
    {
        std::lock_guard<std::mutex> g(m);
        names.clear();
    }
};

// Audio that a source hands to libobs: blocks and peak level.
struct AudioProbe {
    obs_source_t *source;
    std::atomic<int> blocks{0};
    std::atomic<int> peakMilli{0};

    explicit AudioProbe(obs_source_t *s) : source(s) { obs_source_add_audio_capture_callback(s, &onAudio, this); }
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
    }
};

} // namespace

// A clip made with ffmpeg: 2 s at 10 frames/s, frame N a grey of its own
// level, with a 440 Hz tone. Playback is read back from the program output.
class TestCaptureMedia : public QObject {
    Q_OBJECT

    std::unique_ptr<ObsTestEnv> env;
    std::unique_ptr<FrameGrabber> grabber;
    QTemporaryDir dir;
    QString clip;

    std::mutex seenMutex;
    QVector<int> seen; // frame index shown in each output frame (-1: nothing)

    // The grey of frame N is luma N*11+20; the output is full-range BGRA.
    static int frameIndexOf(const QColor &c)
    {
        const double luma = c.red() * 219.0 / 255.0 + 16.0;
        return c.red() < 3 ? -1 : int(std::lround((luma - 20.0) / 11.0));
    }

    int shownIndex() { return frameIndexOf(grabber->pixel(32, 32)); }

    QVector<int> takeSeen()
    {
        std::lock_guard<std::mutex> g(seenMutex);
        QVector<int> s = seen;
        seen.clear();
        return s;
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

        grabber = std::make_unique<FrameGrabber>();
        grabber->setObserver([this](const QImage &img) {
            const int index = frameIndexOf(QColor::fromRgba(img.pixel(32, 32)));
            std::lock_guard<std::mutex> g(seenMutex);
            seen << index;
        });
    }

    void cleanupTestCase()
    {
        grabber.reset();
        env.reset();
        obsLog.uninstall();
    }

    // Every frame is shown once in order, for the clip's duration, with its
    // audio, and the media signals report start and end.
    void playsTheWholeClip()
    {
        TestScene scene;
        OBSSourceAutoRelease src = mediaSource(clip, false, true);
        MediaSignals sig(src);
        AudioProbe audio(src);
        takeSeen();
        const uint32_t laggedBefore = obs_get_lagged_frames();
        scene.add(src);
        QElapsedTimer timer;
        timer.start();
        QTRY_VERIFY_WITH_TIMEOUT(sig.count("media_ended") == 1, 6000);
        // Clip frames (10 a second) that fell into output frames libobs drew
        // late (30 a second): those pictures were never drawn.
        const int missedByRenderer = int(obs_get_lagged_frames() - laggedBefore) / 3;
        const qint64 elapsed = timer.elapsed();
        QTRY_COMPARE(obs_source_get_width(src), 0u);
        const QVector<int> shown = takeSeen();

        QCOMPARE(obs_source_media_get_duration(src), qint64(2000));
        QCOMPARE(obs_source_media_get_state(src), OBS_MEDIA_STATE_ENDED);
        QCOMPARE(sig.all().first(), QString("media_started"));
        QVERIFY2(elapsed > 1700 && elapsed < 3500, qPrintable(QString::number(elapsed)));

        // Each frame in order. The renderer shows the newest frame at 30 fps,
        // so on a loaded machine (the whole suite in parallel, encoders
        // included) a stalled render skips pictures; an idle one shows all
        // 20. The order and the duration hold either way.
        QVector<int> distinct;
        for (int i : shown)
            if (i >= 0 && (distinct.isEmpty() || distinct.last() != i))
                distinct << i;
        QVERIFY2(!distinct.isEmpty() && distinct.first() <= 1 + missedByRenderer && distinct.last() >= 17 &&
                     distinct.size() >= 14 - missedByRenderer,
                 qPrintable(QString("shown: %1").arg(QStringList([&] {
                                QStringList l;
                                for (int i : shown)
                                    l << QString::number(i);
                                return l;
                            }()).join(' ') + QString("; %1 missed by the renderer").arg(missedByRenderer))));
        QVERIFY(std::is_sorted(distinct.begin(), distinct.end()));

        QVERIFY(audio.blocks > 50);
        QVERIFY2(audio.peakMilli > 100, qPrintable(QString::number(audio.peakMilli)));

        // "clear_on_media_end": nothing is shown after the end.
        QVERIFY(grabber->waitForPixel(32, 32, QColor(0, 0, 0), 3));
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
        QTest::qWait(400);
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

        obs_source_media_restart(src);
        QTRY_COMPARE(obs_source_media_get_state(src), OBS_MEDIA_STATE_PLAYING);
        QCOMPARE(sig.count("media_restart"), 1);
        QTRY_COMPARE(sig.count("media_started"), 2);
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
        QTRY_COMPARE(sig.count("media_started"), 3);
    }

    void loops()
    {
        TestScene scene;
        OBSSourceAutoRelease src = mediaSource(clip, true, true);
        MediaSignals sig(src);
        takeSeen();
        scene.add(src);
        QTRY_VERIFY_WITH_TIMEOUT(sig.count("media_started") >= 2, 4000);
        QVERIFY(grabber->waitFor([&](const QImage &img) {
            const int i = frameIndexOf(QColor::fromRgba(img.pixel(32, 32)));
            return i >= 2 && i < 10;
        }));
        QCOMPARE(sig.count("media_ended"), 0);
        QCOMPARE(obs_source_media_get_state(src), OBS_MEDIA_STATE_PLAYING);
        const QVector<int> shown = takeSeen();
        // Frame 19 is followed by frame 0 again.
        const int last = shown.lastIndexOf(19);
        QVERIFY(last >= 0);
        bool wrapped = false;
        for (int i = last + 1; i < shown.size() && !wrapped; ++i)
            wrapped = shown[i] >= 0 && shown[i] < 3;
        QVERIFY(wrapped);
        QVERIFY(!shown.mid(last).contains(-1));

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
        QTest::qWait(200);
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
        OBSSourceAutoRelease src = mediaSource(path, false, true);
        QVERIFY(src);
        scene.add(src);
        QTRY_COMPARE(obs_source_media_get_state(src), OBS_MEDIA_STATE_ERROR);
        QTRY_COMPARE(obsLog.mentioning(path).size(), 1);
        QVERIFY(obsLog.mentioning(path).first().contains("cannot play"));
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
