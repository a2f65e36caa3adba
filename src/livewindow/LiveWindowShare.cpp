// Desktop sharing: the live bar, the share-region frame and the share scene.

#include "DesktopShareScene.h"
#include "LiveWindow.h"
#include "widgets/PromptDialog.h"
#include "app/ZentaApp.h"
#include "app/LocaleQText.h"
#include "scene/MonitorPreview.h"
#include "scene/VexaBasicProperties.h"
#include "tools/LiveBar.h"
#include "tools/LiveStatusPresenter.h"
#include "tools/LiveStatusView.h"
#include "tools/RecordButton.h"
#include "tools/RegionWindow.h"
#include "tools/SettingsWindow.h"
#include "tools/VideoCallWindow.h"
#include "tools/WhiteBoardView.h"
#include "widgets/BaseDialog.h"
#include "widgets/BaseDropdownButton.h"
#include "widgets/BaseMenu.h"

#include <QAction>
#include <QCheckBox>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QToolButton>

#include <algorithm>

namespace {

// Whether a display shows the share scene: the class window or the monitor
// preview.
bool shareSceneShown(const LiveWindow &window)
{
    // The monitor preview may not exist, so it is tested before it is asked.
    return window.isVisible() || (window.monitorPreview && window.monitorPreview->isVisible());
}

} // namespace

// Has to run before connectLiveBar, which uses the bar and its region window without checking
// them.
void LiveWindow::buildLiveBar()
{
    // Has no parent, so it is a top-level window of its own and stays on screen when
    // startDesktopShare hides the class window.
    liveBar = new LiveBar(nullptr);
    liveBar->setAttribute(Qt::WA_DeleteOnClose);
    liveBar->setObjectName("liveBar");
    resetClassTimeLabelText();

    // The frame is a separate top-level window too. With no parent to delete it, it depends on the
    // deleteLater connection made in connectLiveBar.
    auto *region = new RegionWindow(nullptr);
    region->setObjectName("regionWindow");
    region->hide();
    liveBar->regionWindow = region;

    liveBar->streamButton->setText(localeQText("ControlBar.StartStreaming"));
    liveBar->recordButton->setText(localeQText("ControlBar.StartRecording"));
    liveBar->recordMenu->addAction(stopRecordingAction);
}

