/*
 * Plays whole classes through AdvancedOutput against a local nginx, then probes what they left
 * behind: the file in the record folder and nginx's own recording of the stream. libobs, nginx,
 * the log capture and a one-colour scene are set up once, while init() gives each case a new
 * config, folder and EventRecorder and restarts nginx if it is down. Starts and stops finish later
 * than the calls that ask for them, so the tests wait for the recorder's counts, within time
 * limits, before they look at state or files. Each test declares its service before its handler,
 * so the handler is destroyed first.
 */
#include <QtTest>

#include "EncoderDrops.h"
#include "LocalRtmp.h"
#include "ObsTestEnv.h"
#include "OutputFixture.h"
#include "TestMedia.h"
#include "app/Paths.h"
#include "scene/AdvancedOutput.h"
#include "scene/CanvasVideo.h"

#include <QDir>
#include <QStandardPaths>
#include <QThread>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <atomic>
#include <memory>

#include <time.h>

// A class run against nginx on 127.0.0.1: streaming, recording, pausing,
// failures to connect and a server that goes away.
class TestOutputLive : public QObject {
    Q_OBJECT

    std::unique_ptr<ObsTestEnv> obs;
    // Installed before libobs starts and read after it has shut down, so the search for the stream
    // key covers start-up and shutdown as well.
    std::unique_ptr<LibobsLog> log;
    LocalRtmp rtmp;
    QTemporaryDir tmp;
    OBSSceneAutoRelease scene;
    OBSSourceAutoRelease color;
    config_t *config = nullptr;
    QString caseDir;
    QString movies;
    // Made anew for each case so that the counts start at zero. It must outlive the handler, which
    // holds a bare pointer to it.
    std::unique_ptr<EventRecorder> window;

    // The part before the question mark names nginx's recording, which classRun() checks;
    // cleanupTestCase() searches the log for both parts.
    static constexpr const char *streamKey = "class42?sign=s3cr3t";

    // The service is borrowed, so the caller has to keep it alive as long as the handler. It may
    // be null for a case that just records.
    OutputHandlerHost host(obs_service_t *service)
    {
        OutputHandlerHost h;
        h.setWindow(window.get());
        h.basicConfig = config;
        h.sceneConfigDir = (caseDir + "/basic/").toStdString();
        h.text = localeText;
        h.streamService = [service] { return service; };
        return h;
    }

    // Returns a reference that the caller owns and has to release, here by way of
    // OBSServiceAutoRelease.
    static obs_service_t *makeService(const QString &server, const char *key)
    {
        OBSDataAutoRelease settings = obs_data_create();
        obs_data_set_string(settings, "server", server.toUtf8().constData());
        obs_data_set_string(settings, "key", key);
        return obs_service_create("rtmp_custom", "default_service", settings, nullptr);
    }

    // Port 0 lets the system pick one. The server closes on return, which leaves a port with no
    // listener; 0 as the result means that listening failed.
    static int freePort()
    {
        QTcpServer server;
        return server.listen(QHostAddress::LocalHost, 0) ? server.serverPort() : 0;
    }

    // Runs the event loop while it waits, so posted events and process output are still delivered.
    // A plain sleep would hold them back until it ended.
    static void wait(int ms) { QTest::qWait(ms); }

    // A colour source's colour (libobs's take 0xAABBGGRR).
    static void setColour(obs_source_t *source, const QColor &c)
    {
        OBSDataAutoRelease settings = obs_data_create();
        // Blue goes into the high byte and red into the low one: QColor(0x30, 0x60, 0xc0) becomes
        // 0xffc06030.
        obs_data_set_int(settings, "color",
                         0xff000000u | uint32_t(c.blue()) << 16 | uint32_t(c.green()) << 8 | uint32_t(c.red()));
        obs_source_update(source, settings);
    }


