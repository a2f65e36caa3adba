#include <QtTest>

#include "CaptureTestUtil.h"
#include "ObsTestEnv.h"
#include "PulseServer.h"

#include <obs.h>
#include <util/base.h>

#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <memory>
#include <mutex>
#include <vector>

namespace {

LibobsLog obsLog;

// The RMS level of mix 1 of the program audio, per block.
struct MixLevel {
    std::mutex m;
    std::vector<float> levels;

    MixLevel() { obs_add_raw_audio_callback(0, nullptr, &MixLevel::onAudio, this); }
    ~MixLevel() { obs_remove_raw_audio_callback(0, &MixLevel::onAudio, this); }

    static void onAudio(void *param, size_t, audio_data *audio)
    {
        auto *self = static_cast<MixLevel *>(param);
        const float *s = reinterpret_cast<const float *>(audio->data[0]);
        double sum = 0.0;
        for (uint32_t i = 0; i < audio->frames; ++i)
            sum += double(s[i]) * s[i];
        const float rms = audio->frames ? float(std::sqrt(sum / audio->frames)) : 0.0f;
        std::lock_guard<std::mutex> g(self->m);
        self->levels.push_back(rms);
    }
    void clear()
    {
        std::lock_guard<std::mutex> g(m);
        levels.clear();
    }
    // The highest level of any run of `n` blocks, averaged over the run.
    float sustained(size_t n = 10)
    {
        std::lock_guard<std::mutex> g(m);
        float best = 0.0f;
        for (size_t i = 0; i + n <= levels.size(); ++i) {
            float sum = 0.0f;
            for (size_t j = i; j < i + n; ++j)
                sum += levels[j];
            best = std::max(best, sum / float(n));
        }
        return best;
    }
    size_t blocks()
    {
        std::lock_guard<std::mutex> g(m);
        return levels.size();
    }
    // Whether the last `n` blocks were silent.
    bool lastSilent(size_t n)
    {
        std::lock_guard<std::mutex> g(m);
        return levels.size() >= n && std::all_of(levels.end() - n, levels.end(), [](float l) { return l < 0.01f; });
    }
};

// Puts a source into an output channel for the scope.
struct InChannel {
    uint32_t channel;
    obs_source_t *source;
    InChannel(uint32_t ch, obs_source_t *src) : channel(ch), source(src) { obs_set_output_source(ch, src); }
    ~InChannel()
    {
        obs_set_output_source(channel, nullptr);
        obs_source_release(source);
    }
};

} // namespace

// Audio capture against a PulseAudio server of the test's own: a null sink
// ("zsink", the speakers), a silent null source ("zmic") and a microphone
// ("vmic") that hears what the sink plays. A known tone is played into the
// sink and its level is read back from the program audio.
class TestCaptureAudio : public QObject {
    Q_OBJECT

    std::unique_ptr<ObsTestEnv> env;
    QTemporaryDir dir;
    PulseServer server{dir.path()};
    QString tone;
    QString longTone;

    static obs_source_t *capture(const char *kind, const char *device)
    {
        obs_data_t *s = obs_data_create();
        obs_data_set_string(s, "device_id", device);
        obs_source_t *src = obs_source_create(kind, kind, s, nullptr);
        obs_data_release(s);
        return src;
    }

    static QStringList deviceIds(const char *kind)
    {
        obs_properties_t *props = obs_get_source_properties(kind);
        QStringList ids;
        for (const auto &item : listItems(props, "device_id"))
            ids << item.second;
        obs_properties_destroy(props);
        return ids;
    }

    QProcess *playTone(const QString &sink)
    {
        auto *p = new QProcess(this);
        p->start("paplay", {"-d", sink, tone});
        return p;
    }

