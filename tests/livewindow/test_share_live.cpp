/*
 * Drives the class window the way a teacher would and then judges the video that came out rather
 * than the window's own word for it. main sets up a private X server, a fresh home and local
 * platform and RTMP servers, and the test object opens one class window that its tests share. Each
 * test clicks through its steps, waits on libobs frame counts instead of fixed sleeps, and stops
 * its stream before reading the file back. Frame times come from ffprobe and single pictures from
 * frameAt. cleanup() ends what a test left running, so the next one starts with no share, preview
 * or output.
 */
#include <QtTest>

#include "../output/OutputFixture.h"
#include "EncoderDrops.h"
#include "PrivateXvfb.h"
#include "StudioTestProcess.h"
#include "StudioTestRun.h"
#include "TestMedia.h"
#include "TestProcess.h"
#include "livewindow/LiveWindow.h"
#include "app/LocaleQText.h"
#include "scene/BasicOutputHandler.h"
#include "scene/MonitorPreview.h"
#include "scene/VexaBasicProperties.h"
#include "tools/LiveBar.h"
#include "tools/RecordButton.h"
#include "tools/RegionWindow.h"
#include "widgets/BaseDialog.h"
#include "widgets/BaseMenu.h"
#include "tools/LoginWindow.h"

#include <QCheckBox>
#include <QPushButton>
#include <QScreen>
#include <QTemporaryDir>
#include <QToolButton>

#include <obs.hpp>

namespace {

const QColor kWindowColour(230, 40, 170);
const QRect kWindowPlace(600, 400, 240, 160);

// The video frames' times of a file, in seconds.
QList<double> videoFrameTimes(const QString &path, QString *error)
{
    // The csv format without a prefix prints one bare time per line, which is what lets each line
    // be parsed as a number below. The process gets a minute; on a timeout or a non-zero exit the
    // list comes back empty.
    QProcess ffprobe;
    ffprobe.start("ffprobe", {"-v", "error", "-select_streams", "v:0", "-show_entries", "frame=pts_time", "-of",
                              "csv=p=0", path});
    QList<double> times;
    if (!ffprobe.waitForFinished(60000) || ffprobe.exitCode() != 0) {
        *error = QString::fromUtf8(ffprobe.readAllStandardError());
        return times;
    }
    // Text that is no number, such as the empty piece after the last newline, is skipped rather
    // than counted as a frame at 0.
    for (const QByteArray &line : ffprobe.readAllStandardOutput().split('\n')) {
        bool ok = false;
        const double t = line.trimmed().toDouble(&ok);
        if (ok)
            times << t;
    }
    // The callers take first() and last() as the earliest and latest frame and neighbours as a
    // gap, so the times must ascend.
    std::sort(times.begin(), times.end());
    return times;
}

QString colourText(const QColor &c)
{
    return QString("(%1, %2, %3)").arg(c.red()).arg(c.green()).arg(c.blue());
}

} // namespace

// Desktop share, monitor preview, going live and recording in any order:
// what the teacher sees is what the class gets, the stream follows the class
// scene again once the share ends, and a recording holds every frame of its
// time and stops when asked. Read back from nginx's copy and the file.
class TestShareLive : public QObject {
    Q_OBJECT

public:
    TestShareLive(LocalPlatform &platform, LocalRtmp &rtmp, const QString &recordFolder)
        : platform(platform), rtmp(rtmp), recordFolder(recordFolder)
    {
    }

private:
    // Both servers belong to main and outlive the test object, which only refers to them.
    LocalPlatform &platform;
    LocalRtmp &rtmp;
    const QString recordFolder;
    LibobsLog log;
    // These two turn null when their window is destroyed, which is how init() and cleanup() notice
    // that the class window is gone.
    QPointer<LoginWindow> login;
    QPointer<LiveWindow> window;
    std::unique_ptr<ColourWindow> colourWindow;
    // Holds a reference of the test's own, so the colour can be changed at any time through
    // setSceneColour.
    OBSSourceAutoRelease sceneColour;

