#include <QtTest>

#include "TestCamera.h"
#include "TestMedia.h"
#include "FrameGrabber.h"
#include "LibobsLog.h"
#include "LocalPlatform.h"
#include "PointerLog.h"
#include "PrivateXvfb.h"
#include "StudioTestProcess.h"
#include "StudioTestRun.h"
#include "TestProcess.h"
#include "XPointer.h"
#include "app/StartUp.h"
#include "app/ZentaApp.h"
#include "livewindow/LiveWindow.h"
#include "scene/CanvasVideo.h"
#include "app/LocaleQText.h"
#include "scene/VexaBasicProperties.h"
#include "tools/LiveBar.h"
#include "tools/RegionWindow.h"
#include "tools/WhiteBoardView.h"
#include "widgets/BaseDialog.h"
#include "widgets/BaseDropdownButton.h"
#include "widgets/BaseMenu.h"
#include "tools/LoginWindow.h"

#include <QCheckBox>
#include <QLabel>
#include <QScreen>
#include <QPainter>
#include <QPushButton>
#include <QTemporaryDir>
#include <QToolButton>

#include <obs.hpp>


namespace {

const QColor kWindowColour(230, 40, 170);
const QColor kSceneColour(40, 200, 90);
const QRect kWindowPlace(600, 400, 240, 160);

// Presses on `handle` at `from`, moves in steps to `to` and lets go, each
// step once the handle has had the one before.
void dragWith(XPointer &pointer, QWidget *handle, const QPoint &from, const QPoint &to)
{
    PointerLog seen(handle);
    pointer.moveTo(from);
    // The server has the pointer over the handle before it is pressed.
    QTRY_VERIFY(handle->underMouse());
    pointer.press();
    QTRY_VERIFY(seen.presses > 0);
    for (int i = 1; i <= 10; ++i) {
        const int moves = seen.moves;
        pointer.moveTo(from + (to - from) * i / 10);
        QTRY_VERIFY(seen.moves > moves);
    }
    pointer.release();
    QTRY_VERIFY(seen.releases > 0);
}

} // namespace

// Sharing the desktop from the class window: a whole monitor, a region
// framed by the region window and moved with the real pointer, the live bar,
// and the class scene back at the end.
class TestShare : public QObject {
    Q_OBJECT

    LibobsLog log;
    QPointer<LoginWindow> login;
    QPointer<LiveWindow> window;
    std::unique_ptr<ColourWindow> colourWindow;
    std::unique_ptr<FrameGrabber> grabber;
    OBSSourceAutoRelease sceneColour;
    // A camera in another scene than the one on show: a share releases
    // every camera of the class and gives them back at its end.
    std::unique_ptr<TestCamera> camera;

    LiveBar *bar() const { return window->liveBar; }
    RegionWindow *frame() const { return window->liveBar->regionWindow; }

    // A canvas point as a pixel of the program output.
    QPoint toOutput(const QPointF &canvas) const
    {
        obs_video_info ovi = {};
        obs_get_video_info(&ovi);
        return QPoint(int(canvas.x() * ovi.output_width / ovi.base_width),
                      int(canvas.y() * ovi.output_height / ovi.base_height));
    }

    // Where a desktop point of the shared region lands on the canvas: the
    // region is fitted to the canvas, centred.
    QPointF regionToCanvas(const QRect &region, const QPoint &desktop) const
    {
        obs_video_info ovi = {};
        obs_get_video_info(&ovi);
        const double scale = std::min(double(ovi.base_width) / region.width(), double(ovi.base_height) / region.height());
        const double left = (ovi.base_width - region.width() * scale) / 2;
        const double top = (ovi.base_height - region.height() * scale) / 2;
        return QPointF(left + (desktop.x() - region.x()) * scale, top + (desktop.y() - region.y()) * scale);
    }

    // Qt places windows in logical pixels; the capture and the pointer work
    // in the screen's device pixels.
    static double ratio() { return QGuiApplication::primaryScreen()->devicePixelRatio(); }
    static QPoint device(const QPoint &logical) { return QPoint(int(logical.x() * ratio()), int(logical.y() * ratio())); }
    // The screen in device pixels: this test's Xvfb, as the capture gives
    // it (the logical size scaled falls a pixel short at 100 dpi).
    static QRect deviceScreen() { return QRect(0, 0, 1920, 1080); }

