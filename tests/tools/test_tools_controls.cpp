#include <QtTest>

#include "app/Paths.h"
#include "ObsTestEnv.h"
#include "Settled.h"
#include "livewindow/LiveWindow.h"
#include "livewindow/ShareRegion.h"
#include "tools/ILiveStatusView.h"
#include "tools/LiveBar.h"
#include "tools/LiveStatusPresenter.h"
#include "tools/LiveStatusView.h"
#include "tools/RecordButton.h"
#include "tools/RegionWindow.h"
#include "tools/VolumeButton.h"
#include "tools/VolumeMenu.h"
#include "widgets/BaseDropdownButton.h"
#include "widgets/BaseSlider.h"

#include <QCheckBox>
#include <QLabel>
#include <QToolButton>

#include <obs.h>

#include <memory>

namespace {

QCheckBox *iconOf(QWidget *widget)
{
    return widget->findChild<QCheckBox *>("icon");
}

// A live status display that counts what it is given.
struct CountingView : ILiveStatusView {
    int updates = 0;
    uint64_t bitrate = 1;
    double cpu = -1, fps = 99; // fps: not told yet
    bool reconnecting = false;
    void setBitrate(uint64_t bits) override
    {
        ++updates;
        bitrate = bits;
    }
    void setCpuUsage(double percent) override { cpu = percent; }
    void setFps(double value) override { fps = value; }
    void setReconnecting(bool on) override { reconnecting = on; }
};

} // namespace

// The record, volume and status widgets, the live bar and the share-region
// frame on their own.
class TestToolsControls : public QObject {
    Q_OBJECT

    std::unique_ptr<ObsTestEnv> env;

private slots:
    void initTestCase()
    {
        env = std::make_unique<ObsTestEnv>();
        QVERIFY2(env->ok(), qPrintable(env->error()));
    }

    void cleanupTestCase() { env.reset(); }

    // Stopped, recording, paused and back: the icon's state, and the label
    // counting whole seconds only while recording.
    void recordButtonCountsWhileRecording()
    {
        RecordButton button(nullptr);
        button.setText("开始录制");
        QCOMPARE(iconOf(&button)->property("state").toInt(), 0);

        button.setState(1);
        QCOMPARE(iconOf(&button)->property("state").toInt(), 1);
        QCOMPARE(button.text(), QString("00:00:00"));
        QTRY_COMPARE_WITH_TIMEOUT(button.text(), QString("00:00:01"), 3000);
        button.setState(1); // already recording: nothing restarts
        QTRY_COMPARE_WITH_TIMEOUT(button.text(), QString("00:00:02"), 3000);

        button.setState(2);
        QCOMPARE(iconOf(&button)->property("state").toInt(), 2);
        const QString paused = button.text();
        QVERIFY(settled::timer(button.findChild<QTimer *>()));
        QCOMPARE(button.text(), paused);

        button.setState(1);
        QTRY_COMPARE_WITH_TIMEOUT(button.text(), QString("00:00:03"), 3000);

        button.setState(0);
        QCOMPARE(iconOf(&button)->property("state").toInt(), 0);
        QCOMPARE(button.text(), QString("00:00:03")); // the caller sets the caption
        button.setText("开始录制");
        button.setState(2); // from stopped: only the look
        QCOMPARE(button.text(), QString("开始录制"));
        QCOMPARE(iconOf(&button)->property("state").toInt(), 2);
        button.setState(1);
        QCOMPARE(button.text(), QString("00:00:00"));
    }

    void recordButtonClicks()
    {
        RecordButton button(nullptr);
        button.resize(56, 40);
        button.show();
        QVERIFY(QTest::qWaitForWindowExposed(&button));
        button.setState(2);
        QSignalSpy clicked(&button, &RecordButton::clicked);
        QLabel *label = button.findChild<QLabel *>("text");
        // Pressed on the label, released outside: still a click.
        QTest::mousePress(label, Qt::LeftButton);
        QTest::mouseRelease(&button, Qt::LeftButton, {}, QPoint(200, 200));
        QCOMPARE(clicked.count(), 1);
        QCOMPARE(clicked.at(0).at(0).toInt(), 2);
        QTest::mouseClick(&button, Qt::RightButton);
        QCOMPARE(clicked.count(), 1);
        QTest::mouseClick(iconOf(&button), Qt::LeftButton);
        QCOMPARE(clicked.count(), 2);
    }

