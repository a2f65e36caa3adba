// The video call of the class window: the call window, what it asks of the
// call camera and the student's picture (CallCameraSources), and the
// floating call previews.

#include "LiveWindow.h"
#include "PopupPlacement.h"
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

namespace {

// Null when there is no live bar or it has no button with that object name, so callers test the
// result before they use it.
QAbstractButton *liveBarButton(LiveBar *bar, const char *name)
{
    return bar ? bar->findChild<QAbstractButton *>(name) : nullptr;
}

} // namespace

// Makes the call window at most once: while one exists, a further call changes nothing. The window
// is stored in videoCallWindow before the handlers are connected, because they reach it through
// that pointer and not through an argument.
void LiveWindow::createVideoCallWindow()
{
    if (videoCallWindow)
        return;
    // Without a parent the call is a top-level window of its own that Qt does not delete along
    // with the class window. It goes when it is closed, and the QPointer then turns null, which is
    // what the tests of videoCallWindow in the other methods rely on.
    auto *call = new VideoCallWindow(classId, QString(), QSize(), nullptr);
    call->setAttribute(Qt::WA_DeleteOnClose);
    videoCallWindow = call;

    connectCallRoom(call);
    connectCallCameraRequests(call);
    connect(call, &VideoCallWindow::requestShowRemoteVideo, this, &LiveWindow::openRemoteCameraPreview);
    // The live bar's button follows the window's real visibility, whichever way it was shown or
    // hidden.
    connect(call, &VideoCallWindow::visibilityChanged, this, [this](bool visible) {
        if (QAbstractButton *button = liveBarButton(liveBar, "videoCallButton"))
            button->setChecked(visible);
    });
    connect(this, &BaseWindow::closed, call, &VideoCallWindow::reallyClose);
    // Camera watches end with the window, not only by their timers.
    connect(this, &BaseWindow::closed, &sceneCameras, &SceneCameras::endWatches);
    callCamera.create(call);
    // Qt runs slots in the order they were connected, so when the class closes, the call window is
    // told to close before the call camera is.
    connect(this, &BaseWindow::closed, this, [this]() { callCamera.close(); });
}

// Which of the class picture and the call has the teacher's camera, as the
// call enters and leaves its room and after it found the device taken.
void LiveWindow::connectCallRoom(VideoCallWindow *call)
{
    connect(call, &VideoCallWindow::enteredRoom, this, [this]() {
        // The call's microphone follows the class microphone.
        videoCallWindow->muteLocalAudio(microphoneDevice.muted());
        // During a desktop share the teacher's picture belongs to the floating preview, so the
        // scene's call camera stays out of the room.
        if (!desktopShare.sharing())
            callCamera.enterRoom();
    });
    connect(call, &VideoCallWindow::exitedRoom, this, [this]() {
        if (desktopShare.sharing()) {
            if (localRtcPreview)
                videoCallWindow->setLocalVideoReceiver(localRtcPreview);
        } else {
            callCamera.takeBackDevice();
        }
        // Must come before endCall: openRemoteCameraPreview does nothing once callCamera.remote()
        // is null. It closes the floating window during a share and otherwise takes the student
        // out of the scene.
        openRemoteCameraPreview(false);
        callCamera.endCall(!desktopShare.sharing());
    });
    connect(call, &VideoCallWindow::cameraOccupied, this, [this]() {
        // The call window can be gone when the 200 ms are over, hence the new test. The receiver
        // is first cleared and then set again, to the floating preview during a share (null if
        // none is open) or else to the scene's call camera.
        QTimer::singleShot(200, this, [this]() {
            if (!videoCallWindow)
                return;
            videoCallWindow->setLocalVideoReceiver(nullptr);
            if (desktopShare.sharing())
                videoCallWindow->setLocalVideoReceiver(localRtcPreview);
            else
                videoCallWindow->setLocalVideoReceiver(callCamera.local());
        });
    });
}

// What the call asks of the teacher's camera: whether it is off, and to turn
// it off or on.
void LiveWindow::connectCallCameraRequests(VideoCallWindow *call)
{
    connect(call, &VideoCallWindow::requestQueryTeacherVideoMutability, this, [this]() {
        // During a share an open floating preview is what counts as camera on: with none open the
        // answer is muted, whatever state the call camera in the scene has.
        const bool muted = desktopShare.sharing() ? !localRtcPreview : callCamera.muted();
        videoCallWindow->notifyLocalVideoMuted(muted);
    });
    connect(call, &VideoCallWindow::requestMuteLocalVideo, this, [this](bool mute) {
        if (desktopShare.sharing()) {
            // Turning the camera on here only opens the device choice; the picture follows once
            // that is accepted.
            openLocalCameraPreview(!mute);
            return;
        }
        // No call camera in the class: one is chosen and added.
        if (!callCamera.setOff(mute) && !mute)
            addSource(QStringLiteral("dshow_input"));
    });
}

