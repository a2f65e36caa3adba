// The video call of the class window: the call window, the call camera of
// the scene, the student's picture and the floating call previews.

#include "LiveWindow.h"
#include "PopupPlacement.h"
#include "StudentPlacement.h"
#include "scene/ItemTransform.h"
#include "scene/SceneTabBar.h"
#include "scene/VexaBasicProperties.h"
#include "tools/LiveBar.h"
#include "tools/RtcPreview.h"
#include "tools/RtcSource.h"
#include "tools/VideoCallWindow.h"

#include <QAbstractButton>
#include <QDebug>
#include <QPushButton>
#include <QScreen>
#include <QTimer>

#include <utility>

namespace {

QAbstractButton *liveBarButton(LiveBar *bar, const char *name)
{
    return bar ? bar->findChild<QAbstractButton *>(name) : nullptr;
}

// The size the call captures the camera at: the one set in its properties,
// else the size the camera shows in the scene now, so that its item keeps
// its size on the canvas when the call feeds it; invalid when neither is known.
QSize callCaptureSize(const RtcSource &camera)
{
    const QSize chosen = camera.resolution();
    if (chosen.isValid())
        return chosen;
    const QSize shown(camera.source ? int(obs_source_get_width(camera.source)) : 0,
                      camera.source ? int(obs_source_get_height(camera.source)) : 0);
    return shown.isEmpty() ? QSize() : shown;
}

} // namespace

void LiveWindow::createVideoCallWindow()
{
    if (videoCallWindow)
        return;
    auto *call = new VideoCallWindow(classId, QString(), QSize(), nullptr);
    call->setAttribute(Qt::WA_DeleteOnClose);
    videoCallWindow = call;

    connectCallRoom(call);
    connectCallCameraRequests(call);
    connect(call, &VideoCallWindow::requestShowRemoteVideo, this, &LiveWindow::openRemoteCameraPreview);
    connect(call, &VideoCallWindow::visibilityChanged, this, [this](bool visible) {
        if (QAbstractButton *button = liveBarButton(liveBar, "videoCallButton"))
            button->setChecked(visible);
    });
    connect(this, &BaseWindow::closed, call, &VideoCallWindow::reallyClose);
    // Camera watches end with the window, not only by their timers.
    connect(this, &BaseWindow::closed, &sceneCameras, &SceneCameras::endWatches);
    createCallCameraSource();
    createCallRemoteSource();
}

// Which of the class picture and the call has the teacher's camera, as the
// call enters and leaves its room and after it found the device taken.
void LiveWindow::connectCallRoom(VideoCallWindow *call)
{
    connect(call, &VideoCallWindow::enteredRoom, this, [this]() {
        // The call's microphone follows the class microphone.
        videoCallWindow->muteLocalAudio(microphoneDevice.muted());
        if (!desktopShare.sharing() && !callCameraOff && localRtcSource && localRtcSource->source) {
            // The camera goes from the scene to the call, whose frames feed
            // the same source, at the size it has there.
            if (const QSize size = callCaptureSize(*localRtcSource); size.isValid())
                videoCallWindow->setCurrentResolution(size);
            localRtcSource->setActive(false);
            videoCallWindow->setLocalVideoReceiver(localRtcSource);
        }
    });
    connect(call, &VideoCallWindow::exitedRoom, this, [this]() {
        if (desktopShare.sharing()) {
            if (localRtcPreview)
                videoCallWindow->setLocalVideoReceiver(localRtcPreview);
        } else {
            videoCallWindow->setLocalVideoReceiver(nullptr);
            if (localRtcSource)
                localRtcSource->setActive(true);
        }
        openRemoteCameraPreview(false);
        // The teacher's video being off lasts one call.
        if (std::exchange(callCameraOff, false) && !desktopShare.sharing())
            videoCallWindow->notifyLocalVideoMuted(!(localRtcSource && localRtcSource->source));
    });
    connect(call, &VideoCallWindow::cameraOccupied, this, [this]() {
        QTimer::singleShot(200, this, [this]() {
            if (!videoCallWindow)
                return;
            videoCallWindow->setLocalVideoReceiver(nullptr);
            if (desktopShare.sharing())
                videoCallWindow->setLocalVideoReceiver(localRtcPreview);
            else
                videoCallWindow->setLocalVideoReceiver(localRtcSource);
        });
    });
}

// What the call asks of the teacher's camera: whether it is off, and to turn
// it off or on.
void LiveWindow::connectCallCameraRequests(VideoCallWindow *call)
{
    connect(call, &VideoCallWindow::requestQueryTeacherVideoMutability, this, [this]() {
        const bool muted =
            desktopShare.sharing() ? !localRtcPreview : (callCameraOff || !(localRtcSource && localRtcSource->source));
        videoCallWindow->notifyLocalVideoMuted(muted);
    });
    connect(call, &VideoCallWindow::requestMuteLocalVideo, this, &LiveWindow::muteCallCamera);
}

