/*
 * Drives the engine set-up functions against configuration files written to a temporary folder and
 * against one libobs instance that the whole run shares. Most tests write an ini text, pass the
 * opened handle through applyBasicDefaults, then compare three views of the outcome: the file on
 * disk, the values in memory and what libobs reports back. The remaining tests feed literal
 * answers, ids and error codes to the lookup, push address and failure sentence functions. Test
 * functions run in the order they are declared, and modules are loaded part of the way through, so
 * the later ones see more registered types than the earlier ones.
 */
#include <QtTest>

#include "ObsTestEnv.h"
#include "QNetworkError.h"
#include "livewindow/EngineSetup.h"

#include <QTemporaryDir>

#include <obs.hpp>
#include <util/config-file.h>
#include <util/text-lookup.h>

#include <functional>

// The class window's engine set-up on real libobs configuration files and a
// running libobs: "basic.ini" defaults and resets, audio and video resets,
// once-only module loading, the global audio devices and the push address.
class TestEngineSetup : public QObject {
    Q_OBJECT

    ObsTestEnv *env = nullptr;
    // The folder and the files in it go when the test object is destroyed, after the last test has
    // closed its handles.
    QTemporaryDir dir;
    // Raised before each use, so the files are basic1.ini, basic2.ini and so on. A data row
    // therefore does not read what an earlier row has saved.
    int fileNo = 0;

    // Owns an open handle together with the path it came from, because applyBasicDefaults and
    // stored() need the path as well. Tests hold it through a unique_ptr, so the handle is closed
    // once, also when a failed QCOMPARE returns early from the test.
    struct Config {
        config_t *cfg = nullptr;
        std::string path;
        ~Config() { config_close(cfg); }
    };

    // A null content means that no file exists beforehand, as on a first start; an empty but
    // non-null one would create an empty file. Opening with CONFIG_OPEN_ALWAYS accepts both cases
    // and gives a usable handle.
    std::unique_ptr<Config> openConfig(const QByteArray &content)
    {
        auto c = std::make_unique<Config>();
        c->path = (dir.path() + QString("/basic%1.ini").arg(++fileNo)).toStdString();
        if (!content.isNull()) {
            QFile f(QString::fromStdString(c->path));
            f.open(QIODevice::WriteOnly);
            f.write(content);
        }
        config_open(&c->cfg, c->path.c_str(), CONFIG_OPEN_ALWAYS);
        return c;
    }

    // What the file on disk holds (not the defaults in memory).
    static QString stored(const std::string &path, const char *section, const char *key)
    {
        // A second handle parses the file afresh, so a value that was set in the tested handle but
        // not saved does not show up here.
        config_t *cfg = nullptr;
        if (config_open(&cfg, path.c_str(), CONFIG_OPEN_EXISTING) != CONFIG_SUCCESS)
            return "<no file>";
        // Asking for a user value first keeps a key that is absent apart from one stored with an
        // empty text. The text belongs to the handle, so it is copied into a QString before the
        // handle closes.
        const QString value = config_has_user_value(cfg, section, key)
                                  ? QString(config_get_string(cfg, section, key))
                                  : QString("<unset>");
        config_close(cfg);
        return value;
    }

private slots:
    void initTestCase()
    {
        env = new ObsTestEnv(ObsTestEnv::Video(), false);
        // When this check fails, QtTest runs none of the test functions, so they may rely on a
        // running libobs.
        QVERIFY2(env->ok(), qPrintable(env->error()));
    }
    void cleanupTestCase() { delete env; }

