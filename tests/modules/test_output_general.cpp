/*
 * Runs real outputs for a few seconds each and judges them by the files they leave. The libobs
 * environment, the scene and the RTMP server are set up once and shared by all tests. Recording
 * tests build an output with ffmpegOutput(), mostly run it through record(), and compare the last
 * packet times with the seconds it ran. Replay tests go through startReplay(), a wait, save() and
 * endReplay(), with onSaved() collecting the paths in between. The waits keep Qt's event loop
 * turning, which the single-shot timers in some tests depend on.
 */
#include <QtTest>

#include "LocalRtmp.h"
#include "ObsTestEnv.h"
#include "OutputFixture.h"

#include <obs.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

extern "C" {
#include <libavcodec/codec_id.h>
}

// The general FFmpeg recording ("ffmpeg_output": raw picture and sound
// encoded by FFmpeg encoders into a file or to an address) and the replay
// buffer ("replay_buffer": the last seconds kept in memory, saved on
// request), each read back with ffprobe.
class TestOutputGeneral : public QObject {
    Q_OBJECT

    ObsTestEnv *env_ = nullptr;
    // Made after env_ and deleted before it, as its sources live inside the running libobs.
    TestScene *scene_ = nullptr;
    QTemporaryDir dir_;
    LocalRtmp rtmp_;

    // Builds an output that is not yet started; the caller releases it. Int values are stored as
    // numbers and all others as strings, so a codec id must be put in the map as an int. `mixers`
    // is a bit mask of sound mixes: 1 is the first, 3 the first two, 0 none.
    static obs_output_t *ffmpegOutput(const QVariantMap &settings, uint32_t mixers = 1)
    {
        obs_data_t *s = obs_data_create();
        for (auto it = settings.begin(); it != settings.end(); ++it) {
            if (it.value().type() == QVariant::Int)
                obs_data_set_int(s, it.key().toUtf8().constData(), it.value().toInt());
            else
                obs_data_set_string(s, it.key().toUtf8().constData(), it.value().toString().toUtf8().constData());
        }
        obs_output_t *out = obs_output_create("ffmpeg_output", "test_ffmpeg_output", s, nullptr);
        obs_data_release(s);
        obs_output_set_mixers(out, mixers);
        // This output takes raw picture and sound, so it is given the libobs video and audio here
        // instead of encoders.
        obs_output_set_media(out, obs_get_video(), obs_get_audio());
        return out;
    }

    // Runs the output for about `ms` and stops it; the seconds it ran, or
    // -1 when it did not start or stop cleanly.
    static double record(obs_output_t *out, int ms)
    {
        // Connected before the start, so that a "start" raised at once is not missed.
        OutputEvents ev(out);
        if (!obs_output_start(out)) {
            qWarning("start refused: %s", obs_output_get_last_error(out));
            return -1;
        }
        // A true result from obs_output_start() only means that the start is under way; the signal
        // tells how it went. A "stop" ends the wait too, so a failed start does not cost the full
        // 15 s.
        if (!QTest::qWaitFor([&] { return ev.count("start") == 1 || ev.count("stop") > 0; }, 15000) ||
            ev.count("start") != 1) {
            qWarning("no start: %s", qPrintable(ev.describe()));
            return -1;
        }
        // Timed from the "start" signal, so the time spent opening the file or address does not
        // count as recording.
        QElapsedTimer ran;
        ran.start();
        QTest::qWait(ms);
        obs_output_stop(out);
        // Taken before the wait for the end, so the time needed to finish the file is left out of
        // the length the tests compare with.
        const double seconds = ran.elapsed() / 1000.0;
        // Waits for the signal and for the output to be inactive, so the caller can release it
        // straight away.
        if (!QTest::qWaitFor([&] { return ev.count("stop") == 1 && !obs_output_active(out); }, 20000) ||
            ev.stopCode() != OBS_OUTPUT_SUCCESS) {
            qWarning("no clean stop: %s %s", qPrintable(ev.describe()), qPrintable(ev.stopError()));
            return -1;
        }
        return seconds;
    }

    // Asks ffprobe for chosen fields and returns the bare values, one per line: nw=1 drops the
    // section lines and nk=1 the key names. `stream` is a stream specifier such as "v" or "a";
    // leave it empty for fields of the container.
    static QString probeEntry(const QString &file, const QString &entries, const QString &stream = QString())
    {
        QStringList args{"-v", "error"};
        if (!stream.isEmpty())
            args << "-select_streams" << stream;
        args << "-show_entries" << entries << "-of" << "default=nw=1:nk=1" << file;
        QProcess p;
        p.start("ffprobe", args);
        p.waitForFinished(30000);
        return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
    }