    // The monotonic clock does not jump when the system time is set, so the difference of two
    // readings is a true duration.
    static qint64 monotonicMs()
    {
        timespec now = {};
        clock_gettime(CLOCK_MONOTONIC, &now);
        return qint64(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
    }

    // Encoding shifts colours a little, so each channel may be off by the tolerance: 0x30 against
    // 0x50 differs by 32 and passes, 0x20 against 0x50 differs by 48 and fails.
    static bool near(const QColor &a, const QColor &b, int tolerance = 40)
    {
        return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
               std::abs(a.blue() - b.blue()) <= tolerance;
    }

    // The packet times of a file's video or audio ("v", "a"), in order.
    struct Timeline {
        // Empty when ffprobe ran out of time or found no packets, so callers check for that before
        // they use last().
        QList<double> times;
        bool keyframeAtStart = false;
        // The longest gap between neighbours: for 0, 0.03, 0.07 and 0.20 it is 0.13. Fewer than
        // two times give 0.
        double largestStep() const
        {
            double largest = 0;
            for (int i = 1; i < times.size(); ++i)
                largest = std::max(largest, times[i] - times[i - 1]);
            return largest;
        }
    };
    static Timeline timeline(const QString &path, const char *stream)
    {
        Timeline t;
        QProcess ffprobe;
        // Prints one line a packet, its time and then its flags, with a leading K in the flags of
        // a keyframe.
        ffprobe.start("ffprobe", {"-v", "error", "-select_streams", stream, "-show_entries", "packet=pts_time,flags",
                                  "-of", "csv=p=0", path});
        if (!ffprobe.waitForFinished(30000))
            return t;
        QList<double> times;
        const QStringList lines = QString::fromUtf8(ffprobe.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
        for (const QString &line : lines) {
            const QStringList fields = line.split(',');
            // The list is empty at the first line alone, so the flag belongs to the first packet
            // in the file, whatever its time.
            if (t.times.isEmpty() && times.isEmpty())
                t.keyframeAtStart = fields.value(1).startsWith('K');
            times << fields.value(0).toDouble();
        }
        // Packets are stored in decoding order, and with B-frames their display times go back and
        // forth. Unsorted, the steps would show gaps that are not there.
        std::sort(times.begin(), times.end());
        t.times = times;
        return t;
    }

private slots:
    void initTestCase()
    {
        // Comes before libobs so that its first messages are caught too.
        log = std::make_unique<LibobsLog>();
        log->install();
        ObsTestEnv::Video video;
        video.width = 640;
        video.height = 360;
        obs = std::make_unique<ObsTestEnv>(video);
        QVERIFY2(obs->ok(), qPrintable(obs->error()));
        QVERIFY(tmp.isValid());
        QVERIFY2(rtmp.start(), qPrintable(rtmp.error()));

        OBSDataAutoRelease colorSettings = obs_data_create();
        // Reads as alpha, blue, green, red: a red of 0xc0, a green of 0x60 and a blue of 0x30.
        obs_data_set_int(colorSettings, "color", 0xff3060c0);
        obs_data_set_int(colorSettings, "width", 640);
        obs_data_set_int(colorSettings, "height", 360);
        color = obs_source_create("color_source", "background", colorSettings, nullptr);
        scene = obs_scene_create("class scene");
        obs_scene_add(scene, color);
        // Channel 0 feeds the canvas, so this scene is the picture of every case that does not put
        // another one there.
        obs_set_output_source(0, obs_scene_get_source(scene));
    }

    void cleanupTestCase()
    {
        // The channel and both references have to be let go while libobs still runs, as sources
        // cannot be released after it has shut down.
        obs_set_output_source(0, nullptr);
        color = nullptr;
        scene = nullptr;
        rtmp.stop();
        obs.reset();
        // The stream key never reaches the log.
        for (const QString &line : log->lines()) {
            QVERIFY2(!line.contains("s3cr3t"), qPrintable(line));
            QVERIFY2(!line.contains("class42"), qPrintable(line));
        }
        log.reset();
    }

    void init()
    {
        // Counts data rows as well as tests, so the record folder of each run starts out without
        // files and a check for exactly one file holds.
        static int n = 0;
        caseDir = tmp.filePath(QString("case%1").arg(++n));
        movies = caseDir + "/Videos";
        QVERIFY(QDir().mkpath(caseDir + "/basic"));
        QCOMPARE(config_open(&config, (caseDir + "/basic/basic.ini").toUtf8().constData(), CONFIG_OPEN_ALWAYS),
                 CONFIG_SUCCESS);
        setBasicDefaults(config, caseDir + "/basic/basic.ini", movies);
        window = std::make_unique<EventRecorder>();
        // serverLostWhileLive() ends with nginx stopped, so the case after it finds the server
        // down.
        if (!rtmp.running())
            QVERIFY2(rtmp.start(), qPrintable(rtmp.error()));
    }

    void cleanup()
    {
        window.reset();
        config_close(config);
        config = nullptr;
    }

    void classRun_data()
    {
        QTest::addColumn<QString>("encoderVideo");
        // With "gpu" the encoder reads libobs's main video and canvasVideo stays empty; with "cpu"
        // it reads the video of canvasVideo.
        QTest::newRow("renderer scales") << "gpu";
        QTest::newRow("CPU scales") << "cpu";
    }

    // Stream, record with a pause, stop both: nginx and the record folder
    // hold playable H.264 + AAC, and the window hears every event in order;
    // with either video for the encoders.
    void classRun()
    {
        QFETCH(QString, encoderVideo);
        // The variable and the call to onVideoReset() go together, here and in the guard below.
        qputenv("ZENTA_ENCODER_VIDEO", encoderVideo.toUtf8());
        videopath::onVideoReset();
        // A failed check returns at once, so the clean-up sits in a guard. Declared before the
        // handler, it runs after the handler is destroyed.
        const auto resetPath = qScopeGuard([] {
            qunsetenv("ZENTA_ENCODER_VIDEO");
            videopath::onVideoReset();
        });
        OBSServiceAutoRelease service = makeService(rtmp.pushServer() + "/", streamKey);
        QVERIFY(service);
        std::unique_ptr<AdvancedOutput> handler(createAdvancedOutput(host(service)));
        // nginx keeps the recordings of earlier cases, so the names present now are taken off the
        // list at the end.
        const QStringList before = rtmp.recordings();

        QVERIFY(handler->setupStream(service));
        QVERIFY(handler->setupStream(service)); // again: no doubled events
        // One encode for both outputs, reading the video chosen.
        QCOMPARE(obs_output_get_video_encoder(handler->recordOut), handler->streamVideoEncoder.Get());
        if (encoderVideo == "cpu") {
            QVERIFY(handler->canvasVideo);
            QCOMPARE(obs_encoder_video(handler->streamVideoEncoder), handler->canvasVideo->video());
        } else {
            QVERIFY(!handler->canvasVideo);
            QCOMPARE(obs_encoder_video(handler->streamVideoEncoder), obs_get_video());
        }
        QVERIFY(handler->startStream(service));
        QTRY_COMPARE_WITH_TIMEOUT(window->count("streamStarted"), 1, 10000);
        // Started once the stream is known to be up, so it does not count the time spent
        // connecting.
        QElapsedTimer live;
        live.start();
        QVERIFY(handler->streamRunning);
        QVERIFY(handler->streamActive());
        wait(1000);

        QVERIFY(handler->startRecord());
        QTRY_COMPARE_WITH_TIMEOUT(window->count("recordStarted"), 1, 10000);
        QVERIFY(handler->recordRunning);
        // Recorded time is 2.5 s here and 2.5 s after the pause of 2 s, about 5 s in all.
        wait(2500);
        QVERIFY(handler->pauseRecord(true));
        QVERIFY(!handler->pauseRecord(true)); // already paused
        wait(2000);
        QVERIFY(handler->pauseRecord(false));
        wait(2500);
        handler->stopRecord(false);
        QTRY_COMPARE_WITH_TIMEOUT(window->count("recordStopped"), 1, 10000);
        QVERIFY(!handler->recordRunning);
        // Both outputs share one encoder, and ending the recording must not take the stream down
        // with it.
        QVERIFY(handler->streamRunning);

        // Read before the stop, so that the time taken to wind down is not demanded of nginx's
        // file.
        const double liveSeconds = live.elapsed() / 1000.0;
        handler->stopStream(false);
        QTRY_COMPARE_WITH_TIMEOUT(window->count("streamStopped"), 1, 15000);
        // Frames the encoder dropped on a busy machine leave gaps.
        const double dropped = encoderDroppedFrames(handler->streamVideoEncoder) / 30.0;
        QVERIFY(!handler->streamRunning);
        QVERIFY(!handler->anyRunning());
        // The exact list also shows that the second setupStream() did not connect the signals
        // twice.
        QCOMPARE(window->calls, (QStringList{"streamStarted", "recordStarted", "recordStopping", "recordStopped",
                                             "streamStopping", "streamStopped"}));
        QVERIFY(window->allOnOwnThread);
        QCOMPARE(window->stopCodes, (QList<int>{OBS_OUTPUT_SUCCESS, OBS_OUTPUT_SUCCESS}));

        // The local file: named after the date and time in the record folder,
        // the paused seconds left out.
        const QStringList files = QDir(movies).entryList({"*.mp4"}, QDir::Files);
        QCOMPARE(files.size(), 1);
        QVERIFY2(QRegularExpression(R"(^\d{4}-\d\d-\d\d \d\d-\d\d-\d\d\.mp4$)").match(files[0]).hasMatch(),
                 qPrintable(files[0]));
        const Probe local = probe(movies + "/" + files[0]);
        QVERIFY2(local.ok, qPrintable(local.error));
        QCOMPARE(local.codecs, (QStringList{"video:h264", "audio:aac"}));
        // About 5 s were recorded. Had the pause stayed in the file, it would last about 7 s and
        // break the upper limit.
        QVERIFY2(local.duration > 4.0 && local.duration < 6.2, qPrintable(QString::number(local.duration)));
        // One continuous file: it opens on a keyframe, the pause leaves no
        // hole, and sound and picture end together.
        const Timeline video = timeline(movies + "/" + files[0], "v");
        const Timeline audio = timeline(movies + "/" + files[0], "a");
        QVERIFY(!video.times.isEmpty() && !audio.times.isEmpty());
        QVERIFY(video.keyframeAtStart);
        // A pause left in the times would show as a step of about 2 s, far over the limit.
        QVERIFY2(video.largestStep() < 0.1 + dropped,
                 qPrintable(QString("%1 s, %2 s dropped").arg(video.largestStep()).arg(dropped)));
        QVERIFY2(audio.largestStep() < 0.1, qPrintable(QString::number(audio.largestStep())));
        QVERIFY2(std::fabs(video.times.last() - audio.times.last()) < 0.2,
                 qPrintable(QString("%1 %2").arg(video.times.last()).arg(audio.times.last())));

        // What nginx received: the whole stream.
        QStringList received = rtmp.recordings();
        // What remains is new since the start of this case. More than one file would mean that the
        // stream was broken off and begun again.
        for (const QString &old : before)
            received.removeAll(old);
        QCOMPARE(received.size(), 1);
        QVERIFY2(QFileInfo(received[0]).fileName().startsWith("class42"), qPrintable(received[0]));
        const Probe remote = probe(received[0]);
        QVERIFY2(remote.ok, qPrintable(remote.error));
        QVERIFY2(remote.oneH264AndOneAac(), qPrintable(remote.codecs.join(' ')));
        // The recording's pause did not pause the stream.
        QVERIFY2(remote.duration > liveSeconds - 1.0,
                 qPrintable(QString("%1 s of %2 s").arg(remote.duration).arg(liveSeconds)));
    }

    // A studio that cannot keep up drops pictures rather than queueing
    // them. The video path is held by a recording whose encoder takes many
    // times a frame's time for each frame of a moving clip (the video hands
    // each frame to every encoder on one thread), on a quiet machine and
    // beside a load on every core: a picture marked in the studio still
    // reaches the stream pulled from nginx within about 2 s, as long after
    // the recording's start as at once.
    void slowEncoderDropsPicturesNotTime_data()
    {
        QTest::addColumn<QString>("encoderVideo");
        // The quiet row gives the figure to compare with; the busy ones load every core, once for
        // each way of scaling.
        QTest::addColumn<bool>("busy");
        QTest::newRow("renderer scales") << "gpu" << false;
        QTest::newRow("renderer scales, every core busy") << "gpu" << true;
        QTest::newRow("CPU scales, every core busy") << "cpu" << true;
    }

    void slowEncoderDropsPicturesNotTime()
    {
        QFETCH(QString, encoderVideo);
        QFETCH(bool, busy);
        QProcess load;
        if (busy) {
            // Just the busy rows need the tool, so the quiet one still runs where it is missing.
            if (QStandardPaths::findExecutable("stress-ng").isEmpty())
                QSKIP("stress-ng is not installed");
            // Its own time limit in case this test dies before it stops it.
            load.start("stress-ng", {"--cpu", QString::number(QThread::idealThreadCount()), "--timeout", "180",
                                     "--quiet"});
            QVERIFY(load.waitForStarted(5000));
        }
        // Covers the early returns of failed checks too. The load is asked to end first and killed
        // if it does not, and the last wait collects the process before its QProcess is destroyed.
        const auto unload = qScopeGuard([&] {
            if (load.state() != QProcess::NotRunning) {
                load.terminate();
                if (!load.waitForFinished(5000))
                    load.kill();
                load.waitForFinished(3000);
            }
        });
        qputenv("ZENTA_ENCODER_VIDEO", encoderVideo.toUtf8());
        videopath::onVideoReset();
        // A moving clip over the canvas, a square of one colour on it: the
        // mark.
        const QString clip = tmp.filePath("moving.mkv");
        QString error;
        if (!QFileInfo::exists(clip))
            QVERIFY2(runFfmpeg({"-f", "lavfi", "-i", "testsrc2=s=640x360:r=30:d=10", "-c:v", "libx264", "-preset",
                                "ultrafast", "-g", "30", clip},
                               &error),
                     qPrintable(error));
        OBSSceneAutoRelease moving = obs_scene_create_private("moving scene");
        OBSDataAutoRelease clipSettings = obs_data_create();
        obs_data_set_bool(clipSettings, "is_local_file", true);
        obs_data_set_string(clipSettings, "local_file", clip.toUtf8().constData());
        obs_data_set_bool(clipSettings, "looping", true);
        OBSSourceAutoRelease media = obs_source_create_private("ffmpeg_source", "moving", clipSettings);
        obs_scene_add(moving, media);
        OBSDataAutoRelease markSettings = obs_data_create();
        obs_data_set_int(markSettings, "width", 160);
        obs_data_set_int(markSettings, "height", 120);
        OBSSourceAutoRelease mark = obs_source_create_private("color_source", "mark", markSettings);
        vec2 at;
        // The 160x120 square then covers 240 to 400 across and 120 to 240 down, with its middle at
        // 320,180, the middle of the 640x360 canvas.
        vec2_set(&at, 240, 120);
        obs_sceneitem_set_pos(obs_scene_add(moving, mark), &at);
        obs_set_output_source(0, obs_scene_get_source(moving));
        // Runs after the handler is destroyed, as it is declared first, and gives the canvas back
        // to the shared scene while the moving one still exists.
        const auto restore = qScopeGuard([&] {
            obs_set_output_source(0, obs_scene_get_source(scene));
            qunsetenv("ZENTA_ENCODER_VIDEO");
            videopath::onVideoReset();
        });

        // The recording's own encoder, at settings that cost every frame of
        // the clip several times a frame's time (about 4 frames a second on
        // a processor of this machine to itself).
        config_set_string(config, "AdvOut", "RecEncoder", "obs_x264");
        QFile slow(caseDir + "/basic/record_encoder.json");
        QVERIFY(slow.open(QIODevice::WriteOnly));
        slow.write(R"({"preset": "slower", "x264opts": "threads=1 subme=11 me=tesa merange=64 ref=16 trellis=2 )"
                   R"(no-fast-pskip=1 bframes=16 b-adapt=2 direct=auto analyse=all"})");
        slow.close();
        OBSServiceAutoRelease service = makeService(rtmp.pushServer() + "/", "busy");
        std::unique_ptr<AdvancedOutput> handler(createAdvancedOutput(host(service)));
        QVERIFY(handler->setupStream(service));
        QVERIFY(handler->startStream(service));
        QTRY_COMPARE_WITH_TIMEOUT(window->count("streamStarted"), 1, 10000);

        // The pulled stream's colour in the middle of the square.
        QProcess reader;
        // Cuts out 8x8 pixels from 316,176, with the middle of the square at their centre, and
        // shrinks them to one pixel, so each picture arrives as 3 bytes. The two low-delay options
        // keep the reader's own buffering out of the figure.
        reader.start("ffmpeg", {"-v", "error", "-fflags", "nobuffer", "-flags", "low_delay", "-i",
                                rtmp.playUrl("busy"), "-vf", "crop=8:8:316:176,scale=1:1", "-f", "rawvideo",
                                "-pix_fmt", "rgb24", "-"});
        QVERIFY(reader.waitForStarted(5000));
        QColor wanted;
        qint64 seenAt = 0;
        // One signal may bring several pictures or part of one. Whole ones are read here, and a
        // rest of 1 or 2 bytes waits for the next signal.
        QObject::connect(&reader, &QProcess::readyReadStandardOutput, &reader, [&]() {
            while (reader.bytesAvailable() >= 3) {
                const QByteArray rgb = reader.read(3);
                // The first match counts. Later pictures are still read, so that the pipe does not
                // fill up, but they leave the time alone.
                if (!seenAt && near(QColor(uchar(rgb[0]), uchar(rgb[1]), uchar(rgb[2])), wanted))
                    seenAt = monotonicMs();
            }
        });
        // From the studio's change of colour to the stream's; each mark its
        // own colour, so that a late picture of an earlier one is not taken
        // for it.
        const QColor marks[] = {QColor(0xfe, 0xd6, 0), QColor(0x30, 0x60, 0xc0), QColor(0xe0, 0x20, 0x20),
                                QColor(0x20, 0xc0, 0x40), QColor(0xf0, 0xf0, 0xf0), QColor(0x80, 0x20, 0xa0),
                                QColor(0x10, 0x10, 0x10), QColor(0x20, 0xc0, 0xc0)};
        // Gives the delay in milliseconds, or -1 if the colour did not show up in time. The wanted
        // colour and the cleared time are set before the source changes, so an early picture
        // cannot be missed.
        auto markedDelay = [&](const QColor &colour, int timeoutMs) -> qint64 {
            wanted = colour;
            seenAt = 0;
            const qint64 at = monotonicMs();
            setColour(mark, colour);
            QElapsedTimer waited;
            waited.start();
            // The reader's handler runs inside qWait() on this same thread, so the shared
            // variables need no lock. The handler takes the time itself, so the 10 ms steps do not
            // coarsen the result.
            while (!seenAt && waited.elapsed() < timeoutMs)
                QTest::qWait(10);
            return seenAt ? seenAt - at : -1;
        };
        // The reader takes a while to start.
        QVERIFY(markedDelay(marks[0], 30000) >= 0);
        // Taken with the stream alone, to tell a slow machine from a delay that the recording
        // causes.
        const qint64 quiet = markedDelay(marks[1], 10000);
        qInfo("FIGURE marked picture at nginx before the recording%s: %lld ms", busy ? " (every core busy)" : "",
              quiet);
        QVERIFY(quiet >= 0);

        QVERIFY(handler->startRecord());
        QTRY_COMPARE_WITH_TIMEOUT(window->count("recordStarted"), 1, 10000);
        QList<qint64> delays;
        QStringList figures;
        // Six marks with 2.5 s before each spread over at least 15 s, so a queue that grows with
        // time would show as rising delays.
        for (int i = 2; i < 8; ++i) {
            QTest::qWait(2500);
            delays << markedDelay(marks[i], 10000);
            figures << QString::number(delays.last());
        }
        qInfo("FIGURE marked picture at nginx every 2.5 s of the recording%s: %s ms",
              busy ? " (every core busy)" : "", qPrintable(figures.join(' ')));
        // About 2 s at most from the studio to nginx, and this reader's own
        // decoding (about a quarter of a second), before the recording as
        // during it, however busy the machine.
        const qint64 bound = 2500;
        QVERIFY2(quiet <= bound, qPrintable(QString("%1 ms before the recording (at most %2)").arg(quiet).arg(bound)));
        // Checked after the loop so that the message can list all the figures. The lower bound
        // matters: a mark that was not seen is -1 and would pass the upper one.
        for (qint64 delay : delays)
            QVERIFY2(delay >= 0 && delay <= bound,
                     qPrintable(QString("%1 ms (at most %2)").arg(figures.join(' ')).arg(bound)));

        reader.kill();
        reader.waitForFinished(3000);
        handler->stopRecord(true);
        handler->stopStream(true);
        QTRY_COMPARE_WITH_TIMEOUT(window->count("streamStopped"), 1, 15000);
        QTRY_COMPARE_WITH_TIMEOUT(window->count("recordStopped"), 1, 15000);
        // The recording lost pictures, not time.
        handler.reset();
        // Searches for the recording's encoder by name, so pictures dropped by the stream's
        // encoder do not satisfy the check.
        QVERIFY(!log->mentioning("[obs_x264] 'recording_h264': ").filter("frames dropped").isEmpty());
    }