    LiveBar *bar() const { return window->liveBar; }
    // The class window's button comes first, the live bar's second. The tests wait for "1 1" after
    // starting and "0 0" after stopping, so the two buttons must also agree with each other.
    QString recordStates() const
    {
        return QString("%1 %2").arg(window->recordButton->state()).arg(bar()->recordButton->state());
    }
    // The window's state, the libobs output and the class's elapsed time are set separately, so
    // all three have to be there before a step counts as live.
    bool live() const
    {
        return window->liveState.streamInProgress() && window->handler->streamActive() && window->classElapsed;
    }
    // Callers remember a count and wait for it to grow by a number of frames; the total itself
    // says nothing about what happened since a step.
    uint64_t streamFrames() const { return obs_output_get_total_frames(window->handler->streamOut); }
    uint64_t recordFrames() const { return obs_output_get_total_frames(window->handler->recordOut); }

    void setSceneColour(const QColor &c)
    {
        // The colour source takes red in the lowest byte and alpha in the highest: (40, 200, 90)
        // becomes 0xFF5AC828. The update is merged into the source's settings, so the width and
        // height given at its creation stay.
        OBSDataAutoRelease settings = obs_data_create();
        obs_data_set_int(settings, "color", 0xFF000000u | (uint32_t(c.blue()) << 16) | (uint32_t(c.green()) << 8) |
                                                uint32_t(c.red()));
        obs_source_update(sceneColour, settings);
    }

    // Null while no such dialog is visible, so it can be polled until the prompt appears.
    BaseDialog *stopPrompt() const
    {
        for (QWidget *w : QApplication::topLevelWidgets())
            if (w->objectName() == "stopShareDialog" && w->isVisible())
                return qobject_cast<BaseDialog *>(w);
        return nullptr;
    }

    // A check box reacts only over its indicator and label. The default click lands in the
    // widget's centre, which may lie beyond both, so this one aims 6 pixels from the left edge at
    // half height.
    static void clickIndicator(QCheckBox *box)
    {
        QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(6, box->height() / 2));
    }

    // One step of the teacher's, through the buttons that show at the time.
    // An empty text when it took effect.
    QString step(const QString &what)
    {
        if (what == "preview") {
            // The two buttons have different types, and the conditional needs a common one, hence
            // the cast.
            QAbstractButton *button = window->desktopShare.sharing()
                                          ? static_cast<QAbstractButton *>(bar()->previewButton)
                                          : window->previewButton;
            QTest::mouseClick(button, Qt::LeftButton);
            if (!QTest::qWaitFor([&] { return window->monitorPreview && window->monitorPreview->isVisible(); }))
                return "the preview did not open";
            if (!QTest::qWaitForWindowExposed(window->monitorPreview))
                return "the preview did not show";
        } else if (what == "unpreview") {
            // Closing may hide the preview or delete it. The guarded pointer lets the wait below
            // accept either without touching a deleted widget.
            QPointer<MonitorPreview> preview = window->monitorPreview.data();
            if (!preview)
                return "no preview to close";
            preview->close();
            if (!QTest::qWaitFor([&] { return !preview || !preview->isVisible(); }))
                return "the preview stayed";
        } else if (what == "share") {
            QTest::mouseClick(window->addMonitorButton, Qt::LeftButton);
            if (!QTest::qWaitFor([&] { return window->propertiesWindow; }))
                return "no capture properties";
            // The dialog is followed through a guarded pointer because accepting it destroys it.
            // The share counts as started only when the dialog is gone, the bar shows and the
            // share state is set.
            QPointer<VexaBasicProperties> properties = window->propertiesWindow.data();
            properties->findChild<QPushButton *>("okButton")->click();
            if (!QTest::qWaitFor([&] { return !properties && bar()->isVisible() && window->desktopShare.sharing(); }))
                return "the share did not start";
        } else if (what == "unshare") {
            // The bar's close button only asks. The share goes on until the prompt's own button is
            // clicked, and the class window has to be visible again before the step is done.
            clickIndicator(bar()->closeButton);
            if (!QTest::qWaitFor([&] { return stopPrompt(); }))
                return "no prompt to end the share";
            stopPrompt()->findChild<QPushButton *>("okButton")->click();
            if (!QTest::qWaitFor([&] { return !window->desktopShare.sharing() && window->isVisible(); }))
                return "the share did not end";
        } else if (what == "live") {
            QPushButton *button = window->desktopShare.sharing() ? bar()->streamButton : window->streamButton;
            button->click();
            if (!QTest::qWaitFor([&] { return live(); }, 15000))
                return "not live";
        } else if (what == "record") {
            QTest::mouseClick(window->desktopShare.sharing() ? static_cast<QWidget *>(bar()->recordButton)
                                                             : window->recordButton,
                              Qt::LeftButton);
            if (!QTest::qWaitFor([&] { return recordStates() == "1 1"; }, 10000))
                return "not recording: " + recordStates();
        } else {
            return "no such step";
        }
        // Each step lasts a second of the stream or recording that runs.
        const uint64_t frames = window->handler->streamActive() ? streamFrames() : 0;
        // The count was taken after the step took effect, so these 30 frames, a second at 30 per
        // second, are sent with its result in place. A step that stalls the stream fails here
        // under its own name.
        if (window->handler->streamActive() && !QTest::qWaitFor([&] { return streamFrames() >= frames + 30; }, 10000))
            return QString("the stream sent %1 frames in 10 s after '%2'").arg(streamFrames() - frames).arg(what);
        return {};
    }