    // The last presentation time (s) of a stream's packets.
    static double lastPacketTime(const QString &file, const QString &stream)
    {
        // Takes the maximum, not the last line, because packets are listed in the order they are
        // stored and B-frames put their times out of order. A stream without packets gives one
        // empty line, which reads as 0, so the callers' lower bounds fail.
        double last = -1;
        for (const QString &line : probeEntry(file, "packet=pts_time", stream).split('\n'))
            last = std::max(last, line.toDouble());
        return last;
    }

    // The longest run of video frames between two keyframes.
    static int longestGop(const QString &file)
    {
        // The keyframe counts as part of its run: for the flags K, -, -, K the run goes 1, 2, 3, 1
        // and the result is 3.
        int longest = 0, run = 0;
        for (const QString &flags : probeEntry(file, "packet=flags", "v").split('\n')) {
            if (flags.startsWith('K'))
                run = 0;
            longest = std::max(longest, ++run);
        }
        return longest;
    }

    // What one replay test works with. The "saved" handler keeps its address, so it must stay in
    // place until endReplay() has released the output.
    struct Replay {
        obs_output_t *out = nullptr;
        obs_encoder_t *video = nullptr;
        obs_encoder_t *audio = nullptr;
        QStringList saved;
    };

    // The signal is only the cue; the path is asked from the output itself. Without a path an
    // empty string is added, so the save still shows in the count. The text belongs to the call
    // data and is copied before that is freed.
    static void onSaved(void *data, calldata_t *)
    {
        auto *replay = static_cast<Replay *>(data);
        calldata_t cd = {};
        proc_handler_call(obs_output_get_proc_handler(replay->out), "get_last_replay", &cd);
        const char *path = calldata_string(&cd, "path");
        replay->saved << QString::fromUtf8(path ? path : "");
        calldata_free(&cd);
    }

    // r.video and r.audio must be set before the call. The buffer is bounded both by time and by
    // size, and whichever is reached first decides. The folder is passed on as it is, not created.
    static bool startReplay(Replay &r, const QString &folder, int seconds, int megabytes)
    {
        obs_data_t *s = obs_data_create();
        obs_data_set_string(s, "path", folder.toUtf8().constData());
        obs_data_set_int(s, "max_time_sec", seconds);
        obs_data_set_int(s, "max_size_mb", megabytes);
        r.out = obs_output_create("replay_buffer", "test_replay", s, nullptr);
        obs_data_release(s);
        obs_output_set_video_encoder(r.out, r.video);
        obs_output_set_audio_encoder(r.out, r.audio, 0);
        // Connected before the start, so no save can go unnoticed.
        signal_handler_connect(obs_output_get_signal_handler(r.out), "saved", onSaved, &r);
        return obs_output_start(r.out);
    }

    // Only asks for a save; the file is complete when onSaved() has added its path, which is what
    // the callers wait for.
    static void save(Replay &r)
    {
        calldata_t cd = {};
        proc_handler_call(obs_output_get_proc_handler(r.out), "save", &cd);
        calldata_free(&cd);
    }

    // Stops and destroys the output. Its end waits for a save still being
    // written, whose "saved" is seen until then (the handler goes with it).
    static void endReplay(Replay &r)
    {
        obs_output_stop(r.out);
        // On a timeout the macro returns from this helper alone: the test is marked as failed, but
        // its caller goes on.
        QTRY_VERIFY_WITH_TIMEOUT(!obs_output_active(r.out), 10000);
        obs_output_release(r.out);
        // The encoders go last, after the output that takes their packets.
        obs_encoder_release(r.video);
        obs_encoder_release(r.audio);
    }

private slots:
    // The order matters: the scene needs a running libobs, and the flags can be asked only once
    // the output types are registered.
    void initTestCase()
    {
        env_ = new ObsTestEnv(ObsTestEnv::Video{640, 360});
        QVERIFY2(env_->ok(), qPrintable(env_->error()));
        QVERIFY(dir_.isValid());
        scene_ = new TestScene;
        QVERIFY2(rtmp_.start(), qPrintable(rtmp_.error()));
        // The tests build on these flags: raw input means obs_output_set_media() and no encoders,
        // and several tracks are needed for the row with two mixes.
        const uint32_t general = obs_get_output_flags("ffmpeg_output");
        QVERIFY(general & OBS_OUTPUT_AV);
        QVERIFY(general & OBS_OUTPUT_MULTI_TRACK);
        QVERIFY(!(general & (OBS_OUTPUT_ENCODED | OBS_OUTPUT_SERVICE)));
        // Encoded input is why startReplay() attaches encoders, and without the service flag the
        // output can start with no service set.
        const uint32_t replay = obs_get_output_flags("replay_buffer");
        QVERIFY(replay & OBS_OUTPUT_ENCODED);
        QVERIFY(!(replay & OBS_OUTPUT_SERVICE));
    }