    void volumeTrackShowsTheVolume_data()
    {
        QTest::addColumn<int>("volume");
        QTest::addColumn<QSize>("fill");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("0") << 0 << QSize(0, 4) << true;
        QTest::newRow("1: one pixel, half high") << 1 << QSize(1, 2) << true;
        QTest::newRow("4") << 4 << QSize(1, 2) << true;
        QTest::newRow("7") << 7 << QSize(2, 4) << true;
        QTest::newRow("50") << 50 << QSize(15, 4) << true;
        QTest::newRow("100") << 100 << QSize(30, 4) << true;
        QTest::newRow("101 ignored") << 101 << QSize(15, 4) << false;
        QTest::newRow("-1 ignored") << -1 << QSize(15, 4) << false;
    }

    void volumeTrackShowsTheVolume()
    {
        QFETCH(int, volume);
        QFETCH(QSize, fill);
        QFETCH(bool, accepted);
        VolumeButton button(nullptr);
        QCOMPARE(button.handle()->size(), QSize(0, 4));
        button.setVolume(50);
        QSignalSpy changed(&button, &VolumeButton::volumeChanged);
        button.setVolume(volume);
        QCOMPARE(button.handle()->minimumSize(), fill);
        QCOMPARE(changed.count(), accepted ? 1 : 0);
        QCOMPARE(button.volume(), accepted ? volume : 50);
        // The same volume again is announced again.
        button.setVolume(button.volume());
        QCOMPARE(changed.count(), accepted ? 2 : 1);
    }

    void volumeButtonCheckAndMute()
    {
        VolumeButton button(nullptr);
        button.resize(40, 40);
        button.show();
        QVERIFY(QTest::qWaitForWindowExposed(&button));
        QSignalSpy clicked(&button, &VolumeButton::clicked);
        button.setChecked(true);
        QCOMPARE(clicked.count(), 0);
        QVERIFY(iconOf(&button)->isChecked());
        button.click();
        QCOMPARE(clicked.count(), 1);
        QCOMPARE(clicked.at(0).at(0).toBool(), false);
        // A click on the icon itself: the flag and the mark agree.
        QTest::mouseClick(iconOf(&button), Qt::LeftButton);
        QCOMPARE(clicked.count(), 2);
        QCOMPARE(clicked.at(1).at(0).toBool(), true);
        QVERIFY(button.isChecked());
        QVERIFY(iconOf(&button)->isChecked());
        QTest::mouseClick(&button, Qt::LeftButton, {}, QPoint(20, 36));
        QCOMPARE(clicked.count(), 3);
        QVERIFY(!iconOf(&button)->isChecked());

        button.setMuted(true);
        QVERIFY(button.isMuted());
        QCOMPARE(iconOf(&button)->property("muted").toBool(), true);
        button.setUnavailable(true, "no microphone");
        QVERIFY(button.isUnavailable());
        QCOMPARE(button.toolTip(), QString("no microphone"));
        button.setUnavailable(false);
        QVERIFY(button.toolTip().isEmpty());
    }