void LiveWindow::muteCallCamera(bool mute)
{
    if (desktopShare.sharing()) {
        openLocalCameraPreview(!mute);
        return;
    }
    const bool bound = localRtcSource && localRtcSource->source;
    if (!bound) {
        // No call camera in the class: one is chosen and added, and the
        // video is muted until it gets bound.
        videoCallWindow->notifyLocalVideoMuted(true);
        if (!mute)
            addSource(QStringLiteral("dshow_input"));
        return;
    }
    // The call camera stays the call's (its flag and the scene file
    // unchanged): only what goes to the student stops or comes back.
    callCameraOff = mute;
    videoCallWindow->notifyLocalVideoMuted(mute || !callCameraShown());
    if (!videoCallWindow->isInRoom())
        return;
    if (mute) {
        // The scene's camera takes its device back for the class picture.
        videoCallWindow->setLocalVideoReceiver(nullptr);
        localRtcSource->setActive(true);
    } else if (callCameraShown()) {
        localRtcSource->setActive(false);
        videoCallWindow->setLocalVideoReceiver(localRtcSource);
    }
}

// The call's side of the teacher's camera source: the call takes its frames
// while it is in its room, and hears when the camera is bound, changed,
// hidden or removed.
void LiveWindow::createCallCameraSource()
{
    auto *local = new RtcSource(0, nullptr);
    localRtcSource = local;
    connect(local, &RtcSource::beforeDetach, this, [this]() {
        if (videoCallWindow)
            videoCallWindow->notifyLocalVideoMuted(true);
        if (!localRtcSource)
            return;
        if (localRtcSource->source) {
            OBSDataAutoRelease settings = obs_source_get_settings(localRtcSource->source);
            obs_data_set_bool(settings, "rtc_source", false);
        }
        if (videoCallWindow && videoCallWindow->isInRoom()) {
            // The camera that leaves the call gets its device back.
            videoCallWindow->setLocalVideoReceiver(nullptr);
            localRtcSource->setActive(true);
        }
    });
    connect(local, &RtcSource::afterAttached, this, [this]() {
        // A camera newly chosen for the call is on.
        callCameraOff = false;
        if (videoCallWindow)
            videoCallWindow->notifyLocalVideoMuted(false);
        updateVideoCallDevice();
        if (videoCallWindow && videoCallWindow->isInRoom() && localRtcSource && localRtcSource->source) {
            localRtcSource->setActive(false);
            videoCallWindow->setLocalVideoReceiver(localRtcSource);
        }
    });
    connect(local, &RtcSource::removedFromScene, this, [this]() {
        if (localRtcSource)
            localRtcSource->setSceneItem(OBSSceneItem());
    });
    connect(local, &RtcSource::visibilityChanged, this, [this](bool visible) {
        if (!videoCallWindow || callCameraOff)
            return;
        videoCallWindow->notifyLocalVideoMuted(!visible);
        videoCallWindow->setLocalVideoReceiver(visible ? localRtcSource.data() : nullptr);
    });
    connect(local, &RtcSource::settingsChanged, this, &LiveWindow::updateVideoCallDevice);
    connect(local, &RtcSource::activateFailed, this, [this](OBSSource source) {
        QTimer::singleShot(200, this, [source]() { SceneCameras::pressButton(source, "do_activate"); });
    });
    connect(this, &BaseWindow::closed, local, &QObject::deleteLater);
}

// The student's camera source of the call.
void LiveWindow::createCallRemoteSource()
{
    auto *remote = new RtcSource(1, nullptr);
    remoteRtcSource = remote;
    connect(remote, &RtcSource::removedFromScene, this, [this]() {
        if (remoteRtcSource)
            remoteRtcSource->setSceneItem(OBSSceneItem());
    });
    connect(this, &BaseWindow::closed, remote, [this, remote]() {
        remote->deleteLater();
        if (videoCallWindow)
            videoCallWindow->setRemoteVideoReceiver(nullptr);
    });
}

bool LiveWindow::callCameraShown() const
{
    if (!localRtcSource || !localRtcSource->source || !localRtcSource->scene)
        return false;
    OBSSceneItemAutoRelease item = obs_scene_sceneitem_from_source(localRtcSource->scene, localRtcSource->source);
    return item && obs_sceneitem_visible(item);
}