    void cleanupTestCase()
    {
        // Both pointers are still null when initTestCase() stopped early, and deleting null does
        // nothing.
        delete scene_;
        delete env_;
    }

    void recordsWhatItIsTold_data()
    {
        QTest::addColumn<QString>("file"); // in the test folder; "@rtmp" for the local server
        QTest::addColumn<QVariantMap>("settings");
        QTest::addColumn<int>("mixers");
        QTest::addColumn<QStringList>("codecs");
        QTest::addColumn<QString>("container");
        QTest::addColumn<QSize>("size");

        // ffprobe gives the whole list of names its MP4 reader goes by, and the test compares that
        // text as it stands.
        const QString mp4 = "mov,mp4,m4a,3gp,3g2,mj2";
        QTest::newRow("mp4, the container's encoders")
            << "a.mp4" << QVariantMap{} << 1 << QStringList{"h264", "aac"} << mp4 << QSize(640, 360);
        QTest::newRow("mkv, named encoders, scaled")
            << "b.mkv"
            << QVariantMap{{"video_encoder", "mpeg4"}, {"audio_encoder", "libopus"}, {"scale_width", 320},
                           {"scale_height", 180}}
            << 1 << QStringList{"mpeg4", "opus"} << "matroska,webm" << QSize(320, 180);
        // Mask 3 is binary 11, the first two mixes, so two sound streams are expected after the
        // picture.
        QTest::newRow("ts, two mixes") << "c.ts" << QVariantMap{} << 3 << QStringList{"mpeg2video", "mp2", "mp2"}
                                       << "mpegts" << QSize(640, 360);
        // The extension says nothing about the container here, so format_name has to decide.
        QTest::newRow("container named, encoder by codec id")
            << "d.bin"
            << QVariantMap{{"format_name", "matroska"}, {"video_encoder_id", int(AV_CODEC_ID_H264)},
                           {"audio_encoder", "aac"}}
            << 1 << QStringList{"h264", "aac"} << "matroska,webm" << QSize(640, 360);
        // With mask 0 the file must hold the picture alone; the test then skips its sound check.
        QTest::newRow("no sound mix") << "e.mp4" << QVariantMap{} << 0 << QStringList{"h264"} << mp4
                                      << QSize(640, 360);
        QTest::newRow("to an rtmp address")
            << "@rtmp" << QVariantMap{{"video_encoder", "libx264"}, {"audio_encoder", "aac"}} << 1
            << QStringList{"h264", "aac"} << "flv" << QSize(640, 360);
    }