    // The other order: recording first, then the stream joins and leaves.
    void recordThenStream()
    {
        OBSServiceAutoRelease service = makeService(rtmp.pushServer() + "/", streamKey);
        std::unique_ptr<AdvancedOutput> handler(createAdvancedOutput(host(service)));
        const QStringList before = rtmp.recordings();
        // No stream has been set up yet, so the recording has to start from the handler alone.
        QVERIFY(handler->startRecord());
        QTRY_COMPARE_WITH_TIMEOUT(window->count("recordStarted"), 1, 10000);
        wait(1000);
        // Happens while the recorder is already running and must not disturb it.
        QVERIFY(handler->setupStream(service));
        QVERIFY(handler->startStream(service));
        QTRY_COMPARE_WITH_TIMEOUT(window->count("streamStarted"), 1, 10000);
        wait(2000);
        handler->stopStream(false);
        QTRY_COMPARE_WITH_TIMEOUT(window->count("streamStopped"), 1, 15000);
        // The stream's end must leave the recording going, as the end of the recording left the
        // stream going in classRun().
        QVERIFY(handler->recordRunning);
        wait(500);
        handler->stopRecord(false);
        QTRY_COMPARE_WITH_TIMEOUT(window->count("recordStopped"), 1, 10000);

        const QStringList files = QDir(movies).entryList({"*.mp4"}, QDir::Files);
        QCOMPARE(files.size(), 1);
        const Probe local = probe(movies + "/" + files[0]);
        QVERIFY2(local.ok, qPrintable(local.error));
        QCOMPARE(local.codecs, (QStringList{"video:h264", "audio:aac"}));
        // The waits add up to 3.5 s, so a file cut short when the stream joined or left would fall
        // below 3 s.
        QVERIFY2(local.duration > 3.0, qPrintable(QString::number(local.duration)));
        QStringList received = rtmp.recordings();
        for (const QString &old : before)
            received.removeAll(old);
        QCOMPARE(received.size(), 1);
        const Probe remote = probe(received[0]);
        QVERIFY2(remote.ok, qPrintable(remote.error));
        QVERIFY(remote.codecs.contains("video:h264"));
        QVERIFY(remote.codecs.contains("audio:aac"));
    }