void LiveWindow::bindRtcSource(OBSSceneItem item)
{
    if (!localRtcSource || !item)
        return;
    OBSDataAutoRelease settings = obs_source_get_settings(obs_sceneitem_get_source(item));
    if (obs_data_get_bool(settings, "rtc_source")) {
        localRtcSource->setSceneItem(item);
        return;
    }
    bool flagged = false;
    enumSceneItems(activeScene(false), [&](obs_sceneitem_t *each) {
        obs_source_t *source = obs_sceneitem_get_source(each);
        if (!SceneCameras::isCamera(source))
            return true;
        OBSDataAutoRelease s = obs_source_get_settings(source);
        flagged = obs_data_get_bool(s, "rtc_source");
        return !flagged;
    });
    if (!flagged)
        localRtcSource->setSceneItem(OBSSceneItem());
}

void LiveWindow::updateVideoCallDevice()
{
    if (!localRtcSource || !videoCallWindow)
        return;
    const QString id = localRtcSource->deviceId();
    if (id.isEmpty())
        return;
    videoCallWindow->setCurrentDevice(id);
    if (!videoCallWindow->setCurrentResolution(callCaptureSize(*localRtcSource)))
        videoCallWindow->setCurrentResolution(QSize(1280, 720));
}

void LiveWindow::openVideoCallWindow(bool open)
{
    if (!videoCallWindow)
        return;
    if (open) {
        QScreen *screen = videoCallWindow->screen();
        const QRect area = screen ? screen->availableGeometry() : QRect();
        videoCallWindow->move(area.right() - videoCallWindow->width() - 2, area.top() + 2);
        videoCallWindow->show();
    } else {
        videoCallWindow->hide();
    }
}

void LiveWindow::openRemoteCameraPreview(bool open)
{
    if (!videoCallWindow || !remoteRtcSource)
        return;
    if (!desktopShare.sharing()) {
        if (open) {
            if (remoteRtcSource->source)
                return;
            OBSSourceAutoRelease student = obs_source_create_private("zenta_video_call", "学生画面", nullptr);
            OBSScene scene = activeScene(false);
            if (!student || !scene)
                return;
            // It goes where it covers least of what the teacher placed.
            QList<QRectF> placed;
            enumSceneItems(scene, [&](obs_sceneitem_t *each) {
                if (obs_sceneitem_visible(each)) {
                    const std::pair<vec2, vec2> box = itemtransform::boxBounds(each);
                    placed << QRectF(QPointF(box.first.x, box.first.y), QPointF(box.second.x, box.second.y));
                }
                return true;
            });
            obs_video_info ovi = {};
            obs_get_video_info(&ovi);
            const QPointF corner = studentPlacement(QSizeF(ovi.base_width, ovi.base_height),
                                                    QSizeF(VideoCallWindow::kStudentSize), placed);
            struct Adding {
                obs_source_t *source;
                vec2 pos;
                OBSSceneItem item;
            } adding{student, {}, OBSSceneItem()};
            vec2_set(&adding.pos, float(corner.x()), float(corner.y()));
            obs_enter_graphics();
            obs_scene_atomic_update(
                scene,
                [](void *data, obs_scene_t *s) {
                    auto *a = static_cast<Adding *>(data);
                    obs_sceneitem_t *added = obs_scene_add(s, a->source);
                    obs_sceneitem_set_pos(added, &a->pos);
                    obs_sceneitem_set_visible(added, true);
                    a->item = added;
                },
                &adding);
            obs_leave_graphics();
            OBSSceneItem item = adding.item;
            remoteRtcSource->setSceneItem(item);
            videoCallWindow->setRemoteVideoReceiver(remoteRtcSource);
        } else {
            if (!remoteRtcSource->source)
                return;
            // From every scene that holds the picture, not only the one on
            // show: a frozen copy left elsewhere could never be removed.
            OBSSource bound = remoteRtcSource->source;
            obs_enum_scenes(
                [](void *data, obs_source_t *sceneSource) {
                    auto *student = static_cast<obs_source_t *>(data);
                    enumSceneItems(obs_scene_from_source(sceneSource), [student](obs_sceneitem_t *each) {
                        if (obs_sceneitem_get_source(each) == student)
                            obs_sceneitem_remove(each);
                        return true;
                    });
                    return true;
                },
                bound.Get());
            remoteRtcSource->setSceneItem(OBSSceneItem());
            videoCallWindow->setRemoteVideoReceiver(nullptr);
            // The source list shows the scene without the student.
            sceneItemsReordered(activeScene(false));
        }
        return;
    }
    if (open) {
        if (remoteRtcPreview)
            return;
        auto *preview = new RtcPreview(1, nullptr);
        preview->setAttribute(Qt::WA_DeleteOnClose);
        remoteRtcPreview = preview;
        connect(preview, &BaseWindow::closed, this, [this]() {
            if (videoCallWindow)
                videoCallWindow->setRemoteVideoReceiver(nullptr);
            if (localRtcPreview && localRtcPreview->isMaximizeChecked())
                localRtcPreview->setSiblingWidget(nullptr);
        });
        connect(preview, &BaseWindow::maximized, this, [this](bool maximize) {
            if (remoteRtcPreview)
                remoteRtcPreview->setSiblingWidget(maximize ? localRtcPreview.data() : nullptr);
        });
        if (liveBar)
            connect(liveBar, &LiveBar::beforeHide, preview, &QWidget::close);
        if (QAbstractButton *button = liveBarButton(liveBar, "cameraButton"))
            preview->move(popupPositionFor(button, preview, 2, 330, 27));
        preview->show();
        videoCallWindow->setRemoteVideoReceiver(preview);
        if (localRtcPreview && localRtcPreview->isMaximizeChecked())
            localRtcPreview->setSiblingWidget(preview);
    } else if (remoteRtcPreview) {
        remoteRtcPreview->setSiblingWidget(nullptr);
        remoteRtcPreview->close();
    }
}

