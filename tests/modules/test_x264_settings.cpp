/*
 * Records short files with obs_x264 and checks both what the encoder logged and what landed in the
 * file. Each data row creates a fresh video encoder from JSON settings, pairs it with the one AAC
 * encoder shared by the whole run, records for about a second and stops. The captured log must
 * then hold the expected warning, and ffprobe must find both streams and enough frames. The last
 * test expects the opposite: the output must not start at all.
 */
#include <QtTest>

#include "EncoderDrops.h"
#include "LibobsLog.h"
#include "ObsTestEnv.h"
#include "OutputFixture.h"

#include <obs.h>

// obs_x264 with settings out of their range (as a damaged settings file or a
// careless caller hands them over): each is brought into range with a log
// line naming it, and the recording still holds H.264 pictures. Sizes and
// frame rates it cannot encode are refused at start, with a reason.
class TestX264Settings : public QObject {
    Q_OBJECT

    ObsTestEnv *env_ = nullptr;
    // Made after the environment and deleted before it. It gives the encoders a picture to work
    // on.
    TestScene *scene_ = nullptr;
    obs_encoder_t *audio_ = nullptr;
    // Collects the messages of all rows and is not emptied between them, so each row needs an
    // expected text of its own.
    LibobsLog log_;
    QTemporaryDir dir_;

    // Joins the given video encoder to the shared audio encoder. The caller releases both the
    // output and the video encoder.
    obs_output_t *makeOutput(const QString &path, obs_encoder_t *video)
    {
        return recordingOutput(path, "x264_settings_record", video, audio_);
    }

private slots:
    void initTestCase()
    {
        // Installed before libobs starts and taken out after it has gone, so messages from startup
        // and shutdown are caught too.
        log_.install();
        env_ = new ObsTestEnv(ObsTestEnv::Video{320, 180});
        QVERIFY2(env_->ok(), qPrintable(env_->error()));
        QVERIFY(dir_.isValid());
        scene_ = new TestScene;
        audio_ = makeAudioEncoder("x264_settings_aac");
        QVERIFY(audio_);
    }

    void cleanupTestCase()
    {
        // Encoder and scene belong to libobs and must go before the environment that runs it.
        obs_encoder_release(audio_);
        delete scene_;
        delete env_;
        log_.uninstall();
    }

    void outOfRangeSettingsAreClamped_data()
    {
        QTest::addColumn<QString>("json");
        QTest::addColumn<QString>("logged");
        QTest::newRow("bitrate 0") << R"({"rate_control":"CBR","bitrate":0})" << "bitrate 0 is out of range";
        QTest::newRow("negative bitrate") << R"({"rate_control":"ABR","bitrate":-2500})" << "bitrate -2500 is out of range";
        // Above the signed 32-bit limit of 2147483647. The message must show the number as given,
        // so it may not be cut to 32 bits on the way to the check.
        QTest::newRow("huge bitrate") << R"({"rate_control":"CBR","bitrate":5000000000})" << "bitrate 5000000000 is out of range";
        QTest::newRow("empty buffer") << R"({"rate_control":"CBR","bitrate":800,"use_bufsize":true,"buffer_size":0})"
                                      << "buffer_size 0 is out of range";
        // The bitrate here is valid, so the warning can come only from max_bitrate.
        QTest::newRow("VBR maximum") << R"({"rate_control":"VBR","bitrate":800,"max_bitrate":-1})" << "max_bitrate -1 is out of range";
        QTest::newRow("crf 99") << R"({"rate_control":"CRF","crf":99})" << "crf 99 is out of range";
        QTest::newRow("keyframes every -3 s") << R"({"bitrate":800,"keyint_sec":-3})" << "keyint_sec -3 is out of range";
        QTest::newRow("keyframes every 3600 s") << R"({"bitrate":800,"keyint_sec":3600})" << "keyint_sec 3600 is out of range";
        // Settings that are names have no nearest valid value, so the message says "unknown" and
        // quotes the name.
        QTest::newRow("unknown rate control") << R"({"rate_control":"QP","bitrate":800})" << "unknown rate_control \"QP\"";
        QTest::newRow("unknown preset") << R"({"bitrate":800,"preset":"ludicrous"})" << "unknown preset \"ludicrous\"";
        QTest::newRow("unknown profile") << R"({"bitrate":800,"profile":"high10"})" << "unknown profile \"high10\"";
        QTest::newRow("unknown tune") << R"({"bitrate":800,"tune":"fast"})" << "unknown tune \"fast\"";
    }