    // The window closes while the class is live: the handler goes away with
    // both outputs running and reports nothing afterwards.
    void deleteWhileLive()
    {
        OBSServiceAutoRelease service = makeService(rtmp.pushServer() + "/", streamKey);
        std::unique_ptr<AdvancedOutput> handler(createAdvancedOutput(host(service)));
        QVERIFY(handler->setupStream(service));
        QVERIFY(handler->startStream(service));
        QVERIFY(handler->startRecord());
        QTRY_COMPARE_WITH_TIMEOUT(window->count("streamStarted"), 1, 10000);
        QTRY_COMPARE_WITH_TIMEOUT(window->count("recordStarted"), 1, 10000);
        wait(1000);
        // Neither output has been stopped: the destructor has to end both.
        handler.reset();
        // Counted after the deletion. The wait that follows runs the event loop, so an event still
        // posted for the window would be delivered and change the count.
        const int calls = window->calls.size();
        wait(1000);
        QCOMPARE(window->calls.size(), calls);
        QCOMPARE(window->count("streamStopped"), 0);
        const QStringList files = QDir(movies).entryList({"*.mp4"}, QDir::Files);
        QCOMPARE(files.size(), 1);
        const Probe local = probe(movies + "/" + files[0]);
        // The recording must be a readable file although stopRecord() was not called.
        QVERIFY2(local.ok, qPrintable(local.error));
        QCOMPARE(local.countOf("video"), 1);
    }

