// Desktop sharing: the live bar, the share-region frame and the share scene.

#include "EngineSetup.h"
#include "LiveWindow.h"
#include "ShareRegion.h"
#include "widgets/PromptDialog.h"
#include "app/ZentaApp.h"
#include "app/LocaleQText.h"
#include "scene/CanvasFit.h"
#include "scene/CanvasVideo.h"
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

void LiveWindow::buildLiveBar()
{
    liveBar = new LiveBar(nullptr);
    liveBar->setAttribute(Qt::WA_DeleteOnClose);
    liveBar->setObjectName("liveBar");
    resetClassTimeLabelText();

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
    connect(this, &BaseWindow::closed, bar, [bar]() {
        bar->reallyClose = true;
        bar->close();
    });
    connect(bar->regionWindow, &RegionWindow::regionMoved, this, &LiveWindow::changeDesktopRegion);
    connect(this, &BaseWindow::closed, bar->regionWindow, &QObject::deleteLater);

    connect(bar->shareButton, &QToolButton::clicked, this, &LiveWindow::on_shareButton_clicked);
    connect(bar->shareButton, &QToolButton::clicked, bar->shareButton, [button = bar->shareButton]() {
        button->setChecked(false);
    });
    connect(bar->videoCallButton, &QToolButton::clicked, this, &LiveWindow::openVideoCallWindow);
    connect(bar->videoCallButton, &QToolButton::toggled, bar, [button = bar->videoCallButton](bool checked) {
        button->setIcon(QIcon(QString("images/live_bar_video_call_%1.svg").arg(checked ? 1 : 0)));
    });
    connect(bar->cameraButton, &QToolButton::clicked, this, &LiveWindow::openLocalCameraPreview);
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
    const int y = narrow ? available.top() - (liveBar->height() / 10) * 9 : available.top();
    liveBar->move(x, y);
}

void LiveWindow::addMonitor(bool region)
{
    if (videoCallWindow && videoCallWindow->isInRoom()) {
        showErrorPrompt(localeQText("LiveWindow.Tips.NoModeSwitchInCall"));
        return;
    }
    if (!liveBar || !engine::inputTypeExists("monitor_capture"))
        return;
    OBSSource capture = videopath::keptScreenCapture();
    if (!capture)
        capture = OBSSourceAutoRelease(
            obs_source_create_private(obs_get_latest_input_type_id("monitor_capture"), "desktop_monitor", nullptr));
    if (!capture)
        return;
    // Each share starts from the defaults, as a capture made for it would.
    OBSDataAutoRelease defaults = obs_data_get_defaults(OBSDataAutoRelease(obs_source_get_settings(capture)));
    obs_source_reset_settings(capture, defaults);

    OBSScene shareScene = liveBar->shareScene;
    VexaBasicProperties *window = openSourcePropertiesWindow(OBSSource(capture), [shareScene](OBSSource source) {
        obs_enter_graphics();
        obs_scene_atomic_update(
            shareScene,
            [](void *data, obs_scene_t *scene) {
                obs_sceneitem_t *item = obs_scene_add(scene, static_cast<obs_source_t *>(data));
                obs_sceneitem_set_visible(item, true);
                fitItemToCanvas(item);
            },
            source.Get());
        obs_leave_graphics();
    });
    if (!window)
        return;
    // The same capture either way; the teacher asked for a region.
    if (region)
        window->setTitle(localeQText("SideBar.Region"));
    connect(
        window, &VexaBasicProperties::accepted, window,
        [this, source = OBSSource(capture), region]() { startDesktopShare(source, region); }, Qt::DirectConnection);
}

QString LiveWindow::sharedMonitorName() const
{
    obs_source_t *source = liveBar ? liveBar->shareSource : nullptr;
    if (!source)
        return QString();
    OBSDataAutoRelease settings = obs_source_get_settings(source);
    const long long index = obs_data_get_int(settings, "monitor");
    QString name;
    obs_properties_t *props = obs_source_properties(source);
    obs_property_t *list = props ? obs_properties_get(props, "monitor") : nullptr;
    if (list && obs_property_get_type(list) == OBS_PROPERTY_LIST && index >= 0 &&
        size_t(index) < obs_property_list_item_count(list))
        name = QString::fromUtf8(obs_property_list_item_name(list, size_t(index)));
    obs_properties_destroy(props);
    return name;
}

void LiveWindow::startDesktopShare(OBSSource capture, bool region)
{
    deselectAllSources();
    hide();
    hideAllCameras(true);
    if (whiteBoardView)
        whiteBoardView->hide();
    desktopSharing = true;
    liveBar->shareSource = capture;
    if (region) {
        liveBar->modeSelectButton->setText(localeQText("LiveBar.Sharing") + localeQText("LiveBar.RegionShare"));
        liveBar->regionShare = true;
        liveBar->regionWindow->show();
    } else {
        liveBar->modeSelectButton->setText(localeQText("LiveBar.Sharing") + sharedMonitorName());
        liveBar->regionWindow->hide();
        liveBar->regionShare = false;
    }
    // Unseen before it becomes the program: a frame of it drawn on the
    // canvas meanwhile would have the renderer read the screen and make its
    // textures just as the share starts.
    updateShareSceneSeen();
    obs_set_output_source(0, obs_scene_get_source(liveBar->shareScene));
    if (statusPresenter)
        statusPresenter->addView(liveBar->liveStatusView);
    placeLiveBar(false);
    liveBar->setWindowFlag(Qt::WindowStaysOnTopHint, true);
    liveBar->narrowTimer.start();
    liveBar->show();
    if (monitorPreview) {
        monitorPreview->setSource(OBSSource(obs_scene_get_source(liveBar->shareScene)));
        updateMonitorPreviewTitle();
    }
    updateShareSceneSeen();
}