    void volumeMenuSignals()
    {
        QWidget owner;
        auto *menu = new VolumeMenu(&owner);
        menu->setFixedSize(240, 86);
        QCOMPARE(menu->text(), QString::fromStdString(localeText("VolumeMenu.NoDevice")));
        QSignalSpy slider(menu, &VolumeMenu::sliderChanged);
        QSignalSpy closed(menu, &VolumeMenu::closed);
        QSignalSpy device(menu, &VolumeMenu::requireSelectDevice);
        menu->setVolume(40);
        QCOMPARE(menu->volume(), 40);
        QCOMPARE(slider.count(), 0);

        menu->show();
        QVERIFY(QTest::qWaitForWindowExposed(menu));
        // A press on the groove takes the handle there, and a drag reports
        // every value on the way.
        BaseSlider *s = menu->volumeSlider();
        QTest::mousePress(s, Qt::LeftButton, {}, QPoint(7, s->height() / 2));
        QCOMPARE(slider.last().at(0).toInt(), 0);
        for (int x = 8; x < s->width() - 7; x += 3) {
            QMouseEvent move(QEvent::MouseMove, QPoint(x, s->height() / 2), Qt::LeftButton, Qt::LeftButton, {});
            QApplication::sendEvent(s, &move);
        }
        QTest::mouseRelease(s, Qt::LeftButton, {}, QPoint(s->width() - 8, s->height() / 2));
        QVERIFY2(slider.count() > 20, qPrintable(QString::number(slider.count())));
        QVERIFY(slider.last().at(0).toInt() > 90);

        QTest::mouseClick(menu->deviceSelectButton(), Qt::LeftButton);
        QCOMPARE(device.count(), 1);
        menu->close();
        QCOMPARE(closed.count(), 1);
    }

    void liveBarAsksToNarrowOnlyWhenUnpinned()
    {
        LiveBar bar(nullptr);
        QVERIFY(bar.pinned);
        QVERIFY(bar.pinnedButton->isChecked());
        QVERIFY(obs_scene_get_source(bar.shareScene));
        QCOMPARE(QString(obs_source_get_name(obs_scene_get_source(bar.shareScene))), QString("monitor_scene"));
        QCOMPARE(bar.size(), QSize(1100, 60));
        bar.show();
        QVERIFY(QTest::qWaitForWindowExposed(&bar));
        QSignalSpy narrow(&bar, &LiveBar::requireNarrow);
        QSignalSpy expand(&bar, &LiveBar::requireExpand);
        QEvent leave(QEvent::Leave);
        QEvent enter(QEvent::Enter);

        QApplication::sendEvent(&bar, &leave);
        QVERIFY(settled::timer(&bar.narrowTimer));
        QCOMPARE(narrow.count(), 0);
        bar.pinnedButton->setChecked(false);
        QVERIFY(narrow.wait(1500));
        QVERIFY(narrow.wait(1500)); // and again each second
        // Pinned while the pointer is away: the timer runs on, silent.
        bar.pinnedButton->setChecked(true);
        QVERIFY(bar.narrowTimer.isActive());
        const int before = narrow.count();
        QVERIFY(settled::timer(&bar.narrowTimer));
        QCOMPARE(narrow.count(), before);

        QApplication::sendEvent(&bar, &enter);
        QCOMPARE(expand.count(), 1);
        QVERIFY(!bar.narrowTimer.isActive());
    }

    void liveBarClosesOnlyForReal()
    {
        auto *bar = new LiveBar(nullptr);
        QPointer<LiveBar> guard(bar);
        bar->setAttribute(Qt::WA_DeleteOnClose);
        bar->show();
        QVERIFY(!bar->close());
        QVERIFY(bar->isVisible());
        // Tool buttons carry the texts of their keys (the key itself when the
        // locale has none) under their icons.
        QCOMPARE(bar->chatButton->toolButtonStyle(), Qt::ToolButtonTextUnderIcon);
        QVERIFY(bar->chatButton->isCheckable());
        QVERIFY(!bar->chatButton->text().isEmpty());
        QSignalSpy hide(bar, &LiveBar::requireHide);
        QSignalSpy mode(bar, &LiveBar::requireSelectMode);
        QTest::mouseClick(bar->closeButton, Qt::LeftButton, {}, QPoint(6, 15));
        QCOMPARE(hide.count(), 1);
        QTest::mouseClick(bar->modeSelectButton, Qt::LeftButton);
        QCOMPARE(mode.count(), 1);
        bar->reallyClose = true;
        QVERIFY(bar->close());
        QTRY_VERIFY(!guard);
    }

