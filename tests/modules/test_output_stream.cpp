/*
 * Encodes a test scene, publishes it over RTMP to a server on the loopback address and judges the
 * result from the output's events, from what ffprobe reads and from the captured log. The
 * environment, the server and one encoder pair are set up once and shared by the slots. A slot
 * that starts an output first builds a service, ties it to a new output and attaches an
 * OutputEvents before the start, so that no early event is missed. Outputs are released before
 * their service. Slots that take the server down bring it back up, because later ones may publish
 * to it.
 */
#include <QtTest>
#include <QTcpServer>

#include "LocalRtmp.h"
#include "ObsTestEnv.h"
#include "OutputFixture.h"

#include <obs.h>

// Streaming through obs_x264 + ffmpeg_aac + rtmp_output + rtmp_custom to
// nginx's RTMP module on 127.0.0.1, and the stream's faults.
// Every libobs log line of the process, for checks that secrets stay out.
LibobsLog obsLog;

class TestOutputStream : public QObject {
    Q_OBJECT

    ObsTestEnv *env_ = nullptr;
    TestScene *scene_ = nullptr;
    // Constructed with the test object, but the server runs only between start() and stop().
    LocalRtmp rtmp_;
    // Shared by the outputs of all slots, so an output must have stopped before the next slot
    // starts its own.
    obs_encoder_t *video_ = nullptr;
    obs_encoder_t *audio_ = nullptr;

    // Returns a reference that the caller must release. The key is handed over exactly as given,
    // query part included.
    obs_service_t *makeService(const QString &server, const QString &key)
    {
        obs_data_t *s = obs_data_create();
        obs_data_set_string(s, "server", server.toUtf8().constData());
        obs_data_set_string(s, "key", key.toUtf8().constData());
        obs_service_t *svc = obs_service_create("rtmp_custom", "test_service", s, nullptr);
        // The service holds its own reference to the settings, so this one can go at once.
        obs_data_release(s);
        return svc;
    }

    // Attaches both encoders and the service, which an encoded service output needs before it can
    // start. The caller owns the returned reference.
    obs_output_t *makeOutput(obs_service_t *service)
    {
        obs_output_t *out = obs_output_create("rtmp_output", "test_stream", nullptr, nullptr);
        obs_output_set_video_encoder(out, video_);
        obs_output_set_audio_encoder(out, audio_, 0);
        obs_output_set_service(out, service);
        return out;
    }

    // True once the output has stopped; a stop waits for the last packets
    // for at most a few seconds.
    static bool stopAndWait(obs_output_t *out, OutputEvents &ev)
    {
        // Counted beforehand so that only a new stop ends the wait, even if the output has already
        // reported one.
        const int stops = ev.count("stop");
        obs_output_stop(out);
        QElapsedTimer t;
        t.start();
        // The event and the active flag need not change at the same moment, so both are awaited.
        // After 20 s the loop gives up and the result is false instead of a hang.
        while ((ev.count("stop") == stops || obs_output_active(out)) && t.elapsed() < 20000)
            QTest::qWait(50);
        // Says only that the output stopped, not why: callers compare stopCode() themselves.
        return ev.count("stop") > stops && !obs_output_active(out);
    }

    // nginx closes a recording when the publisher leaves; wait for a file
    // that ffprobe reads.
    static Probe waitForRecording(const QString &file)
    {
        // After 10 s the last probe is returned as it stands, so its error text can explain the
        // failure. It may be ok and still lack a track.
        Probe p;
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < 10000) {
            p = ffprobe(file, true);
            if (p.ok && p.codecs.contains("h264") && p.codecs.contains("aac"))
                break;
            QThread::msleep(200);
        }
        return p;
    }

