/*
 * Builds an AdvancedOutput from a fresh "basic.ini" and checks which outputs, encoders and track
 * bindings result. For each test, init() opens the config and fills in the defaults; the test then
 * writes the keys it is about and calls make(), because construction already picks encoders and
 * outputs from them. Bindings between encoders and the recorder are looked at after
 * setupOutputs(). libobs is started once and shared, while config and folder belong to one case,
 * so a handler has to be gone before cleanup() closes the config it points to.
 */
#include <QtTest>

#include "ObsTestEnv.h"
#include "OutputFixture.h"
#include "scene/AacBitrate.h"
#include "app/Paths.h"
#include "scene/AdvancedOutput.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <memory>
#include <stdexcept>

// The handler's outputs, encoders and bindings as built from "basic.ini",
// on the project's own libobs modules (no server needed).
class TestOutputHandler : public QObject {
    Q_OBJECT

    std::unique_ptr<ObsTestEnv> obs;
    QTemporaryDir tmp;
    // Open between init() and cleanup(). Handlers get the bare pointer through host(), so they
    // must stay local to the test function.
    config_t *config = nullptr;
    QString caseDir;
    // Left uncreated by init(), which makes the "basic" folder alone; defaults() relies on this to
    // show that the handler creates it.
    QString movies;
    // One recorder serves all cases. Nothing here reads its events, so those of an earlier case do
    // no harm.
    EventRecorder window;

    // Passes borrowed pointers to the window and the config. No stream service is given, so a test
    // that needs one hands it to setupStream() itself.
    OutputHandlerHost host()
    {
        OutputHandlerHost h;
        h.setWindow(&window);
        h.basicConfig = config;
        h.sceneConfigDir = (caseDir + "/basic/").toStdString();
        h.text = localeText;
        return h;
    }

    std::unique_ptr<AdvancedOutput> make() { return std::unique_ptr<AdvancedOutput>(createAdvancedOutput(host())); }

    // A missing encoder gives an empty string, so a comparison with an expected name fails with
    // both values printed.
    static QString nameOf(obs_encoder_t *encoder) { return encoder ? obs_encoder_get_name(encoder) : QString(); }

    // The track numbers (1-6) of the recording's audio, in audio index order.
    static QList<int> recordedTracks(AdvancedOutput &handler)
    {
        QList<int> tracks;
        // Slots are filled from 0 without gaps, so the first empty one ends the list. With
        // "RecTracks" 5, slot 0 holds trackAudioEncoders[0] and slot 1 holds
        // trackAudioEncoders[2], which gives {1, 3}.
        for (size_t idx = 0; idx < 6; ++idx) {
            obs_encoder_t *encoder = obs_output_get_audio_encoder(handler.recordOut, idx);
            if (!encoder)
                break;
            // Matches by pointer, not by name, as names change with the settings. An encoder that
            // is none of the six adds nothing, so a wrong binding shows up as a list that is too
            // short.
            for (size_t t = 0; t < 6; ++t)
                if (encoder == handler.trackAudioEncoders[t])
                    tracks << int(t) + 1;
        }
        return tracks;
    }

private slots:
    void initTestCase()
    {
        ObsTestEnv::Video video;
        video.width = 640;
        video.height = 360;
        obs = std::make_unique<ObsTestEnv>(video);
        // A failure in initTestCase() makes Qt Test skip the test functions, so none of them runs
        // without libobs.
        QVERIFY2(obs->ok(), qPrintable(obs->error()));
        QVERIFY(tmp.isValid());
    }

    void cleanupTestCase() { obs.reset(); }

    void init()
    {
        // Qt Test calls init() before every data row too, so each row gets a folder of its own
        // (case1, case2 and so on) and no settings or files from the row before.
        static int n = 0;
        caseDir = tmp.filePath(QString("case%1").arg(++n));
        movies = caseDir + "/home/Videos";
        QVERIFY(QDir().mkpath(caseDir + "/basic"));
        // CONFIG_OPEN_ALWAYS creates the file when it is missing, but not its folder, which is why
        // mkpath() comes first.
        QCOMPARE(config_open(&config, (caseDir + "/basic/basic.ini").toUtf8().constData(), CONFIG_OPEN_ALWAYS),
                 CONFIG_SUCCESS);
        setBasicDefaults(config, caseDir + "/basic/basic.ini", movies);
    }

