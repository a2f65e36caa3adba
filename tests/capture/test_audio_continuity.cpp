#include <QtTest>

#include "../modules/OutputFixture.h"
#include "AudioLevels.h"
#include "LibobsLog.h"
#include "ObsTestEnv.h"
#include "PulseServer.h"

#include <obs.h>

#include <QElapsedTimer>
#include <QProcess>
#include <QThread>
#include <QTimer>
#include <QTemporaryDir>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>

namespace {

LibobsLog obsLog;

// The decoded first audio channel of a file, as 48 kHz floats.
QVector<float> decodeAudio(const QString &file, QString *error)
{
    QProcess ff;
    ff.start("ffmpeg", {"-v", "error", "-i", file, "-vn", "-ac", "1", "-ar", "48000", "-f", "f32le", "-"});
    if (!ff.waitForFinished(60000) || ff.exitCode() != 0) {
        *error = QString::fromUtf8(ff.readAllStandardError());
        return {};
    }
    const QByteArray bytes = ff.readAllStandardOutput();
    QVector<float> samples(bytes.size() / int(sizeof(float)));
    memcpy(samples.data(), bytes.constData(), size_t(samples.size()) * sizeof(float));
    return samples;
}

struct Gap {
    double seconds = 0; // the longest run without sound
    double at = 0;      // where it started
    int count = 0;      // runs of 20 ms or more
};

// Runs where every sample stays under the threshold. A 440 Hz tone crosses
// zero every 1.1 ms, so only a real hole in the sound lasts 20 ms.
Gap silentRuns(const QVector<float> &samples, int from, int to)
{
    Gap gap;
    int runStart = -1;
    auto close = [&](int end) {
        if (runStart < 0)
            return;
        const double length = double(end - runStart) / 48000.0;
        if (length >= 0.020)
            ++gap.count;
        if (length > gap.seconds) {
            gap.seconds = length;
            gap.at = runStart / 48000.0;
        }
        runStart = -1;
    };
    for (int i = from; i < to; ++i) {
        if (std::fabs(samples[i]) < 0.02f) {
            if (runStart < 0)
                runStart = i;
        } else {
            close(i);
        }
    }
    close(to);
    return gap;
}

// The first channel of one of libobs's mixes, block by block by its time.
class MixTap {
public:
    explicit MixTap(size_t mix) : mix(mix) { obs_add_raw_audio_callback(mix, nullptr, &MixTap::onAudio, this); }
    ~MixTap() { obs_remove_raw_audio_callback(mix, &MixTap::onAudio, this); }
    MixTap(const MixTap &) = delete;
    MixTap &operator=(const MixTap &) = delete;

    std::map<uint64_t, QVector<float>> blocks() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return received;
    }

private:
    static void onAudio(void *param, size_t, audio_data *data)
    {
        auto *tap = static_cast<MixTap *>(param);
        const auto *samples = reinterpret_cast<const float *>(data->data[0]);
        std::lock_guard<std::mutex> lock(tap->mutex);
        // About ten seconds, the latest.
        if (tap->received.size() >= 500)
            tap->received.erase(tap->received.begin());
        tap->received[data->timestamp] = QVector<float>(samples, samples + data->frames);
    }

    const size_t mix;
    mutable std::mutex mutex;
    std::map<uint64_t, QVector<float>> received;
};

// The blocks both mixes hold, each mix's samples one after the other.
std::pair<QVector<float>, QVector<float>> commonBlocks(const MixTap &a, const MixTap &b)
{
    const auto first = a.blocks(), second = b.blocks();
    std::pair<QVector<float>, QVector<float>> out;
    for (const auto &[ts, samples] : first) {
        const auto other = second.find(ts);
        if (other == second.end() || other->second.size() != samples.size())
            continue;
        out.first += samples;
        out.second += other->second;
    }
    return out;
}

// Where each click starts: the first loud sample after 50 ms without one.
QVector<int> clickStarts(const QVector<float> &samples)
{
    QVector<int> starts;
    int lastLoud = -2400;
    for (int i = 0; i < samples.size(); ++i) {
        if (std::fabs(samples[i]) <= 0.3f)
            continue;
        if (i - lastLoud >= 2400)
            starts << i;
        lastLoud = i;
    }
    return starts;
}

// What a recording of a microphone holds.
struct Recorded {
    bool ok = false;
    QString error;
    QVector<float> samples;    // its sound
    double pictureSeconds = 0; // its frames at the frame rate
    double seconds = 0;        // from the start signal to the stop
    int jumps = 0;             // timestamp jumps libobs logged for the microphone
};

} // namespace