private slots:
    void initTestCase()
    {
        colourWindow = std::make_unique<ColourWindow>(kWindowColour);
        colourWindow->setWindowFlag(Qt::FramelessWindowHint);
        colourWindow->setGeometry(kWindowPlace);
        colourWindow->show();
        QVERIFY(QTest::qWaitForWindowExposed(colourWindow.get()));

        log.install();
        QCOMPARE(studiotest::openFirstClass(login, window, &platform), QString());
        // The source is made as large as the canvas, so any point of the picture shows its colour
        // and a test can read a single pixel.
        obs_video_info ovi = {};
        obs_get_video_info(&ovi);
        OBSDataAutoRelease settings = obs_data_create();
        obs_data_set_int(settings, "width", ovi.base_width);
        obs_data_set_int(settings, "height", ovi.base_height);
        sceneColour = obs_source_create("color_source", "class colour", settings, nullptr);
        obs_scene_add(window->activeScene(false), sceneColour);
    }

    void init() { QVERIFY2(window, "the class window is gone"); }

    // Runs after a failed test too, at whatever step that stopped, so each part is ended only if
    // it is still there. The wait for both outputs matters because the next test starts them
    // again.
    void cleanup()
    {
        if (!window)
            return;
        if (window->monitorPreview)
            window->monitorPreview->close();
        if (window->desktopShare.sharing())
            window->stopDesktopShare();
        if (window->handler->recordActive())
            window->handler->stopRecord(true);
        if (window->handler->streamActive() || window->liveState.streamInProgress())
            window->handler->stopStream(true);
        QTRY_VERIFY_WITH_TIMEOUT(!window->handler->recordActive() && !window->handler->streamActive(), 15000);
        QTRY_VERIFY_WITH_TIMEOUT(!window->monitorPreview, 5000);
    }

    void anyOrder_data()
    {
        // The steps are split at single spaces and run in order. A row needs both "live" and
        // "record", since the test stops and measures both, and must end any share it starts,
        // since the class scene is checked afterwards.
        QTest::addColumn<QString>("steps");
        // As the teacher found it: the preview open, then share, live, the
        // share ended, and a recording.
        QTest::newRow("preview share live unshare record") << "preview share live unshare record";
        QTest::newRow("share preview live unshare record") << "share preview live unshare record";
        QTest::newRow("preview share record live unshare") << "preview share record live unshare";
        QTest::newRow("live preview share unshare record") << "live preview share unshare record";
        QTest::newRow("share live preview unpreview unshare record") << "share live preview unpreview unshare record";
        QTest::newRow("share live unshare record") << "share live unshare record";
    }
    void anyOrder()
    {
        QFETCH(QString, steps);
        const QColor before(40, 200, 90), after(30, 60, 220);
        setSceneColour(before);
        const QDateTime started = QDateTime::currentDateTime().addSecs(-1);
        // The rows share one folder, so the files already there are noted and later taken away to
        // find the one this row made.
        const QStringList recordsBefore = QDir(recordFolder).entryList({"*.mp4"}, QDir::Files);
        // Each timer starts after its step has returned, and "live" returns only after 30 more
        // frames. The measured time is therefore a little shorter than the output's real one.
        QElapsedTimer recording, streaming;
        for (const QString &what : steps.split(' ')) {
            const QString failed = step(what);
            QVERIFY2(failed.isEmpty(), qPrintable(what + ": " + failed));
            if (what == "record")
                recording.start();
            if (what == "live")
                streaming.start();
        }
        QVERIFY(!window->desktopShare.sharing());
        // A change of the class scene reaches the class: two more seconds of
        // stream and recording after it.
        setSceneColour(after);
        const uint64_t streamed = streamFrames(), recorded = recordFrames();
        QTRY_VERIFY2_WITH_TIMEOUT(streamFrames() >= streamed + 60 && recordFrames() >= recorded + 60,
                                  qPrintable(QString("%1 frames streamed, %2 recorded since the change")
                                                 .arg(streamFrames() - streamed)
                                                 .arg(recordFrames() - recorded)),
                                  20000);

        // The recording stops when asked, then the stream.
        const double recordedSeconds = recording.elapsed() / 1000.0;
        // While recording, this button opens a menu instead of stopping. The stop entry is an
        // action and no widget, so the click goes to the middle of its rectangle in the menu.
        QTest::mouseClick(window->recordButton, Qt::LeftButton);
        QTRY_VERIFY(window->recordMenu->isVisible());
        QTest::mouseClick(window->recordMenu, Qt::LeftButton, {},
                          window->recordMenu->actionGeometry(window->stopRecordingAction).center());
        QTRY_COMPARE_WITH_TIMEOUT(recordStates(), QString("0 0"), 15000);
        // Taken after the recording has stopped but before the stream is asked to, so it includes
        // the time the recording took to finish.
        const double streamedSeconds = streaming.elapsed() / 1000.0;
        window->streamButton->click();
        QTRY_VERIFY_WITH_TIMEOUT(!window->handler->streamActive() && !window->liveState.streamInProgress(), 15000);

        QStringList files = QDir(recordFolder).entryList({"*.mp4"}, QDir::Files);
        for (const QString &old : recordsBefore)
            files.removeAll(old);
        // Exactly one new file: none means nothing was recorded, two that the recording was broken
        // off and begun again.
        QCOMPARE(files.size(), 1);
        QStringList received;
        // The condition fetches the list anew on each try, as the server may still be finishing
        // its copy when the stream has ended here. The list that passed is the one used below.
        QTRY_VERIFY_WITH_TIMEOUT((received = rtmp.recordingsSince(started)).size() == 1, 5000);
        // Frames an encoder dropped on a busy machine leave gaps.
        const QList<QPair<QString, int>> outputs = {
            {recordFolder + "/" + files[0], encoderDroppedFrames(obs_output_get_video_encoder(window->handler->recordOut))},
            {received[0], encoderDroppedFrames(obs_output_get_video_encoder(window->handler->streamOut))}};
        for (const auto &[path, dropped] : outputs) {
            QString error;
            const QList<double> times = videoFrameTimes(path, &error);
            QVERIFY2(error.isEmpty(), qPrintable(path + ": " + error));
            QVERIFY2(times.size() >= 60, qPrintable(QString("%1: %2 frames").arg(path).arg(times.size())));
            qInfo("%s: %d frames from %.3f to %.3f s", qPrintable(QFileInfo(path).fileName()), int(times.size()),
                  times.first(), times.last());
            // A frame every frame time from the first to the last: no
            // stretch where the picture stood still for want of frames.
            const double span = times.last() - times.first();
            double longestGap = 0;
            for (int i = 1; i < times.size(); ++i)
                longestGap = std::max(longestGap, times[i] - times[i - 1]);
            // Without drops a gap must stay under half a second, 15 frame times. Each dropped
            // frame allows one frame time more, so 6 of them raise the limit to 0.7 s.
            QVERIFY2(longestGap < 0.5 + dropped / 30.0,
                     qPrintable(QString("%1: a gap of %2 s, %3 frames dropped").arg(path).arg(longestGap).arg(dropped)));
            // A tenth of the expected frames may be missing beyond the dropped ones: a span of 10
            // s needs 270 of its 300 frames, or 243 if 30 were dropped.
            QVERIFY2(times.size() >= int((span * 30 - dropped) * 0.9),
                     qPrintable(QString("%1: %2 frames in %3 s, %4 dropped")
                                    .arg(path).arg(times.size()).arg(span).arg(dropped)));
            // The class scene's last colour at the end.
            const QImage last = frameAt(path, times.last() - 0.2, &error);
            QVERIFY2(!last.isNull(), qPrintable(error));
            const QColor seen = last.pixelColor(last.width() / 10, last.height() / 10);
            // The channel differences are summed, and 40 leaves room for what encoding does to a
            // colour. The first colour is 10 + 140 + 130 = 280 away, so a picture stuck on the old
            // scene cannot pass.
            QVERIFY2(std::abs(seen.red() - after.red()) + std::abs(seen.green() - after.green()) +
                             std::abs(seen.blue() - after.blue()) <= 40,
                     qPrintable(QString("%1 ends on %2, not %3").arg(path, colourText(seen), colourText(after))));
            // As long as it ran.
            const double ran = path.startsWith(recordFolder) ? recordedSeconds : streamedSeconds;
            // The span may fall short of the clock by less than 1.5 s: a recording timed at 12 s
            // must cover more than 10.5 s.
            QVERIFY2(span > ran - 1.5, qPrintable(QString("%1: %2 s of %3 s").arg(path).arg(span).arg(ran)));
        }
    }

    // A region of one colour goes out in that colour to the picture's very
    // edges, with the share frame in the middle of the screen or at its
    // bottom, taken straight from the screen or drawn on the canvas (while
    // the preview shows it). This screen's 100 dpi makes the frame's first
    // region 667x375 device pixels: a hair wider than the canvas's shape.
    void regionColourToTheEdges_data()
    {
        QTest::addColumn<bool>("atTheBottom");
        QTest::addColumn<bool>("preview");
        QTest::newRow("frame in the middle") << false << false;
        QTest::newRow("frame in the middle, previewed") << false << true;
        QTest::newRow("frame at the bottom, previewed") << true << true;
    }
    void regionColourToTheEdges()
    {
        QFETCH(bool, atTheBottom);
        QFETCH(bool, preview);
        const QColor yellow(254, 214, 0);
        // The small coloured window would show up as a patch in the region. The guard brings it
        // back even when a check below returns early.
        colourWindow->hide();
        const auto showAgain = qScopeGuard([&] { colourWindow->show(); });
        ColourWindow desktop(yellow);
        desktop.setWindowFlags(Qt::FramelessWindowHint | Qt::X11BypassWindowManagerHint);
        desktop.setGeometry(QGuiApplication::primaryScreen()->geometry());
        desktop.show();
        QVERIFY(QTest::qWaitForWindowExposed(&desktop));
        const QDateTime started = QDateTime::currentDateTime().addSecs(-1);

        QTest::mouseClick(window->addRegionButton, Qt::LeftButton);
        QTRY_VERIFY(window->propertiesWindow);
        QPointer<VexaBasicProperties> properties = window->propertiesWindow.data();
        properties->findChild<QPushButton *>("okButton")->click();
        QTRY_VERIFY(!properties && window->desktopShare.sharing() && bar()->regionWindow->isVisible());
        RegionWindow *frame = bar()->regionWindow;
        const QRect screen = frame->screen()->geometry();
        // bottom() is the last row inside the screen, so one is added to set the frame flush. On a
        // screen 1080 high it is 1079, and a frame of 400 goes to 680 and covers rows 680 to 1079.
        const QPoint at = atTheBottom ? QPoint(screen.center().x() - frame->width() / 2, screen.bottom() + 1 - frame->height())
                                      : screen.center() - QPoint(frame->width() / 2, frame->height() / 2);
        frame->move(at);
        QTRY_COMPARE(frame->pos(), at);
        // The yellow window covers the whole screen, so it goes beneath the share's own windows.
        desktop.lower();
        if (preview) {
            const QString failed = step("preview");
            QVERIFY2(failed.isEmpty(), qPrintable(failed));
            // Beside the frame, not in the region.
            window->monitorPreview->setGeometry(0, 0, 320, 200);
            QTRY_VERIFY(!window->monitorPreview->frameGeometry().intersects(frame->frameGeometry()));
        }
        const QString failed = step("live");
        QVERIFY2(failed.isEmpty(), qPrintable(failed));
        const uint64_t frames = streamFrames();
        QTRY_VERIFY_WITH_TIMEOUT(streamFrames() >= frames + 60, 20000);
        const QRect region = frame->region();
        // The stream ends while the region is still shared, so its last pictures show the region
        // and not the class scene. The share and the preview are left to cleanup().
        window->handler->stopStream(true);
        QTRY_VERIFY_WITH_TIMEOUT(!window->handler->streamActive(), 15000);

        QStringList received;
        QTRY_VERIFY_WITH_TIMEOUT((received = rtmp.recordingsSince(started)).size() == 1, 5000);
        QString error;
        const QList<double> times = videoFrameTimes(received[0], &error);
        // More than 30 frames is about a second of video, so the picture read half a second before
        // the end exists.
        QVERIFY2(times.size() > 30, qPrintable(error));
        const QImage picture = frameAt(received[0], times.last() - 0.5, &error);
        QVERIFY2(!picture.isNull(), qPrintable(error));
        QString faults;
        // Faults are gathered instead of failing at the first, so the message shows which edges
        // are off; it stops growing past 300 characters. The sum of differences may reach 24:
        // (250, 210, 8) is 16 off and passes, a black border is 468 off.
        auto check = [&](int x, int y) {
            const QColor c = picture.pixelColor(x, y);
            if (std::abs(c.red() - yellow.red()) + std::abs(c.green() - yellow.green()) +
                        std::abs(c.blue() - yellow.blue()) > 24 &&
                faults.size() < 300)
                faults += QString(" (%1,%2) %3").arg(x).arg(y).arg(colourText(c));
        };
        // Of the canvas's shape within a pixel, the region fills the picture.
        for (int x = 0; x < picture.width(); x += 5) {
            // Only the outermost rows and columns are read, every fifth pixel, since that is where
            // a poor fit shows. For example, 667x375 scaled to a width of 1280 is 719.6 high,
            // which would leave a 720-row picture with a partly covered row.
            check(x, 0);
            check(x, picture.height() - 1);
        }
        for (int y = 0; y < picture.height(); y += 5) {
            check(0, y);
            check(picture.width() - 1, y);
        }
        QVERIFY2(faults.isEmpty(), qPrintable(QString("region %1,%2 %3x%4:")
                                                  .arg(region.x()).arg(region.y()).arg(region.width())
                                                  .arg(region.height()) + faults));
    }

    void cleanupTestCase()
    {
        QVERIFY(studiotest::closeClassWindow(window));
        // Let go by hand once the class window is closed, because libobs wants its sources
        // released before it shuts down and the member itself lives as long as the test object.
        sceneColour = nullptr;
        QVERIFY(studiotest::closeSignIn(login));
        colourWindow.reset();
        log.uninstall();
    }
};

int main(int argc, char **argv)
{
    // The screen's pixels are this test's alone.
    PrivateXvfb xvfb;
    // The display has to exist before the Qt application is created in runInStudio, which connects
    // to it.
    if (!xvfb.start()) {
        fprintf(stderr, "Xvfb did not start\n");
        return 1;
    }
    studiotest::prepareStudioProcess();
    // Declared before the servers, so it is destroyed after them and the folder is removed only
    // once they are gone.
    QTemporaryDir home;
    studiotest::useFreshHome(home.path());
    const QString recordFolder = home.path() + "/records";
    QDir().mkpath(recordFolder);
    studiotest::AutoClassServers servers;
    if (!servers.start())
        return 1;
    // Points the program's recordings at the folder the test object is given, where it looks for
    // new files.
    if (!studiotest::writeBasicIni(home.path(), QString("[AdvOut]\nRecFilePath=%1\n").arg(recordFolder)))
        return 1;
    return studiotest::runInStudio<TestShareLive>(argc, argv, *servers.platform, servers.rtmp, recordFolder);
}

#include "test_share_live.moc"