    // Two tracks named by "RecTracks" are both in the file.
    void recordTwoTracks()
    {
        // 3 is binary 11, so tracks 1 and 2 are recorded.
        config_set_uint(config, "AdvOut", "RecTracks", 3);
        config_set_string(config, "AdvOut", "RecFormat", "mkv");
        // Recording needs no stream service, so none is given.
        std::unique_ptr<AdvancedOutput> handler(createAdvancedOutput(host(nullptr)));
        QVERIFY(handler->startRecord());
        QTRY_COMPARE_WITH_TIMEOUT(window->count("recordStarted"), 1, 10000);
        wait(1500);
        handler->stopRecord(false);
        QTRY_COMPARE_WITH_TIMEOUT(window->count("recordStopped"), 1, 10000);
        const QStringList files = QDir(movies).entryList({"*.mkv"}, QDir::Files);
        QCOMPARE(files.size(), 1);
        const Probe file = probe(movies + "/" + files[0]);
        QVERIFY2(file.ok, qPrintable(file.error));
        QCOMPARE(file.countOf("video"), 1);
        QCOMPARE(file.countOf("audio"), 2);
    }

    // A stop while the output still connects ends it without a start.
    void stopWhileConnecting()
    {
        // Accepts and never answers: the RTMP handshake hangs.
        QTcpServer silent;
        // The system completes the TCP connection by itself, but nothing here reads from it or
        // replies.
        QVERIFY(silent.listen(QHostAddress::LocalHost, 0));
        OBSServiceAutoRelease service =
            makeService(QString("rtmp://127.0.0.1:%1/live/").arg(silent.serverPort()), streamKey);
        std::unique_ptr<AdvancedOutput> handler(createAdvancedOutput(host(service)));
        QVERIFY(handler->setupStream(service));
        QVERIFY(handler->startStream(service));
        // Makes sure that the connection exists before the stop, so the stop falls into the
        // handshake and not before it.
        QTRY_VERIFY_WITH_TIMEOUT(silent.hasPendingConnections(), 5000);
        handler->stopStream(false);
        // The short limit shows that the stop breaks off the handshake and does not wait for it to
        // time out.
        QTRY_COMPARE_WITH_TIMEOUT(window->count("streamStopped"), 1, 3000);
        // Leaves time for a late start event, which would be wrong after the stop.
        wait(300);
        QCOMPARE(window->count("streamStarted"), 0);
        QVERIFY(!handler->anyRunning());
        QVERIFY(!handler->streamActive());
    }