    void cleanup()
    {
        // Runs after the test function has returned, also when it failed, so the test's local
        // handler is already destroyed by now.
        config_close(config);
        config = nullptr;
    }

    // The defaults: a muxer output sharing the stream's x264 encoder, six AAC
    // tracks, no stream output until a service is set up.
    void defaults()
    {
        auto handler = make();
        QCOMPARE(QString(obs_output_get_id(handler->recordOut)), QString("ffmpeg_muxer"));
        QCOMPARE(QString(obs_output_get_name(handler->recordOut)), QString("adv_file_output"));
        QCOMPARE(nameOf(handler->streamVideoEncoder), QString("streaming_h264"));
        QCOMPARE(QString(obs_encoder_get_id(handler->streamVideoEncoder)), QString("obs_x264"));
        QVERIFY(handler->useStreamEncoder);
        // The recording shares the stream's encoder: one encode for both
        // (its pause is the file output's own; see the live tests).
        QVERIFY(!handler->recordVideoEncoder);
        // Binds the encoders to the recorder. The check after it compares pointers, so a second
        // encoder with the same name would not pass.
        handler->setupOutputs();
        QCOMPARE(obs_output_get_video_encoder(handler->recordOut), handler->streamVideoEncoder.Get());
        QVERIFY(!handler->ffmpegOutput);
        QVERIFY(!handler->replayOut);
        for (size_t i = 0; i < 6; ++i) {
            // Encoder names count from 0 and tracks from 1, so track 1 is "adv_aac0". These are
            // the names from construction; updateAudioSettings() gives the tracks their names from
            // the settings.
            QCOMPARE(nameOf(handler->trackAudioEncoders[i]), QString("adv_aac%1").arg(i));
            QCOMPARE(QString::fromStdString(handler->trackEncoderIds[i]), QString("ffmpeg_aac"));
        }
        QCOMPARE(nameOf(handler->streamAudioEncoder), QString("adv_stream_aac"));
        QCOMPARE(nameOf(handler->archiveAudioEncoder), QString("adv_archive_aac"));

        QVERIFY(!handler->streamOut);
        QVERIFY(!handler->anyRunning());
        QVERIFY(!handler->streamActive());
        QVERIFY(!handler->recordActive());
        QVERIFY(!handler->replayBufferActive());
        // With no replay buffer configured, starting it counts as success, and the two stops after
        // it must cope with outputs that do not exist.
        QVERIFY(handler->startReplayBuffer());
        handler->stopStream(true);
        handler->stopReplayBuffer(false);

        // A fresh account has no movies folder; the default one is made.
        QVERIFY(QDir(movies).exists());
    }

    // A record encoder of its own takes "record_encoder.json"; a broken file
    // gives the encoder's defaults.
    void ownRecordEncoder()
    {
        config_set_string(config, "AdvOut", "RecEncoder", "obs_x264");
        // Has to be on disk before make(): the bitrate is checked before any update, so 1234 can
        // only have been read during construction.
        QFile json(caseDir + "/basic/record_encoder.json");
        QVERIFY(json.open(QIODevice::WriteOnly));
        json.write(R"({"bitrate": 1234, "preset": "ultrafast"})");
        json.close();

        auto handler = make();
        QVERIFY(!handler->useStreamEncoder);
        QCOMPARE(nameOf(handler->recordVideoEncoder), QString("recording_h264"));
        OBSDataAutoRelease settings = obs_encoder_get_settings(handler->recordVideoEncoder);
        QCOMPARE(obs_data_get_int(settings, "bitrate"), 1234LL);

        // WriteOnly empties the file first, so the broken text replaces the earlier JSON entirely.
        QVERIFY(json.open(QIODevice::WriteOnly));
        json.write("{ not json");
        json.close();
        handler->updateRecordSettings();
        OBSDataAutoRelease after = obs_encoder_get_settings(handler->recordVideoEncoder);
        QCOMPARE(obs_data_get_int(after, "bitrate"), 1234LL); // an empty update changes nothing

        handler->setupOutputs();
        QCOMPARE(obs_output_get_video_encoder(handler->recordOut), handler->recordVideoEncoder.Get());
    }