    void recordsWhatItIsTold()
    {
        QFETCH(QString, file);
        QFETCH(QVariantMap, settings);
        QFETCH(int, mixers);
        QFETCH(QStringList, codecs);
        QFETCH(QString, container);
        QFETCH(QSize, size);
        // A second of margin, so that a recording whose time is rounded down to the whole second
        // still counts as new.
        const QDateTime since = QDateTime::currentDateTime().addSecs(-1);
        settings["url"] = file == "@rtmp" ? rtmp_.playUrl("general") : dir_.filePath(file);
        // Set for every row, so that the keyframe check at the end has a known limit.
        settings["gop_size"] = 15;
        obs_output_t *out = ffmpegOutput(settings, uint32_t(mixers));
        const double seconds = record(out, 1500);
        // Released before the first check, since a failing QVERIFY returns at once and would leave
        // the output behind.
        obs_output_release(out);
        QVERIFY(seconds > 0);

        QString path = dir_.filePath(file);
        if (file == "@rtmp") {
            // The server may finish its file a little after the output has stopped, so the
            // recording is waited for.
            QTRY_VERIFY_WITH_TIMEOUT(!rtmp_.recordingsSince(since).isEmpty(), 10000);
            path = rtmp_.recordingsSince(since).last();
        }
        const Probe p = ffprobe(path);
        QVERIFY2(p.ok, qPrintable(p.error));
        QCOMPARE(p.codecs, codecs);
        QCOMPARE(probeEntry(path, "format=format_name"), container);
        // The picture is the first stream in every row, as the comparison of the codecs has just
        // confirmed.
        const QJsonObject picture = p.streams.first().toObject();
        QCOMPARE(QSize(picture.value("width").toInt(), picture.value("height").toInt()), size);
        // As long as it ran (the address gets what reached the server), and
        // keyframes at least every 15 frames.
        const double video = lastPacketTime(path, "v");
        // For a run of 1.5 s the last picture must lie between 0.9 and 1.8 s. The time is that of
        // the last packet's beginning, so it falls a little short even when nothing is lost.
        QVERIFY2(video >= seconds - 0.6 && video <= seconds + 0.3,
                 qPrintable(QString("%1 s of video for %2 s").arg(video).arg(seconds)));
        if (mixers) {
            const double audio = lastPacketTime(path, "a");
            QVERIFY2(audio >= seconds - 0.6, qPrintable(QString("%1 s of sound for %2 s").arg(audio).arg(seconds)));
        }
        const int gop = longestGop(path);
        QVERIFY2(gop > 0 && gop <= 15, qPrintable(QString::number(gop)));
    }

    // A busy machine hands the pictures over late (here another taker of
    // libobs's video holds its thread from 2 s on until 1.5 s or more after
    // the stop, so the pictures fall seconds behind): the file still reaches
    // the stop once they come.
    void latePicturesStillReachTheStop()
    {
        // Static because the callback is a plain function that cannot capture, and atomic because
        // it reads the flag on a libobs thread while the test thread sets it.
        static std::atomic<bool> slow{false};
        struct Slow {
            static void take(void *, video_data *)
            {
                // At 400 ms a picture, at most two or three get through in a second while this is
                // on.
                if (slow)
                    QThread::msleep(400);
            }
        };
        obs_add_raw_video_callback(nullptr, Slow::take, nullptr);
        // Both timers fire inside the waits of record(), which run the event loop. The stop is
        // asked for about 4 s after the start, while pictures are still being held back.
        QTimer::singleShot(2000, [] { slow = true; });
        QTimer::singleShot(5500, [] { slow = false; });
        obs_output_t *out = ffmpegOutput({{"url", dir_.filePath("late.mp4")}, {"gop_size", 15}}, 1);
        const double seconds = record(out, 4000);
        obs_output_release(out);
        // record() may have returned early, before the second timer fired. The callback is removed
        // before the checks too, so that a failure does not slow down the tests that follow.
        slow = false;
        obs_remove_raw_video_callback(Slow::take, nullptr);
        QVERIFY(seconds > 0);
        const double video = lastPacketTime(dir_.filePath("late.mp4"), "v");
        QVERIFY2(video >= seconds - 0.6, qPrintable(QString("%1 s of video for %2 s").arg(video).arg(seconds)));
    }