    bool outputShows(const QPoint &outputPixel, const QColor &colour)
    {
        // A hang bound: a first class frame on a busy machine can take longer than 8 s.
        return grabber->waitForPixel(outputPixel.x(), outputPixel.y(), colour, 30);
    }

    obs_sceneitem_crop shareCrop() const
    {
        obs_sceneitem_crop crop = {-1, -1, -1, -1};
        obs_sceneitem_t *item = obs_scene_sceneitem_from_source(bar()->shareScene, bar()->shareSource);
        if (item) {
            obs_sceneitem_get_crop(item, &crop);
            obs_sceneitem_release(item);
        }
        return crop;
    }

    static QString cropText(const obs_sceneitem_crop &c)
    {
        return QString("%1 %2 %3 %4").arg(c.left).arg(c.top).arg(c.right).arg(c.bottom);
    }

    int shareSceneItems() const
    {
        int count = 0;
        LiveWindow::enumSceneItems(bar()->shareScene, [&](obs_sceneitem_t *) {
            ++count;
            return true;
        });
        return count;
    }

    // Opens the capture's properties from a side-bar button and confirms or
    // cancels it.
    void openCapture(QToolButton *button, bool confirm)
    {
        QTest::mouseClick(button, Qt::LeftButton);
        QTRY_VERIFY(window->propertiesWindow);
        QPointer<VexaBasicProperties> properties = window->propertiesWindow.data();
        QCOMPARE(QString(obs_source_get_name(properties->source())), QString("desktop_monitor"));
        // Titled as the button the teacher pressed.
        QCOMPARE(properties->titleLabel->text(),
                 button == window->addRegionButton ? QStringLiteral("区域") : QStringLiteral("显示器"));
        auto *ok = properties->findChild<QPushButton *>(confirm ? "okButton" : "cancelButton");
        QVERIFY(ok);
        ok->click();
        QTRY_VERIFY(!properties);
    }

    BaseMenu *openModeMenu()
    {
        QTest::mouseClick(bar()->modeSelectButton, Qt::LeftButton);
        if (!window->shareModeMenu || !window->shareModeMenu->isVisible())
            return nullptr;
        return window->shareModeMenu;
    }

    BaseDialog *stopPrompt() const
    {
        for (QWidget *w : QApplication::topLevelWidgets())
            if (w->objectName() == "stopShareDialog" && w->isVisible())
                return qobject_cast<BaseDialog *>(w);
        return nullptr;
    }

    void clickIndicator(QCheckBox *box) { QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(6, box->height() / 2)); }

