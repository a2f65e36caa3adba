#include <QtTest>

#include "EncoderDrops.h"
#include "ObsTestEnv.h"
#include "OutputFixture.h"
#include "livewindow/EngineSetup.h"

#include <obs.h>

#include <QScopeGuard>

#include <callback/calldata.h>
#include <callback/proc.h>
#include <media-io/video-io.h>
#include <util/platform.h>

#include <atomic>
#include <csignal>
#include <cstdio>

// Recording through obs_x264 + ffmpeg_aac + ffmpeg_muxer: containers, the
// tail at stop, pause, several tracks, bad paths and a killed recorder.
class TestOutputRecord : public QObject {
    Q_OBJECT

    ObsTestEnv *env_ = nullptr;
    TestScene *scene_ = nullptr;
    obs_encoder_t *video_ = nullptr;
    obs_encoder_t *audio_ = nullptr;
    QTemporaryDir dir_;

    obs_output_t *makeOutput(const QString &path, obs_encoder_t *video, const QString &muxerSettings = QString())
    {
        return recordingOutput(path, "test_record", video, audio_, muxerSettings);
    }

    // True once the output has stopped cleanly.
    static bool stopAndWait(obs_output_t *out, OutputEvents &ev)
    {
        obs_output_stop(out);
        QElapsedTimer t;
        t.start();
        while ((ev.count("stop") == 0 || obs_output_active(out)) && t.elapsed() < 20000)
            QTest::qWait(50);
        return ev.count("stop") == 1 && !obs_output_active(out) && ev.stopCode() == OBS_OUTPUT_SUCCESS;
    }

    // Presentation times (s) of one stream's packets, in file order.
    static QVector<double> packetTimes(const QString &file, const QString &stream)
    {
        QProcess p;
        p.start("ffprobe", {"-v", "error", "-select_streams", stream, "-show_entries", "packet=pts_time", "-of", "csv=p=0",
                            file});
        p.waitForFinished(30000);
        QVector<double> times;
        for (const QByteArray &line : p.readAllStandardOutput().split('\n'))
            if (!line.trimmed().isEmpty())
                times << line.trimmed().toDouble();
        std::sort(times.begin(), times.end());
        return times;
    }

    static double largestGap(const QVector<double> &t)
    {
        double gap = 0;
        for (int i = 1; i < t.size(); ++i)
            gap = std::max(gap, t[i] - t[i - 1]);
        return gap;
    }

private slots:
    void initTestCase()
    {
        env_ = new ObsTestEnv(ObsTestEnv::Video{640, 360});
        QVERIFY2(env_->ok(), qPrintable(env_->error()));
        QVERIFY(dir_.isValid());
        scene_ = new TestScene;
        video_ = makeStreamVideoEncoder("rec_h264");
        audio_ = makeAudioEncoder("rec_aac");
        QVERIFY(video_ && audio_);
        const uint32_t flags = obs_get_output_flags("ffmpeg_muxer");
        QVERIFY(flags & OBS_OUTPUT_MULTI_TRACK);
        QVERIFY(flags & OBS_OUTPUT_CAN_PAUSE);
        QVERIFY(!(flags & OBS_OUTPUT_SERVICE));
    }

    void cleanupTestCase()
    {
        obs_encoder_release(video_);
        obs_encoder_release(audio_);
        delete scene_;
        delete env_;
    }

    void recordsEachContainer_data()
    {
        QTest::addColumn<QString>("ext");
        QTest::addColumn<QString>("format");
        QTest::newRow("mp4") << "mp4" << "mov,mp4,m4a,3gp,3g2,mj2";
        QTest::newRow("mkv") << "mkv" << "matroska,webm";
        QTest::newRow("flv") << "flv" << "flv";
        QTest::newRow("mov") << "mov" << "mov,mp4,m4a,3gp,3g2,mj2";
        QTest::newRow("ts") << "ts" << "mpegts";
    }

    void recordsEachContainer()
    {
        QFETCH(QString, ext);
        QFETCH(QString, format);
        const QString path = dir_.filePath("container." + ext);
        obs_output_t *out = makeOutput(path, video_);
        OutputEvents ev(out);
        QVERIFY2(obs_output_start(out), obs_output_get_last_error(out));
        QTRY_VERIFY_WITH_TIMEOUT(ev.count("start") == 1, 5000);
        QTest::qWait(2000);
        QVERIFY(stopAndWait(out, ev));
        obs_output_release(out);
        // Frames the encoder dropped on a busy machine are in no file.
        const int dropped = encoderDroppedFrames(video_);

        const Probe p = ffprobe(path, true);
        QVERIFY2(p.ok, qPrintable(p.error));
        QCOMPARE(p.codecs, QStringList({"h264", "aac"}));
        QVERIFY2(p.videoFrames + dropped >= 55 && p.videoFrames <= 80,
                 qPrintable(QString("%1 frames, %2 dropped").arg(p.videoFrames).arg(dropped)));
        QProcess fmt;
        fmt.start("ffprobe", {"-v", "error", "-show_entries", "format=format_name", "-of", "default=nw=1:nk=1", path});
        fmt.waitForFinished();
        QCOMPARE(QString::fromUtf8(fmt.readAllStandardOutput()).trimmed(), format);
    }