    // Writing that stalls for seconds (here a pipe read by nobody from 1 s
    // into the recording until after the stop, as a slow disk) holds up the
    // encoding; the pictures that come meanwhile cannot all wait, but the
    // newest do, so the recording still reaches the stop.
    void stalledWritingStillReachesTheStop()
    {
        // MPEG-TS can be written front to back without seeking, which a pipe requires.
        const QString pipe = dir_.filePath("stalled.ts");
        const QString copy = dir_.filePath("stalled-copy.ts");
        QCOMPARE(mkfifo(QFile::encodeName(pipe).constData(), 0600), 0);
        // A non-blocking open for reading succeeds with no writer there yet, and with a reader in
        // place the output's own open does not hang.
        const int in = open(QFile::encodeName(pipe).constData(), O_RDONLY | O_NONBLOCK);
        QVERIFY(in >= 0);
        // A small pipe fills almost at once when the reading stops, so the writer really blocks
        // instead of filling a large buffer.
        fcntl(in, F_SETPIPE_SZ, 4096);
        std::atomic<bool> reading{true}, done{false};
        // Copies the pipe into an ordinary file, which can be probed afterwards as often as
        // needed.
        std::thread reader([&] {
            QFile out(copy);
            out.open(QIODevice::WriteOnly);
            char buffer[65536];
            for (;;) {
                // While `reading` is off the pipe is not touched and the loop just sleeps. A read
                // of 0 means that no writer has the pipe open, which is also so before the output
                // opens it, so it ends the loop only once `done` is set. Bytes still in the pipe
                // are read before that 0 comes.
                const ssize_t n = reading ? read(in, buffer, sizeof(buffer)) : -1;
                if (n > 0)
                    out.write(buffer, n);
                else if (n == 0 && done)
                    break;
                else
                    QThread::msleep(5);
            }
        });
        QTimer::singleShot(1000, [&] { reading = false; });
        obs_output_t *out = ffmpegOutput({{"url", pipe}, {"gop_size", 15}}, 1);
        // record() does not fit here, because the reading has to resume between the stop and the
        // wait for its end.
        OutputEvents ev(out);
        QVERIFY(obs_output_start(out));
        QVERIFY(QTest::qWaitFor([&] { return ev.count("start") == 1 || ev.count("stop") > 0; }, 15000));
        QElapsedTimer ran;
        ran.start();
        QTest::qWait(4000);
        obs_output_stop(out);
        const double seconds = ran.elapsed() / 1000.0;
        // The stall goes on for a second after the stop was asked for, so the output must get
        // through its stop with the writing blocked.
        QTest::qWait(1000);
        reading = true;
        // Kept in a variable and checked later: a failing QVERIFY here would return with the
        // reader thread still running.
        const bool stopped = QTest::qWaitFor([&] { return ev.count("stop") == 1 && !obs_output_active(out); }, 20000);
        // Set only after the wait for the output's end, so the reader does not take an earlier gap
        // for the end of the data.
        done = true;
        reader.join();
        close(in);
        obs_output_release(out);
        QVERIFY2(stopped && ev.stopCode() == OBS_OUTPUT_SUCCESS, qPrintable(ev.describe() + " " + ev.stopError()));
        const double video = lastPacketTime(copy, "v");
        QVERIFY2(video >= seconds - 0.6, qPrintable(QString("%1 s of video for %2 s").arg(video).arg(seconds)));
        const double audio = lastPacketTime(copy, "a");
        QVERIFY2(audio >= seconds - 0.6, qPrintable(QString("%1 s of sound for %2 s").arg(audio).arg(seconds)));
    }

    // Each row gives settings that must be refused and a piece of the expected error text; "@dir"
    // stands for the test folder.
    void refusesWhatItCannotDo_data()
    {
        QTest::addColumn<QVariantMap>("settings");
        QTest::addColumn<QString>("message");
        QTest::newRow("unknown encoder") << QVariantMap{{"url", "@dir/x.mp4"}, {"video_encoder", "warp264"}}
                                         << "There is no encoder 'warp264'";
        QTest::newRow("video encoder for sound")
            << QVariantMap{{"url", "@dir/x.mp4"}, {"audio_encoder", "libx264"}} << "is not an audio encoder";
        QTest::newRow("unknown container") << QVariantMap{{"url", "@dir/x.mp4"}, {"format_name", "nonsense"}}
                                           << "There is no container 'nonsense'";
        QTest::newRow("extension of no container") << QVariantMap{{"url", "@dir/x.zzq"}} << "No container is known";
        QTest::newRow("missing folder") << QVariantMap{{"url", "@dir/none/x.mp4"}} << "folder does not exist";
        QTest::newRow("relative path") << QVariantMap{{"url", "x.mp4"}} << "absolute file path or a network address";
        QTest::newRow("other protocol") << QVariantMap{{"url", "ftp://127.0.0.1/x.mp4"}} << "'ftp://'";
        QTest::newRow("nothing") << QVariantMap{} << "No file or address";
    }

    void refusesWhatItCannotDo()
    {
        QFETCH(QVariantMap, settings);
        QFETCH(QString, message);
        // Asked first because operator[] would add an empty "url" to the row that is meant to have
        // none.
        if (settings.contains("url"))
            settings["url"] = settings["url"].toString().replace("@dir", dir_.path());
        // Earlier tests have left files here, so the list is compared with its state before and
        // not with an empty folder.
        const QStringList before = QDir(dir_.path()).entryList(QDir::Files);
        obs_output_t *out = ffmpegOutput(settings);
        // The refusal has to come from the start call itself, with no wait for a signal.
        QVERIFY(!obs_output_start(out));
        // Copied into a QString, as the text belongs to the output released below.
        const QString error = QString::fromUtf8(obs_output_get_last_error(out));
        QVERIFY2(error.contains(message), qPrintable(error));
        QVERIFY(!obs_output_active(out));
        obs_output_release(out);
        // Compared after the release, so a file left behind while the output is destroyed would be
        // noticed too.
        QCOMPARE(QDir(dir_.path()).entryList(QDir::Files), before);
    }