    // Nothing listens: the output reports a failed connection, no start.
    void serverDownAtStart()
    {
        const int port = freePort();
        OBSServiceAutoRelease service = makeService(QString("rtmp://127.0.0.1:%1/live/").arg(port), streamKey);
        std::unique_ptr<AdvancedOutput> handler(createAdvancedOutput(host(service)));
        QVERIFY(handler->setupStream(service));
        // The failure may show in two ways: the start is accepted and a stop event with a code
        // follows, or it is refused at once and the reason is in lastStreamError.
        if (handler->startStream(service)) {
            QTRY_COMPARE_WITH_TIMEOUT(window->count("streamStopped"), 1, 10000);
            QCOMPARE(window->stopCodes, QList<int>{OBS_OUTPUT_CONNECT_FAILED});
            QVERIFY(!window->stopErrors[0].isEmpty());
            // The text is meant for the window, so it must not carry the signed part of the stream
            // key.
            QVERIFY2(!window->stopErrors[0].contains("s3cr3t"), qPrintable(window->stopErrors[0]));
        } else {
            QVERIFY(!handler->lastStreamError.empty());
        }
        wait(300);
        QCOMPARE(window->count("streamStarted"), 0);
        QVERIFY(!handler->anyRunning());
    }

    void serverLostWhileLive_data()
    {
        QTest::addColumn<bool>("reconnect");
        QTest::addColumn<int>("maxRetries");
        // With reconnecting off, the 20 retries must have no effect: the test then expects 0
        // attempts.
        QTest::newRow("no reconnect") << false << 20;
        QTest::newRow("two retries") << true << 2;
    }