    // A recording started the moment the engine's sound is set up keeps its
    // whole length: picture from before the mix's first sound is not dropped.
    void recordingRightAfterAudioSetupKeepsItsStart()
    {
        // A fresh mix, as when the studio opens; its encoder takes that mix.
        obs_encoder_release(audio_);
        audio_ = nullptr;
        QVERIFY(engine::resetAudioFormat(48000, SPEAKERS_STEREO));
        audio_ = makeAudioEncoder("rec_aac");
        QVERIFY(audio_);

        const QString path = dir_.filePath("fresh.mkv");
        obs_output_t *out = makeOutput(path, video_);
        auto release = qScopeGuard([out] { obs_output_release(out); });
        QElapsedTimer clock;
        clock.start();
        OutputEvents ev(out);
        QVERIFY2(obs_output_start(out), obs_output_get_last_error(out));
        QTRY_VERIFY_WITH_TIMEOUT(ev.count("start") == 1, 5000);
        QTest::qWait(2000);
        const double seconds = (clock.elapsed() - ev.firstAt("start")) / 1000.0;
        QVERIFY(stopAndWait(out, ev));
        const int dropped = encoderDroppedFrames(video_);

        obs_video_info ovi = {};
        obs_get_video_info(&ovi);
        const Probe p = ffprobe(path, true);
        QVERIFY2(p.ok, qPrintable(p.error));
        const double picture = (p.videoFrames + dropped) * double(ovi.fps_den) / ovi.fps_num;
        const QVector<double> sound = packetTimes(path, "a");
        QVERIFY(!sound.isEmpty());
        const double heard = sound.last() - sound.first() + 1024.0 / 48000;
        qInfo("%.2f s of picture and %.2f s of sound for %.2f s recorded", picture, heard, seconds);
        QVERIFY2(picture >= seconds - 0.15, qPrintable(QString("%1 s of picture for %2 s").arg(picture).arg(seconds)));
        QVERIFY2(heard >= seconds - 0.15, qPrintable(QString("%1 s of sound for %2 s").arg(heard).arg(seconds)));
    }

    // The encoder's look-ahead holds the last frames: a stop must still
    // write them, so the file lasts as long as the recording did.
    void stopKeepsTheTail()
    {
        obs_encoder_t *lookahead = makeStreamVideoEncoder("rec_lookahead", 1500, true);
        const QString path = dir_.filePath("tail.mkv");
        obs_output_t *out = makeOutput(path, lookahead);
        OutputEvents ev(out);
        QElapsedTimer wall;
        wall.start();
        QVERIFY(obs_output_start(out));
        QTRY_VERIFY_WITH_TIMEOUT(ev.count("start") == 1, 5000);
        const qint64 started = wall.elapsed();
        const uint32_t skippedBefore = video_output_get_skipped_frames(obs_get_video());
        QTest::qWait(10000);
        const double recorded = (wall.elapsed() - started) / 1000.0;
        QVERIFY(stopAndWait(out, ev));
        // Frames libobs itself skipped because the encoder was late, and
        // those the encoder dropped while still busy with earlier ones, never
        // reached any output; every other one must be in the file.
        const int skipped = int(video_output_get_skipped_frames(obs_get_video()) - skippedBefore) +
                            encoderDroppedFrames(lookahead);
        obs_output_release(out);
        obs_encoder_release(lookahead);

        const Probe p = ffprobe(path, true);
        QVERIFY2(p.ok, qPrintable(p.error));
        const double seconds = p.videoFrames / 30.0;
        qInfo() << "recorded" << recorded << "s, file holds" << seconds << "s of video," << skipped
                << "frames skipped by libobs or dropped by the encoder";
        QVERIFY2(seconds + skipped / 30.0 >= recorded - 0.25 && seconds <= recorded + 0.5,
                 qPrintable(QString("%1 s in the file for %2 s recorded").arg(seconds).arg(recorded)));
        // Skipped frames leave gaps, never a shorter file.
        const QVector<double> video = packetTimes(path, "v");
        QVERIFY(!video.isEmpty());
        const double span = video.last() - video.first() + 1.0 / 30;
        QVERIFY2(span >= recorded - 0.25 && span <= recorded + 0.5,
                 qPrintable(QString("the video spans %1 s for %2 s recorded").arg(span).arg(recorded)));
        const QVector<double> audio = packetTimes(path, "a");
        QVERIFY(!audio.isEmpty());
        QVERIFY2(audio.last() >= recorded - 0.3, qPrintable(QString::number(audio.last())));
    }