    // The last seconds, at least the time asked and at most one keyframe
    // interval more, each save a file of its own.
    void replayKeepsTheLastSeconds()
    {
        QTemporaryDir folder;
        Replay r;
        r.video = makeStreamVideoEncoder("replay_h264");
        r.audio = makeAudioEncoder("replay_aac");
        QVERIFY(startReplay(r, folder.path(), 2, 512));
        // Longer than the 4 s the buffer may hold at most, so it must already have dropped its
        // oldest part.
        QTest::qWait(5000);
        save(r);
        // The first save has to be reported before the second is asked for, so that each request
        // gives a path of its own.
        QTRY_COMPARE_WITH_TIMEOUT(r.saved.size(), 1, 10000);
        save(r);
        QTRY_COMPARE_WITH_TIMEOUT(r.saved.size(), 2, 10000);
        endReplay(r);

        // removeDuplicates() returns how many entries it took out; 0 means the two saves have
        // different paths.
        QCOMPARE(r.saved.removeDuplicates(), 0);
        for (const QString &path : r.saved) {
            QVERIFY2(QFileInfo(path).fileName().startsWith("Replay "), qPrintable(path));
            QCOMPARE(QFileInfo(path).path(), folder.path());
            const Probe p = ffprobe(path);
            QVERIFY2(p.ok, qPrintable(p.error));
            QCOMPARE(p.codecs, QStringList({"h264", "aac"}));
            const double video = lastPacketTime(path, "v");
            // 2 s were asked for and keyframes come every 2 s, so 2 to 4 s are expected, with some
            // margin on both sides.
            QVERIFY2(video >= 1.9 && video <= 4.3, qPrintable(QString("%1 s kept").arg(video)));
            QVERIFY(lastPacketTime(path, "a") >= video - 0.5);
        }
    }

    // Over its size the buffer lets the oldest keyframe intervals go.
    void replayKeepsToItsSize()
    {
        QTemporaryDir folder;
        Replay r;
        // 4000 kbit/s is about 500 kB a second, so 1 MB holds some 2 s. The 60 s allowed are never
        // reached in this test and the size alone decides; a keyframe every second keeps the
        // dropped pieces small.
        r.video = makeStreamVideoEncoder("replay_cbr", 4000, false, 1);
        r.audio = makeAudioEncoder("replay_aac2");
        QVERIFY(startReplay(r, folder.path(), 60, 1));
        QTest::qWait(6000);
        save(r);
        QTRY_COMPARE_WITH_TIMEOUT(r.saved.size(), 1, 10000);
        endReplay(r);
        const qint64 bytes = QFileInfo(r.saved.first()).size();
        // The upper bound is the 1024 KiB limit plus room for the container; the lower one shows
        // that the buffer was trimmed and not emptied.
        QVERIFY2(bytes > 300 * 1024 && bytes < 1100 * 1024, qPrintable(QString::number(bytes)));
        const double video = lastPacketTime(r.saved.first(), "v");
        QVERIFY2(video > 0.5 && video < 3.5, qPrintable(QString::number(video)));
    }

    // A save into a folder that is not there writes nothing, anywhere.
    void replaySavesNothingItCannot()
    {
        QTemporaryDir folder;
        Replay r;
        r.video = makeStreamVideoEncoder("replay_h264b");
        r.audio = makeAudioEncoder("replay_aac3");
        // "gone" is never created, yet the start must succeed: the folder matters only when a save
        // is written.
        QVERIFY(startReplay(r, folder.filePath("gone"), 3, 512));
        QTest::qWait(1500);
        save(r);
        // A save is written on a thread of its own: whatever this one
        // started has ended with the output.
        endReplay(r);
        QVERIFY(r.saved.isEmpty());
        // Folders are listed as well, so creating the missing one would also fail the test.
        QVERIFY(QDir(folder.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).isEmpty());
    }
};

// Runs the tests under a QCoreApplication: no display is needed, but there is an event loop for
// the timers and waits.
QTEST_GUILESS_MAIN(TestOutputGeneral)
#include "test_output_general.moc"