void LiveWindow::connectLiveBar()
{
    LiveBar *bar = liveBar;
    connect(bar, &LiveBar::requireNarrow, this, [this]() { placeLiveBar(true); });
    connect(bar, &LiveBar::requireExpand, this, [this]() { placeLiveBar(false); });
    connect(bar, &LiveBar::requireSelectMode, this, &LiveWindow::showShareModeMenu, Qt::DirectConnection);
    connect(bar, &LiveBar::requireHide, this, &LiveWindow::confirmStopDesktopShare);
    // reallyClose is set first, because close() runs the bar's close handling before it returns.
    connect(this, &BaseWindow::closed, bar, [bar]() {
        bar->reallyClose = true;
        bar->close();
    });
    connect(bar->regionWindow, &RegionWindow::regionMoved, this, &LiveWindow::changeDesktopRegion);
    connect(this, &BaseWindow::closed, bar->regionWindow, &QObject::deleteLater);

    connect(bar->shareButton, &QToolButton::clicked, this, &LiveWindow::on_shareButton_clicked);
    // The click toggles the button, but the share page has no on state to show, so the button is
    // set back at once. setChecked() emits toggled and not clicked, so this does not call itself.
    connect(bar->shareButton, &QToolButton::clicked, bar->shareButton, [button = bar->shareButton]() {
        button->setChecked(false);
    });
    connect(bar->videoCallButton, &QToolButton::clicked, this, &LiveWindow::openVideoCallWindow);
    // Bound to toggled and not to clicked, so the icon also follows a setChecked() made from code.
    // Checked loads the file ending in 1, unchecked the one ending in 0.
    connect(bar->videoCallButton, &QToolButton::toggled, bar, [button = bar->videoCallButton](bool checked) {
        button->setIcon(QIcon(QString("images/live_bar_video_call_%1.svg").arg(checked ? 1 : 0)));
    });
    connect(bar->cameraButton, &QToolButton::clicked, this, &LiveWindow::openLocalCameraPreview);
    // Besides the icon, the call window is told about the camera. The sense is reversed: unchecked
    // means muted, so checked = false is passed on as true.
    connect(bar->cameraButton, &QToolButton::toggled, this, [this, button = bar->cameraButton](bool checked) {
        button->setIcon(QIcon(QString("images/live_bar_camera_%1.svg").arg(checked ? 1 : 0)));
        if (videoCallWindow)
            videoCallWindow->notifyLocalVideoMuted(!checked);
    });
    connect(bar->previewButton, &QToolButton::clicked, this, &LiveWindow::on_previewButton_clicked);
    connect(bar->previewButton, &QToolButton::toggled, bar, [button = bar->previewButton](bool checked) {
        button->setIcon(QIcon(QString("images/live_bar_preview_%1.svg").arg(checked ? 1 : 0)));
    });
    // The button follows the monitor preview as it opens and closes; queued,
    // so that the preview is shown or gone by then.
    connect(bar->previewButton, &QToolButton::toggled, this, &LiveWindow::updateShareSceneSeen,
            Qt::QueuedConnection);
    connect(bar->chatButton, &QToolButton::clicked, this, &LiveWindow::on_chatButton_clicked);
    connect(bar->streamButton, &QPushButton::clicked, this, &LiveWindow::on_streamButton_clicked);
    connect(bar->recordButton, &RecordButton::clicked, this, &LiveWindow::onLiveBarRecordButtonClicked);
    connect(bar->settingsButton, &QCheckBox::clicked, this, [this]() {
        liveBar->settingsButton->setChecked(false);
        openSettingsWindow(liveBar, true);
    });
    // Applies to a call window that exists by the time the bar is connected.
    if (videoCallWindow)
        connect(this, &LiveWindow::microphoneMuteChanged, videoCallWindow.data(), &VideoCallWindow::muteLocalAudio);
}

// The bar at the top centre of the primary screen, or pushed up until only
// its bottom strip shows.
void LiveWindow::placeLiveBar(bool narrow)
{
    if (!liveBar)
        return;
    QScreen *primary = QGuiApplication::primaryScreen();
    const QRect available = primary ? primary->availableGeometry() : QRect();
    const int x = (available.width() - liveBar->width()) / 2;
    // Nine tenths of the bar go above the screen edge. The division comes first and drops the
    // remainder: a height of 60 gives 54 and leaves 6 pixels visible, while 65 also gives 54 and
    // leaves 11.
    const int y = narrow ? available.top() - (liveBar->height() / 10) * 9 : available.top();
    liveBar->move(x, y);
}

// Starts a share in two steps: the properties window opens for a new screen capture, and the share
// itself begins when that window is accepted. During a call it is refused, as a change of mode
// would change what the other side sees.
void LiveWindow::addMonitor(bool region)
{
    if (videoCallWindow && videoCallWindow->isInRoom()) {
        showErrorPrompt(localeQText("LiveWindow.Tips.NoModeSwitchInCall"));
        return;
    }
    if (!liveBar)
        return;
    OBSSource capture = DesktopShareScene::newCapture();
    if (!capture)
        return;
    // The lambda below keeps its own reference to the share scene, so it does not depend on the
    // live bar still being there when it runs.
    OBSScene shareScene = liveBar->shareScene;
    // The callback sends the capture to the share scene and not to the scene of a tab.
    VexaBasicProperties *window = openSourcePropertiesWindow(
        OBSSource(capture), [shareScene](OBSSource source) { DesktopShareScene::addCapture(shareScene, source); });
    if (!window)
        return;
    // The same capture either way; the teacher asked for a region.
    if (region)
        window->setTitle(localeQText("SideBar.Region"));
    // The capture is held by the lambda until the window is accepted. The direct connection runs
    // startDesktopShare before the signal returns, while the window still exists.
    connect(
        window, &VexaBasicProperties::accepted, window,
        [this, source = OBSSource(capture), region]() { startDesktopShare(source, region); }, Qt::DirectConnection);
}