    void regionInDevicePixels_data()
    {
        QTest::addColumn<QRect>("frame");
        QTest::addColumn<double>("ratio");
        QTest::addColumn<QRect>("region");
        QTest::newRow("ratio 1") << QRect(0, 0, 660, 380) << 1.0 << QRect(10, 10, 640, 360);
        QTest::newRow("ratio 1.5") << QRect(100, 50, 660, 380) << 1.5 << QRect(165, 90, 960, 540);
        // Read off a real screen (Xvfb) around a frame Qt placed: the
        // pixels its border leaves open (more in regionCutAtDisplayScales).
        QTest::newRow("ratio 1.25, half pixels") << QRect(101, 50, 661, 380) << 1.25 << QRect(139, 76, 801, 450);
    }

    void regionInDevicePixels()
    {
        QFETCH(QRect, frame);
        QFETCH(double, ratio);
        QFETCH(QRect, region);
        QCOMPARE(RegionWindow::regionFor(frame, ratio), region);
    }

    void cropOfTheSharedRegion_data()
    {
        QTest::addColumn<QRect>("region");
        QTest::addColumn<QRect>("screen");
        QTest::addColumn<QString>("crop"); // left top right bottom
        const QRect first(0, 0, 1920, 1080), second(1920, 0, 1920, 1080);
        QTest::newRow("hidden frame: no crop") << QRect() << first << "0 0 0 0";
        QTest::newRow("first screen") << QRect(100, 50, 640, 360) << first << "100 50 1180 670";
        QTest::newRow("second screen, from its own origin")
            << QRect(2020, 50, 640, 360) << second << "100 50 1180 670";
        QTest::newRow("screen below") << QRect(10, 1090, 100, 100) << QRect(0, 1080, 1280, 720)
                                       << "10 10 1170 610";
        QTest::newRow("partly off the screen") << QRect(-30, 1000, 200, 200) << first << "0 1000 1750 0";
    }

    void cropOfTheSharedRegion()
    {
        QFETCH(QRect, region);
        QFETCH(QRect, screen);
        QFETCH(QString, crop);
        const QMargins m = shareRegionCrop(region, screen);
        QCOMPARE(QString("%1 %2 %3 %4").arg(m.left()).arg(m.top()).arg(m.right()).arg(m.bottom()), crop);
    }