    void basicIniOutputSize_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("outputCX");
        QTest::addColumn<QString>("outputCY");
        QTest::newRow("first start") << QByteArray() << "1280" << "720";
        // The stored 1920x1080 is expected to give way to 1280x720 because of the low bitrate; the
        // same size with 1500 stays, two rows further down.
        QTest::newRow("1080p at 600") << QByteArray("[Video]\nOutputCX=1920\nOutputCY=1080\n[Output]\nZentaBitrate=600\n") << "1280" << "720";
        // Without a stored bitrate the default of 600 counts, which basicIniDefaults checks, so
        // the outcome equals that of the row above.
        QTest::newRow("1080p without bitrate") << QByteArray("[Video]\nOutputCX=1920\nOutputCY=1080\n") << "1280" << "720";
        QTest::newRow("1080p at 1500 stays") << QByteArray("[Video]\nOutputCX=1920\nOutputCY=1080\n[Output]\nZentaBitrate=1500\n") << "1920" << "1080";
        // The bitrate is low here too, yet 1280x960 is kept: a width of 1280 is not reduced, and
        // the height is not forced to 720.
        QTest::newRow("1280 stays") << QByteArray("[Video]\nOutputCX=1280\nOutputCY=960\n[Output]\nZentaBitrate=600\n") << "1280" << "960";
        // A width without a height does not count as a chosen size. Both are replaced, although
        // 1500 would have allowed 1920.
        QTest::newRow("only width stored") << QByteArray("[Video]\nOutputCX=1920\n[Output]\nZentaBitrate=1500\n") << "1280" << "720";
    }

    void basicIniOutputSize()
    {
        QFETCH(QByteArray, content);
        QFETCH(QString, outputCX);
        QFETCH(QString, outputCY);
        // Turns an empty content into a null one, so that openConfig writes no file and the first
        // row really starts without one.
        auto c = openConfig(content.isEmpty() ? QByteArray() : content);
        engine::applyBasicDefaults(c->cfg, c->path, "/movies", "Default", 1);
        QCOMPARE(stored(c->path, "Video", "OutputCX"), outputCX);
        QCOMPARE(stored(c->path, "Video", "OutputCY"), outputCY);
        // No row stores a canvas size, yet 1920x1080 is expected in the file every time: the
        // canvas is written out, unlike the plain defaults checked below.
        QCOMPARE(stored(c->path, "Video", "BaseCX"), QString("1920"));
        QCOMPARE(stored(c->path, "Video", "BaseCY"), QString("1080"));
        // Defaults stay in memory, never in the file.
        QCOMPARE(stored(c->path, "Output", "Mode"), QString("<unset>"));
        QCOMPARE(QString(config_get_string(c->cfg, "Output", "Mode")), QString("Advanced"));
    }

    void basicIniDefaults()
    {
        // A canvas size of the user's own does not survive: the 2560 stored here must read 1920
        // afterwards.
        auto c = openConfig("[Video]\nBaseCX=2560\nBaseCY=1440\n");
        engine::applyBasicDefaults(c->cfg, c->path, "/home/t/Videos", "默认", 1);
        QCOMPARE(stored(c->path, "Video", "BaseCX"), QString("1920"));
        // QCOMPARE needs the same type on both sides, so the expected numbers are cast to the
        // 64-bit types that config_get_int and config_get_uint return.
        QCOMPARE(config_get_int(c->cfg, "Audio", "MeterDecayRate"), int64_t(23));
        QCOMPARE(QString(config_get_string(c->cfg, "AdvOut", "RecFilePath")), QString("/home/t/Videos"));
        QCOMPARE(config_get_uint(c->cfg, "AdvOut", "Track6Bitrate"), uint64_t(160));
        QCOMPARE(config_get_uint(c->cfg, "Output", "ZentaBitrate"), uint64_t(600));
        QCOMPARE(config_get_uint(c->cfg, "Video", "ZentaFPS"), uint64_t(30));
        QCOMPARE(QString(config_get_string(c->cfg, "Audio", "MonitoringDeviceName")), QString("默认"));

        auto none = openConfig(QByteArray());
        // With 0 as the last argument the function must throw; the other calls in this class pass
        // 1.
        QVERIFY_EXCEPTION_THROWN(engine::applyBasicDefaults(none->cfg, none->path, "/m", "D", 0), std::runtime_error);

        // The folder went away after the file was opened: the save fails.
        QDir(dir.path()).mkdir("gone");
        const std::string missing = (dir.path() + "/gone/basic.ini").toStdString();
        config_t *cfg = nullptr;
        // The open has to succeed while the folder is still there, so that the later exception can
        // come from saving and not from opening.
        QCOMPARE(config_open(&cfg, missing.c_str(), CONFIG_OPEN_ALWAYS), CONFIG_SUCCESS);
        QVERIFY(QDir(dir.path() + "/gone").removeRecursively());
        // This handle is not wrapped in Config, so both ways out close it themselves. They do so
        // before QFAIL and QCOMPARE, since a failing macro returns from the test at once.
        try {
            engine::applyBasicDefaults(cfg, missing, "/m", "D", 1);
            config_close(cfg);
            QFAIL("no error for an unwritable file");
        } catch (const std::runtime_error &e) {
            config_close(cfg);
            QCOMPARE(QString(e.what()), "Failed to save \"" + QString::fromStdString(missing) + "\"");
        }
    }

    void speakerAndVideoMapping()
    {
        // The names are matched exactly: "Mono" gives one channel, while "mono" differs in case
        // and falls back to stereo, as an unknown name and a null pointer do.
        QCOMPARE(engine::speakersFromChannelSetup("Mono"), SPEAKERS_MONO);
        QCOMPARE(engine::speakersFromChannelSetup("7.1"), SPEAKERS_7POINT1);
        QCOMPARE(engine::speakersFromChannelSetup("mono"), SPEAKERS_STEREO);
        QCOMPARE(engine::speakersFromChannelSetup("Quad"), SPEAKERS_STEREO);
        QCOMPARE(engine::speakersFromChannelSetup(nullptr), SPEAKERS_STEREO);

        auto c = openConfig("[Video]\nColorFormat=I420\nColorSpace=601\nColorRange=Full\nScaleType=area\n");
        engine::applyBasicDefaults(c->cfg, c->path, "/m", "D", 1);
        // The second argument is the global configuration, which holds the renderer; null must be
        // accepted when there is none.
        obs_video_info ovi = engine::videoInfoFromConfig(c->cfg, nullptr);
        QCOMPARE(ovi.output_format, VIDEO_FORMAT_I420);
        QCOMPARE(ovi.colorspace, VIDEO_CS_601);
        QCOMPARE(ovi.range, VIDEO_RANGE_FULL);
        QCOMPARE(ovi.scale_type, OBS_SCALE_AREA);
        // The file names no output size, so the first-start width of 1280 applies. The checks
        // below start from this 1280x720.
        QCOMPARE(ovi.output_width, 1280u);

        // Too small sizes fall back to the canvas.
        config_set_uint(c->cfg, "Video", "BaseCX", 4);
        // These values are set in memory and not saved; videoInfoFromConfig reads the same handle.
        config_set_uint(c->cfg, "Video", "OutputCY", 2);
        ovi = engine::videoInfoFromConfig(c->cfg, nullptr);
        QCOMPARE(ovi.base_width, 1920u);
        // Only the output height was too small, but width and height are replaced together: 1280x2
        // becomes 1920x1080 and not 1280x1080, which would distort the picture.
        QCOMPARE(ovi.output_width, 1920u);
        QCOMPARE(ovi.output_height, 1080u);
        // The fallback is also written back into the configuration, so a later reader of the
        // handle sees the size that the engine was given.
        QCOMPARE(config_get_uint(c->cfg, "Video", "OutputCX"), uint64_t(1920));
    }

    // Values that used to crash or refuse every class (division by a zero
    // frame rate or sample rate inside libobs, a size read unsigned) fall
    // back to their defaults, leave the file, and the engine resets with them.
    void invalidBasicValuesFallBack_data()
    {
        QTest::addColumn<QByteArray>("content");
        // The keys that must be reported, in alphabetical order, because the test sorts the
        // reported ones before it compares.
        QTest::addColumn<QStringList>("corrected");
        QTest::addColumn<int>("fps");
        QTest::addColumn<int>("sampleRate");
        QTest::addColumn<int>("outputCX");
        QTest::addColumn<int>("outputCY");
        // Appended to rows about the output size, so that the rule for low bitrates does not
        // change the size as well. It opens its own section, so the text before it has to end with
        // a line break.
        const QByteArray userBitrate("[Output]\nZentaBitrate=1500\n");
        QTest::newRow("frame rate 0") << QByteArray("[Video]\nZentaFPS=0\n") << QStringList{"ZentaFPS"} << 30 << 48000 << 1280 << 720;
        QTest::newRow("frame rate -1") << QByteArray("[Video]\nZentaFPS=-1\n") << QStringList{"ZentaFPS"} << 30 << 48000 << 1280 << 720;
        QTest::newRow("frame rate word") << QByteArray("[Video]\nZentaFPS=thirty\n") << QStringList{"ZentaFPS"} << 30 << 48000 << 1280 << 720;
        QTest::newRow("frame rate fraction") << QByteArray("[Video]\nZentaFPS=29.97\n") << QStringList{"ZentaFPS"} << 30 << 48000 << 1280 << 720;
        QTest::newRow("frame rate beyond 64 bits") << QByteArray("[Video]\nZentaFPS=99999999999999999999999\n") << QStringList{"ZentaFPS"} << 30 << 48000 << 1280 << 720;
        QTest::newRow("sample rate 0") << QByteArray("[Audio]\nSampleRate=0\n") << QStringList{"SampleRate"} << 30 << 48000 << 1280 << 720;
        QTest::newRow("sample rate negative") << QByteArray("[Audio]\nSampleRate=-48000\n") << QStringList{"SampleRate"} << 30 << 48000 << 1280 << 720;
        QTest::newRow("sample rate odd") << QByteArray("[Audio]\nSampleRate=12345\n") << QStringList{"SampleRate"} << 30 << 48000 << 1280 << 720;
        QTest::newRow("channels unknown") << QByteArray("[Audio]\nChannelSetup=Quad\n") << QStringList{"ChannelSetup"} << 30 << 48000 << 1280 << 720;
        QTest::newRow("width -5 with own bitrate") << QByteArray("[Video]\nOutputCX=-5\nOutputCY=720\n" + userBitrate)
                                                 << QStringList{"OutputCX"} << 30 << 48000 << 1280 << 720;
        // Only the width is reported, yet the height also goes from 1080 to 720: once the width is
        // dropped, the height stands alone and the pair falls back, as in the "only width stored"
        // row above.
        QTest::newRow("width 100000 with own bitrate") << QByteArray("[Video]\nOutputCX=100000\nOutputCY=1080\n" + userBitrate)
                                                     << QStringList{"OutputCX"} << 30 << 48000 << 1280 << 720;
        // The same from the other side: 1081 is reported, and the valid width of 1920 falls back
        // to 1280 with it.
        QTest::newRow("odd height") << QByteArray("[Video]\nOutputCX=1920\nOutputCY=1081\n" + userBitrate)
                                  << QStringList{"OutputCY"} << 30 << 48000 << 1280 << 720;
        QTest::newRow("bitrate 0") << QByteArray("[Output]\nZentaBitrate=0\n") << QStringList{"ZentaBitrate"} << 30 << 48000 << 1280 << 720;
        QTest::newRow("track bitrate and index") << QByteArray("[AdvOut]\nTrack1Bitrate=-160\nTrackIndex=9\n")
                                               << QStringList{"Track1Bitrate", "TrackIndex"} << 30 << 48000 << 1280 << 720;
        QTest::newRow("colour and adapter") << QByteArray("[Video]\nColorFormat=YUV9\nScaleType=nearest\nAdapterIdx=-1\n")
                                          << QStringList{"AdapterIdx", "ColorFormat", "ScaleType"} << 30 << 48000 << 1280 << 720;
        // Recording values: by codec id, an audio id that names a video
        // codec and an id of no codec go; a format in capitals, a known
        // encoder and an address of a protocol the FFmpeg output sends stay.
        QTest::newRow("recording values") << QByteArray("[AdvOut]\nFFVEncoderId=99999\nFFAEncoderId=27\nRecFormat=MKV\n"
                                                        "FFVEncoder=libx264\nFFOutputToFile=false\nFFURL=srt://h:9000\n")
                                          << QStringList{"FFAEncoderId", "FFVEncoderId"} << 30 << 48000 << 1280 << 720;
        // The counterpart to the rows above: valid values that differ from the defaults must pass
        // unreported and reach the engine unchanged.
        QTest::newRow("good values stay") << QByteArray("[Video]\nZentaFPS=25\nOutputCX=1920\nOutputCY=1080\n[Audio]\nSampleRate=44100\n" + userBitrate)
                                        << QStringList{} << 25 << 44100 << 1920 << 1080;
    }

    void invalidBasicValuesFallBack()
    {
        QFETCH(QByteArray, content);
        QFETCH(QStringList, corrected);
        QFETCH(int, fps);
        QFETCH(int, sampleRate);
        QFETCH(int, outputCX);
        QFETCH(int, outputCY);
        auto c = openConfig(content);
        const engine::Corrections corrections = engine::applyBasicDefaults(c->cfg, c->path, "/m", "D", 1);
        QStringList keys;
        for (const engine::Correction &each : corrections)
            keys << QString::fromStdString(each.key);
        // The order in which corrections are reported is left open; sorting makes the comparison
        // independent of it.
        keys.sort();
        QCOMPARE(keys, corrected);

        // The file no longer holds what was wrong.
        for (const engine::Correction &each : corrections) {
            // Compares against the rejected text and not against a fixed result, since a corrected
            // key may be absent from the file or hold a new value. The sizes are checked exactly
            // below.
            const QString now = stored(c->path, each.section.c_str(), each.key.c_str());
            QVERIFY2(now != QString::fromStdString(each.value), qPrintable(QString::fromStdString(each.key) + "=" + now));
        }
        QCOMPARE(stored(c->path, "Video", "OutputCX"), QString::number(outputCX));
        QCOMPARE(stored(c->path, "Video", "OutputCY"), QString::number(outputCY));

        // The engine takes what is left.
        engine::resetAudio(c->cfg);
        // This call and the audio reset before it report failure by throwing, which would fail the
        // test. The queries below then ask libobs itself, so a value that was corrected in the
        // file but not passed on would show.
        engine::resetVideo(c->cfg, nullptr);
        obs_video_info ovi = {};
        QVERIFY(obs_get_video_info(&ovi));
        QCOMPARE(int(ovi.fps_num), fps);
        QCOMPARE(int(ovi.output_width), outputCX);
        QCOMPARE(int(ovi.output_height), outputCY);
        obs_audio_info oai = {};
        QVERIFY(obs_get_audio_info(&oai));
        QCOMPARE(int(oai.samples_per_sec), sampleRate);
        QCOMPARE(oai.speakers, SPEAKERS_STEREO);

        // The teacher reads it in Chinese, naming what was reset.
        const QString notice = engine::correctionNotice(corrections, std::string());
        // A notice must appear exactly when something was corrected; for the row with good values
        // it has to be empty.
        QCOMPARE(notice.isEmpty(), corrections.empty());
        if (corrected.contains("ZentaFPS"))
            QVERIFY2(notice.contains("帧率"), qPrintable(notice));
        if (corrected.contains("SampleRate"))
            QVERIFY2(notice.contains("采样率"), qPrintable(notice));
        if (corrected.contains("OutputCX") || corrected.contains("OutputCY"))
            QVERIFY2(notice.contains("输出分辨率"), qPrintable(notice));
    }

    void resetsRunningEngine()
    {
        auto c = openConfig("[Video]\nZentaFPS=25\n[Audio]\nChannelSetup=Mono\n");
        engine::applyBasicDefaults(c->cfg, c->path, "/m", "D", 1);
        engine::resetAudio(c->cfg);
        obs_audio_info oai = {};
        QVERIFY(obs_get_audio_info(&oai));
        QCOMPARE(oai.speakers, SPEAKERS_MONO);

        // A renderer that this system lacks is retried with OpenGL.
        auto global = openConfig("[Video]\nRenderer=Direct3D 11\n");
        engine::resetVideo(c->cfg, global->cfg);
        obs_video_info ovi = {};
        QVERIFY(obs_get_video_info(&ovi));
        QCOMPARE(ovi.base_width, 1920u);
        QCOMPARE(ovi.output_width, 1280u);
        QCOMPARE(ovi.output_height, 720u);
        QCOMPARE(ovi.fps_num, 25u);
        // Compared as QString so that the characters count and not the addresses of the two C
        // strings.
        QCOMPARE(QString(ovi.graphics_module), QString("libobs-opengl"));
        // The first call repeats a reset with unchanged settings and the second one changes the
        // layout from mono to stereo while the engine is running. Neither may throw, and later
        // tests find stereo again.
        engine::resetAudio(c->cfg);
        config_set_string(c->cfg, "Audio", "ChannelSetup", "Stereo");
        engine::resetAudio(c->cfg);
    }

    void modulesLoadOnceAndEncoderDefaults()
    {
        // Has to be the first call in the process, since the second one is expected to return
        // false. Tests declared after this one can rely on the types that the modules registered.
        QVERIFY(engine::loadModulesOnce(ZENTA_BIN_DIR));
        QVERIFY(!engine::loadModulesOnce(ZENTA_BIN_DIR));
        auto c = openConfig(QByteArray());
        engine::chooseDefaultEncoders(c->cfg);
        // The expected name depends on the machine: nvenc where that encoder is registered,
        // otherwise x264.
        QCOMPARE(QString(config_get_string(c->cfg, "SimpleOutput", "StreamEncoder")),
                 engine::encoderTypeExists("ffmpeg_nvenc") ? QString("nvenc") : QString("x264"));
        QVERIFY(!engine::inputTypeExists("no_such_source"));
        QVERIFY(!engine::inputTypeExists(""));
        QVERIFY(!engine::inputTypeExists(nullptr));
        // Each lookup knows the ids of its own kind only: a scene is no input,
        // an output no encoder, an encoder no output.
        struct Kind {
            // The lookup under test. It must accept the first id and reject the second, which is
            // an id of another kind: inputTypeExists, for example, takes "color_source" but not
            // "scene".
            bool (*exists)(const char *);
            const char *known;
            const char *otherKind;
        };
        const Kind kinds[] = {
            {engine::inputTypeExists, "color_source", "scene"},
            {engine::inputTypeExists, "dshow_input", "obs_x264"},
            {engine::encoderTypeExists, "obs_x264", "rtmp_output"},
            {engine::encoderTypeExists, "ffmpeg_aac", "color_source"},
            {engine::outputTypeExists, "ffmpeg_muxer", "obs_x264"},
            {engine::outputTypeExists, "ffmpeg_output", "rtmp_custom"},
            {engine::outputTypeExists, "replay_buffer", "ffmpeg_aac"},
            {engine::serviceTypeExists, "rtmp_custom", "rtmp_output"},
        };
        for (const Kind &kind : kinds) {
            QVERIFY2(kind.exists(kind.known), kind.known);
            QVERIFY2(!kind.exists(kind.otherKind), kind.otherKind);
        }

        // Encoder names must name a video encoder of this build.
        auto bad = openConfig("[AdvOut]\nEncoder=ffmpeg_aac\nRecEncoder=no_such_encoder\n");
        // Both entries must go for different reasons: ffmpeg_aac is registered but encodes audio,
        // and no_such_encoder is not registered at all.
        engine::Corrections removed = engine::removeUnknownEncoders(bad->cfg);
        QCOMPARE(int(removed.size()), 2);
        QVERIFY(!config_has_user_value(bad->cfg, "AdvOut", "Encoder"));
        QVERIFY(!config_has_user_value(bad->cfg, "AdvOut", "RecEncoder"));
        QVERIFY2(engine::correctionNotice(removed, "").contains("推流编码器"),
                 qPrintable(engine::correctionNotice(removed, "")));
        // "none" is not an encoder id but is a valid choice for recording, so it must not be
        // reported.
        auto good = openConfig("[AdvOut]\nEncoder=obs_x264\nRecEncoder=none\n");
        QVERIFY(engine::removeUnknownEncoders(good->cfg).empty());
        QVERIFY(config_has_user_value(good->cfg, "AdvOut", "Encoder"));
    }

    void globalAudioDevices()
    {
        // An unknown kind is refused without a placeholder source.
        engine::applyAudioDeviceSource("no_such_capture", "default", "x", 1);
        // obs_get_output_source returns a reference of its own, which the AutoRelease type gives
        // back at the end of the scope.
        OBSSourceAutoRelease none = obs_get_output_source(1);
        QVERIFY(!none);

        OBSDataAutoRelease settings = obs_data_create();
        obs_data_set_string(settings, "device_id", "old");
        OBSSourceAutoRelease line = obs_source_create("audio_line", "aux line", settings, nullptr);
        obs_set_output_source(3, line);
        // The channel is already occupied, so its source must be updated in place. The settings
        // are read from the original source below; a replacement put into the channel would leave
        // "old" there.
        engine::applyAudioDeviceSource("audio_line", "new", "aux line", 3);
        OBSDataAutoRelease now = obs_source_get_settings(line);
        QCOMPARE(QString(obs_data_get_string(now, "device_id")), QString("new"));
        // The device id "disabled" is a command to empty the channel, not a device to look up.
        engine::applyAudioDeviceSource("audio_line", "disabled", "aux line", 3);
        OBSSourceAutoRelease cleared = obs_get_output_source(3);
        QVERIFY(!cleared);

        // Kinds missing here create nothing and do not abort.
        engine::createDefaultAudioCaptures("Desktop", "Mic");
        // Where the capture type exists, channel 1 may rightly hold a source, so the check applies
        // only to systems without it.
        if (!engine::inputTypeExists("wasapi_output_capture")) {
            OBSSourceAutoRelease desk = obs_get_output_source(1);
            QVERIFY(!desk);
        }
        // Empties the channels used here, so that libobs holds no reference to their sources when
        // the next tests run.
        obs_set_output_source(1, nullptr);
        obs_set_output_source(3, nullptr);
    }

    void pushAddress_data()
    {
        QTest::addColumn<QByteArray>("answer");
        // An empty text means that parsing must succeed; the three columns after it are compared
        // only then.
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("server");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("name");
        // The address is cut after "/live/", which stays with the server. The rest, query
        // included, is the key, and the name is the key up to the question mark: "abc?t=1&s=2"
        // gives "abc".
        QTest::newRow("with query") << QByteArray("{\"pushUrl\":\"rtmp://h:1935/live/abc?t=1&s=2\"}") << ""
                                    << "rtmp://h:1935/live/" << "abc?t=1&s=2" << "abc";
        QTest::newRow("no query") << QByteArray("{\"pushUrl\":\"rtmp://h/live/k1\"}") << "" << "rtmp://h/live/" << "k1" << "k1";
        // With two "/live/" parts the cut would be ambiguous, so the address is refused instead of
        // choosing one of them.
        QTest::newRow("two live") << QByteArray("{\"pushUrl\":\"rtmp://h/live/a/live/b\"}") << "Failed to Split url" << "" << "" << "";
        QTest::newRow("no live") << QByteArray("{\"pushUrl\":\"rtmp://h/app/b\"}") << "Failed to Split url" << "" << "" << "";
        QTest::newRow("not json") << QByteArray("<html>") << "Failed to parse response" << "" << "" << "";
        QTest::newRow("array") << QByteArray("[1]") << "Failed to parse response" << "" << "" << "";
        QTest::newRow("number url") << QByteArray("{\"pushUrl\":5}") << "Failed to parse url" << "" << "" << "";
        QTest::newRow("missing url") << QByteArray("{\"code\":0}") << "Failed to parse url" << "" << "" << "";
        // A stream needs a name, and nothing that is not printable text goes
        // into its address.
        const QString invalid = "Invalid stream key";
        QTest::newRow("empty key") << QByteArray("{\"pushUrl\":\"rtmp://h/live/\"}") << invalid << "" << "" << "";
        QTest::newRow("only a query") << QByteArray("{\"pushUrl\":\"rtmp://h/live/?sign=1\"}") << invalid << "" << ""
                                      << "";
        // The doubled backslash leaves the escape to the JSON parser, which produces the NUL. A
        // real NUL in the C++ literal would end the QByteArray early and test a truncated answer
        // instead.
        QTest::newRow("NUL in the key") << QByteArray("{\"pushUrl\":\"rtmp://h/live/k\\u0000x\"}") << invalid << ""
                                        << "" << "";
        QTest::newRow("control character in the key")
            << QByteArray("{\"pushUrl\":\"rtmp://h/live/k\\u0001x\"}") << invalid << "" << "" << "";
        QTest::newRow("line break in the query")
            << QByteArray("{\"pushUrl\":\"rtmp://h/live/k?a=1\\nb\"}") << invalid << "" << "" << "";
        // DEL is 0x7f, above the other control characters, which end at 0x1f, so a check for codes
        // below the space would miss it.
        QTest::newRow("DEL in the key") << QByteArray("{\"pushUrl\":\"rtmp://h/live/k\\u007f\"}") << invalid << ""
                                        << "" << "";
        QTest::newRow("control character in the server")
            << QByteArray("{\"pushUrl\":\"rtmp://h\\u0007/live/k\"}") << invalid << "" << "" << "";
        QTest::newRow("Chinese key") << QByteArray("{\"pushUrl\":\"rtmp://h/live/班级3101\"}") << ""
                                     << "rtmp://h/live/" << "班级3101" << "班级3101";
    }

    // The push address's user and password do not reach the program's output.
    void pushAddressCredentialsAreNotPrinted()
    {
        // A message handler is a plain function pointer, so the lambda cannot capture anything; a
        // static list is what it can reach. The list outlives the call and is therefore cleared
        // first.
        static QStringList printed;
        printed.clear();
        const QtMessageHandler previous =
            qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &text) { printed << text; });
        const engine::PushAddress address =
            engine::parsePushAnswer("{\"pushUrl\":\"rtmp://alice:pw0rd@h:1935/live/k1?sign=s3cr3t\"}");
        // Restored before the checks, because a failed QCOMPARE returns at once and would leave
        // the collecting handler installed for the tests that follow.
        qInstallMessageHandler(previous);
        // The masking concerns the printed line alone: the parsed address must keep user and
        // password, or the connection would lack them.
        QCOMPARE(address.server, QString("rtmp://alice:pw0rd@h:1935/live/"));
        QCOMPARE(printed, QStringList{"Push URL: rtmp://***@h:1935/live/<key>"});
    }

    void pushAddress()
    {
        QFETCH(QByteArray, answer);
        QFETCH(QString, error);
        try {
            const engine::PushAddress address = engine::parsePushAnswer(answer);
            // Reached only when nothing was thrown, so a row that expects an error fails here. In
            // the opposite case the catch below compares the message with an empty text and fails
            // too.
            QVERIFY2(error.isEmpty(), "no error raised");
            QTEST(address.server, "server");
            QTEST(address.key, "key");
            QTEST(address.streamName, "name");
        } catch (const std::runtime_error &e) {
            QCOMPARE(QString(e.what()), error);
        }
    }

    void pushRequestAndService()
    {
        // The flag selects the request path, getRoomMsg or getOpenClassMsg; the two ids go into
        // the query in the same way for both.
        QCOMPARE(engine::pushAddressUrl("http://127.0.0.1:5123/", false, 7, 42).toString(),
                 QString("http://127.0.0.1:5123/getRoomMsg?uid=7&schedule_id=42"));
        QCOMPARE(engine::pushAddressUrl("http://platform.example/", true, 7, 42).toString(),
                 QString("http://platform.example/getOpenClassMsg?uid=7&schedule_id=42"));

        // Only the RTMP output pushes: rtmp and rtmps, in any case.
        for (const char *server : {"rtmp://h/live/", "RTMPS://h:443/live/"})
            QVERIFY2(engine::pushServerSendable(server), server);
        for (const char *server : {"srt://h/live/", "http://h/live/", "//h/live/", "h/live/", ""})
            QVERIFY2(!engine::pushServerSendable(server), server);

        const engine::PushAddress address = engine::parsePushAnswer("{\"pushUrl\":\"rtmp://h/live/k?x\"}");
        // Without the service type the function must throw instead of returning an unusable
        // service, and nothing is left to inspect after that.
        if (!engine::serviceTypeExists("rtmp_custom")) {
            QVERIFY_EXCEPTION_THROWN(engine::makeRtmpService(address), std::runtime_error);
            return;
        }
        OBSService service = engine::makeRtmpService(address);
        QVERIFY(service);
        OBSDataAutoRelease settings = obs_service_get_settings(service);
        QCOMPARE(QString(obs_data_get_string(settings, "server")), QString("rtmp://h/live/"));
        // The query stays part of the key that the service receives; cutting it off is meant for
        // the stream name alone.
        QCOMPARE(QString(obs_data_get_string(settings, "key")), QString("k?x"));
    }

    // Each failure the teacher can act on has a sentence of its own, in
    // every language of the interface, and nothing of the library's words.
    void failureSentences()
    {
        const QNetworkError refused(QNetworkReply::ConnectionRefusedError, "Connection refused");
        const QNetworkError timedOut(QNetworkReply::TimeoutError, "timed out");
        const QNetworkError notFound(QNetworkReply::ContentNotFoundError, "server replied: Not Found");
        const QNetworkError tooLarge(QNetworkReply::UnknownContentError, "larger than 4194304 bytes");
        const QNetworkError redirect(QNetworkReply::InsecureRedirectError, "Refusing to follow the redirect");
        const std::runtime_error other("Invalid stream key");
        // A connection that got no answer asks for a different sentence than an answer that cannot
        // be used, such as not found, too large or a refused redirect. An error that is not a
        // network error falls back to the first sentence.
        QCOMPARE(QString(engine::classInfoFailureKey(refused)), QString("ClassOpening.ClassInfo"));
        QCOMPARE(QString(engine::classInfoFailureKey(timedOut)), QString("ClassOpening.ClassInfo"));
        QCOMPARE(QString(engine::classInfoFailureKey(notFound)), QString("ClassOpening.PlatformError"));
        QCOMPARE(QString(engine::classInfoFailureKey(tooLarge)), QString("ClassOpening.PlatformError"));
        QCOMPARE(QString(engine::classInfoFailureKey(redirect)), QString("ClassOpening.PlatformError"));
        QCOMPARE(QString(engine::classInfoFailureKey(other)), QString("ClassOpening.ClassInfo"));

        QStringList keys{"ClassOpening.ClassInfo", "ClassOpening.PlatformError", "ClassOpening.BadPushAddress",
                         "ClassOpening.StreamService"};
        for (int code : {OBS_OUTPUT_CONNECT_FAILED, OBS_OUTPUT_INVALID_STREAM, OBS_OUTPUT_DISCONNECTED,
                         OBS_OUTPUT_ENCODE_ERROR, OBS_OUTPUT_ERROR, engine::streamStartRefused})
            keys << engine::streamFailureKey(code);
        keys.removeDuplicates();
        // Four fixed keys and six from the codes make ten entries; nine remain, so exactly one
        // sentence is shared. Giving a code a new key, or merging two, changes this number.
        QCOMPARE(keys.size(), 9);
        for (const char *language : {"zh-CN", "zh-TW", "en-US"}) {
            const QString file = QString(ZENTA_SOURCE_DIR "/data/vexadesk/locale/%1.ini").arg(language);
            lookup_t *lookup = text_lookup_create(file.toUtf8().constData());
            QVERIFY2(lookup, qPrintable(file));
            QStringList sentences;
            for (const QString &key : keys) {
                const char *text = nullptr;
                // Checks both that the key exists and that its text is not empty, since an empty
                // entry would show the teacher a blank message.
                QVERIFY2(text_lookup_getstr(lookup, key.toUtf8().constData(), &text) && text && *text,
                         qPrintable(QString("%1 in %2").arg(key, language)));
                sentences << QString::fromUtf8(text);
            }
            text_lookup_destroy(lookup);
            // Distinct keys are not enough: if two of them had the same text in a language, the
            // set would be smaller than the list of keys.
            QCOMPARE(QSet<QString>(sentences.begin(), sentences.end()).size(), keys.size());
            static const QRegularExpression chinese(QStringLiteral("[\\x{4e00}-\\x{9fff}]"));
            // The comparison works in both directions: each sentence needs at least one Chinese
            // character in the two Chinese files and must have none in the English one.
            for (const QString &sentence : sentences)
                QVERIFY2(chinese.match(sentence).hasMatch() == (QString(language) != "en-US"), qPrintable(sentence));
        }
    }
};

// Runs the tests with a QCoreApplication, so no window system is needed. The include after it
// supplies the meta-object code of a Q_OBJECT class that is defined in a source file.
QTEST_GUILESS_MAIN(TestEngineSetup)
#include "test_enginesetup.moc"