    void outOfRangeSettingsAreClamped()
    {
        QFETCH(QString, json);
        QFETCH(QString, logged);
        obs_data_t *settings = obs_data_create_from_json(json.toUtf8().constData());
        QVERIFY(settings);
        obs_encoder_t *video = obs_video_encoder_create("obs_x264", "x264_settings_h264", settings, nullptr);
        obs_data_release(settings);
        obs_encoder_set_video(video, obs_get_video());

        // A file for each row, named after it: "bitrate 0" records to bitrate_0.mp4.
        const QString path = dir_.filePath(QString(QTest::currentDataTag()).replace(' ', '_') + ".mp4");
        obs_output_t *out = makeOutput(path, video);
        // Listens before the start, or a quick "start" signal could be missed.
        OutputEvents ev(out);
        QVERIFY2(obs_output_start(out), obs_output_get_last_error(out));
        QTRY_VERIFY_WITH_TIMEOUT(ev.count("start") == 1, 5000);
        QTest::qWait(1200);
        obs_output_stop(out);
        // Stopping only asks for the end. The file is complete once the stop signal has come and
        // the output is no longer active.
        QTRY_VERIFY_WITH_TIMEOUT(ev.count("stop") == 1 && !obs_output_active(out), 20000);
        QCOMPARE(ev.stopCode(), OBS_OUTPUT_SUCCESS);
        // Frames dropped on a busy machine are in no file.
        const int dropped = encoderDroppedFrames(video);
        obs_output_release(out);
        obs_encoder_release(video);

        // The warning is searched for with its module prefix, for example "[obs_x264] bitrate 0 is
        // out of range". If it is absent, the failure prints what the module did log.
        QVERIFY2(!log_.mentioning("[obs_x264] " + logged, LOG_WARNING).isEmpty(),
                 qPrintable(log_.mentioning("[obs_x264]").join('\n')));
        const Probe p = ffprobe(path, true);
        QVERIFY2(p.ok, qPrintable(p.error));
        QCOMPARE(p.codecs, QStringList({"h264", "aac"}));
        // 1.2 s of recording must bring at least 20 frames, counting dropped ones: 17 in the file
        // and 4 dropped make 21 and pass.
        QVERIFY2(p.videoFrames + dropped >= 20,
                 qPrintable(QString("%1 frames, %2 dropped").arg(p.videoFrames).arg(dropped)));
    }

    // A picture size libx264 cannot take is refused before it is opened.
    void unusableSizeIsRefused()
    {
        obs_encoder_t *video = makeStreamVideoEncoder("x264_odd_size");
        // Both sides are odd, while 4:2:0 video halves the colour planes and needs even ones. The
        // canvas of 320 x 180 is even, so only this scaling can cause the refusal.
        obs_encoder_set_scaled_size(video, 201, 101);
        obs_output_t *out = makeOutput(dir_.filePath("odd.mp4"), video);
        // The refusal comes back from the start call itself, so there is no signal to wait for.
        QVERIFY(!obs_output_start(out));
        obs_output_release(out);
        obs_encoder_release(video);
        QVERIFY2(!log_.mentioning("[obs_x264] refusing to start: picture size 201x101", LOG_ERROR).isEmpty(),
                 qPrintable(log_.mentioning("[obs_x264]").join('\n')));
    }
};

// Needs no display. The include below holds the moc code for the class above.
QTEST_GUILESS_MAIN(TestX264Settings)
#include "test_x264_settings.moc"