    // At any display scale the capture is cut to the frame's inside, no row
    // or column of its border in it (it showed as dark edges in the
    // stream), none of the inside left out: the screen's size is the
    // capture's own, or the logical size rounded up when the capture has
    // none yet.
    void regionCutAtDisplayScales_data()
    {
        QTest::addColumn<double>("ratio");
        QTest::addColumn<QSize>("logicalScreen"); // as Qt gives it
        QTest::addColumn<QRect>("frame");
        QTest::addColumn<QRect>("inside");
        // Read off a real 1920x1080 screen (Xvfb) around frames Qt placed:
        // the device pixels each frame's border leaves open. Xvfb's default
        // 100 dpi gives Qt 1920 px over 488 mm; an Xft.dpi of 100 gives
        // 100/96.
        const double xvfb = 1920 * 25.4 / 488 / 96, xft100 = 100.0 / 96;
        const QRect frames[] = {{101, 50, 1249, 712}, {333, 171, 961, 557}, {77, 41, 661, 381}};
        const struct {
            const char *name;
            double ratio;
            QSize screen;
            QRect inside[3]; // of each frame
        } scales[] = {
            {"1.0", 1.0, {1920, 1080}, {{111, 60, 1229, 692}, {343, 181, 941, 537}, {87, 51, 641, 361}}},
            {"Xvfb 100 dpi", xvfb, {1844, 1037}, {{115, 62, 1280, 721}, {357, 188, 980, 559}, {90, 53, 668, 376}}},
            {"Xft.dpi 100", xft100, {1843, 1037}, {{115, 62, 1281, 721}, {357, 188, 981, 560}, {90, 53, 668, 376}}},
            {"1.25", 1.25, {1536, 864}, {{139, 76, 1536, 865}, {429, 227, 1176, 671}, {109, 64, 801, 451}}},
        };
        for (const auto &scale : scales)
            for (int i = 0; i < 3; ++i)
                QTest::newRow(qPrintable(QString("%1, frame %2x%3 at %4,%5")
                                             .arg(scale.name)
                                             .arg(frames[i].width())
                                             .arg(frames[i].height())
                                             .arg(frames[i].x())
                                             .arg(frames[i].y())))
                    << scale.ratio << scale.screen << frames[i] << scale.inside[i];
    }
    void regionCutAtDisplayScales()
    {
        QFETCH(double, ratio);
        QFETCH(QSize, logicalScreen);
        QFETCH(QRect, frame);
        QFETCH(QRect, inside);
        const QSize capture(1920, 1080);
        const QRect region = RegionWindow::regionFor(frame, ratio);
        QCOMPARE(region, inside);
        // What of the capture the crop leaves.
        auto cut = [&](const QRect &screen) {
            const QMargins m = shareRegionCrop(region, screen);
            return QRect(m.left(), m.top(), capture.width() - m.left() - m.right(),
                         capture.height() - m.top() - m.bottom());
        };
        const QRect logical(QPoint(0, 0), logicalScreen);
        QCOMPARE(cut(shareScreenInDevicePixels(logical, ratio, capture)), inside);
        // Without the capture's size: never a row or column of the border,
        // at most the inside's last one left out.
        const QRect rounded = shareScreenInDevicePixels(logical, ratio);
        QVERIFY2(rounded.width() >= capture.width() && rounded.height() >= capture.height() &&
                     rounded.width() <= capture.width() + 1 && rounded.height() <= capture.height() + 1,
                 qPrintable(QString("%1x%2").arg(rounded.width()).arg(rounded.height())));
        QVERIFY(inside.contains(cut(rounded)));
        QVERIFY(cut(rounded).width() >= inside.width() - 1 && cut(rounded).height() >= inside.height() - 1);
    }

    // Shown, moved, resized and hidden: what the frame reports, and only its
    // border is part of the window.
    void regionFrameReports()
    {
        RegionWindow frame(nullptr);
        QSignalSpy moved(&frame, &RegionWindow::regionMoved);
        frame.move(200, 100);
        QCOMPARE(moved.count(), 0); // hidden: nothing to share
        frame.show();
        QVERIFY(QTest::qWaitForWindowExposed(&frame));
        QTRY_COMPARE(moved.last().at(0).toRect(), QRect(210, 110, 640, 360));
        frame.move(300, 150);
        QTRY_COMPARE(moved.last().at(0).toRect(), QRect(310, 160, 640, 360));
        frame.resize(400, 300);
        QTRY_COMPARE(moved.last().at(0).toRect(), QRect(310, 160, 380, 280));
        // Nothing of the window lies over the region it reports (it would be
        // shared with it: black where it draws nothing, with no compositor).
        const QRegion shape = frame.mask();
        QVERIFY(!shape.contains(QPoint(200, 150)));
        QVERIFY(shape.contains(QPoint(2, 150)));
        QVERIFY(shape.contains(QPoint(396, 296)));
        QVERIFY(shape.intersected(QRect(10, 10, 380, 280)).isEmpty());
        frame.hide();
        QVERIFY(moved.last().at(0).toRect().isNull());
    }