    void constructionErrors_data()
    {
        // Each row spoils one key, and the expected text tells which of the two encoders failed.
        QTest::addColumn<QString>("section");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("error");
        QTest::newRow("unknown stream encoder")
            << "AdvOut" << "Encoder" << "no_such_encoder" << "Failed to create streaming h264 encoder (advanced output)";
        QTest::newRow("unknown record encoder")
            << "AdvOut" << "RecEncoder" << "no_such_encoder" << "Failed to create recording h264 encoder (advanced output)";
    }

    // Types this machine does not have fail the construction with their text.
    void constructionErrors()
    {
        QFETCH(QString, section);
        QFETCH(QString, key);
        QFETCH(QString, value);
        QFETCH(QString, error);
        config_set_string(config, section.toUtf8().constData(), key.toUtf8().constData(), value.toUtf8().constData());
        try {
            make();
            // Reached when nothing was thrown. QFAIL notes the failure and returns; it does not
            // throw, so the catch below plays no part in it.
            QFAIL("constructed");
        } catch (const std::runtime_error &e) {
            QCOMPARE(QString(e.what()), error);
        }
    }

    // The recording kinds the settings can name all have their output here:
    // the general FFmpeg recording (its type in any case) and the replay
    // buffer beside the file recorder.
    void recordingKinds_data()
    {
        // An empty "replay" column means that no replay output may exist.
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("recorder");
        QTest::addColumn<QString>("replay");
        QTest::newRow("FFmpeg") << "RecType" << "FFmpeg" << "ffmpeg_output" << "";
        QTest::newRow("FFmpeg in lower case") << "RecType" << "ffmpeg" << "ffmpeg_output" << "";
        // "RecRB" is a switch, written as text because the rows share one config_set_string()
        // call; libobs reads "true" as a boolean.
        QTest::newRow("replay buffer") << "RecRB" << "true" << "ffmpeg_muxer" << "replay_buffer";
    }

    void recordingKinds()
    {
        QFETCH(QString, key);
        QFETCH(QString, value);
        QFETCH(QString, recorder);
        QFETCH(QString, replay);
        config_set_string(config, "AdvOut", key.toUtf8().constData(), value.toUtf8().constData());
        auto handler = make();
        QCOMPARE(QString(obs_output_get_id(handler->recordOut)), recorder);
        // The null test turns a missing replay output into the empty string the table expects.
        QCOMPARE(QString(handler->replayOut ? obs_output_get_id(handler->replayOut) : ""), replay);
        // Nothing is compared afterwards: the set-up just has to get through with each kind of
        // recorder.
        handler->setupOutputs();
    }

    void recordTracks_data()
    {
        // "RecTracks" is a bit mask with track 1 in the lowest bit: 5 is binary 101, tracks 1 and
        // 3, and 63 sets all six bits.
        QTest::addColumn<QString>("format");
        QTest::addColumn<int>("recTracks");
        QTest::addColumn<int>("flvTrack");
        QTest::addColumn<int>("trackIndex");
        QTest::addColumn<QList<int>>("expected");
        QTest::newRow("default") << "mp4" << 1 << 1 << 1 << QList<int>{1};
        QTest::newRow("tracks 1 and 3") << "mp4" << 5 << 1 << 1 << QList<int>{1, 3};
        QTest::newRow("all six") << "mkv" << 63 << 1 << 1 << QList<int>{1, 2, 3, 4, 5, 6};
        // An empty mask falls back to the stream's track from "TrackIndex", and an index outside
        // 1-6, such as 9, to track 1.
        QTest::newRow("none: stream track 2") << "mp4" << 0 << 1 << 2 << QList<int>{2};
        QTest::newRow("none: stream track 3") << "mp4" << 0 << 1 << 3 << QList<int>{3};
        QTest::newRow("none: bad stream track") << "mp4" << 0 << 1 << 9 << QList<int>{1};
        // FLV carries a single track, taken from "FLVTrack", so the mask of 63 has no say. In the
        // next row 9 is out of range and "TrackIndex" 4 is used instead.
        QTest::newRow("flv track 2") << "flv" << 63 << 2 << 1 << QList<int>{2};
        QTest::newRow("flv bad track") << "flv" << 1 << 9 << 4 << QList<int>{4};
    }

