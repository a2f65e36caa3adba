#include <QtTest>

#include "../output/OutputFixture.h"
#include "LibobsLog.h"
#include "LocalPlatform.h"
#include "LocalRtmp.h"
#include "Settled.h"
#include "StudioTestProcess.h"
#include "StudioTestRun.h"
#include "TestProcess.h"
#include "app/StartUp.h"
#include "app/ZentaApp.h"
#include "livewindow/LiveWindow.h"
#include "app/LocaleQText.h"
#include "scene/BasicOutputHandler.h"
#include "tools/ILiveStatusView.h"
#include "tools/LiveBar.h"
#include "tools/LiveStatusPresenter.h"
#include "tools/LiveStatusView.h"
#include "tools/RecordButton.h"
#include "widgets/BaseDialog.h"
#include "tools/LoginWindow.h"

#include <QAction>
#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>

#include <obs.hpp>
#include <util/platform.h>

#include <csignal>
#include <sys/resource.h>

namespace {

// A status display that, when the presenter feeds it, reads libobs's own
// counters of the stream output at that moment.
struct CounterView : ILiveStatusView {
    LiveWindow *window = nullptr;
    struct Sample {
        uint64_t bitrate;
        double fps;
        uint64_t bytes;
        uint64_t time;
        double obsFps;
        int frames; // the stream output's
    };
    QList<Sample> samples;
    bool reconnecting = false;
    uint64_t pendingBitrate = 0;

    void setBitrate(uint64_t bits) override { pendingBitrate = bits; }
    void setCpuUsage(double) override {}
    void setFps(double fps) override
    {
        OBSOutput output = window->streamingOutput();
        samples.append({pendingBitrate, fps, output ? obs_output_get_total_bytes(output) : 0, os_gettime_ns(),
                        obs_get_active_fps(), output ? obs_output_get_total_frames(output) : 0});
    }
    void setReconnecting(bool on) override { reconnecting = on; }
};

} // namespace

// What the class window shows of its outputs: the record buttons' states,
// the live status against libobs's counters, a stream that reconnects and a
// recording that fails.
class TestLiveWindowStatus : public QObject {
    Q_OBJECT

public:
    TestLiveWindowStatus(LocalRtmp &rtmp, const QString &recordFolder) : rtmp(rtmp), recordFolder(recordFolder) {}

private:
    LocalRtmp &rtmp;
    const QString recordFolder;
    LibobsLog log;
    QPointer<LoginWindow> login;
    QPointer<LiveWindow> window;

    RecordButton *barRecord() const { return window->liveBar->recordButton; }
    QPushButton *barStream() const { return window->liveBar->streamButton; }
    static int iconState(RecordButton *button) { return button->findChild<QCheckBox *>("icon")->property("state").toInt(); }
    QString recordLook() const
    {
        return QString("%1/%2 %3/%4").arg(window->recordButton->state()).arg(iconState(window->recordButton))
            .arg(barRecord()->state()).arg(iconState(barRecord()));
    }
    bool live() const
    {
        return window->handler->streamActive() && window->streamButton->isChecked() && window->streamButton->isEnabled();
    }
    bool idle() const { return !window->liveState.streamInProgress() && !window->streamButton->isChecked(); }

    static BaseDialog *dialogNamed(const QString &name)
    {
        for (QWidget *w : QApplication::topLevelWidgets())
            if (w->objectName() == name && w->isVisible())
                return qobject_cast<BaseDialog *>(w);
        return nullptr;
    }

private slots:
    void initTestCase()
    {
        log.install();
        QCOMPARE(studiotest::openFirstClass(login, window), QString());
    }

    void init() { QVERIFY2(window, "the class window is gone"); }