    void statusTexts()
    {
        QCOMPARE(LiveStatusView::bitrateText(6000000), QString("6000 kbp/s"));
        QCOMPARE(LiveStatusView::bitrateText(999), QString("0 kbp/s"));
        QCOMPARE(LiveStatusView::cpuUsageText(12.345), QString("CPU 12.3%"));
        QCOMPARE(LiveStatusView::cpuUsageText(0), QString("CPU 0.0%"));
        QCOMPARE(LiveStatusView::fpsText(29.97), QString("30 fps"));
        LiveStatusView view(nullptr);
        QCOMPARE(view.bitrateLabel->text(), QString("0 kbp/s"));
        QCOMPARE(view.cpuUsageLabel->text(), QString("CPU 0.0%"));
        // No frame rate until something is encoded, and none after.
        QVERIFY(view.fpsLabel->isHidden());
        view.setFps(29.97);
        QVERIFY(!view.fpsLabel->isHidden());
        QCOMPARE(view.fpsLabel->text(), QString("30 fps"));
        view.setFps(-1);
        QVERIFY(view.fpsLabel->isHidden());
        QVERIFY(view.reconnectingLabel->isHidden());
        view.setReconnecting(true);
        QVERIFY(!view.reconnectingLabel->isHidden());
    }

    void statusBitrate()
    {
        QCOMPARE(LiveStatusPresenter::bitrate(1500000, 0, 2000000000ULL), uint64_t(6000000));
        QCOMPARE(LiveStatusPresenter::bitrate(2500000, 1000000, 2000000000ULL), uint64_t(6000000));
        QCOMPARE(LiveStatusPresenter::bitrate(250, 0, 2000000000ULL), uint64_t(1000));
        QCOMPARE(LiveStatusPresenter::bitrate(10, 20, 2000000000ULL), uint64_t(0));
    }

    // The title bar's frame rate: the frames that reached the encoders with
    // a new picture (repeats of the picture before are not counted by the
    // video at all), less those the busy encoders left out, never more
    // than the output's rate.
    void statusNewPictures_data()
    {
        QTest::addColumn<quint64>("fresh");
        QTest::addColumn<quint64>("skipped");
        QTest::addColumn<quint64>("elapsedMs");
        QTest::addColumn<double>("expected");
        QTest::newRow("every frame new") << quint64(60) << quint64(0) << quint64(2000) << 30.0;
        QTest::newRow("one in four new") << quint64(15) << quint64(0) << quint64(2000) << 7.5;
        QTest::newRow("some left out") << quint64(60) << quint64(10) << quint64(2000) << 25.0;
        // A sample taken late holds more frames than its time: never above
        // the output's rate.
        QTest::newRow("bunched") << quint64(168) << quint64(0) << quint64(2000) << 30.0;
        QTest::newRow("none") << quint64(0) << quint64(0) << quint64(2000) << 0.0;
        QTest::newRow("more left out than new") << quint64(10) << quint64(15) << quint64(2000) << 0.0;
    }
    void statusNewPictures()
    {
        QFETCH(quint64, fresh);
        QFETCH(quint64, skipped);
        QFETCH(quint64, elapsedMs);
        QFETCH(double, expected);
        QCOMPARE(LiveStatusPresenter::newPicturesPerSecond(fresh, skipped, elapsedMs * 1000000ull, 30.0), expected);
        QVERIFY(LiveStatusPresenter::newPicturesPerSecond(fresh, skipped, 0, 30.0) < 0);
    }

    // Without a stream output every view reads 0 kbp/s and still gets the
    // processor use, and no frame rate (nothing is encoded); the sampling
    // runs while a view is there.
    void presenterSamplesForItsViews()
    {
        LiveStatusPresenter presenter(nullptr);
        QVERIFY(presenter.isSampling());
        CountingView view;
        presenter.addView(&view);
        presenter.addView(&view);
        QTRY_COMPARE_WITH_TIMEOUT(view.updates, 1, 3000);
        QCOMPARE(view.bitrate, uint64_t(0));
        QVERIFY(view.cpu >= 0);
        QVERIFY(view.fps < 0);
        presenter.setReconnecting(true);
        QVERIFY(view.reconnecting);
        presenter.removeView(&view);
        QVERIFY(!presenter.isSampling());
        presenter.addView(&view);
        QVERIFY(presenter.isSampling());
        presenter.removeView(&view);
    }
};

QTEST_MAIN(TestToolsControls)
#include "test_tools_controls.moc"
