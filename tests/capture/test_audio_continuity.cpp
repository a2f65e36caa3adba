#include <QtTest>

#include "../modules/OutputFixture.h"
#include "AudioLevels.h"
#include "LibobsLog.h"
#include "ObsTestEnv.h"
#include "PulseServer.h"

#include <obs.h>

#include <QProcess>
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

private slots:
    void initTestCase()
    {
        QVERIFY(dir.isValid());
        QDir().mkpath(dir.path() + "/pulse");
        server.useInThisProcess();
        // The microphones: a virtual source that hears a null sink, and the
        // server's own sine generator.
        QVERIFY(server.start({"module-null-sink sink_name=feed",
                              "module-virtual-source source_name=vmic master=feed.monitor",
                              "module-sine-source source_name=sinemic frequency=440"}));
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
        obs_data_t *settings = obs_data_create();
        obs_data_set_string(settings, "device_id", device.toUtf8().constData());
        obs_source_t *mic = obs_source_create("wasapi_input_capture", "continuity mic", settings, nullptr);
        obs_data_release(settings);
        QVERIFY(mic);
        obs_set_output_source(3, mic);
        const QString jumpLine = "Audio timestamp for 'continuity mic' exceeded";
        const int jumpsBefore = obsLog.mentioning(jumpLine).size();
        {
            SourceLevel level(mic);
            QTRY_VERIFY_WITH_TIMEOUT(level.last() > 0.1f, 10000);
        }

        const QString file = dir.filePath(QString("continuity-%1.mkv").arg(device));
        obs_data_t *s = obs_data_create();
        obs_data_set_string(s, "path", file.toUtf8().constData());
        obs_output_t *out = obs_output_create("ffmpeg_muxer", "continuity record", s, nullptr);
        obs_data_release(s);
        obs_output_set_video_encoder(out, video);
        obs_output_set_audio_encoder(out, audio, 0);
        OutputEvents events(out);
        QVERIFY2(obs_output_start(out), obs_output_get_last_error(out));
        QTest::qWait(20000);
        obs_output_stop(out);
        QTRY_VERIFY_WITH_TIMEOUT(events.count("stop") == 1 && !obs_output_active(out), 20000);
        obs_output_release(out);
        obs_set_output_source(3, nullptr);
        obs_source_release(mic);
        player.kill(); // its own pid
        player.waitForFinished(3000);

        QString error;
        const QVector<float> samples = decodeAudio(file, &error);
        QVERIFY2(samples.size() > 48000 * 19, qPrintable(QString("%1 samples %2").arg(samples.size()).arg(error)));
        // The edges of the file are the start and end of the recording, not
        // of the sound.
        const Gap gap = silentRuns(samples, 4800, samples.size() - 4800);
        const int jumps = obsLog.mentioning(jumpLine).size() - jumpsBefore;
        qInfo("%s: %.2f s recorded, longest hole %.1f ms at %.2f s, %d holes of 20 ms or more, %d timestamp jumps logged",
              qPrintable(device), samples.size() / 48000.0, gap.seconds * 1000.0, gap.at, gap.count, jumps);
        QVERIFY2(gap.seconds <= 0.020, qPrintable(QString("a hole of %1 ms at %2 s (%3 holes)")
                                                      .arg(gap.seconds * 1000.0)
                                                      .arg(gap.at)
                                                      .arg(gap.count)));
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
        QTest::newRow("microphone") << "wasapi_input_capture" << "vmic";
        QTest::newRow("desktop audio") << "wasapi_output_capture" << "feed";
    }

    void twoCapturesOfOneDeviceLineUp()
    {
        QFETCH(QString, kind);
        QFETCH(QString, device);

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

        // Each click of the first capture against the nearest of the second.
        const QVector<int> inFirst = clickStarts(a), inSecond = clickStarts(b);
        int worst = 0, pairs = 0;
        for (int at : inFirst) {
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