// A microphone on PulseAudio records a continuous tone for 20 s without a
// hole: the capture's timestamps follow the samples the server delivers.
class TestAudioContinuity : public QObject {
    Q_OBJECT

    QTemporaryDir dir;
    PulseServer server{dir.path() + "/pulse"};
    std::unique_ptr<ObsTestEnv> env;
    obs_encoder_t *video = nullptr;
    obs_encoder_t *audio = nullptr;
    QString tone;
    QString clicks;

    // Records `device` for `ms` with the tone encoders; `tap`, when given,
    // hears each block of the microphone on the thread that delivers it.
    Recorded recordMicrophone(const QString &device, int ms, obs_source_audio_capture_t tap = nullptr)
    {
        Recorded r;
        obs_data_t *settings = obs_data_create();
        obs_data_set_string(settings, "device_id", device.toUtf8().constData());
        obs_source_t *mic = obs_source_create("wasapi_input_capture", "continuity mic", settings, nullptr);
        obs_data_release(settings);
        obs_set_output_source(3, mic);
        const QString jumpLine = "Audio timestamp for 'continuity mic' exceeded";
        const int jumpsBefore = obsLog.mentioning(jumpLine).size();
        {
            SourceLevel level(mic);
            QElapsedTimer wait;
            wait.start();
            while (level.last() <= 0.1f && wait.elapsed() < 10000)
                QTest::qWait(20);
        }
        if (tap)
            obs_source_add_audio_capture_callback(mic, tap, nullptr);

        const QString file = dir.filePath(QString("continuity-%1-%2.mkv").arg(device).arg(ms));
        obs_output_t *out = recordingOutput(file, "continuity record", video, audio);
        QElapsedTimer clock;
        clock.start();
        OutputEvents events(out);
        if (obs_output_start(out)) {
            QTest::qWait(ms);
            const qint64 stoppedAt = clock.elapsed();
            obs_output_stop(out);
            QElapsedTimer wait;
            wait.start();
            while ((events.count("stop") == 0 || obs_output_active(out)) && wait.elapsed() < 20000)
                QTest::qWait(50);
            r.seconds = (stoppedAt - events.firstAt("start")) / 1000.0;
            r.ok = events.count("stop") == 1 && events.stopCode() == OBS_OUTPUT_SUCCESS;
            r.error = events.describe();
        } else {
            r.error = obs_output_get_last_error(out);
        }
        obs_output_release(out);
        if (tap)
            obs_source_remove_audio_capture_callback(mic, tap, nullptr);
        obs_set_output_source(3, nullptr);
        obs_source_release(mic);
        r.jumps = obsLog.mentioning(jumpLine).size() - jumpsBefore;
        if (!r.ok)
            return r;

        QString error;
        r.samples = decodeAudio(file, &error);
        obs_video_info ovi = {};
        obs_get_video_info(&ovi);
        const Probe p = ffprobe(file, true);
        r.pictureSeconds = p.videoFrames * double(ovi.fps_den) / ovi.fps_num;
        r.ok = !r.samples.isEmpty() && p.ok;
        r.error = error + p.error;
        return r;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(dir.isValid());
        QDir().mkpath(dir.path() + "/pulse");
        server.useInThisProcess();
        // The microphones: a virtual source that hears a null sink, and the
        // server's own sine generator.
        QVERIFY2(server.start({"module-null-sink sink_name=feed",
                              "module-virtual-source source_name=vmic master=feed.monitor",
                              "module-sine-source source_name=sinemic frequency=440"}),
                 qPrintable(server.error()));
        tone = dir.filePath("tone.wav");
        QProcess ff;
        ff.start("ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i",
                            "aevalsrc=0.5*sin(2*PI*440*t)|0.5*sin(2*PI*440*t):s=48000:d=40", tone});
        QVERIFY(ff.waitForFinished(30000));
        QCOMPARE(ff.exitCode(), 0);
        // A 2 ms click every quarter second: where it lands shows the time.
        clicks = dir.filePath("clicks.wav");
        ff.start("ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i",
                            "aevalsrc=0.8*lt(mod(t\\,0.25)\\,0.002):s=48000:d=40", clicks});
        QVERIFY(ff.waitForFinished(30000));
        QCOMPARE(ff.exitCode(), 0);

        obsLog.install();
        ObsTestEnv::Video small;
        small.width = 320;
        small.height = 180;
        env = std::make_unique<ObsTestEnv>(small);
        QVERIFY2(env->ok(), qPrintable(env->error()));
        video = makeStreamVideoEncoder("continuity_h264", 300);
        audio = makeAudioEncoder("continuity_aac");
        QVERIFY(video && audio);
    }

    void cleanupTestCase()
    {
        obs_encoder_release(video);
        obs_encoder_release(audio);
        env.reset();
        server.stop();
        obsLog.uninstall();
    }

    void toneHasNoHoles_data()
    {
        QTest::addColumn<QString>("device");
        QTest::addColumn<bool>("feed");
        QTest::newRow("virtual source of a null sink") << "vmic" << true;
        QTest::newRow("sine source") << "sinemic" << false;
    }

    void toneHasNoHoles()
    {
        QFETCH(QString, device);
        QFETCH(bool, feed);

        QProcess player;
        if (feed) {
            // A deep buffer: the feed itself must not run dry under load.
            player.start("paplay", {"-d", "feed", "--latency-msec=1000", tone});
            QVERIFY(player.waitForStarted(5000));
        }
        const Recorded r = recordMicrophone(device, 20000);
        player.kill(); // its own pid
        player.waitForFinished(3000);
        QVERIFY2(r.ok, qPrintable(r.error));
        QVERIFY2(r.samples.size() > 48000 * 19, qPrintable(QString::number(r.samples.size())));
        // The edges of the file are the start and end of the recording, not
        // of the sound.
        const Gap gap = silentRuns(r.samples, 4800, r.samples.size() - 4800);
        qInfo("%s: %.2f s recorded, longest hole %.1f ms at %.2f s, %d holes of 20 ms or more, %d timestamp jumps logged",
              qPrintable(device), r.samples.size() / 48000.0, gap.seconds * 1000.0, gap.at, gap.count, r.jumps);
        QVERIFY2(gap.seconds <= 0.020, qPrintable(QString("a hole of %1 ms at %2 s (%3 holes)")
                                                      .arg(gap.seconds * 1000.0)
                                                      .arg(gap.at)
                                                      .arg(gap.count)));
    }

    void heldBackCaptureLeavesNoHole_data()
    {
        QTest::addColumn<int>("holdMs");
        QTest::addColumn<int>("holds");
        QTest::addColumn<int>("longestHoleMs");
        QTest::newRow("a third of a second, twice") << 350 << 2 << 20;
        // Held longer than the mix waits (500 ms): only what is that late
        // is lost, and the sound after it keeps its time.
        QTest::newRow("0.9 s, past the mix's wait") << 900 << 1 << 900 - 500 + 60;
    }

    // A busy machine holds the capture's reading back now and then (here a
    // taker of the microphone's sound holds the reading thread at 2 s and
    // 4 s after the microphone's first block): the sound held back still
    // reaches the mix where it is in time, and the recording keeps all of its
    // picture to the stop.
    void heldBackCaptureLeavesNoHole()
    {
        QFETCH(int, holdMs);
        QFETCH(int, holds);
        QFETCH(int, longestHoleMs);
        static QElapsedTimer since;
        static int held = 0, toHold = 0, holdFor = 0;
        since.invalidate();
        held = 0;
        toHold = holds;
        holdFor = holdMs;
        struct Hold {
            static void take(void *, obs_source_t *, const audio_data *, bool)
            {
                if (!since.isValid())
                    since.start();
                if (held < toHold && since.elapsed() >= 2000 * (held + 1)) {
                    ++held;
                    QThread::msleep(uint64_t(holdFor));
                }
            }
        };
        const Recorded r = recordMicrophone("sinemic", 6000, Hold::take);
        QVERIFY2(r.ok, qPrintable(r.error));
        QCOMPARE(held, holds);
        const Gap gap = silentRuns(r.samples, 4800, r.samples.size() - 4800);
        qInfo("held back: %.2f s of sound and %.2f s of picture for %.2f s recorded, longest hole %.1f ms at %.2f s",
              r.samples.size() / 48000.0, r.pictureSeconds, r.seconds, gap.seconds * 1000.0, gap.at);
        QVERIFY2(gap.seconds <= longestHoleMs / 1000.0,
                 qPrintable(QString("a hole of %1 ms at %2 s").arg(gap.seconds * 1000.0).arg(gap.at)));
        QVERIFY2(r.pictureSeconds >= r.seconds - 0.15,
                 qPrintable(QString("%1 s of picture for %2 s recorded").arg(r.pictureSeconds).arg(r.seconds)));
        QVERIFY2(r.samples.size() / 48000.0 >= r.seconds - 0.15,
                 qPrintable(QString("%1 s of sound for %2 s recorded").arg(r.samples.size() / 48000.0).arg(r.seconds)));
    }

    // The same device captured twice (a class's own microphone beside the
    // studio's, both on the default device) is one sound: each capture
    // times its blocks by when the server recorded them, so the two line
    // up. Apart, the same tone added at two offsets cancels itself out at
    // some pitches.
    void twoCapturesOfOneDeviceLineUp_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("device");
        QTest::addColumn<int>("holdMs");
        QTest::newRow("microphone") << "wasapi_input_capture" << "vmic" << 0;
        QTest::newRow("desktop audio") << "wasapi_output_capture" << "feed" << 0;
        // The reading held up a little past the mix's wait while the first
        // capture runs alone: a few milliseconds of its sound are too late.
        QTest::newRow("microphone, reading held up before the second") << "wasapi_input_capture" << "vmic" << 580;
    }

    void twoCapturesOfOneDeviceLineUp()
    {
        QFETCH(QString, kind);
        QFETCH(QString, device);
        QFETCH(int, holdMs);

        QProcess player;
        player.start("paplay", {"-d", "feed", "--latency-msec=1000", clicks});
        QVERIFY(player.waitForStarted(5000));
        auto capture = [&](const char *name, int channel, uint32_t mixers) {
            obs_data_t *settings = obs_data_create();
            obs_data_set_string(settings, "device_id", device.toUtf8().constData());
            obs_source_t *source = obs_source_create(kind.toUtf8().constData(), name, settings, nullptr);
            obs_data_release(settings);
            obs_source_set_audio_mixers(source, mixers);
            obs_set_output_source(uint32_t(channel), source);
            return source;
        };
        MixTap firstMix(0), secondMix(1);
        obs_source_t *first = capture("first capture", 3, 1 << 0);
        {
            // Clicks: any block that held one, not the block last seen.
            SourceLevel level(first);
            QTRY_VERIFY_WITH_TIMEOUT(level.loudest() > 0.1f, 10000);
        }
        static std::atomic<int> holdFor{0};
        holdFor = holdMs;
        struct Hold {
            static void take(void *, obs_source_t *, const audio_data *, bool)
            {
                if (const int ms = holdFor.exchange(0))
                    QThread::msleep(uint64_t(ms));
            }
        };
        if (holdMs) {
            obs_source_add_audio_capture_callback(first, Hold::take, nullptr);
            // Held once, then a second of the first capture alone.
            QTest::qWait(holdMs + 1000);
            obs_source_remove_audio_capture_callback(first, Hold::take, nullptr);
            QCOMPARE(holdFor.load(), 0);
        }
        // The second one starts while the first runs, as a class's sources
        // start after the studio's.
        obs_source_t *second = capture("second capture", 4, 1 << 1);
        QVERIFY(first && second);
        auto clicksHeard = [&]() {
            const auto [a, b] = commonBlocks(firstMix, secondMix);
            return std::min(clickStarts(a).size(), clickStarts(b).size());
        };
        QTRY_VERIFY_WITH_TIMEOUT(clicksHeard() >= 12, 20000);
        const auto [a, b] = commonBlocks(firstMix, secondMix);
        obs_set_output_source(3, nullptr);
        obs_set_output_source(4, nullptr);
        obs_source_release(first);
        obs_source_release(second);
        player.kill(); // its own pid
        player.waitForFinished(3000);

        // Each click of the first capture against the nearest of the second,
        // from where the second mix first holds sound: the second capture's
        // sound can begin within a click, and that click's cut start is not
        // where the click is.
        const int secondFrom = int(std::find_if(b.begin(), b.end(), [](float v) { return v != 0.0f; }) - b.begin());
        const QVector<int> inFirst = clickStarts(a), inSecond = clickStarts(b);
        int worst = 0, pairs = 0;
        for (int at : inFirst) {
            if (at < secondFrom)
                continue;
            int nearest = INT_MAX;
            for (int other : inSecond)
                if (std::abs(other - at) < std::abs(nearest))
                    nearest = other - at;
            if (std::abs(nearest) > 6000) // a click the other mix does not hold
                continue;
            ++pairs;
            worst = std::max(worst, std::abs(nearest));
        }
        qInfo("%s: %d clicks compared, the captures apart by up to %.2f ms", qPrintable(device), pairs,
              worst / 48.0);
        QVERIFY2(pairs >= 8, qPrintable(QString::number(pairs)));
        // A quarter of a millisecond: the same 880 Hz tone twice stays within
        // 3 dB of twice its level.
        QVERIFY2(worst <= 12, qPrintable(QString("%1 ms apart").arg(worst / 48.0)));
    }
};

QTEST_GUILESS_MAIN(TestAudioContinuity)
#include "test_audio_continuity.moc"