    // nginx goes away while live: libobs retries as configured, then the
    // window hears that the stream stopped.
    void serverLostWhileLive()
    {
        QFETCH(bool, reconnect);
        QFETCH(int, maxRetries);
        config_set_bool(config, "Output", "Reconnect", reconnect);
        config_set_uint(config, "Output", "RetryDelay", 2);
        config_set_uint(config, "Output", "MaxRetries", uint64_t(maxRetries));
        OBSServiceAutoRelease service = makeService(rtmp.pushServer() + "/", streamKey);
        std::unique_ptr<AdvancedOutput> handler(createAdvancedOutput(host(service)));
        QVERIFY(handler->setupStream(service));
        // The signal arrives on a libobs thread while the test reads the counter on its own, hence
        // the atomic.
        std::atomic<int> attempts{0};
        // Connected after setupStream(), which creates the output. Declared after both the handler
        // and the counter, it is disconnected before either is gone.
        OBSSignal reconnecting(obs_output_get_signal_handler(handler->streamOut), "reconnect",
                               [](void *data, calldata_t *) { ++*static_cast<std::atomic<int> *>(data); },
                               &attempts);
        QVERIFY(handler->startStream(service));
        QTRY_COMPARE_WITH_TIMEOUT(window->count("streamStarted"), 1, 10000);
        wait(1000);

        rtmp.stop();
        // Long enough for two retries 2 s apart, each with its own failed attempt to connect.
        QTRY_COMPARE_WITH_TIMEOUT(window->count("streamStopped"), 1, 30000);
        QCOMPARE(attempts.load(), reconnect ? maxRetries : 0);
        // After failed retries, too, the code is that of a lost connection and not of a failed
        // one.
        QCOMPARE(window->stopCodes, QList<int>{OBS_OUTPUT_DISCONNECTED});
        QVERIFY(!handler->streamRunning);
        // The output may still be winding down when the window hears of the stop, so this is
        // waited for and not checked at once.
        QTRY_VERIFY_WITH_TIMEOUT(!handler->streamActive(), 5000);
        QVERIFY(window->allOnOwnThread);
    }