    // Our own server: a null sink, a null source, and a microphone that
    // hears the sink.
    bool startServer()
    {
        return server.start({"module-null-sink sink_name=zsink", "module-null-source source_name=zmic",
                             "module-remap-source source_name=vmic master=zsink.monitor"});
    }

private slots:
    void initTestCase()
    {
        QVERIFY(dir.isValid());
        // No server at first: the socket does not exist.
        server.useInThisProcess();
        obsLog.install();
        env = std::make_unique<ObsTestEnv>();
        QVERIFY2(env->ok(), qPrintable(env->error()));
        QVERIFY(typeExists("wasapi_input_capture"));
        QVERIFY(typeExists("wasapi_output_capture"));

        tone = dir.filePath("tone.wav");
        QProcess ff;
        ff.start("ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i",
                            "aevalsrc=0.5*sin(2*PI*440*t)|0.5*sin(2*PI*440*t):s=48000:d=2.5", tone});
        QVERIFY(ff.waitForFinished(20000));
        QCOMPARE(ff.exitCode(), 0);
        longTone = dir.filePath("long-tone.wav");
        ff.start("ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i",
                            "aevalsrc=0.5*sin(2*PI*440*t)|0.5*sin(2*PI*440*t):s=48000:d=60", longTone});
        QVERIFY(ff.waitForFinished(20000));
        QCOMPARE(ff.exitCode(), 0);
    }

    void cleanupTestCase()
    {
        env.reset();
        server.stop();
        obsLog.uninstall();
    }

    void silentWithoutServer()
    {
        for (const char *kind : {"wasapi_input_capture", "wasapi_output_capture"}) {
            obs_source_t *src = capture(kind, "default");
            QVERIFY(src);
            {
                InChannel in(1, src);
                MixLevel level;
                QTRY_VERIFY(level.blocks() > 20);
                QCOMPARE(level.sustained(), 0.0f);
            }
            QVERIFY(deviceIds(kind).isEmpty());
        }
        QCOMPARE(obsLog.mentioning("[wasapi_input_capture] 'wasapi_input_capture': no PulseAudio sound server").size(), 1);
        QCOMPARE(obsLog.mentioning("[wasapi_output_capture] 'wasapi_output_capture': no PulseAudio sound server").size(),
                 1);
    }

    void devicesComeFromTheServer()
    {
        QVERIFY2(startServer(), qPrintable(server.error()));
        QCOMPARE(deviceIds("wasapi_output_capture"), QStringList({"default", "zsink"}));
        const QStringList inputs = deviceIds("wasapi_input_capture");
        QCOMPARE(inputs.first(), QString("default"));
        QVERIFY(inputs.contains("zmic"));
        QVERIFY(inputs.contains("vmic"));
        QVERIFY(!inputs.contains("zsink.monitor"));
    }

    void desktopAudioHearsTheTone()
    {
        obs_source_t *src = capture("wasapi_output_capture", "default");
        InChannel in(1, src);
        MixLevel level;
        QTRY_VERIFY(level.blocks() > 10);
        QVERIFY(level.sustained() < 0.01f);
        QProcess *player = playTone("zsink");
        // A full-scale 0.5 sine has an RMS of 0.354.
        QTRY_VERIFY2_WITH_TIMEOUT(level.sustained() > 0.30f, qPrintable(QString::number(level.sustained())), 4000);
        QVERIFY(player->waitForFinished(5000));
        QVERIFY2(level.sustained() < 0.40f, qPrintable(QString::number(level.sustained())));
    }

    void microphoneFollowsItsDevice()
    {
        obs_source_t *src = capture("wasapi_input_capture", "zmic");
        InChannel in(3, src);
        MixLevel level;
        QProcess *player = playTone("zsink");
        QTest::qWait(700);
        QVERIFY2(level.sustained() < 0.01f, qPrintable(QString::number(level.sustained())));

        obs_data_t *s = obs_data_create();
        obs_data_set_string(s, "device_id", "vmic");
        obs_source_update(src, s);
        obs_data_release(s);
        QTRY_VERIFY_WITH_TIMEOUT(level.sustained() > 0.30f, 3000);
        QVERIFY2(level.sustained() < 0.40f, qPrintable(QString::number(level.sustained())));
        player->waitForFinished(5000);
    }

    // A microphone named after no input, or after the monitor of an output
    // (what the speakers play, which the class would then hear twice):
    // told in the log, silent.
    void unknownDeviceIsLoggedAndSilent_data()
    {
        QTest::addColumn<QString>("device");
        QTest::newRow("no such device") << "no-such-mic";
        QTest::newRow("an output's monitor") << "zsink.monitor";
    }

    void unknownDeviceIsLoggedAndSilent()
    {
        QFETCH(QString, device);
        obs_source_t *src = capture("wasapi_input_capture", device.toUtf8().constData());
        InChannel in(3, src);
        MixLevel level;
        QProcess *player = playTone("zsink");
        QTRY_VERIFY_WITH_TIMEOUT(!obsLog.mentioning(QString("no microphone '%1'").arg(device)).isEmpty(), 3000);
        QVERIFY(obsLog.mentioning(QString("recording from '%1'").arg(device)).filter("[wasapi_input_capture]").isEmpty());
        QTest::qWait(500);
        QVERIFY(level.sustained() < 0.01f);
        player->waitForFinished(5000);
    }

    // A microphone that goes away while it is recorded, the speakers
    // playing: the sound server would move the recording to another input
    // (here every other one hears the speakers, or is their monitor). The
    // source goes silent instead, says so, and records its device again
    // when it comes back. Its sound is the server's own tone.
    void lostMicrophoneIsSilentUntilItComesBack()
    {
        const QStringList lostMic{"load-module", "module-sine-source", "source_name=lostmic", "rate=48000",
                                  "frequency=1000"};
        QVERIFY2(server.pactl(lostMic), qPrintable(server.pactlFailure()));
        // The only silent input would hide a moved recording.
        QVERIFY2(server.pactl({"unload-module", "module-null-source"}), qPrintable(server.pactlFailure()));
        QVERIFY2(server.pactl({"set-default-source", "lostmic"}), qPrintable(server.pactlFailure()));
        // Outlives the source's signal (see `disconnect`).
        struct Told {
            std::mutex m;
            QList<bool> states;
        } told;
        obs_source_t *src = capture("wasapi_input_capture", "lostmic");
        InChannel in(3, src);
        const signal_callback_t onTold = [](void *param, calldata_t *cd) {
            auto *t = static_cast<Told *>(param);
            std::lock_guard<std::mutex> g(t->m);
            t->states << calldata_bool(cd, "capturing");
        };
        signal_handler_connect(obs_source_get_signal_handler(src), "capturing", onTold, &told);
        const auto disconnect = qScopeGuard(
            [&] { signal_handler_disconnect(obs_source_get_signal_handler(src), "capturing", onTold, &told); });
        auto states = [&told]() {
            std::lock_guard<std::mutex> g(told.m);
            return told.states;
        };
        auto capturingNow = [src]() {
            calldata_t cd = {};
            proc_handler_call(obs_source_get_proc_handler(src), "get_capturing", &cd);
            const bool on = calldata_bool(&cd, "capturing");
            calldata_free(&cd);
            return on;
        };
        MixLevel level;
        QTRY_VERIFY_WITH_TIMEOUT(level.sustained() > 0.1f, 5000);
        QVERIFY(capturingNow());
        auto *player = new QProcess(this);
        player->start("paplay", {"-d", "zsink", longTone});
        QVERIFY(player->waitForStarted(5000));

        QVERIFY2(server.pactl({"unload-module", "module-sine-source"}), qPrintable(server.pactlFailure()));
        // What libobs held of the tone plays out; then silence, for long
        // enough that a recording moved elsewhere would have been heard.
        QTRY_VERIFY_WITH_TIMEOUT(level.lastSilent(10), 5000);
        level.clear();
        QTRY_VERIFY(level.blocks() > 100);
        QVERIFY2(level.sustained() < 0.01f, qPrintable(QString::number(level.sustained())));
        QCOMPARE(states(), QList<bool>{false});
        QVERIFY(!capturingNow());
        QVERIFY(!obsLog.mentioning("recording from 'lostmic' stopped").isEmpty());

        QVERIFY2(server.pactl(lostMic), qPrintable(server.pactlFailure()));
        QTRY_COMPARE_WITH_TIMEOUT(states(), (QList<bool>{false, true}), 5000);
        QVERIFY(capturingNow());
        level.clear();
        QTRY_VERIFY_WITH_TIMEOUT(level.sustained() > 0.1f, 5000);
        // The tone alone, not the speakers beside it.
        QVERIFY2(level.sustained() < 0.4f, qPrintable(QString::number(level.sustained())));

        stopPlayers({player});
        server.pactl({"unload-module", "module-sine-source"});
        QVERIFY2(server.pactl({"load-module", "module-null-source", "source_name=zmic"}),
                 qPrintable(server.pactlFailure()));
    }
};

QTEST_GUILESS_MAIN(TestCaptureAudio)
#include "test_capture_audio.moc"