void LiveWindow::openLocalCameraPreview(bool open)
{
    if (!open) {
        if (localRtcPreview) {
            localRtcPreview->setSiblingWidget(nullptr);
            localRtcPreview->close();
        }
        return;
    }
    if (localRtcPreview)
        return;
    OBSSourceAutoRelease picker = obs_source_create_private("dshow_input", "preview_camera", nullptr);
    if (!picker)
        return;
    OBSSource pickerSource(picker.Get());
    VexaBasicProperties *properties =
        openSourcePropertiesWindow(pickerSource, [this, pickerSource](OBSSource) { startLocalCameraPreview(pickerSource); });
    if (!properties)
        return;
    properties->setStayOnTop(true);
    QAbstractButton *cameraButton = liveBarButton(liveBar, "cameraButton");
    if (cameraButton)
        cameraButton->setChecked(true);
    connect(properties, &VexaBasicProperties::rejected, this, [this]() {
        if (QAbstractButton *button = liveBarButton(liveBar, "cameraButton"))
            button->setChecked(false);
    });
    if (liveBar)
        connect(liveBar, &LiveBar::beforeHide, properties, &QWidget::close);
}

void LiveWindow::startLocalCameraPreview(OBSSource picker)
{
    if (!videoCallWindow)
        return;
    OBSDataAutoRelease settings = obs_source_get_settings(picker);
    const QString id = RtcSource::deviceIdFromSetting(QString::fromUtf8(obs_data_get_string(settings, "video_device_id")));
    const QSize size = RtcSource::resolutionFromSettings(obs_data_get_int(settings, "res_type"),
                                                        QString::fromUtf8(obs_data_get_string(settings, "resolution")));
    if (!id.isEmpty())
        videoCallWindow->setCurrentDevice(id);
    if (!videoCallWindow->setCurrentResolution(size))
        videoCallWindow->setCurrentResolution(QSize(1280, 720));

    auto *preview = new RtcPreview(0, nullptr);
    preview->setAttribute(Qt::WA_DeleteOnClose);
    localRtcPreview = preview;
    connect(preview, &RtcPreview::flipXButtonClicked, videoCallWindow, &VideoCallWindow::flipXLocalVideo);
    connect(preview, &RtcPreview::flipYButtonClicked, videoCallWindow, &VideoCallWindow::flipYLocalVideo);
    connect(preview, &RtcPreview::deviceSelectButtonClicked, this, [this]() {
        if (localRtcPreview)
            localRtcPreview->close();
        QTimer::singleShot(200, this, [this]() { openLocalCameraPreview(true); });
    });
    connect(preview, &BaseWindow::maximized, this, [this](bool maximize) {
        if (localRtcPreview)
            localRtcPreview->setSiblingWidget(maximize ? remoteRtcPreview.data() : nullptr);
    });
    connect(preview, &BaseWindow::closed, this, [this]() {
        if (QAbstractButton *button = liveBarButton(liveBar, "cameraButton"))
            button->setChecked(false);
        if (videoCallWindow) {
            videoCallWindow->setLocalVideoReceiver(nullptr);
            videoCallWindow->flipXLocalVideo(false);
            videoCallWindow->flipYLocalVideo(false);
        }
        if (remoteRtcPreview && remoteRtcPreview->isMaximizeChecked())
            remoteRtcPreview->setSiblingWidget(nullptr);
    });
    if (liveBar)
        connect(liveBar, &LiveBar::beforeHide, preview, &QWidget::close);
    if (QAbstractButton *button = liveBarButton(liveBar, "cameraButton"))
        preview->move(popupPositionFor(button, preview, 2, 0, 27));
    preview->show();
    videoCallWindow->setLocalVideoReceiver(preview);
    if (remoteRtcPreview && remoteRtcPreview->isMaximizeChecked())
        remoteRtcPreview->setSiblingWidget(preview);
}

void LiveWindow::hideAllCameras(bool hide)
{
    sceneCameras.setActive(sceneTabBar->scenes(), !hide);
}
