// The video call of the class window: the call window, the call camera of
// the scene, the student's picture and the floating call previews.

#include "LiveWindow.h"
#include "scene/SceneTabBar.h"
#include "tools/LiveBar.h"
#include "tools/RtcSource.h"
#include "tools/VideoCallWindow.h"

#include <QPushButton>
#include <QScreen>
#include <QTimer>

#include <cstring>

void LiveWindow::createVideoCallWindow()
{
    if (videoCallWindow)
        return;
    auto *call = new VideoCallWindow(classId, QString(), QSize(), nullptr);
    call->setAttribute(Qt::WA_DeleteOnClose);
    videoCallWindow = call;
    connect(this, &BaseWindow::closed, call, &VideoCallWindow::reallyClose);
    connect(call, &VideoCallWindow::visibilityChanged, this, [this](bool visible) {
        if (!liveBar)
            return;
        if (auto *button = liveBar->findChild<QPushButton *>("videoCallButton"))
            button->setChecked(visible);
    });

    auto *local = new RtcSource(0, nullptr);
    localRtcSource = local;
    connect(this, &BaseWindow::closed, local, &QObject::deleteLater);
    connect(this, &QObject::destroyed, local, &QObject::deleteLater);
    connect(local, &RtcSource::beforeDetach, this, [this]() {
        if (videoCallWindow)
            videoCallWindow->notifyLocalVideoMuted(true);
        if (localRtcSource && localRtcSource->source) {
            OBSDataAutoRelease settings = obs_source_get_settings(localRtcSource->source);
            obs_data_set_bool(settings, "rtc_source", false);
        }
    });
    connect(local, &RtcSource::afterAttached, this, [this]() {
        if (videoCallWindow)
            videoCallWindow->notifyLocalVideoMuted(false);
        updateVideoCallDevice();
    });
    connect(local, &RtcSource::removedFromScene, this, [this]() {
        if (localRtcSource)
            localRtcSource->setSceneItem(OBSSceneItem());
    });
    connect(local, &RtcSource::settingsChanged, this, &LiveWindow::updateVideoCallDevice);
    connect(local, &RtcSource::activateFailed, this, [this](OBSSource source) {
        QTimer::singleShot(200, this, [source]() {
            obs_properties_t *props = obs_source_properties(source);
            if (obs_property_t *button = props ? obs_properties_get(props, "do_activate") : nullptr)
                obs_property_button_clicked(button, source);
            obs_properties_destroy(props);
        });
    });

    auto *remote = new RtcSource(1, nullptr);
    remoteRtcSource = remote;
    connect(this, &QObject::destroyed, remote, &QObject::deleteLater);
    connect(this, &BaseWindow::closed, remote, [this, remote]() {
        remote->deleteLater();
        if (videoCallWindow)
            videoCallWindow->setRemoteVideoReceiver(nullptr);
    });
    connect(remote, &RtcSource::removedFromScene, this, [this]() {
        if (remoteRtcSource)
            remoteRtcSource->setSceneItem(OBSSceneItem());
    });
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
        if (std::strcmp(obs_source_get_unversioned_id(source), "dshow_input") != 0)
            return true;
        OBSDataAutoRelease s = obs_source_get_settings(source);
        flagged = flagged || obs_data_get_bool(s, "rtc_source");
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
    if (!videoCallWindow->setCurrentResolution(localRtcSource->resolution()))
        videoCallWindow->setCurrentResolution(QSize(1280, 720));
}

void LiveWindow::openVideoCallWindow(bool open)
{
    if (!videoCallWindow)
        return;
    if (open) {
        const QRect area = videoCallWindow->screen() ? videoCallWindow->screen()->availableGeometry() : QRect();
        videoCallWindow->move(area.right() - videoCallWindow->width() - 2, area.top() + 2);
        videoCallWindow->show();
    } else {
        videoCallWindow->hide();
    }
}

void LiveWindow::hideAllCameras(bool hide)
{
    for (const OBSScene &scene : sceneTabBar->scenes()) {
        enumSceneItems(scene, [hide](obs_sceneitem_t *item) {
            obs_source_t *source = obs_sceneitem_get_source(item);
            if (std::strcmp(obs_source_get_unversioned_id(source), "dshow_input") != 0)
                return true;
            obs_properties_t *props = obs_source_properties(source);
            if (obs_property_t *button = props ? obs_properties_get(props, hide ? "do_deactivate" : "do_activate")
                                               : nullptr)
                obs_property_button_clicked(button, source);
            obs_properties_destroy(props);
            return true;
        });
    }
}

void LiveWindow::openLocalCameraPreview(bool) {}
void LiveWindow::openRemoteCameraPreview(bool) {}