    // The recording carries the tracks its settings name.
    void recordTracks()
    {
        QFETCH(QString, format);
        QFETCH(int, recTracks);
        QFETCH(int, flvTrack);
        QFETCH(int, trackIndex);
        QFETCH(QList<int>, expected);
        config_set_string(config, "AdvOut", "RecFormat", format.toUtf8().constData());
        config_set_uint(config, "AdvOut", "RecTracks", uint64_t(recTracks));
        config_set_uint(config, "AdvOut", "FLVTrack", uint64_t(flvTrack));
        config_set_uint(config, "AdvOut", "TrackIndex", uint64_t(trackIndex));
        auto handler = make();
        handler->setupOutputs();
        QCOMPARE(recordedTracks(*handler), expected);
        QCOMPARE(obs_output_get_video_encoder(handler->recordOut), handler->streamVideoEncoder.Get());
    }

    // A later set-up with fewer tracks leaves none of the earlier ones.
    void recordTracksShrink()
    {
        config_set_uint(config, "AdvOut", "RecTracks", 7);
        auto handler = make();
        handler->setupOutputs();
        QCOMPARE(recordedTracks(*handler), (QList<int>{1, 2, 3}));
        // 7 is tracks 1, 2 and 3; 4 is track 3 alone, which moves from slot 2 to slot 0. The same
        // handler is set up again, so if slots 1 and 2 were not cleared, the list would read {3,
        // 2, 3}.
        config_set_uint(config, "AdvOut", "RecTracks", 4);
        handler->setupOutputs();
        QCOMPARE(recordedTracks(*handler), QList<int>{3});
    }

    // Track bitrates are snapped to what the AAC encoder offers; tracks are
    // named from the settings.
    void audioSettings()
    {
        config_set_uint(config, "AdvOut", "Track2Bitrate", 150);
        config_set_string(config, "AdvOut", "Track3Name", "Teacher");
        auto handler = make();
        // Track 1 was not touched and shows the default, while track 2 has to move from 150 to a
        // rate the encoder offers.
        QCOMPARE(handler->trackBitrate(0), 160);
        QCOMPARE(handler->trackBitrate(1), closestAacBitrate(150));
        QVERIFY(aacEncoderForBitrate(handler->trackBitrate(1)));
        // Carries bitrates and names over to the existing encoders. A track without a name gets
        // "Track" and its number from 1, so index 0 becomes "Track1" and index 2 "Teacher".
        handler->updateAudioSettings();
        OBSDataAutoRelease second = obs_encoder_get_settings(handler->trackAudioEncoders[1]);
        QCOMPARE(int(obs_data_get_int(second, "bitrate")), handler->trackBitrate(1));
        QCOMPARE(nameOf(handler->trackAudioEncoders[0]), QString("Track1"));
        QCOMPARE(nameOf(handler->trackAudioEncoders[2]), QString("Teacher"));
    }

    // The stream encoder (which the recording shares) streams CBR baseline
    // with 2 s key frames at the configured bitrate.
    void streamSettings()
    {
        config_set_uint(config, "Output", "ZentaBitrate", 1500);
        auto handler = make();
        // Changed after construction, so that finding 900 and not 1500 proves that update() reads
        // the config again.
        config_set_uint(config, "Output", "ZentaBitrate", 900);
        handler->update();
        {
            OBSDataAutoRelease settings = obs_encoder_get_settings(handler->streamVideoEncoder);
            QCOMPARE(obs_data_get_int(settings, "bitrate"), 900LL);
            QCOMPARE(QString(obs_data_get_string(settings, "rate_control")), QString("CBR"));
            QCOMPARE(QString(obs_data_get_string(settings, "profile")), QString("baseline"));
            QCOMPARE(obs_data_get_int(settings, "keyint_sec"), 2LL);
        }
    }