// Swaps the class window for the live bar and sends the share scene out. stopDesktopShare undoes
// these steps, so a step added here usually needs its counterpart there.
void LiveWindow::startDesktopShare(OBSSource capture, bool region)
{
    deselectAllSources();
    // Has to come before desktopShare.start() below, because shareSceneShown() asks whether this
    // window is visible. After hiding, the answer depends on the monitor preview alone.
    hide();
    hideAllCameras(true);
    if (whiteBoardView)
        whiteBoardView->hide();
    // Set before the region frame is shown and before the monitor name is read.
    // changeDesktopRegion ignores moves of the frame for as long as this is null.
    liveBar->shareSource = capture;
    if (region) {
        liveBar->modeSelectButton->setText(localeQText("LiveBar.Sharing") + localeQText("LiveBar.RegionShare"));
        liveBar->regionShare = true;
        liveBar->regionWindow->show();
    } else {
        liveBar->modeSelectButton->setText(localeQText("LiveBar.Sharing") +
                                           DesktopShareScene::monitorName(liveBar->shareSource));
        liveBar->regionWindow->hide();
        liveBar->regionShare = false;
    }
    desktopShare.start(liveBar->shareScene, shareSceneShown(*this));
    if (statusPresenter)
        statusPresenter->addView(liveBar->liveStatusView);
    placeLiveBar(false);
    // Qt hides a widget when its window flags change, so show() has to follow this line.
    liveBar->setWindowFlag(Qt::WindowStaysOnTopHint, true);
    liveBar->narrowTimer.start();
    liveBar->show();
    if (monitorPreview) {
        // The monitor preview follows the output, which is now the share scene and no longer the
        // scene of a tab.
        monitorPreview->setSource(OBSSource(obs_scene_get_source(liveBar->shareScene)));
        updateMonitorPreviewTitle();
    }
    updateShareSceneSeen();
}

void LiveWindow::updateShareSceneSeen()
{
    // Without a live bar there is no share scene, and null is passed in its place. Visibility is
    // worked out anew on each call, so it can be called after any change to the class window or
    // the monitor preview.
    desktopShare.updateSeen(liveBar ? liveBar->shareScene.Get() : nullptr, shareSceneShown(*this));
}

void LiveWindow::showShareModeMenu()
{
    // Removes the menu of the previous click, so that repeated clicks do not pile up menus under
    // this window.
    delete shareModeMenu.data();
    auto *menu = new BaseMenu(this);
    shareModeMenu = menu;
    menu->setStyleSheet("BaseMenu::item { padding-right: 120px; }");
    connect(menu->addAction(localeQText("LiveBar.ScreenShare")), &QAction::triggered, this, &LiveWindow::switchShareToScreen);
    connect(menu->addAction(localeQText("LiveBar.RegionShare")), &QAction::triggered, this, &LiveWindow::switchShareToRegion);
    menu->adjustSize();
    // popup() returns at once, which is why the menu lives on the heap and is remembered in
    // shareModeMenu. It opens just under the bar: with the bar at (400, 0) and 60 high, at (418,
    // 62).
    menu->popup(QPoint(liveBar->x() + 18, liveBar->y() + liveBar->height() + 2));
}

void LiveWindow::switchShareToScreen()
{
    // Does nothing without a bar or when the whole screen is already the chosen mode.
    if (!liveBar || !liveBar->regionShare)
        return;
    liveBar->modeSelectButton->setText(localeQText("LiveBar.Sharing") +
                                       DesktopShareScene::monitorName(liveBar->shareSource));
    liveBar->regionWindow->hide();
    liveBar->regionShare = false;
}