    // nginx comes back while libobs retries: the class stays live.
    void serverReturns()
    {
        // Short, but longer than libobs takes to wind the lost connection down.
        config_set_uint(config, "Output", "RetryDelay", 3);
        config_set_uint(config, "Output", "MaxRetries", 10);
        OBSServiceAutoRelease service = makeService(rtmp.pushServer() + "/", streamKey);
        std::unique_ptr<AdvancedOutput> handler(createAdvancedOutput(host(service)));
        QVERIFY(handler->setupStream(service));
        std::atomic<int> attempts{0}, back{0};
        signal_handler_t *outputSignals = obs_output_get_signal_handler(handler->streamOut);
        // Without captures, the lambda converts to the plain function pointer libobs expects; the
        // counter comes in through the data pointer, so one function serves both signals.
        auto count = [](void *data, calldata_t *) { ++*static_cast<std::atomic<int> *>(data); };
        OBSSignal reconnecting(outputSignals, "reconnect", count, &attempts);
        OBSSignal reconnected(outputSignals, "reconnect_success", count, &back);
        QVERIFY(handler->startStream(service));
        QTRY_COMPARE_WITH_TIMEOUT(window->count("streamStarted"), 1, 10000);
        wait(1000);
        rtmp.stop();
        // nginx comes back after the first retry is announced, so the loss has surely been noticed
        // and the return is a real reconnection.
        QTRY_VERIFY_WITH_TIMEOUT(attempts.load() >= 1, 15000);
        QVERIFY2(rtmp.start(), qPrintable(rtmp.error()));
        QTRY_COMPARE_WITH_TIMEOUT(back.load(), 1, 20000);
        QVERIFY(handler->streamRunning);
        // To the window the outage did not happen: no stop was reported, and the stream must still
        // end normally when asked to.
        QCOMPARE(window->count("streamStopped"), 0);

        handler->stopStream(false);
        QTRY_COMPARE_WITH_TIMEOUT(window->count("streamStopped"), 1, 15000);
        QVERIFY(!handler->streamRunning);
    }
};

// Sets up an application without a display; its event loop is what the waits, the processes and
// the window's events run on.
QTEST_GUILESS_MAIN(TestOutputLive)
#include "test_output_live.moc"