void LiveWindow::updateShareSceneSeen()
{
    const bool unseen = desktopSharing && liveBar && !isVisible() && !(monitorPreview && monitorPreview->isVisible());
    videopath::setUnseenScene(unseen ? obs_scene_get_source(liveBar->shareScene) : nullptr);
}

void LiveWindow::showShareModeMenu()
{
    delete shareModeMenu.data();
    auto *menu = new BaseMenu(this);
    shareModeMenu = menu;
    menu->setStyleSheet("BaseMenu::item { padding-right: 120px; }");
    connect(menu->addAction(localeQText("LiveBar.ScreenShare")), &QAction::triggered, this, &LiveWindow::switchShareToScreen);
    connect(menu->addAction(localeQText("LiveBar.RegionShare")), &QAction::triggered, this, &LiveWindow::switchShareToRegion);
    menu->adjustSize();
    menu->popup(QPoint(liveBar->x() + 18, liveBar->y() + liveBar->height() + 2));
}

void LiveWindow::switchShareToScreen()
{
    if (!liveBar || !liveBar->regionShare)
        return;
    liveBar->modeSelectButton->setText(localeQText("LiveBar.Sharing") + sharedMonitorName());
    liveBar->regionWindow->hide();
    liveBar->regionShare = false;
}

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
    QScreen *screen = liveBar->regionWindow->screen();
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    // The crop is taken off the capture's own picture: its size is the
    // screen's in device pixels.
    const QSize captured(int(obs_source_get_width(liveBar->shareSource)),
                         int(obs_source_get_height(liveBar->shareSource)));
    const QRect device = shareScreenInDevicePixels(screen->geometry(), screen->devicePixelRatio(), captured);
    const QMargins margins = shareRegionCrop(geometry, device);
    obs_sceneitem_crop crop = {margins.left(), margins.top(), margins.right(), margins.bottom()};
    obs_sceneitem_t *item = obs_scene_sceneitem_from_source(liveBar->shareScene, liveBar->shareSource);
    if (!item)
        return;
    // The new cut and its place drawn together: no frame stretches one to
    // the other's size.
    struct Change {
        obs_sceneitem_t *item;
        obs_sceneitem_crop crop;
    } change{item, crop};
    // The graphics first, as the renderer takes them (a cut may make the
    // item a texture of its own).
    obs_enter_graphics();
    obs_scene_atomic_update(
        liveBar->shareScene,
        [](void *data, obs_scene_t *) {
            auto *c = static_cast<Change *>(data);
            obs_sceneitem_set_crop(c->item, &c->crop);
            fitItemToCanvas(c->item);
        },
        &change);
    obs_leave_graphics();
    obs_sceneitem_release(item);
}

void LiveWindow::confirmStopDesktopShare()
{
    if (videoCallWindow && videoCallWindow->isInRoom()) {
        showErrorPrompt(localeQText("LiveWindow.Tips.NoModeSwitchInCall"));
        return;
    }
    const bool saved = liveBar->pinned;
    liveBar->pinned = true;
    BaseDialog *prompt = showPromptDialog(liveBar, localeQText("LiveBar.Tips.LiveBarClose"),
                                          localeQText("General.Prompts.XSWL"), false);
    prompt->setObjectName("stopShareDialog");
    if (QScreen *screen = liveBar->screen())
        prompt->setGeometry(
            QStyle::alignedRect(Qt::LeftToRight, Qt::AlignCenter, prompt->size(), screen->availableGeometry()));
    connect(prompt, &BaseDialog::accepted, this, &LiveWindow::stopDesktopShare);
    connect(prompt, &BaseWindow::closed, liveBar, [bar = liveBar, saved]() {
        if (bar)
            bar->pinned = saved;
    }, Qt::DirectConnection);
}

void LiveWindow::stopDesktopShare()
{
    if (!liveBar || !desktopSharing)
        return;
    emit liveBar->beforeHide();
    liveBar->regionWindow->hide();
    obs_source_t *shared = liveBar->shareSource;
    enumSceneItems(liveBar->shareScene, [shared](obs_sceneitem_t *item) {
        if (obs_sceneitem_get_source(item) != shared)
            return true;
        obs_sceneitem_remove(item);
        return false;
    });
    liveBar->shareSource = nullptr;
    liveBar->narrowTimer.stop();
    liveBar->hide();
    if (statusPresenter)
        statusPresenter->removeView(liveBar->liveStatusView);
    if (whiteBoardView) {
        whiteBoardView->show();
        showWhiteBoard(whiteBoardView->property("topMost").toBool());
    }
    desktopSharing = false;
    updateShareSceneSeen();
    OBSScene scene = activeScene(false);
    obs_set_output_source(0, scene ? obs_scene_get_source(scene) : nullptr);
    hideAllCameras(false);
    show();
    if (monitorPreview) {
        monitorPreview->setSource(OBSSource(scene ? obs_scene_get_source(scene) : nullptr));
        updateMonitorPreviewTitle();
    }
}