private slots:
    void initTestCase()
    {
        // Comes before the environment, so that lines logged while libobs starts can be captured
        // too.
        obsLog.install();
        env_ = new ObsTestEnv(ObsTestEnv::Video{640, 360});
        QVERIFY2(env_->ok(), qPrintable(env_->error()));
        scene_ = new TestScene;
        QVERIFY2(rtmp_.start(), qPrintable(rtmp_.error()));
        video_ = makeStreamVideoEncoder();
        audio_ = makeAudioEncoder();
        QVERIFY(video_ && audio_);
    }

    void cleanupTestCase()
    {
        // Encoders and scene go before the environment they were made in. If initTestCase failed
        // early, the members it never set are still null, which both release and delete accept.
        obs_encoder_release(video_);
        obs_encoder_release(audio_);
        delete scene_;
        rtmp_.stop();
        delete env_;
    }

    void typesAreRegistered()
    {
        QCOMPARE(QString(obs_get_encoder_codec("obs_x264")), QString("h264"));
        QCOMPARE(QString(obs_get_encoder_codec("ffmpeg_aac")), QString("aac"));
        const uint32_t flags = obs_get_output_flags("rtmp_output");
        // OBS_OUTPUT_AV is itself two bits, video and audio, so a plain non-zero test would pass
        // with only one of them. Comparing with the full mask demands every bit: 1 | 2 | 4 | 8 =
        // 15, where a video-only output would give 1.
        QCOMPARE(flags & (OBS_OUTPUT_AV | OBS_OUTPUT_ENCODED | OBS_OUTPUT_SERVICE),
                 uint32_t(OBS_OUTPUT_AV | OBS_OUTPUT_ENCODED | OBS_OUTPUT_SERVICE));
        obs_service_t *svc = makeService("rtmp://127.0.0.1/live/", "key");
        QVERIFY(svc);
        // The service names the output type it has to be paired with, the same id that makeOutput
        // uses.
        QCOMPARE(QString(obs_service_get_output_type(svc)), QString("rtmp_output"));
        obs_service_release(svc);

        // The AAC encoder offers its bitrates as a list the bitrate map reads.
        obs_properties_t *props = obs_get_encoder_properties("ffmpeg_aac");
        obs_property_t *p = obs_properties_get(props, "bitrate");
        QVERIFY(p);
        QCOMPARE(obs_property_get_type(p), OBS_PROPERTY_LIST);
        QCOMPARE(obs_property_list_format(p), OBS_COMBO_FORMAT_INT);
        QList<long long> rates;
        for (size_t i = 0; i < obs_property_list_item_count(p); ++i)
            rates << obs_property_list_item_int(p, i);
        // The property belongs to props and dies with it, hence the rates were copied out first.
        obs_properties_destroy(props);
        QVERIFY(rates.contains(128) && rates.contains(160) && rates.contains(192));
    }

    // The class stream: h264 + AAC reaches nginx, plays live, is recorded,
    // and neither the key nor its query shows up in a log line.
    void streamsToLocalServer()
    {
        // The part before the question mark is the stream name, used below for the play URL and
        // the recording's file name. The sign value is a marker to search the log for.
        const QString key = "class42?sign=hush3141&t=99";
        // The trailing slash is deliberate input: other slots pass the server without one, so both
        // forms are exercised.
        obs_service_t *svc = makeService(rtmp_.pushServer() + "/", key);
        obs_output_t *out = makeOutput(svc);
        OutputEvents ev(out);
        const QStringList before = rtmp_.recordings();

        QVERIFY2(obs_output_start(out), obs_output_get_last_error(out));
        QTRY_VERIFY_WITH_TIMEOUT(ev.count("start") == 1, 10000);
        const qint64 connectMs = ev.firstAt("start");
        qInfo() << "start-to-connected" << connectMs << "ms; output reports" << obs_output_get_connect_time_ms(out)
                << "ms";
        QVERIFY(obs_output_get_connect_time_ms(out) >= 0);
        QVERIFY2(connectMs < 2000, qPrintable(QString::number(connectMs)));

        // A viewer of the live stream sees both tracks.
        const Probe live = ffprobe(rtmp_.playUrl("class42"));
        QVERIFY2(live.ok, qPrintable(live.error));
        QVERIFY(live.codecs.contains("h264"));
        QVERIFY(live.codecs.contains("aac"));

        // Started after the live probe has returned, so the measured span is shorter than the
        // whole stream and gives a lower bound for the frame count. A span of 2.5 s at 30 fps asks
        // for 75 - 10 = 65 frames.
        QElapsedTimer streamed;
        streamed.start();
        QTest::qWait(2500);
        QVERIFY(stopAndWait(out, ev));
        const double seconds = (streamed.elapsed() + ev.firstAt("start") * 0) / 1000.0;
        QCOMPARE(ev.stopCode(), OBS_OUTPUT_SUCCESS);
        QVERIFY(obs_output_get_total_bytes(out) > 50000);
        QCOMPARE(obs_output_get_frames_dropped(out), 0);

        QStringList fresh = rtmp_.recordings();
        for (const QString &f : before)
            fresh.removeAll(f);
        // Also guards the first() calls below, as a mismatch returns from the slot here.
        QCOMPARE(fresh.size(), 1);
        QVERIFY(QFileInfo(fresh.first()).fileName().startsWith("class42"));
        const Probe rec = waitForRecording(fresh.first());
        QVERIFY2(rec.ok, qPrintable(rec.error));
        QVERIFY(rec.codecs.contains("h264"));
        QVERIFY(rec.codecs.contains("aac"));
        // Everything streamed is recorded: the time from the probe's start
        // to the stop at the least.
        QVERIFY2(rec.videoFrames >= int(seconds * 30) - 10,
                 qPrintable(QString("%1 frames for %2 s").arg(rec.videoFrames).arg(seconds)));

        QVERIFY2(obsLog.mentioning("hush3141").isEmpty(),
                 qPrintable(obsLog.mentioning("hush3141").join('\n')));
        QVERIFY(obsLog.mentioning("class42").isEmpty());
        // Shows that the capture works: without a line that must be there, the empty searches
        // above would prove nothing.
        QVERIFY(!obsLog.mentioning("connected to rtmp://127.0.0.1").isEmpty());

        obs_output_release(out);
        obs_service_release(svc);
    }

    void refusedConnectionStops()
    {
        // A port that nothing listens on.
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
        // Port 0 let the system pick a free port. It has to be read before close(), after which
        // serverPort() returns 0.
        const quint16 port = probe.serverPort();
        probe.close();

        obs_service_t *svc = makeService(QString("rtmp://127.0.0.1:%1/live").arg(port), "refusedkey?tok=zz9");
        obs_output_t *out = makeOutput(svc);
        // Retries are allowed on purpose, so the reconnect count of 0 below shows that a failed
        // first connection is not retried.
        obs_output_set_reconnect_settings(out, 20, 1);
        OutputEvents ev(out);
        // Connecting happens in the background: the start succeeds and the failure arrives later
        // as a stop event.
        QVERIFY(obs_output_start(out));
        QTRY_VERIFY_WITH_TIMEOUT(ev.count("stop") == 1, 10000);
        QCOMPARE(ev.stopCode(), OBS_OUTPUT_CONNECT_FAILED);
        QCOMPARE(ev.count("start"), 0);
        QCOMPARE(ev.count("reconnect"), 0);
        const QString err = QString::fromUtf8(obs_output_get_last_error(out));
        QVERIFY2(err.contains("Could not connect") && err.contains(QString::number(port)), qPrintable(err));
        QVERIFY(!err.contains("refusedkey") && !err.contains("zz9"));
        QVERIFY(obsLog.mentioning("refusedkey").isEmpty());
        QVERIFY(obsLog.mentioning("zz9").isEmpty());
        QVERIFY(!obs_output_active(out));
        obs_output_release(out);
        obs_service_release(svc);
    }

    // The server goes away mid-stream: libobs reconnects, and the stream
    // resumes once the server is back.
    void reconnectsWhenServerReturns()
    {
        obs_service_t *svc = makeService(rtmp_.pushServer(), "again");
        obs_output_t *out = makeOutput(svc);
        obs_output_set_reconnect_settings(out, 20, 1);
        OutputEvents ev(out);
        QVERIFY(obs_output_start(out));
        QTRY_VERIFY_WITH_TIMEOUT(ev.count("start") == 1, 10000);
        QTest::qWait(1000);

        rtmp_.stop();
        QTRY_VERIFY_WITH_TIMEOUT(ev.count("reconnect") >= 1, 10000);
        QTest::qWait(1500); // at least one attempt fails while it is away
        // Taken after the first session was cut off, so that its recording is not counted and the
        // one fresh file is from the resumed stream.
        const QStringList before = rtmp_.recordings();
        QVERIFY2(rtmp_.start(), qPrintable(rtmp_.error()));
        QTRY_VERIFY2_WITH_TIMEOUT(ev.count("reconnect_success") == 1, qPrintable(ev.describe()), 20000);
        // A reconnect is no stop: the output stays active throughout and reports its stop only
        // when asked to.
        QCOMPARE(ev.count("stop"), 0);
        QVERIFY(obs_output_active(out));

        const Probe live = ffprobe(rtmp_.playUrl("again"));
        QVERIFY2(live.ok && live.codecs.contains("h264"), qPrintable(live.error));
        QVERIFY(stopAndWait(out, ev));
        QCOMPARE(ev.stopCode(), OBS_OUTPUT_SUCCESS);

        QStringList fresh = rtmp_.recordings();
        for (const QString &f : before)
            fresh.removeAll(f);
        QCOMPARE(fresh.size(), 1);
        const Probe rec = waitForRecording(fresh.first());
        QVERIFY2(rec.ok, qPrintable(rec.error));
        obs_output_release(out);
        obs_service_release(svc);
    }

    // A stop while the server is away ends the reconnecting output.
    void stopWhileReconnecting()
    {
        obs_service_t *svc = makeService(rtmp_.pushServer(), "away");
        obs_output_t *out = makeOutput(svc);
        obs_output_set_reconnect_settings(out, 20, 1);
        // A check that fails mid-way must not leave the output reconnecting:
        // libobs would start it again on its own thread after it is gone.
        auto release = qScopeGuard([&]() {
            // On the normal path both states are over by now and only the releases run.
            if (obs_output_active(out) || obs_output_reconnecting(out))
                obs_output_force_stop(out);
            obs_output_release(out);
            obs_service_release(svc);
        });
        // Declared after the guard, so it is destroyed first, while the output still exists.
        OutputEvents ev(out);
        QVERIFY(obs_output_start(out));
        QTRY_VERIFY_WITH_TIMEOUT(ev.count("start") == 1, 60000);
        rtmp_.stop();
        QTRY_VERIFY_WITH_TIMEOUT(ev.count("reconnect") >= 1, 60000);
        obs_output_stop(out);
        QTRY_VERIFY_WITH_TIMEOUT(ev.count("stop") == 1, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(!obs_output_active(out), 5000);
        QVERIFY(!obs_output_reconnecting(out));
        QVERIFY2(rtmp_.start(), qPrintable(rtmp_.error()));
        // Longer than the 1 s retry delay: with the server back, a retry that outlived the stop
        // would have time to connect and be counted.
        QTest::qWait(1500);
        QCOMPARE(ev.count("reconnect_success"), 0);
    }

    void acceptsOnlyRtmpTargets_data()
    {
        QTest::addColumn<QString>("server");
        QTest::newRow("http") << "http://127.0.0.1:8080/live";
        QTest::newRow("srt") << "srt://127.0.0.1:9000";
        QTest::newRow("file") << "file:///tmp/zenta-stream.flv";
        QTest::newRow("no scheme") << "127.0.0.1/live";
        QTest::newRow("empty") << "";
        // Begins with the letters rtmp, so a check of that prefix alone would let it through.
        QTest::newRow("look-alike") << "rtmpx://127.0.0.1/live";
    }

    void acceptsOnlyRtmpTargets()
    {
        QFETCH(QString, server);
        obs_service_t *svc = makeService(server, "k");
        obs_output_t *out = makeOutput(svc);
        // Refused within the start call itself, unlike a closed port, where the start succeeds and
        // a stop event follows.
        QVERIFY(!obs_output_start(out));
        const QString err = QString::fromUtf8(obs_output_get_last_error(out));
        QVERIFY2(err.contains("rtmp://") && err.contains("rtmps://"), qPrintable(err));
        QVERIFY(!obs_output_active(out));
        // Belongs to the file row, whose target must not be created on disk.
        QVERIFY(!QFile::exists("/tmp/zenta-stream.flv"));
        obs_output_release(out);
        obs_service_release(svc);
    }

    void acceptsRtmpsScheme()
    {
        // An rtmps:// target is tried, not refused up front: towards a closed
        // port it fails to connect.
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
        const quint16 port = probe.serverPort();
        probe.close();
        obs_service_t *svc = makeService(QString("rtmps://127.0.0.1:%1/live").arg(port), "tls");
        obs_output_t *out = makeOutput(svc);
        OutputEvents ev(out);
        QVERIFY(obs_output_start(out));
        QTRY_VERIFY_WITH_TIMEOUT(ev.count("stop") == 1, 10000);
        QCOMPARE(ev.stopCode(), OBS_OUTPUT_CONNECT_FAILED);
        QVERIFY(QString(obs_output_get_last_error(out)).contains("Could not connect"));
        obs_output_release(out);
        obs_service_release(svc);
    }
};

// Runs under a QCoreApplication, which gives the waits an event loop without needing a display.
// The .moc include is required because the Q_OBJECT class is defined in a source file.
QTEST_GUILESS_MAIN(TestOutputStream)
#include "test_output_stream.moc"