    void pauseLeavesOneContinuousFile()
    {
        const QString path = dir_.filePath("paused.mp4");
        obs_output_t *out = makeOutput(path, video_);
        OutputEvents ev(out);
        QVERIFY(obs_output_start(out));
        QTRY_VERIFY_WITH_TIMEOUT(ev.count("start") == 1, 5000);
        QVERIFY(obs_output_can_pause(out));
        QTest::qWait(2000);
        QVERIFY(obs_output_pause(out, true));
        QVERIFY(obs_output_paused(out));
        QTest::qWait(2500);
        QVERIFY(obs_output_pause(out, false));
        QVERIFY(!obs_output_paused(out));
        QTest::qWait(2000);
        QVERIFY(stopAndWait(out, ev));
        obs_output_release(out);
        // Frames the encoder dropped on a busy machine leave gaps.
        const double dropped = encoderDroppedFrames(video_) / 30.0;

        const Probe p = ffprobe(path, true);
        QVERIFY2(p.ok, qPrintable(p.error));
        const double seconds = p.videoFrames / 30.0;
        QVERIFY2(seconds + dropped > 3.4 && seconds < 4.8, qPrintable(QString::number(seconds)));
        const QVector<double> video = packetTimes(path, "v");
        const QVector<double> audio = packetTimes(path, "a");
        QVERIFY(largestGap(video) < 0.2 + dropped);
        QVERIFY(largestGap(audio) < 0.2);
        QVERIFY2(video.last() < 4.8, qPrintable(QString::number(video.last())));
        QVERIFY2(audio.last() < 4.8, qPrintable(QString::number(audio.last())));
    }

    // A recording that starts or resumes while the encoder is a second
    // behind the video (a busy machine) holds the frames from its start and
    // its resume on, not from the encoder's next periodic keyframe.
    void joinsAndResumesAnEncoderThatLags()
    {
        // Keyframes ten seconds apart: waiting for one would lose seconds.
        obs_data_t *settings = obs_data_create();
        obs_data_set_string(settings, "rate_control", "CBR");
        obs_data_set_int(settings, "bitrate", 800);
        obs_data_set_int(settings, "keyint_sec", 10);
        obs_data_set_string(settings, "profile", "baseline");
        obs_data_set_string(settings, "tune", "zerolatency");
        obs_encoder_t *video = obs_video_encoder_create("obs_x264", "rec_lagging", settings, nullptr);
        obs_data_release(settings);
        obs_encoder_set_video(video, obs_get_video());
        const auto releaseVideo = qScopeGuard([video] { obs_encoder_release(video); });

        // Another reader of the video that takes 60 ms a frame: the video
        // thread, and the encoder with it, fall behind.
        struct Slow {
            std::atomic<bool> on{false};
            std::atomic<int64_t> lagMs{0};
        } slow;
        auto onFrame = [](void *param, video_data *frame) {
            auto *s = static_cast<Slow *>(param);
            s->lagMs = int64_t((os_gettime_ns() - frame->timestamp) / 1000000);
            if (s->on)
                QThread::msleep(60);
        };
        video_scale_info conversion = {};
        conversion.format = VIDEO_FORMAT_NV12;
        conversion.width = 640;
        conversion.height = 360;
        obs_add_raw_video_callback(&conversion, onFrame, &slow);
        const auto removeSlow = qScopeGuard([&] { obs_remove_raw_video_callback(onFrame, &slow); });

        // The stream's output keeps the encoder running throughout.
        obs_output_t *first = makeOutput(dir_.filePath("lag-first.mkv"), video);
        OutputEvents firstEvents(first);
        QVERIFY(obs_output_start(first));
        QTRY_VERIFY_WITH_TIMEOUT(firstEvents.count("start") == 1, 5000);
        QTest::qWait(1000);
        slow.on = true;
        QTRY_VERIFY_WITH_TIMEOUT(slow.lagMs >= 800, 10000);

        const QString path = dir_.filePath("lag-joined.mp4");
        obs_output_t *out = makeOutput(path, video);
        OutputEvents ev(out);
        QElapsedTimer recording;
        recording.start();
        QVERIFY(obs_output_start(out));
        QTRY_VERIFY_WITH_TIMEOUT(ev.count("start") == 1, 5000);
        QTest::qWait(1500);
        // Paused and resumed through the output's own pause (the encoder
        // goes on for the other output), the encoder still behind.
        auto setPaused = [out](bool paused) {
            calldata_t cd;
            calldata_init(&cd);
            calldata_set_bool(&cd, "paused", paused);
            const bool ok = proc_handler_call(obs_output_get_proc_handler(out), "set_paused", &cd) &&
                            calldata_bool(&cd, "ok");
            calldata_free(&cd);
            return ok;
        };
        QVERIFY(slow.lagMs >= 800);
        QVERIFY(setPaused(true));
        QElapsedTimer paused;
        paused.start();
        QTest::qWait(1000);
        QVERIFY(slow.lagMs >= 800);
        QVERIFY(setPaused(false));
        const double pausedSeconds = paused.elapsed() / 1000.0;
        QTest::qWait(2500);
        // Stopped while still behind: the frames up to the stop come late,
        // one by one. (The video thread catching up all at once would hand
        // the encoder more frames than it keeps waiting: it drops them.)
        const double recorded = recording.elapsed() / 1000.0 - pausedSeconds;
        QVERIFY(slow.lagMs >= 800);
        QVERIFY(stopAndWait(out, ev));
        slow.on = false;
        obs_output_release(out);
        QVERIFY(stopAndWait(first, firstEvents));
        obs_output_release(first);

        const QVector<double> frames = packetTimes(path, "v");
        QVERIFY(!frames.isEmpty());
        const double seconds = frames.size() / 30.0;
        qInfo("%.2f s recorded, the file holds %.2f s of video", recorded, seconds);
        QVERIFY2(seconds >= recorded - 0.5 && seconds <= recorded + 0.5,
                 qPrintable(QString("%1 s in the file for %2 s recorded").arg(seconds).arg(recorded)));
        QVERIFY(largestGap(frames) < 0.2);
    }