private slots:
    void initTestCase()
    {
        colourWindow = std::make_unique<ColourWindow>(kWindowColour);
        colourWindow->setWindowTitle("shared content");
        colourWindow->setWindowFlag(Qt::FramelessWindowHint);
        colourWindow->setGeometry(kWindowPlace);
        colourWindow->show();
        QVERIFY(QTest::qWaitForWindowExposed(colourWindow.get()));

        log.install();
        QCOMPARE(studiotest::openFirstClass(login, window), QString());
        // The class scene: one colour over the whole canvas.
        obs_video_info ovi = {};
        obs_get_video_info(&ovi);
        OBSDataAutoRelease settings = obs_data_create();
        obs_data_set_int(settings, "color", 0xFF000000 | (kSceneColour.blue() << 16) | (kSceneColour.green() << 8) |
                                                kSceneColour.red());
        obs_data_set_int(settings, "width", ovi.base_width);
        obs_data_set_int(settings, "height", ovi.base_height);
        sceneColour = obs_source_create("color_source", "class colour", settings, nullptr);
        OBSScene classScene = window->activeScene(false);
        obs_scene_add(classScene, sceneColour);
        OBSSceneAutoRelease cameraScene = obs_scene_create("摄像头场景");
        window->setCurrentScene(classScene);
        camera = std::make_unique<TestCamera>(cameraScene, QStringLiteral("备用摄像头"), log);
        QTRY_COMPARE_WITH_TIMEOUT(camera->activations(), 1, 5000);
        grabber = std::make_unique<FrameGrabber>();
        QVERIFY(outputShows(toOutput(QPointF(100, 100)), kSceneColour));
        // The window in front of everything the share shows.
        colourWindow->raise();
    }

    void init() { QVERIFY2(window, "the class window is gone"); }

    // Cancelling the capture's properties changes nothing.
    void cancelledShareChangesNothing()
    {
        openCapture(window->addMonitorButton, false);
        QVERIFY(!window->desktopShare.sharing());
        QVERIFY(window->isVisible());
        QVERIFY(!bar()->isVisible());
        QCOMPARE(shareSceneItems(), 0);
    }

    // The whole monitor: the class window and whiteboard go, the live bar
    // comes at the top of the screen, and the program shows the screen.
    void sharesTheMonitor()
    {
        // The share scene is unseen already as it becomes the program: a
        // frame of it drawn on the canvas meanwhile has the renderer read
        // the screen and make its textures just as the share starts.
        struct ProgramChange {
            obs_source_t *share = nullptr;
            int becameProgram = 0, unseenThen = 0;
            static void onChange(void *param, calldata_t *cd)
            {
                auto *self = static_cast<ProgramChange *>(param);
                if (calldata_int(cd, "channel") != 0 || calldata_ptr(cd, "source") != self->share)
                    return;
                ++self->becameProgram;
                self->unseenThen += videopath::isUnseenScene(self->share) ? 1 : 0;
            }
        } change;
        change.share = obs_scene_get_source(bar()->shareScene);
        signal_handler_connect(obs_get_signal_handler(), "channel_change", &ProgramChange::onChange, &change);
        openCapture(window->addMonitorButton, true);
        QTRY_COMPARE(change.becameProgram, 1);
        signal_handler_disconnect(obs_get_signal_handler(), "channel_change", &ProgramChange::onChange, &change);
        QCOMPARE(change.unseenThen, 1);
        QTRY_VERIFY(bar()->isVisible());
        QVERIFY(window->desktopShare.sharing());
        QVERIFY(!window->isVisible());
        QVERIFY(!window->whiteBoardView || !window->whiteBoardView->isVisible());
        QVERIFY(!frame()->isVisible());
        QVERIFY(bar()->modeSelectButton->label->text().startsWith(QStringLiteral("正在共享：")));
        QVERIFY(bar()->modeSelectButton->label->text().size() > QStringLiteral("正在共享：").size());
        const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
        QCOMPARE(bar()->pos(), QPoint((available.width() - bar()->width()) / 2, available.top()));
        OBSSourceAutoRelease program = obs_get_output_source(0);
        QVERIFY(program.Get() == obs_scene_get_source(bar()->shareScene));
        QVERIFY(window->activeScene(false) == bar()->shareScene);
        QCOMPARE(shareSceneItems(), 1);
        QCOMPARE(cropText(shareCrop()), QString("0 0 0 0"));
        QTRY_COMPARE(camera->releases(), 1);

        // The screen is fitted to the canvas as it is: the window where it is.
        const QPointF canvas = regionToCanvas(deviceScreen(), device(kWindowPlace.center()));
        QVERIFY2(outputShows(toOutput(canvas), kWindowColour),
                 qPrintable(grabber->pixel(toOutput(canvas).x(), toOutput(canvas).y()).name()));
    }

    // Unpinned and left alone, the bar narrows to its lowest tenth at the
    // top centre of the screen; the pointer on that strip brings it back.
    void liveBarNarrowsAndComesBack()
    {
        const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
        const int x = (available.width() - bar()->width()) / 2;
        const int hidden = (bar()->height() / 10) * 9;
        XPointer pointer;
        pointer.moveTo(device(available.bottomLeft() + QPoint(5, -5)));
        QVERIFY(bar()->pinned);
        bar()->pinnedButton->setChecked(false);
        bar()->narrowTimer.start(); // as when the pointer leaves the bar
        QTRY_COMPARE_WITH_TIMEOUT(bar()->pos(), QPoint(x, available.top() - hidden), 5000);
        QCOMPARE(bar()->geometry().bottom() + 1 - available.top(), bar()->height() - hidden);
        pointer.moveTo(device(QPoint(x + bar()->width() / 2, available.top() + 1)));
        QTRY_COMPARE_WITH_TIMEOUT(bar()->pos(), QPoint(x, available.top()), 5000);
        bar()->pinnedButton->setChecked(true);
        pointer.moveTo(device(available.bottomLeft() + QPoint(5, -5)));
    }

    // The mode menu switches to a region: the frame shows and its inside is
    // what the program shows.
    void switchesToARegion()
    {
        BaseMenu *menu = openModeMenu();
        QVERIFY(menu);
        QCOMPARE(menu->actions().size(), 2);
        // The mode already on does nothing.
        menu->actions().at(0)->trigger();
        QVERIFY(!frame()->isVisible());
        menu = openModeMenu();
        QVERIFY(menu);
        menu->actions().at(1)->trigger();
        QTRY_VERIFY(frame()->isVisible());
        QVERIFY(bar()->regionShare);
        QCOMPARE(bar()->modeSelectButton->label->text(), QStringLiteral("正在共享：区域共享"));
        // With no saved place the first frame opens in the middle of the screen.
        {
            const QPoint middle = frame()->screen()->availableGeometry().center();
            QVERIFY2((frame()->frameGeometry().center() - middle).manhattanLength() <= 2,
                     qPrintable(QString("frame at %1,%2").arg(frame()->x()).arg(frame()->y())));
        }
        // Only the newest menu is left.
        QPointer<BaseMenu> first = openModeMenu();
        QVERIFY(first);
        openModeMenu();
        QVERIFY(!first);
        window->shareModeMenu->close();

        frame()->move(kWindowPlace.topLeft() - QPoint(150, 120));
        QTRY_COMPARE(frame()->geometry().topLeft(), kWindowPlace.topLeft() - QPoint(150, 120));
        const QRect region = frame()->region();
        const QRect screen = deviceScreen();
        QTRY_COMPARE(cropText(shareCrop()), cropText({region.left(), region.top(),
                                                      screen.width() - region.right() - 1,
                                                      screen.height() - region.bottom() - 1}));
        const QPointF inside = regionToCanvas(region, device(kWindowPlace.center()));
        QVERIFY2(outputShows(toOutput(inside), kWindowColour),
                 qPrintable(grabber->pixel(toOutput(inside).x(), toOutput(inside).y()).name()));
        // Beside the window, still inside the region: not the window.
        const QPointF beside = regionToCanvas(region, device(kWindowPlace.topLeft() - QPoint(60, 60)));
        QVERIFY(!FrameGrabber::near(grabber->pixel(toOutput(beside).x(), toOutput(beside).y()), kWindowColour, 30));
    }

    // The real pointer drags the frame by its top bar and resizes it by a
    // corner; the crop and the picture follow.
    void frameFollowsThePointer()
    {
        XPointer pointer;
        const QRect before = frame()->geometry();
        const QPoint handle = device(before.topLeft() + QPoint(before.width() / 2, 5));
        dragWith(pointer, frame()->findChild<QWidget *>("moveWidget"), handle, handle + device(QPoint(100, 60)));
        // Within a pixel: the pointer moves in device pixels.
        QTRY_VERIFY2((frame()->geometry().topLeft() - before.topLeft() - QPoint(100, 60)).manhattanLength() <= 2,
                     qPrintable(QString("%1,%2").arg(frame()->x()).arg(frame()->y())));
        QCOMPARE(frame()->size(), before.size());
        QRect region = frame()->region();
        QTRY_COMPARE(shareCrop().left, region.left());
        QCOMPARE(shareCrop().top, region.top());
        QPointF inside = regionToCanvas(region, device(kWindowPlace.center()));
        QVERIFY2(outputShows(toOutput(inside), kWindowColour),
                 qPrintable(grabber->pixel(toOutput(inside).x(), toOutput(inside).y()).name()));

        const QRect moved = frame()->geometry();
        const QPoint corner = device(moved.bottomRight() - QPoint(5, 5));
        dragWith(pointer, frame()->findChild<QWidget *>("bottomRightWidget"), corner, corner + device(QPoint(120, 80)));
        QTRY_VERIFY2(qAbs(frame()->width() - moved.width() - 120) + qAbs(frame()->height() - moved.height() - 80) <= 2,
                     qPrintable(QString("%1x%2").arg(frame()->width()).arg(frame()->height())));
        QCOMPARE(frame()->geometry().topLeft(), moved.topLeft());
        region = frame()->region();
        const QRect screen = deviceScreen();
        QTRY_COMPARE(shareCrop().right, uint32_t(screen.width() - region.right() - 1));
        QCOMPARE(shareCrop().bottom, uint32_t(screen.height() - region.bottom() - 1));
        inside = regionToCanvas(region, device(kWindowPlace.center()));
        QVERIFY2(outputShows(toOutput(inside), kWindowColour),
                 qPrintable(grabber->pixel(toOutput(inside).x(), toOutput(inside).y()).name()));
    }

    // With no compositing manager the frame's window shows black wherever
    // it draws nothing: none of it may lie over the shared region, whose
    // every pixel, up to its corners, is what lies under the frame.
    void nothingOfTheFrameIsShared()
    {
        const QRect before = frame()->geometry();
        frame()->setGeometry(kWindowPlace.adjusted(10, 10, -10, -10));
        QTRY_COMPARE(frame()->geometry(), kWindowPlace.adjusted(10, 10, -10, -10));
        const QRect region = frame()->region();
        QVERIFY(QRect(device(kWindowPlace.topLeft()), device(kWindowPlace.bottomRight())).contains(region));
        QTRY_COMPARE(shareCrop().left, uint32_t(region.left()));
        QCOMPARE(shareCrop().top, uint32_t(region.top()));
        const QPoint corners[] = {region.topLeft(), region.topRight(), region.bottomLeft(), region.bottomRight()};
        for (const QPoint &corner : corners) {
            for (const int in : {1, 4, 14}) {
                const QPoint step(corner.x() == region.left() ? in : -in, corner.y() == region.top() ? in : -in);
                const QPoint at = toOutput(regionToCanvas(region, corner + step) + QPointF(0.5, 0.5));
                QVERIFY2(outputShows(at, kWindowColour),
                         qPrintable(QString("%1 px in from the corner %2,%3 (output %4,%5): %6")
                                        .arg(in).arg(corner.x()).arg(corner.y()).arg(at.x()).arg(at.y())
                                        .arg(grabber->pixel(at.x(), at.y()).name())));
            }
        }
        // Narrower than the canvas, the region fills its height: the
        // output's first and last rows are the region's too.
        obs_video_info ovi = {};
        obs_get_video_info(&ovi);
        QVERIFY(qint64(region.width()) * ovi.base_height < qint64(region.height()) * ovi.base_width);
        const int middle = toOutput(regionToCanvas(region, region.center())).x();
        for (const int row : {0, 1, int(ovi.output_height) - 2, int(ovi.output_height) - 1})
            QVERIFY2(outputShows(QPoint(middle, row), kWindowColour),
                     qPrintable(QString("output row %1 of %2: %3")
                                    .arg(row).arg(ovi.output_height).arg(grabber->pixel(middle, row).name())));
        frame()->setGeometry(before);
        QTRY_COMPARE(frame()->geometry(), before);
    }

    // Back to the whole screen: the frame goes and with it the crop.
    void switchesBackToTheScreen()
    {
        const QRect left = frame()->geometry();
        BaseMenu *menu = openModeMenu();
        QVERIFY(menu);
        menu->actions().at(0)->trigger();
        QTRY_VERIFY(!frame()->isVisible());
        QVERIFY(!bar()->regionShare);
        QCOMPARE(cropText(shareCrop()), QString("0 0 0 0"));
        // The frame's place is kept in "basic.ini" for the next time.
        QVERIFY(window->classSettings.config().hasUserValue("Region", "Geometry"));
        menu = openModeMenu();
        menu->actions().at(1)->trigger();
        QTRY_VERIFY(frame()->isVisible());
        QCOMPARE(frame()->geometry(), left);
    }

    // Cancelling the stop prompt keeps the share and the pin as it was.
    void stopPromptCancelled()
    {
        bar()->pinnedButton->setChecked(false);
        clickIndicator(bar()->closeButton);
        QTRY_VERIFY(stopPrompt());
        QVERIFY(bar()->pinned);
        stopPrompt()->findChild<QPushButton *>("cancelButton")->click();
        QTRY_VERIFY(!stopPrompt());
        QVERIFY(!bar()->pinned);
        QVERIFY(window->desktopShare.sharing());
        bar()->pinnedButton->setChecked(true);
    }

    // Ending the share: the class window, its whiteboard and its scene come
    // back, the capture leaves the share scene.
    void endingTheShareBringsTheClassBack()
    {
        clickIndicator(bar()->closeButton);
        QTRY_VERIFY(stopPrompt());
        QCOMPARE(stopPrompt()->findChild<QLabel *>("promptLabel")->text(), localeQText("LiveBar.Tips.LiveBarClose"));
        stopPrompt()->findChild<QPushButton *>("okButton")->click();
        QTRY_VERIFY(!window->desktopShare.sharing());
        QTRY_VERIFY(window->isVisible());
        QVERIFY(!bar()->isVisible());
        QVERIFY(!frame()->isVisible());
        QVERIFY(!window->whiteBoardView || window->whiteBoardView->isVisible());
        QCOMPARE(shareSceneItems(), 0);
        OBSSourceAutoRelease program = obs_get_output_source(0);
        QVERIFY(program.Get() == obs_scene_get_source(window->activeScene(false)));
        QVERIFY(outputShows(toOutput(QPointF(kWindowPlace.center())), kSceneColour));
        QTRY_COMPARE_WITH_TIMEOUT(camera->activations(), 2, 5000);
        QCOMPARE(camera->releases(), 1);
    }

    // The region is remembered across class windows too: a new window of
    // the same teacher shows the frame where it was left.
    void regionRememberedAcrossStarts()
    {
        const QByteArray saved = QByteArray::fromBase64(
            QByteArray::fromStdString(window->classSettings.config().get<std::string>("Region", "Geometry")));
        QVERIFY(!saved.isEmpty());
        RegionWindow probe;
        QVERIFY(probe.restoreGeometry(saved));
        const QRect expected = probe.geometry();

        grabber.reset();
        window->reallyClose();
        QTRY_VERIFY_WITH_TIMEOUT(!window, 15000);
        QTRY_VERIFY(login && login->isVisible());
        window = openLiveWindow(login, QStringLiteral("第二节"), QDateTime::currentSecsSinceEpoch(), 3102, false);
        QVERIFY(window);
        QVERIFY(QTest::qWaitForWindowExposed(window));
        openCapture(window->addRegionButton, true);
        QTRY_VERIFY(frame()->isVisible());
        QCOMPARE(frame()->geometry(), expected);
        clickIndicator(bar()->closeButton);
        QTRY_VERIFY(stopPrompt());
        stopPrompt()->findChild<QPushButton *>("okButton")->click();
        QTRY_VERIFY(window->isVisible());
    }

    void cleanupTestCase()
    {
        grabber.reset();
        camera.reset();
        QVERIFY(studiotest::closeClassWindow(window));
        sceneColour = nullptr;
        QVERIFY(studiotest::closeSignIn(login));
        colourWindow.reset();
        log.uninstall();
    }
};

int main(int argc, char **argv)
{
    // The real pointer and the screen's pixels are this test's alone.
    PrivateXvfb xvfb;
    if (!xvfb.start()) {
        fprintf(stderr, "Xvfb did not start\n");
        return 1;
    }
    studiotest::prepareStudioProcess();
    QTemporaryDir home;
    studiotest::useFreshHome(home.path());
    LocalPlatform platform(studiotest::autoSignIn());
    if (!studiotest::startPlatform(platform))
        return 1;
    return studiotest::runInStudio<TestShare>(argc, argv);
}

#include "test_share.moc"