    // Recording, paused and resumed: both record buttons show the state in
    // their icon and the recorded time in their text; stopped, the caption.
    void recordButtonsShowRecordingAndPaused()
    {
        QCOMPARE(window->recordButton->text(), localeQText("ControlBar.StartRecording"));
        QTest::mouseClick(window->recordButton, Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(recordLook(), QString("1/1 1/1"), 10000);
        QVERIFY(window->recordButton->text().startsWith("00:00:0"));
        QTRY_COMPARE_WITH_TIMEOUT(window->recordButton->text(), QString("00:00:01"), 4000);
        QCOMPARE(barRecord()->text(), window->recordButton->text());

        window->pauseRecordingAction->trigger();
        QCOMPARE(recordLook(), QString("2/2 2/2"));
        const QString pausedAt = window->recordButton->text();
        for (RecordButton *button : {window->recordButton, barRecord()})
            QVERIFY(settled::timer(button->findChild<QTimer *>()));
        QCOMPARE(window->recordButton->text(), pausedAt);
        QCOMPARE(barRecord()->text(), pausedAt);

        window->unpauseRecordingAction->trigger();
        QCOMPARE(recordLook(), QString("1/1 1/1"));
        QTRY_VERIFY_WITH_TIMEOUT(window->recordButton->text() != pausedAt, 3000);

        window->stopRecordingAction->trigger();
        QTRY_COMPARE_WITH_TIMEOUT(recordLook(), QString("0/0 0/0"), 15000);
        QCOMPARE(window->recordButton->text(), localeQText("ControlBar.StartRecording"));
        QCOMPARE(barRecord()->text(), localeQText("ControlBar.StartRecording"));
    }

    // While live, each sample of the live status is the mean bitrate of the
    // bytes libobs counted between two samples, and the rate of the frames
    // the stream carries: also while libobs's renderer falls behind (it is
    // held up here), which only slows the preview, not the class's frames.
    void liveStatusFollowsLibobsCounters()
    {
        window->streamButton->click();
        QTRY_VERIFY_WITH_TIMEOUT(live(), 20000);
        // The stream carries frames only from the first sound on (late on a
        // busy machine); the encoders have them before.
        QTRY_VERIFY_WITH_TIMEOUT(obs_output_get_total_frames(window->streamingOutput()) > 0, 20000);
        const auto slowRenderer = [](void *, uint32_t, uint32_t) { QThread::msleep(70); };
        obs_add_main_render_callback(slowRenderer, nullptr);
        CounterView probe;
        probe.window = window;
        window->statusPresenter->addView(&probe);
        QTRY_VERIFY_WITH_TIMEOUT(probe.samples.size() >= 5, 20000);
        window->statusPresenter->removeView(&probe);
        obs_remove_main_render_callback(slowRenderer, nullptr);
        window->statusPresenter->addView(window->statusView);
        for (int i = 3; i < probe.samples.size(); ++i) {
            const auto &a = probe.samples[i - 1], &b = probe.samples[i];
            const double seconds = double(b.time - a.time) / 1e9;
            const double counted = double(b.bytes - a.bytes) * 8.0 / seconds;
            const double carried = double(b.frames - a.frames) / seconds;
            qInfo("sample %d: shown %llu b/s, counted %.0f b/s; shown %.1f fps, the stream %.1f fps (libobs renders "
                  "%.2f)",
                  i, (unsigned long long)b.bitrate, counted, b.fps, carried, b.obsFps);
            QVERIFY(b.bitrate > 0);
            QVERIFY2(std::fabs(double(b.bitrate) - counted) <= counted * 0.05 + 8000,
                     qPrintable(QString("%1 against %2").arg(b.bitrate).arg(counted)));
            // Apart by the frames in the encoder at either sample at most
            // (x264's frame threads hold up to a dozen).
            QVERIFY2(std::fabs(b.fps - carried) * seconds <= 15,
                     qPrintable(QString("shown %1 fps, the stream carried %2 fps").arg(b.fps).arg(carried)));
        }
        // The class window's own view shows the same figures.
        QTRY_VERIFY_WITH_TIMEOUT(window->statusView->bitrateLabel->text() != "0 kbp/s", 5000);
        QVERIFY(window->statusView->fpsLabel->text().endsWith(" fps"));
    }

    // At its stop an output's log tells the frames that reached the video
    // encoder, as many as the output carried, how many of them repeat the
    // picture before and how many were skipped.
    void stopLogsTheEncodersFrames()
    {
        QVERIFY(live());
        OBSOutput output = window->streamingOutput();
        QVERIFY(output);
        const QString name = QString::fromUtf8(obs_output_get_name(output));
        window->streamButton->click();
        QTRY_VERIFY_WITH_TIMEOUT(idle(), 20000);
        const QStringList lines =
            log.mentioning(QString("Output '%1': ").arg(name)).filter("frames reached the video encoder");
        QVERIFY2(lines.size() == 1, qPrintable(log.mentioning(name).join("\n")));
        static const QRegularExpression figures(
            "(\\d+) frames reached the video encoder, (\\d+) of them repeating the picture before \\([0-9.]+%\\); "
            "(\\d+) skipped for a busy encoder");
        const QRegularExpressionMatch m = figures.match(lines.first());
        QVERIFY2(m.hasMatch(), qPrintable(lines.first()));
        const double delivered = m.captured(1).toDouble();
        const double carried = obs_output_get_total_frames(output);
        qInfo("%s; the output carried %.0f frames", qPrintable(lines.first()), carried);
        // Every frame carried reached the encoder; libobs leaves out those
        // encoded before the first sound (under a second), and a busy
        // encoder those it let go (counted as skipped).
        const double skipped = m.captured(3).toDouble();
        QVERIFY2(carried > 60 && delivered >= carried && delivered <= carried + skipped + 30, qPrintable(lines.first()));
        QVERIFY(m.captured(2).toDouble() <= delivered);
        window->streamButton->click();
        QTRY_VERIFY_WITH_TIMEOUT(live(), 20000);
    }

    // The server goes away while live: the stream buttons and the live
    // status say it reconnects; when it is back, the class is live again.
    void reconnectIsShown()
    {
        QVERIFY(live());
        rtmp.stop();
        QTRY_VERIFY_WITH_TIMEOUT(window->liveState.streamReconnecting(), 15000);
        QTRY_VERIFY(window->streamButton->text().startsWith(QStringLiteral("重连中")));
        QCOMPARE(barStream()->text(), QStringLiteral("重连中..."));
        QVERIFY(!window->statusView->reconnectingLabel->isHidden());
        QVERIFY(window->streamButton->isEnabled() && window->streamButton->isChecked());

        QVERIFY2(rtmp.start(), qPrintable(rtmp.error()));
        QTRY_VERIFY_WITH_TIMEOUT(!window->liveState.streamReconnecting(), 20000);
        QVERIFY(window->statusView->reconnectingLabel->isHidden());
        QCOMPARE(barStream()->text(), localeQText("ControlBar.StopStreaming"));
        QTRY_VERIFY(window->streamButton->text().startsWith(QStringLiteral("结束直播 ")));
        QVERIFY(live());
        window->streamButton->click();
        QTRY_VERIFY_WITH_TIMEOUT(idle(), 20000);
        QVERIFY(window->statusView->reconnectingLabel->isHidden());
    }

    // The title bar's frame rate is the new pictures a second that the
    // students get: none before going live; live, with a class whose
    // pictures mostly repeat (its camera turned, so drawn on the canvas, by
    // a renderer held up 100 ms a frame), the lower rate that nginx's copy
    // of the stream carries, never more than the output's rate.
    void titleBarCountsNewPictures()
    {
        QVERIFY(idle());
        QTRY_VERIFY_WITH_TIMEOUT(window->statusView->fpsLabel->isHidden(), 5000);
        OBSScene scene = window->activeScene(false);
        QVERIFY(scene);
        OBSDataAutoRelease cameraSettings = obs_get_source_defaults("dshow_input");
        OBSSourceAutoRelease camera = obs_source_create("dshow_input", "title bar camera", cameraSettings, nullptr);
        QVERIFY(camera);
        obs_sceneitem_t *item = obs_scene_add(scene, camera);
        obs_sceneitem_set_rot(item, 10.0f);
        QTRY_VERIFY_WITH_TIMEOUT(obs_source_get_width(camera) > 0, 10000);
        const auto slowRenderer = [](void *, uint32_t, uint32_t) { QThread::msleep(100); };
        obs_add_main_render_callback(slowRenderer, nullptr);

        const QDateTime started = QDateTime::currentDateTime();
        window->streamButton->click();
        QTRY_VERIFY_WITH_TIMEOUT(live(), 20000);
        const uint64_t liveNs = os_gettime_ns();
        CounterView view;
        view.window = window;
        window->statusPresenter->addView(&view);
        QTRY_VERIFY_WITH_TIMEOUT(view.samples.size() >= 6, 30000);
        window->statusPresenter->removeView(&view);
        window->statusPresenter->addView(window->statusView);
        QTRY_VERIFY_WITH_TIMEOUT(!window->statusView->fpsLabel->isHidden(), 5000);
        const QString shown = window->statusView->fpsLabel->text();
        window->streamButton->click();
        QTRY_VERIFY_WITH_TIMEOUT(idle(), 20000);
        obs_remove_main_render_callback(slowRenderer, nullptr);
        obs_sceneitem_remove(item);

        obs_video_info ovi = {};
        QVERIFY(obs_get_video_info(&ovi));
        const double outputFps = double(ovi.fps_num) / ovi.fps_den;
        QVector<double> readings;
        for (int i = 1; i < view.samples.size(); ++i) // the first has no period before it
            readings << view.samples[i].fps;
        double mean = 0;
        for (double fps : readings) {
            QVERIFY2(fps >= 0 && fps <= outputFps, qPrintable(QString::number(fps)));
            mean += fps / readings.size();
        }
        // What nginx received: its copy's distinct pictures over the time the
        // readings cover (its time 0 is about when the class went live).
        const QStringList received = rtmp.recordingsSince(started);
        QCOMPARE(received.size(), 1);
        QProcess ffmpeg;
        ffmpeg.start("ffmpeg", {"-v", "info", "-i", received[0], "-vf", "mpdecimate,showinfo", "-an", "-f", "null", "-"});
        QVERIFY(ffmpeg.waitForFinished(60000));
        const double from = double(view.samples.first().time - liveNs) / 1e9;
        const double to = double(view.samples.last().time - liveNs) / 1e9;
        int distinct = 0;
        static const QRegularExpression ptsTime("pts_time:\\s*([0-9.]+)");
        for (const QByteArray &line : ffmpeg.readAllStandardError().split('\n')) {
            const QRegularExpressionMatch m = ptsTime.match(QString::fromUtf8(line));
            if (m.hasMatch() && m.captured(1).toDouble() >= from && m.captured(1).toDouble() < to)
                ++distinct;
        }
        const double carried = distinct / (to - from);
        QStringList texts;
        for (double fps : readings)
            texts << QString::number(fps, 'f', 1);
        qInfo("title bar readings %s (mean %.1f, shown last \"%s\"); nginx's copy carries %.1f new pictures a second "
              "(%d from %.1f s to %.1f s)",
              qPrintable(texts.join(", ")), mean, qPrintable(shown), carried, distinct, from, to);
        // Repeating frames are not counted: far below the output's rate, and
        // about what the students get.
        QVERIFY2(mean < outputFps * 0.6, qPrintable(QString::number(mean)));
        QVERIFY2(std::fabs(mean - carried) <= std::max(3.0, carried * 0.35),
                 qPrintable(QString("shown %1, carried %2").arg(mean).arg(carried)));
    }

    // A recording that cannot be written on: the teacher is told what
    // happened and where the recorded part is; the buttons are back to
    // their caption and the file keeps what was recorded.
    void failedRecordingIsTold()
    {
        QTest::mouseClick(window->recordButton, Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(window->recordButton->state(), 1, 10000);
        OBSDataAutoRelease settings = obs_output_get_settings(window->handler->recordOut);
        const QString file = QString::fromUtf8(obs_data_get_string(settings, "path"));
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(file).size() > 50000, 10000);
        // Files of this process may not grow past what the recording has now.
        signal(SIGXFSZ, SIG_IGN);
        rlimit limit = {};
        getrlimit(RLIMIT_FSIZE, &limit);
        const rlimit before = limit;
        limit.rlim_cur = rlim_t(QFileInfo(file).size() + 100000);
        QCOMPARE(setrlimit(RLIMIT_FSIZE, &limit), 0);
        QTRY_VERIFY_WITH_TIMEOUT(dialogNamed("recordingFailedDialog"), 20000);
        QCOMPARE(setrlimit(RLIMIT_FSIZE, &before), 0);
        const QString text = dialogNamed("recordingFailedDialog")->findChild<QLabel *>("promptLabel")->text();
        QVERIFY2(text.contains(QStringLiteral("录制意外停止")) && text.contains(file), qPrintable(text));
        QCOMPARE(recordLook(), QString("0/0 0/0"));
        QCOMPARE(window->recordButton->text(), localeQText("ControlBar.StartRecording"));
        dialogNamed("recordingFailedDialog")->findChild<QPushButton *>("okButton")->click();
        // The file stops where writing failed; its pictures up to there play.
        const Probe kept = probe(file);
        QVERIFY2(kept.ok && kept.codecs.contains("video:h264"), qPrintable(kept.error));
        QProcess ffprobe;
        ffprobe.start("ffprobe", {"-v", "error", "-select_streams", "v", "-show_entries", "packet=pts_time", "-of",
                                  "csv=p=0", file});
        QVERIFY(ffprobe.waitForFinished(30000));
        double last = 0;
        for (const QByteArray &line : ffprobe.readAllStandardOutput().split('\n'))
            last = std::max(last, line.trimmed().toDouble());
        QVERIFY2(last > 0.5, qPrintable(QString::number(last)));
    }

    void cleanupTestCase()
    {
        QVERIFY(studiotest::closeClassWindow(window));
        QVERIFY(studiotest::closeSignIn(login));
        log.uninstall();
    }
};

int main(int argc, char **argv)
{
    studiotest::prepareStudioProcess();
    QTemporaryDir home;
    studiotest::useFreshHome(home.path());
    const QString recordFolder = home.path() + "/records";
    QDir().mkpath(recordFolder);
    studiotest::AutoClassServers servers;
    if (!servers.start())
        return 1;
    // Recordings into our folder; a lost server retried every two seconds.
    if (!studiotest::writeBasicIni(
            home.path(),
            QString("[AdvOut]\nRecFilePath=%1\nRecFormat=mkv\n\n[Output]\nReconnect=true\nRetryDelay=2\nMaxRetries=10\n")
                .arg(recordFolder)))
        return 1;
    return studiotest::runInStudio<TestLiveWindowStatus>(argc, argv, servers.rtmp, recordFolder);
}

#include "test_livewindow_status.moc"