// No new capture is made. The frame is shown, and its moves reach the capture already in use
// through changeDesktopRegion.
void LiveWindow::switchShareToRegion()
{
    if (!liveBar || liveBar->regionShare)
        return;
    liveBar->modeSelectButton->setText(localeQText("LiveBar.Sharing") + localeQText("LiveBar.RegionShare"));
    liveBar->regionWindow->show();
    liveBar->regionShare = true;
}

void LiveWindow::changeDesktopRegion(QRect geometry)
{
    if (!liveBar || !liveBar->shareSource)
        return;
    // The frame can be dragged to another display, so the screen is asked for on each move. The
    // primary screen stands in if Qt reports none.
    QScreen *screen = liveBar->regionWindow->screen();
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    // Qt gives the frame in logical pixels and in desktop coordinates, so the screen's position
    // and pixel ratio go along with it. At a ratio of 1.5, a frame 400 wide covers 600 pixels of
    // the display.
    DesktopShareScene::cutToRegion(liveBar->shareScene, liveBar->shareSource, geometry, screen->geometry(),
                                   screen->devicePixelRatio());
}

void LiveWindow::confirmStopDesktopShare()
{
    if (videoCallWindow && videoCallWindow->isInRoom()) {
        showErrorPrompt(localeQText("LiveWindow.Tips.NoModeSwitchInCall"));
        return;
    }
    // The bar is pinned for as long as the question is open, and the earlier state is kept.
    // Restoring that state rather than false preserves a pin that was already set.
    const bool saved = liveBar->pinned;
    liveBar->pinned = true;
    BaseDialog *prompt = showPromptDialog(liveBar, localeQText("LiveBar.Tips.LiveBarClose"),
                                          localeQText("General.Prompts.XSWL"), false);
    prompt->setObjectName("stopShareDialog");
    // Centres the question on the screen that holds the bar, as the class window is hidden during
    // a share.
    if (QScreen *screen = liveBar->screen())
        prompt->setGeometry(
            QStyle::alignedRect(Qt::LeftToRight, Qt::AlignCenter, prompt->size(), screen->availableGeometry()));
    connect(prompt, &BaseDialog::accepted, this, &LiveWindow::stopDesktopShare);
    // Runs for both answers, since it hangs on closed and not on accepted. The bar is tested
    // because it may be gone by then.
    connect(prompt, &BaseWindow::closed, liveBar, [bar = liveBar, saved]() {
        if (bar)
            bar->pinned = saved;
    }, Qt::DirectConnection);
}

void LiveWindow::stopDesktopShare()
{
    // A second call after the share has ended stops here, so the windows are not switched back
    // twice.
    if (!liveBar || !desktopShare.sharing())
        return;
    emit liveBar->beforeHide();
    liveBar->regionWindow->hide();
    // Needs shareSource to find the capture, so the field is cleared after this and not before.
    DesktopShareScene::removeCapture(liveBar->shareScene, liveBar->shareSource);
    liveBar->shareSource = nullptr;
    // Keeps the narrowing timer from running on behind a hidden bar.
    liveBar->narrowTimer.stop();
    liveBar->hide();
    if (statusPresenter)
        statusPresenter->removeView(liveBar->liveStatusView);
    if (whiteBoardView) {
        whiteBoardView->show();
        // The board's earlier stay-on-top state is read from its dynamic property. A property that
        // was not set reads as false.
        showWhiteBoard(whiteBoardView->property("topMost").toBool());
    }
    // Has to precede activeScene(false). As long as sharing() is true, that call returns the share
    // scene, and the output would be set to it again.
    desktopShare.stop();
    OBSScene scene = activeScene(false);
    // Program output goes back to the scene of the current tab. With no scene, null clears the
    // channel.
    obs_set_output_source(0, scene ? obs_scene_get_source(scene) : nullptr);
    hideAllCameras(false);
    show();
    if (monitorPreview) {
        monitorPreview->setSource(OBSSource(scene ? obs_scene_get_source(scene) : nullptr));
        updateMonitorPreviewTitle();
    }
}
