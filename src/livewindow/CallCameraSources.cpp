#include "CallCameraSources.h"

#include "SceneCameras.h"
#include "StudentPlacement.h"
#include "scene/ItemTransform.h"
#include "tools/RtcSource.h"
#include "tools/VideoCallWindow.h"
#include "widgets/IClassWindow.h"
#include "widgets/ObsQtTypes.h"

#include <QList>
#include <QRectF>
#include <QTimer>

#include <utility>

namespace {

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

CallCameraSources::CallCameraSources(IClassWindow &window, QObject *parent) : QObject(parent), window(window) {}

void CallCameraSources::create(VideoCallWindow *callWindow)
{
    call = callWindow;
    createLocal();
    createRemote();
}

RtcSource *CallCameraSources::local() const
{
    return localSource.data();
}

RtcSource *CallCameraSources::remote() const
{
    return remoteSource.data();
}

bool CallCameraSources::bound() const
{
    return localSource && localSource->source;
}

// The call's side of the teacher's camera source: the call takes its frames
// while it is in its room, and hears when the camera is bound, changed,
// hidden or removed.
void CallCameraSources::createLocal()
{
    auto *local = new RtcSource(0, nullptr);
    localSource = local;
    connect(local, &RtcSource::beforeDetach, this, [this]() {
        if (call)
            call->notifyLocalVideoMuted(true);
        if (!localSource)
            return;
        if (localSource->source) {
            OBSDataAutoRelease settings = obs_source_get_settings(localSource->source);
            obs_data_set_bool(settings, "rtc_source", false);
        }
        if (call && call->isInRoom()) {
            // The camera that leaves the call gets its device back.
            takeBackDevice();
        }
    });
    connect(local, &RtcSource::afterAttached, this, [this]() {
        // A camera newly chosen for the call is on.
        cameraOff = false;
        if (call)
            call->notifyLocalVideoMuted(false);
        updateDevice();
        if (call && call->isInRoom() && bound())
            giveDeviceToCall();
    });
    connect(local, &RtcSource::removedFromScene, this, [this]() {
        if (localSource)
            localSource->setSceneItem(OBSSceneItem());
    });
    connect(local, &RtcSource::visibilityChanged, this, [this](bool visible) {
        if (!call || cameraOff)
            return;
        call->notifyLocalVideoMuted(!visible);
        call->setLocalVideoReceiver(visible ? localSource.data() : nullptr);
    });
    connect(local, &RtcSource::settingsChanged, this, &CallCameraSources::updateDevice);
    connect(local, &RtcSource::activateFailed, this, [this](OBSSource source) {
        QTimer::singleShot(200, this, [source]() { SceneCameras::pressButton(source, "do_activate"); });
    });
}

// The student's camera source of the call.
void CallCameraSources::createRemote()
{
    auto *remote = new RtcSource(1, nullptr);
    remoteSource = remote;
    connect(remote, &RtcSource::removedFromScene, this, [this]() {
        if (remoteSource)
            remoteSource->setSceneItem(OBSSceneItem());
    });
}

bool CallCameraSources::shown() const
{
    if (!bound() || !localSource->scene)
        return false;
    OBSSceneItemAutoRelease item = obs_scene_sceneitem_from_source(localSource->scene, localSource->source);
    return item && obs_sceneitem_visible(item);
}

void CallCameraSources::bind(OBSSceneItem item)
{
    if (!localSource || !item)
        return;
    OBSDataAutoRelease settings = obs_source_get_settings(obs_sceneitem_get_source(item));
    if (obs_data_get_bool(settings, "rtc_source")) {
        localSource->setSceneItem(item);
        return;
    }
    bool flagged = false;
    for (const OBSSceneItem &each : sceneItems(window.sceneForNewSources())) {
        obs_source_t *source = obs_sceneitem_get_source(each);
        if (!SceneCameras::isCamera(source))
            continue;
        OBSDataAutoRelease s = obs_source_get_settings(source);
        flagged = obs_data_get_bool(s, "rtc_source");
        if (flagged)
            break;
    }
    if (!flagged)
        localSource->setSceneItem(OBSSceneItem());
}

void CallCameraSources::updateDevice()
{
    if (!localSource || !call)
        return;
    const QString id = localSource->deviceId();
    if (id.isEmpty())
        return;
    call->setCurrentDevice(id);
    if (!call->setCurrentResolution(callCaptureSize(*localSource)))
        call->setCurrentResolution(QSize(1280, 720));
}

bool CallCameraSources::setOff(bool off)
{
    if (!bound()) {
        call->notifyLocalVideoMuted(true);
        return false;
    }
    // The call camera stays the call's (its flag and the scene file
    // unchanged): only what goes to the student stops or comes back.
    cameraOff = off;
    call->notifyLocalVideoMuted(off || !shown());
    if (!call->isInRoom())
        return true;
    if (off) {
        // The scene's camera takes its device back for the class picture.
        takeBackDevice();
    } else if (shown()) {
        giveDeviceToCall();
    }
    return true;
}

void CallCameraSources::enterRoom()
{
    if (cameraOff || !bound())
        return;
    // The camera goes from the scene to the call, whose frames feed the
    // same source, at the size it has there.
    if (const QSize size = callCaptureSize(*localSource); size.isValid())
        call->setCurrentResolution(size);
    giveDeviceToCall();
}

void CallCameraSources::giveDeviceToCall()
{
    localSource->setActive(false);
    call->setLocalVideoReceiver(localSource);
}

void CallCameraSources::takeBackDevice()
{
    call->setLocalVideoReceiver(nullptr);
    if (localSource)
        localSource->setActive(true);
}

void CallCameraSources::endCall(bool tell)
{
    if (std::exchange(cameraOff, false) && tell)
        call->notifyLocalVideoMuted(!bound());
}

bool CallCameraSources::addStudent()
{
    if (remoteSource->source)
        return false;
    OBSSourceAutoRelease student = obs_source_create_private("zenta_video_call", "学生画面", nullptr);
    OBSScene scene = window.sceneForNewSources();
    if (!student || !scene)
        return false;
    // It goes where it covers least of what the teacher placed.
    QList<QRectF> placed;
    for (const OBSSceneItem &each : sceneItems(scene)) {
        if (obs_sceneitem_visible(each)) {
            const std::pair<vec2, vec2> box = itemtransform::boxBounds(each);
            placed << QRectF(QPointF(box.first.x, box.first.y), QPointF(box.second.x, box.second.y));
        }
    }
    obs_video_info ovi = {};
    obs_get_video_info(&ovi);
    const QPointF corner =
        studentPlacement(QSizeF(ovi.base_width, ovi.base_height), QSizeF(VideoCallWindow::kStudentSize), placed);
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
    remoteSource->setSceneItem(item);
    call->setRemoteVideoReceiver(remoteSource);
    return true;
}

bool CallCameraSources::removeStudent()
{
    if (!remoteSource->source)
        return false;
    // From every scene that holds the picture, not only the one on show: a
    // frozen copy left elsewhere could never be removed.
    OBSSource bound = remoteSource->source;
    obs_enum_scenes(
        [](void *data, obs_source_t *sceneSource) {
            auto *student = static_cast<obs_source_t *>(data);
            for (const OBSSceneItem &each : sceneItems(obs_scene_from_source(sceneSource))) {
                if (obs_sceneitem_get_source(each) == student)
                    obs_sceneitem_remove(each);
            }
            return true;
        },
        bound.Get());
    remoteSource->setSceneItem(OBSSceneItem());
    call->setRemoteVideoReceiver(nullptr);
    return true;
}

void CallCameraSources::close()
{
    if (localSource)
        localSource->deleteLater();
    if (remoteSource) {
        remoteSource->deleteLater();
        if (call)
            call->setRemoteVideoReceiver(nullptr);
    }
}

void CallCameraSources::release()
{
    if (localSource)
        localSource->release();
    if (remoteSource)
        remoteSource->release();
}

void CallCameraSources::destroy()
{
    delete localSource.data();
    delete remoteSource.data();
}