    void outputTypeForService_data()
    {
        QTest::addColumn<QString>("serviceType");
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("expected");
        // The type a service asks for wins over its address: by the address alone, srt would give
        // the MPEG-TS muxer.
        QTest::newRow("service's own") << "rtmp_output" << "srt://x" << "rtmp_output";
        // QString() is null, unlike "", and reaches the function as a null pointer.
        QTest::newRow("no url") << "" << QString() << "rtmp_output";
        QTest::newRow("rtmp") << "" << "rtmp://host/live/" << "rtmp_output";
        QTest::newRow("rtmps") << "" << "rtmps://host/live/" << "rtmp_output";
        // The scheme is compared case by case, so capitals are not taken for RTMP and end up with
        // the other protocols.
        QTest::newRow("capitals") << "" << "RTMP://host/live/" << "ffmpeg_mpegts_muxer";
        QTest::newRow("ftl") << "" << "ftl://host" << "ftl_output";
        QTest::newRow("other") << "" << "srt://host" << "ffmpeg_mpegts_muxer";
    }

    void outputTypeForService()
    {
        QFETCH(QString, serviceType);
        QFETCH(QString, url);
        QFETCH(QString, expected);
        // Named variables keep the bytes alive for the whole call; constData() of a temporary
        // inside the conditional would be less plain to follow.
        const QByteArray type = serviceType.toUtf8();
        const QByteArray address = url.toUtf8();
        QCOMPARE(QString::fromStdString(AdvancedOutput::streamOutputTypeFor(
                     serviceType.isEmpty() ? nullptr : type.constData(), url.isNull() ? nullptr : address.constData())),
                 expected);
    }

    // A second set-up with the same service keeps the stream output.
    void streamSetupReuse()
    {
        OBSDataAutoRelease settings = obs_data_create();
        obs_data_set_string(settings, "server", "rtmp://127.0.0.1:9/live/");
        obs_data_set_string(settings, "key", "class1");
        OBSServiceAutoRelease service = obs_service_create("rtmp_custom", "default_service", settings, nullptr);
        QVERIFY(service);

        auto handler = make();
        // A null service is refused and must leave the handler fit for the real set-up that
        // follows. Nothing is started in this test, so no server has to answer.
        QVERIFY(!handler->setupStream(nullptr));
        QVERIFY(handler->setupStream(service));
        // Kept to compare identity: the second set-up must return with this very output still in
        // place.
        obs_output_t *first = handler->streamOut;
        QVERIFY(first);
        QCOMPARE(QString::fromStdString(handler->streamOutputType), QString("rtmp_output"));
        QCOMPARE(QString(obs_output_get_name(first)), QString("adv_stream"));
        QVERIFY(handler->setupStream(service));
        QCOMPARE(handler->streamOut.Get(), first);
        QCOMPARE(obs_output_get_video_encoder(first), handler->streamVideoEncoder.Get());
        QCOMPARE(obs_output_get_audio_encoder(first, 0), handler->streamAudioEncoder.Get());
    }

    // A folder the teacher chose that is gone is refused before anything starts.
    void recordIntoMissingFolder()
    {
        // Unlike the default folder, which the handler makes, a folder set by hand must exist. It
        // is neither created nor replaced, and startRecord() throws instead of returning false.
        config_set_string(config, "AdvOut", "RecFilePath", (caseDir + "/gone").toUtf8().constData());
        auto handler = make();
        try {
            handler->startRecord();
            QFAIL("started");
        } catch (const std::runtime_error &e) {
            QCOMPARE(QString(e.what()), QString("Invalid output path"));
        }
        QVERIFY(!handler->recordActive());
        QVERIFY(!QDir(caseDir + "/gone").exists());
    }
};

// The program needs no display. The .moc include has to follow, because the Q_OBJECT class is
// defined in this .cpp and not in a header.
QTEST_GUILESS_MAIN(TestOutputHandler)
#include "test_output_handler.moc"