void LiveWindow::openVideoCallWindow(bool open)
{
    if (!videoCallWindow)
        return;
    if (open) {
        QScreen *screen = videoCallWindow->screen();
        const QRect area = screen ? screen->availableGeometry() : QRect();
        // Top right corner with a gap of 2. QRect::right() is left + width - 1, so on an area 1920
        // wide starting at 0, a window 300 wide goes to x = 1919 - 300 - 2 = 1617.
        videoCallWindow->move(area.right() - videoCallWindow->width() - 2, area.top() + 2);
        videoCallWindow->show();
    } else {
        // Hidden, not closed: closing would delete the window together with its connections.
        videoCallWindow->hide();
    }
}

// Shows or removes the student's picture in one of two places: as a source in the scene, or in a
// floating window while the desktop is shared. Repeated calls do no harm, since an open preview is
// kept and a missing one is not closed.
void LiveWindow::openRemoteCameraPreview(bool open)
{
    if (!videoCallWindow || !callCamera.remote())
        return;
    if (!desktopShare.sharing()) {
        if (open) {
            callCamera.addStudent();
        } else if (callCamera.removeStudent()) {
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
        // The preview deletes itself on closing, so the call must stop using it as receiver and a
        // maximized local preview must give it up as sibling.
        connect(preview, &BaseWindow::closed, this, [this]() {
            if (videoCallWindow)
                videoCallWindow->setRemoteVideoReceiver(nullptr);
            if (localRtcPreview && localRtcPreview->isMaximizeChecked())
                localRtcPreview->setSiblingWidget(nullptr);
        });
        // A maximized preview holds the other one as its sibling, and gives it up when it is
        // restored. With no local preview open, the sibling is simply null.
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
        // A local preview maximized earlier found no remote one to take as sibling, so it is
        // handed over now.
        if (localRtcPreview && localRtcPreview->isMaximizeChecked())
            localRtcPreview->setSiblingWidget(preview);
    } else if (remoteRtcPreview) {
        // The sibling is released first; the closed handler above then detaches the receiver.
        remoteRtcPreview->setSiblingWidget(nullptr);
        remoteRtcPreview->close();
    }
}

// Opening happens in two steps: this method shows the properties of a temporary camera source, and
// startLocalCameraPreview makes the preview after they are accepted. Closing needs only the
// preview itself.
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
    // A second reference, copied into the callback below. The auto-release one ends with this
    // method, while the source must live until the choice is accepted.
    OBSSource pickerSource(picker.Get());
    VexaBasicProperties *properties =
        openSourcePropertiesWindow(pickerSource, [this, pickerSource](OBSSource) { startLocalCameraPreview(pickerSource); });
    if (!properties)
        return;
    properties->setStayOnTop(true);
    QAbstractButton *cameraButton = liveBarButton(liveBar, "cameraButton");
    // Checked already while the choice is open. A rejection unchecks it; after acceptance it stays
    // checked until the preview closes.
    if (cameraButton)
        cameraButton->setChecked(true);
    connect(properties, &VexaBasicProperties::rejected, this, [this]() {
        if (QAbstractButton *button = liveBarButton(liveBar, "cameraButton"))
            button->setChecked(false);
    });
    if (liveBar)
        connect(liveBar, &LiveBar::beforeHide, properties, &QWidget::close);
}

// Reads device and resolution from the picker's settings and applies them to the call, which
// delivers the picture; the picker itself is never shown in the preview.
void LiveWindow::startLocalCameraPreview(OBSSource picker)
{
    if (!videoCallWindow)
        return;
    OBSDataAutoRelease settings = obs_source_get_settings(picker);
    const QString id = RtcSource::deviceIdFromSetting(QString::fromUtf8(obs_data_get_string(settings, "video_device_id")));
    const QSize size = RtcSource::resolutionFromSettings(obs_data_get_int(settings, "res_type"),
                                                        QString::fromUtf8(obs_data_get_string(settings, "resolution")));
    // An empty id leaves the call on the device it has.
    if (!id.isEmpty())
        videoCallWindow->setCurrentDevice(id);
    // When the call refuses the chosen size, 1280x720 is requested instead.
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
        // openLocalCameraPreview(true) returns at once while localRtcPreview is set. The delay
        // gives the closed preview time to be deleted, which clears the pointer.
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
            // The flips are made on the call window and would outlast this preview, so both are
            // reset for the next one.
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
    // The same late pairing as for the remote preview: one that was maximized before this window
    // existed gets its sibling here.
    if (remoteRtcPreview && remoteRtcPreview->isMaximizeChecked())
        remoteRtcPreview->setSiblingWidget(preview);
}

// The flag is inverted, as hiding means inactive, and it goes to the scenes of the tab bar, not
// just to the one on show.
void LiveWindow::hideAllCameras(bool hide)
{
    sceneCameras.setActive(sceneTabBar->scenes(), !hide);
}