    void recordsSeveralTracks()
    {
        obs_encoder_t *second = makeAudioEncoder("rec_aac2", 96, 1);
        const QString path = dir_.filePath("tracks.mkv");
        obs_output_t *out = makeOutput(path, video_);
        obs_output_set_audio_encoder(out, second, 1);
        OutputEvents ev(out);
        QVERIFY(obs_output_start(out));
        QTRY_VERIFY_WITH_TIMEOUT(ev.count("start") == 1, 5000);
        QTest::qWait(1500);
        QVERIFY(stopAndWait(out, ev));
        obs_output_release(out);
        obs_encoder_release(second);
        const Probe p = ffprobe(path);
        QVERIFY2(p.ok, qPrintable(p.error));
        QCOMPARE(p.codecs, QStringList({"h264", "aac", "aac"}));
    }

    void badPathFailsCleanly_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("message");
        QTest::newRow("missing folder") << "missing/sub/rec.mp4" << "folder does not exist";
        QTest::newRow("folder is a file") << "plainfile/rec.mp4" << "folder does not exist";
        QTest::newRow("relative") << "@rel" << "must be absolute";
        QTest::newRow("no extension") << "norecord" << "Unsupported recording format";
        QTest::newRow("unknown extension") << "rec.exe" << "Unsupported recording format";
        QTest::newRow("empty") << "@empty" << "No file name";
        QTest::newRow("a folder") << "afolder.mp4" << "Could not create";
    }

    void badPathFailsCleanly()
    {
        QFETCH(QString, path);
        QFETCH(QString, message);
        QTemporaryDir root;
        QFile plain(root.filePath("plainfile"));
        QVERIFY(plain.open(QIODevice::WriteOnly));
        plain.close();
        QVERIFY(QDir(root.path()).mkdir("afolder.mp4"));
        const QStringList before = QDir(root.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
        const QStringList cwdBefore = QDir::current().entryList(QDir::AllEntries | QDir::NoDotAndDotDot);

        QString full = root.filePath(path);
        if (path == "@rel")
            full = "rec.mp4";
        else if (path == "@empty")
            full.clear();
        obs_output_t *out = makeOutput(full, video_);
        OutputEvents ev(out);
        QVERIFY(!obs_output_start(out));
        const QString err = QString::fromUtf8(obs_output_get_last_error(out));
        QVERIFY2(err.contains(message), qPrintable(err));
        QVERIFY(!obs_output_active(out));
        obs_output_release(out);

        QCOMPARE(QDir(root.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), before);
        QCOMPARE(QDir(root.filePath("afolder.mp4")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
        QCOMPARE(QDir::current().entryList(QDir::AllEntries | QDir::NoDotAndDotDot), cwdBefore);
    }

    void pathIsAlwaysAFile()
    {
        // A record "path" naming another protocol never leaves the disk.
        const QString path = "rtmp://127.0.0.1:1/live/x.flv";
        obs_output_t *out = makeOutput(path, video_);
        QVERIFY(!obs_output_start(out));
        QVERIFY(QString(obs_output_get_last_error(out)).contains("must be absolute"));
        obs_output_release(out);
    }

    // A recorder killed with SIGKILL leaves mp4, mkv and flv files that play
    // up to the kill: the flv every video packet it was given, mp4 and mkv
    // up to their last fragment. Measured against what the encoder had
    // handed out, not wall time: on a busy machine the encoder falls behind
    // and what it had not encoded is not there to keep.
    void killedRecorderLeavesPlayableFiles()
    {
        QTemporaryDir out;
        QProcess child;
        child.setProcessChannelMode(QProcess::SeparateChannels);
        child.start(QCoreApplication::applicationDirPath() + "/zenta_record_child", {out.path()});
        QVERIFY(child.waitForStarted());
        struct Report {
            long long encoded = -1, held = 0, given = 0, lagMs = 0, audioLagMs = 0;
        } last;
        QByteArray pending;
        bool recording = false;
        QElapsedTimer since; // from the recording's start
        auto readReports = [&] {
            pending += child.readAllStandardOutput();
            int end;
            while ((end = pending.indexOf('\n')) >= 0) {
                const QByteArray line = pending.left(end);
                pending.remove(0, end + 1);
                Report r;
                if (line == "recording") {
                    recording = true;
                    since.start();
                }
                else if (sscanf(line.constData(), "encoded %lld held %lld given %lld lag %lld audio lag %lld", &r.encoded,
                                &r.held, &r.given, &r.lagMs, &r.audioLagMs) == 5)
                    last = r;
            }
        };
        // Killed once the flv has been given three seconds of frames.
        QElapsedTimer t;
        t.start();
        while (last.given < 90 && child.state() == QProcess::Running && t.elapsed() < 120000) {
            child.waitForReadyRead(200);
            readReports();
        }
        QVERIFY2(recording && last.given >= 90, child.readAllStandardError().right(2000).constData());
        const double seconds = since.elapsed() / 1000.0;
        ::kill(pid_t(child.processId()), SIGKILL);
        // The kernel tears down a killed process's threads and mappings;
        // on a loaded machine that alone can take seconds.
        QVERIFY(child.waitForFinished(60000));
        QCOMPARE(child.exitStatus(), QProcess::CrashExit);
        // Anything it printed before the kill counts too.
        readReports();

        QMap<QString, int> frames;
        for (const QString &ext : {"flv", "mp4", "mkv"}) {
            const QString file = out.filePath("killed." + ext);
            QVERIFY2(QFileInfo(file).size() > 0, qPrintable(file));
            const Probe p = ffprobe(file, true);
            QVERIFY2(p.ok, qPrintable(ext + ": " + p.error));
            QVERIFY2(p.codecs.contains("h264") && p.codecs.contains("aac"), qPrintable(p.codecs.join(',')));
            frames[ext] = p.videoFrames;
            // ... and what is there decodes.
            QProcess decode;
            decode.start("ffmpeg", {"-v", "error", "-i", file, "-f", "null", "-"});
            QVERIFY(decode.waitForFinished(60000));
            QCOMPARE(decode.exitCode(), 0);
        }
        qInfo("killed after %.2f s: the encoder had handed out %lld video packets (%lld of them newer than the "
              "sound), the newest %lld ms old, the newest sound %lld ms old; the flv was given %lld and holds %d, "
              "the mp4 %d, the mkv %d",
              seconds, last.encoded, last.held, last.lagMs, last.audioLagMs, last.given, frames["flv"], frames["mp4"],
              frames["mkv"]);
        QVERIFY2(frames["flv"] >= last.given,
                 qPrintable(QString("the flv holds %1 of the %2 video packets it was given").arg(frames["flv"]).arg(last.given)));
        // One fragment (at most a second) or cluster more than the flv.
        QVERIFY2(frames["mp4"] >= frames["flv"] - 36, qPrintable(QString::number(frames["mp4"])));
        QVERIFY2(frames["mkv"] >= frames["flv"] - 36, qPrintable(QString::number(frames["mkv"])));
    }
};

QTEST_GUILESS_MAIN(TestOutputRecord)
#include "test_output_record.moc"
