/*
 * Runs the teacher's side of a video call with one student, steered by a web page. The page calls
 * a bridge object on the web channel, the window turns those calls into requests to the shared
 * cloud instance, and the cloud's callbacks change the call state and report it back to the page.
 * Entering and leaving are requests whose outcome arrives later in onEnterRoom and onExitRoom.
 * Pictures come in on another thread, so they pass atomics and a mutex and are queued to the GUI
 * thread, where the current receiver gets them. The first student picture decides who the student
 * is, and reception from the others then stops.
 */
#include "VideoCallWindow.h"

#include "app/Settings.h"
#include "app/ZentaApp.h"
#include "widgets/ErrorToast.h"
#include "app/LocaleQText.h"
#include "widgets/PromptDialog.h"
#include "platform/imagesize.h"
#include "widgets/BaseDialog.h"

#include <QCloseEvent>
#include <QDebug>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>
#include <QWebChannel>
#include <QWebEnginePage>

#include <cstring>
#include <utility>

namespace {
// Frames waiting for the GUI thread, per stream; more are dropped rather
// than piled up behind a busy window.
constexpr int kMaxPendingFrames = 2;
// A page asked to hang up that does not, within this, is not waited for.
constexpr int kHangUpMs = 3000;
} // namespace

// ---- bridge ------------------------------------------------------------------

VideoCallWindowDelegate::VideoCallWindowDelegate(VideoCallWindow *window) : QObject(window), window(window) {}

// Passes the page's JSON on unread; enterRoom does the checking.
void VideoCallWindowDelegate::setRoomInfo(QString roomInfo)
{
    window->enterRoom(roomInfo);
}

// Pages call published methods by name, so this spelling is part of the contract with the page.
// notifyLocalVideoMuted is the way a mute state travels back to it.
void VideoCallWindowDelegate::requestQureyTeacherVideoMutability()
{
    emit window->requestQueryTeacherVideoMutability();
}

// Nothing is muted here: the signal leaves that to whoever is connected to the window.
void VideoCallWindowDelegate::muteTeacherVideo(bool mute)
{
    emit window->requestMuteLocalVideo(mute);
}

// Acts on the student accepted at that moment. acceptStudent unmutes the next one, so a mute does
// not carry over into a later call.
void VideoCallWindowDelegate::muteStudent(bool mute)
{
    window->muteRemoteAudio(mute);
}

// Hiding leaves the page loaded and a running call connected; ending the call takes exitRoom.
void VideoCallWindowDelegate::close()
{
    window->hide();
}

// The page's way to hang up, and the answer that notifyClose waits for.
void VideoCallWindowDelegate::exitRoom()
{
    window->exitRoom();
}

// ---- window --------------------------------------------------------------------

VideoCallWindow::VideoCallWindow(int classId, QString, QSize, QWidget *parent)
    : BaseWebpage(parent), cloud(zcall::sharedCloudInstance())
{
    setTitle(localeQText("SideBar.VideoCall"));
    setFixedSize(300, 332);
    setResizeable(false);
    setStayOnTop(true);

    delegate = new VideoCallWindowDelegate(this);
    if (ZentaApp *app = zentaApp(); app && app->webChannel)
        app->webChannel->registerObject(QStringLiteral("videoCallWindow"), delegate);
    // Loaded after the bridge object is registered, so that the page finds it as soon as its
    // scripts look for it.
    load(teacherWebBase() + QStringLiteral("videoCall/") + QString::number(classId));

    cloud->addCallback(this);
    // RGBA32 means four bytes per pixel, which the length check and the copying in
    // onRenderVideoFrame count on.
    cloud->setLocalVideoRenderCallback(zcall::PixelFormat::RGBA32, zcall::BufferType::Buffer, this);
    // Remote video is started by hand in onUserVideoAvailable, while remote audio is only muted or
    // unmuted in this class, not started.
    cloud->setDefaultStreamRecvMode(true, false);
    updateDeviceList();

    // Started by notifyClose and stopped by onExitRoom, so it fires only when no exit was reported
    // within the interval.
    hangUpTimer.setSingleShot(true);
    hangUpTimer.setInterval(kHangUpMs);
    connect(&hangUpTimer, &QTimer::timeout, this, [this]() {
        if (inRoom || entering) {
            qWarning("[VideoCallWindow] the page did not hang up: the call ends here");
            exitRoom();
        }
    });
}

VideoCallWindow::~VideoCallWindow()
{
    // Going during a call leaves the room at once: the student is told now,
    // not when the room server times the session out.
    if (inRoom || entering)
        cloud->exitRoom();
    // The order matters: media stops first, then the callbacks to this object are taken back, and
    // the shared instance is destroyed last, because the cloud pointer must not be used after
    // that. Frames already queued for deliverFrame are dropped by Qt together with this object.
    cloud->stopLocalPreview();
    cloud->stopLocalAudio();
    // After these no frame callback runs or starts.
    cloud->stopAllRemoteView();
    cloud->muteAllRemoteAudio(true);
    cloud->setLocalVideoRenderCallback(zcall::PixelFormat::Unknown, zcall::BufferType::Unknown, nullptr);
    if (!remoteUserId.isEmpty())
        cloud->setRemoteVideoRenderCallback(remoteUserId.toUtf8().constData(), zcall::PixelFormat::Unknown,
                                            zcall::BufferType::Unknown, nullptr);
    cloud->removeCallback(this);
    zcall::destroySharedCloudInstance();
    // The delegate is a child of the window and still exists here; children are deleted only after
    // this body has run.
    if (ZentaApp *app = zentaApp(); app && app->webChannel)
        app->webChannel->deregisterObject(delegate);
}

// Only logs the cameras and keeps nothing. The collection is released after the last read, since
// the names are read out of it.
void VideoCallWindow::updateDeviceList()
{
    qDebug("updateDeviceList");
    zcall::DeviceCollection *cameras = cloud->getDeviceManager()->getDevicesList(zcall::DeviceType::Camera);
    if (!cameras)
        return;
    for (uint32_t i = 0; i < cameras->getCount(); ++i)
        qDebug("%s: %s", cameras->getDeviceName(i), cameras->getDevicePID(i));
    cameras->release();
}

// Expects an object whose "value" is itself an object, such as
// {"value":{"sdkAppID":"12","roomID":"7"}}. A missing field reads as an empty string, and so does
// one that is not a JSON string: an sdkAppID written as a bare number would end up as 0.
void VideoCallWindow::enterRoom(QString roomInfo)
{
    const QJsonDocument doc = QJsonDocument::fromJson(roomInfo.toUtf8());
    const QJsonValue value = doc.isObject() ? doc.object().value("value") : QJsonValue();
    if (!value.isObject()) {
        qDebug("[VideoCallWindow::enterRoom] invalid roomInfo!");
        return;
    }
    // "entering" covers the gap between the request and onEnterRoom, when inRoom is still false;
    // without it a second request could start in between.
    if (inRoom || entering) {
        qDebug("[VideoCallWindow::enterRoom] already in the room or entering it");
        return;
    }
    const QJsonObject info = value.toObject();
    // These byte arrays are named locals because the parameters below only point into them; they
    // must live until cloud->enterRoom has returned.
    const QByteArray appId = info.value("sdkAppID").toString().toUtf8();
    const QByteArray roomId = info.value("roomID").toString().toUtf8();
    const QByteArray userId = info.value("userID").toString().toUtf8();
    const QByteArray userSig = info.value("userSig").toString().toUtf8();
    // The id the platform gave the teacher in the room (the student pages
    // know the teacher by it), when it gives one.
    const QByteArray publisherId = info.value("publisherID").toString().toUtf8();
    // The platform may say where its room server is; only a web address is taken.
    const QUrl server(info.value("server").toString());
    if (server.isValid() && (server.scheme() == "http" || server.scheme() == "https") && !server.host().isEmpty())
        cloud->setServerUrl(server.toString().toUtf8().constData());

    zcall::EnterRoomParams params;
    params.sdkAppId = appId.toUInt(nullptr, 10);
    params.userId = userId.constData();
    params.userSig = userSig.constData();
    // The room is named by the string id; the numeric one stays 0.
    params.roomId = 0;
    params.strRoomId = roomId.constData();
    params.role = zcall::Role::Anchor;
    params.publisherId = publisherId.isEmpty() ? nullptr : publisherId.constData();
    // Set before the request, so that a result reported from within cloud->enterRoom is not
    // overwritten afterwards. What the last call left behind is reset here too, including the
    // once-a-call microphone warning.
    entering = true;
    micWarningShown = false;
    remoteUserId.clear();
    present.clear();
    cloud->enterRoom(params, zcall::AppScene::Live);
}

// Only asks to leave. inRoom and the rest stay as they are until onExitRoom undoes them.
void VideoCallWindow::exitRoom()
{
    cloud->exitRoom();
}

// Codes without a text of their own fall to the default, which puts the number into the message.
QString VideoCallWindow::callErrorText(int code)
{
    switch (code) {
    case zcall::ErrInvalidSignature:
        return localeQText("VideoCallWindow.Error.BadSignature");
    case zcall::ErrRoomNotFound:
        return localeQText("VideoCallWindow.Error.NoRoom");
    case zcall::ErrServerUnreachable:
        return localeQText("VideoCallWindow.Error.NoServer");
    case zcall::ErrServerLost:
        return localeQText("VideoCallWindow.Error.Lost");
    case zcall::ErrUserAlreadyInRoom:
        return localeQText("VideoCallWindow.Error.AlreadyIn");
    case zcall::ErrInvalidParameter:
        return localeQText("VideoCallWindow.Error.Incomplete");
    case zcall::ErrMediaConnectFailed:
        return localeQText("VideoCallWindow.Error.MediaConnect");
    default:
        return localeQText("VideoCallWindow.Error.Code").arg(code);
    }
}

// An empty result means an ending that needs no explanation; onExitRoom then tells the teacher
// nothing.
QString VideoCallWindow::callEndText(int exitReason)
{
    switch (exitReason) {
    case zcall::ExitKicked:
        return localeQText("VideoCallWindow.Error.Kicked");
    case zcall::ExitRoomDismissed:
        return localeQText("VideoCallWindow.Error.RoomClosed");
    case zcall::ExitServerLost:
        return callErrorText(zcall::ErrServerLost);
    case zcall::ExitConnectFailed:
        return callErrorText(zcall::ErrMediaConnectFailed);
    default:
        return QString();
    }
}

void VideoCallWindow::tellTeacher(int code, const QString &text)
{
    emit delegate->videoCallError(code, text);
    showErrorToast(this, text);
}

// Negative results are error codes, anything else is success. "entering" is cleared in both cases,
// so a failed attempt can be repeated.
void VideoCallWindow::onEnterRoom(int64_t result)
{
    entering = false;
    if (result < 0) {
        // Not in the room: the page and the teacher are told why.
        qDebug("[VideoCallWindow] enterRoom failed: %lld", (long long)result);
        tellTeacher(int(result), callErrorText(int(result)));
        return;
    }
    // Off for the length of the call; onExitRoom turns it on again.
    setRefreshButtonEnabled(false);
    cloud->startLocalAudio(zcall::AudioQuality::Default);
    inRoom = true;
    // The page says 连麦中 once the media connects (onSendFirstLocalVideoFrame).
    emit enteredRoom();
}

// State 1 tells the page that the call is connected. The check keeps a late event, after the room
// was left, from setting the page back to connected.
void VideoCallWindow::onSendFirstLocalVideoFrame(zcall::StreamType)
{
    if (inRoom)
        emit delegate->videoCallStateChange(1);
}

// The one place where the state of a call is undone, whoever ended it: the page, the student's
// leaving, the timer or the server.
void VideoCallWindow::onExitRoom(int reason)
{
    setRefreshButtonEnabled(true);
    cloud->stopLocalAudio();
    hangUpTimer.stop();
    inRoom = false;
    entering = false;
    // The student joins the candidates so that one loop stops all reception. The exchange empties
    // the set before the loop runs, which therefore walks its own copy.
    if (!remoteUserId.isEmpty())
        candidates.insert(remoteUserId);
    for (const QString &id : std::exchange(candidates, {}))
        stopReceiving(id);
    present.clear();
    remoteUserId.clear();
    {
        // The frame thread reads this name under the same mutex. Once it is empty, the next
        // student picture starts the choice anew.
        QMutexLocker lock(&studentMutex);
        studentForFrames.clear();
    }
    emit delegate->videoCallStateChange(0);
    // After the state, so that the page keeps the reason on show.
    const QString text = callEndText(reason);
    // The page gets the matching error code for a lost server or a failed connection, and 0 for
    // the other endings that have a text.
    if (!text.isEmpty())
        tellTeacher(reason == zcall::ExitServerLost     ? int(zcall::ErrServerLost)
                    : reason == zcall::ExitConnectFailed ? int(zcall::ErrMediaConnectFailed)
                                                         : 0,
                    text);
    emit exitedRoom();
    // The wish to hide is used up here, so a later call that ends by itself leaves the window
    // open.
    if (std::exchange(hideAfterExit, false))
        hide();
}

void VideoCallWindow::onRemoteUserEnterRoom(const char *userId)
{
    qDebug("[VideoCallWindow] %s entered the room", userId);
    present.insert(QString::fromUtf8(userId));
}

// Reverses what onUserVideoAvailable set up for a user: the frame callback first, then the view.
void VideoCallWindow::stopReceiving(const QString &userId)
{
    const QByteArray id = userId.toUtf8();
    cloud->setRemoteVideoRenderCallback(id.constData(), zcall::PixelFormat::Unknown, zcall::BufferType::Unknown,
                                        nullptr);
    cloud->stopRemoteView(id.constData(), zcall::StreamType::Main);
}

// Runs on the GUI thread, queued by the first student picture. By then the call may be over, a
// student chosen or the candidate gone, so all three are checked again. acceptPending is cleared
// before that, which lets a later picture try again after a refusal. With candidates A and B and a
// picture from A, A is kept and unmuted, while B is stopped and muted.
void VideoCallWindow::acceptStudent(const QString &userId)
{
    acceptPending = false;
    if (!inRoom || !remoteUserId.isEmpty() || !candidates.contains(userId))
        return;
    remoteUserId = userId;
    {
        // The same id is kept twice: remoteUserId is used without a lock by the call handling,
        // studentForFrames is the copy the frame thread may read under the mutex. Both must change
        // together.
        QMutexLocker lock(&studentMutex);
        studentForFrames = userId;
    }
    qDebug("[VideoCallWindow] the student of the call: %s", qUtf8Printable(userId));
    // Heard from the start, whatever an earlier call did; the others not at all.
    cloud->muteRemoteAudio(userId.toUtf8().constData(), false);
    for (const QString &other : std::exchange(candidates, {})) {
        if (other == userId)
            continue;
        stopReceiving(other);
        cloud->muteRemoteAudio(other.toUtf8().constData(), true);
    }
    emit requestShowRemoteVideo(true);
}

// Catches audio that starts after the student was accepted; acceptStudent mutes the other
// candidates at that moment.
void VideoCallWindow::onUserAudioAvailable(const char *userId, bool available)
{
    // Someone else while a student is in the call is not heard.
    if (available && !remoteUserId.isEmpty() && QString::fromUtf8(userId) != remoteUserId)
        cloud->muteRemoteAudio(userId, true);
}

void VideoCallWindow::onRemoteUserLeaveRoom(const char *userId, int reason)
{
    // Only the student of the call ends it; anyone else passing through,
    // also before a student's picture came, does not: the teacher waits on.
    const QString id = QString::fromUtf8(userId);
    present.remove(id);
    if (candidates.remove(id))
        stopReceiving(id);
    if (remoteUserId.isEmpty() || id != remoteUserId) {
        qDebug("[VideoCallWindow] %s left the room (not the student in the call)", qUtf8Printable(id));
        return;
    }
    qDebug("[VideoCallWindow] the student %s left the room (%d)", qUtf8Printable(id), reason);
    // The room is left as if the teacher had hung up, and onExitRoom does the cleaning up, which
    // is why remoteUserId is not cleared here.
    exitRoom();
}

void VideoCallWindow::onUserVideoAvailable(const char *userId, bool available)
{
    const QString id = QString::fromUtf8(userId);
    if (available) {
        if (!remoteUserId.isEmpty() && id != remoteUserId) {
            qDebug("[VideoCallWindow] %s is not the student of the call: not received", userId);
            cloud->muteRemoteAudio(userId, true);
            return;
        }
        // Received until the student of the call is known: the first whose
        // picture comes (one who crashed a moment ago sends none).
        if (remoteUserId.isEmpty())
            candidates.insert(id);
        // The callback is set before the view starts, so that the first pictures already have
        // somewhere to go.
        cloud->setRemoteVideoRenderCallback(userId, zcall::PixelFormat::RGBA32, zcall::BufferType::Buffer, this);
        cloud->startRemoteView(userId, zcall::StreamType::Main, nullptr);
        if (id == remoteUserId)
            emit requestShowRemoteVideo(true);
        return;
    }
    if (candidates.remove(id))
        stopReceiving(id);
    if (id != remoteUserId)
        return;
    // The student stays the student of the call: remoteUserId is kept, so when the camera comes
    // back the branch above receives the picture again and shows it at once.
    stopReceiving(id);
    emit requestShowRemoteVideo(false);
}

void VideoCallWindow::onError(int errCode, const char *errMsg, void *)
{
    // The microphone flag below is exchanged last in its condition, so it is used up only by a
    // microphone error during a call, not by one outside it.
    if (errCode == zcall::ErrCameraOccupied)
        emit cameraOccupied();
    // The call goes on with silence; the teacher hears of it once a call.
    if (errCode == zcall::ErrMicStartFailed && (inRoom || entering) && !std::exchange(micWarningShown, true))
        showErrorToast(this, localeQText("VideoCallWindow.Error.NoMicrophone"));
    qDebug() << QString("CALL ERROR [%1] - %2").arg(errCode).arg(QString::fromUtf8(errMsg));
}

void VideoCallWindow::onWarning(int warningCode, const char *warningMsg, void *)
{
    qDebug() << QString("CALL WARNING [%1] - %2").arg(warningCode).arg(QString::fromUtf8(warningMsg));
}

// Cuts the largest centred part with the proportions of kStudentSize and scales it to that size.
// If that size were 320x180, a 640x480 frame would give 640 * 180 / 320 = 360 rows, taken from row
// 60 on; a 640x300 frame is too low for that and would give 533x300 instead. The proportions
// already fit, so ignoring the aspect ratio distorts nothing beyond rounding. The result owns its
// pixels and does not point into the frame.
QImage VideoCallWindow::studentBand(const QImage &frame)
{
    const QSize size = kStudentSize;
    QRect middle(0, 0, frame.width(), frame.width() * size.height() / size.width());
    if (middle.height() > frame.height())
        middle.setSize(QSize(frame.height() * size.width() / size.height(), frame.height()));
    middle.moveCenter(frame.rect().center());
    return frame.copy(middle).scaled(size, Qt::IgnoreAspectRatio, Qt::FastTransformation);
}

// Runs outside the GUI thread, so it may touch only the atomics and what studentMutex guards, and
// must copy the pixels before it returns.
void VideoCallWindow::onRenderVideoFrame(const char *userId, zcall::StreamType, zcall::VideoFrame *frame)
{
    // A picture past the bounds of every picture the studio shows is not copied.
    if (!frame || !frame->data || frame->width == 0 || frame->height == 0 ||
        !imagesize::withinBounds(frame->width, frame->height))
        return;
    // A frame whose length does not match its size is not read.
    if (uint64_t(frame->length) != uint64_t(frame->width) * frame->height * 4) {
        // Only the first malformed frame is logged; a steady stream of them would flood the log.
        // The size above is computed in 64 bits so that it cannot wrap: 640x360 needs 921600
        // bytes.
        if (malformed.fetch_add(1) == 0)
            qWarning("[VideoCallWindow] dropped a frame of %u bytes for %ux%u", frame->length, frame->width,
                     frame->height);
        return;
    }
    // Stream 0 is the teacher's own picture, which comes without a user id; stream 1 is the
    // student's.
    const int stream = (!userId || !*userId) ? 0 : 1;
    if (stream == 1) {
        const QString id = QString::fromUtf8(userId);
        QMutexLocker lock(&studentMutex);
        if (studentForFrames.isEmpty()) {
            // The first picture decides who the student of the call is.
            if (!acceptPending.exchange(true))
                QMetaObject::invokeMethod(this, [this, id]() { acceptStudent(id); }, Qt::QueuedConnection);
            return;
        }
        // Pictures of other candidates may still arrive until their reception has stopped.
        if (id != studentForFrames)
            return;
    }
    // Checked before any pixel is copied, so a dropped frame costs next to nothing.
    if (pending[stream].load() >= kMaxPendingFrames)
        return;
    // The number of the receiver this frame is meant for. If it is 3 here and the receiver is
    // replaced before delivery, the count becomes 4 and deliverFrame drops the frame instead of
    // showing it to the new one.
    const quint64 receiverSet = receiverSets[stream].load();
    QImage image;
    if (stream == 1) {
        // Only the band shown is copied out of the call's buffer: a whole
        // frame copied first cost a fresh mapping of its size every frame.
        const QImage call(reinterpret_cast<const uchar *>(frame->data), int(frame->width), int(frame->height),
                          int(frame->width) * 4, QImage::Format_RGBA8888);
        image = studentBand(call);
    } else {
        // Rows of a four-byte format have no padding in QImage, so the whole frame can be copied
        // in one piece.
        image = QImage(int(frame->width), int(frame->height), QImage::Format_RGBA8888);
        if (!image.isNull())
            std::memcpy(image.bits(), frame->data, frame->length);
    }
    if (image.isNull())
        return;
    // The receivers live on the GUI thread and may go at any time: the frame
    // goes to this window, which looks its receiver up there.
    ++pending[stream];
    // Called by name, so a change to deliverFrame's name or parameter types shows up only at run
    // time.
    QMetaObject::invokeMethod(this, "deliverFrame", Qt::QueuedConnection, Q_ARG(int, stream),
                              Q_ARG(quint64, receiverSet), Q_ARG(QImage, image));
}

void VideoCallWindow::deliverFrame(int stream, quint64 receiverSet, QImage image)
{
    // Counted down before any early return: a frame dropped without this would hold its place for
    // good, and after two the stream would stand still.
    --pending[stream];
    if (receiverSet != receiverSets[stream].load())
        return;
    QObject *receiver = stream == 0 ? localReceiver.data() : remoteReceiver.data();
    // The receiver needs an invokable receiveVideoFrame(QImage). It runs inside this call and so
    // has to live on the GUI thread.
    if (receiver)
        QMetaObject::invokeMethod(receiver, "receiveVideoFrame", Qt::DirectConnection, Q_ARG(QImage, image));
}

// A receiver switches the teacher's camera preview on and null switches it off. Sending is unmuted
// after the preview starts and muted before it stops.
void VideoCallWindow::setLocalVideoReceiver(QObject *receiver)
{
    if (receiver) {
        cloud->startLocalPreview(nullptr);
        cloud->muteLocalVideo(false);
    } else {
        cloud->muteLocalVideo(true);
        cloud->stopLocalPreview();
    }
    // Setting the same receiver again keeps the number, so frames already on their way are still
    // delivered.
    if (localReceiver.data() != receiver)
        ++receiverSets[0];
    localReceiver = receiver;
}

// Only the target changes here; what is received from the student depends on the room's events,
// not on whether someone is watching.
void VideoCallWindow::setRemoteVideoReceiver(QObject *receiver)
{
    if (remoteReceiver.data() != receiver)
        ++receiverSets[1];
    remoteReceiver = receiver;
}

// Choosing the current camera again succeeds without a signal. When the switch fails, the old id
// stays, so the same choice can be tried again.
bool VideoCallWindow::setCurrentDevice(QString deviceId)
{
    qDebug("setCurrentDevice: %s", qUtf8Printable(deviceId));
    if (deviceId == currentCameraId)
        return true;
    if (cloud->getDeviceManager()->setCurrentDevice(zcall::DeviceType::Camera, deviceId.toUtf8().constData()) != 0)
        return false;
    currentCameraId = deviceId;
    emit deviceChanged(deviceId);
    return true;
}

// The ratio is cut to whole hundredths: 640x480 gives 133 and 480x480 gives 100, while 1280x720
// gives 177 and takes the last return, like every other shape. The height must not be zero;
// setCurrentResolution turns empty sizes away first.
zcall::VideoResolution VideoCallWindow::encoderResolutionFor(QSize capture)
{
    const int ratio = int(double(capture.width()) / double(capture.height()) * 100.0);
    if (ratio == 100)
        return zcall::Resolution480x480;
    if (ratio == 133)
        return zcall::Resolution640x480;
    return zcall::Resolution640x360;
}

// The camera captures at the requested size, but what is sent has one of the three sizes of
// encoderResolutionFor. True means that the settings were handed on; their results are not looked
// at.
bool VideoCallWindow::setCurrentResolution(QSize resolution)
{
    qDebug("setCurrentResolution: %dx%d", resolution.width(), resolution.height());
    if (resolution.isEmpty())
        return false;
    zcall::CameraCaptureParams capture;
    capture.mode = zcall::CaptureManual;
    capture.width = resolution.width();
    capture.height = resolution.height();
    cloud->getDeviceManager()->setCameraCaptureParam(capture);
    zcall::VideoEncParam param;
    param.videoResolution = encoderResolutionFor(resolution);
    param.resMode = zcall::Landscape;
    param.videoFps = 30;
    param.videoBitrate = 900;
    param.minVideoBitrate = 600;
    param.enableAdjustRes = false;
    cloud->setVideoEncoderParam(param);
    currentResolution = resolution;
    emit resolutionChanged(resolution);
    return true;
}

void VideoCallWindow::flipXLocalVideo(bool flip)
{
    flipX = flip;
    updateLocalVideoFlip();
}

void VideoCallWindow::flipYLocalVideo(bool flip)
{
    flipY = flip;
    updateLocalVideoFlip();
}

void VideoCallWindow::updateLocalVideoFlip()
{
    // A vertical flip is a half turn and a mirror, for the picture shown
    // here and the one sent alike.
    zcall::RenderParams render;
    // With both flips on, the two mirrorings cancel out and only the half turn remains; flipX
    // alone is a mirror without a turn. The three calls below must agree, or the student would see
    // another picture than the teacher.
    render.rotation = flipY ? zcall::Rotation180 : zcall::Rotation0;
    render.fillMode = zcall::FillModeFit;
    render.mirrorType = flipX != flipY ? zcall::MirrorEnable : zcall::MirrorDisable;
    cloud->setLocalRenderParams(render);
    cloud->setVideoEncoderMirror(flipX != flipY);
    cloud->setVideoEncoderRotation(flipY ? zcall::Rotation180 : zcall::Rotation0);
}

void VideoCallWindow::muteLocalAudio(bool mute)
{
    cloud->muteLocalAudio(mute);
}

void VideoCallWindow::muteRemoteAudio(bool mute)
{
    cloud->muteRemoteAudio(remoteUserId.toUtf8().constData(), mute);
}

void VideoCallWindow::notifyLocalVideoMuted(bool mute)
{
    emit delegate->teacherVideoMutabilityChanged(mute);
}

// State 2 asks the page to hang up, which it does through the delegate's exitRoom. The timer ends
// the call if that does not happen.
void VideoCallWindow::notifyClose()
{
    emit delegate->videoCallStateChange(2);
    hangUpTimer.start();
}

void VideoCallWindow::reallyClose()
{
    // Set before close(), which runs closeEvent right away and reads the flag there.
    reallyClosing = true;
    close();
}

// An ordinary close is refused and at most hides the window, so the page and the cloud connection
// live on; only reallyClose lets it through. During a call the teacher is asked first.
void VideoCallWindow::closeEvent(QCloseEvent *event)
{
    if (reallyClosing) {
        BaseWebpage::closeEvent(event);
        return;
    }
    event->ignore();
    if (inRoom) {
        // Accepting does not hide the window yet: that waits for onExitRoom, after the page has
        // hung up. Dismissing the dialog leaves the call as it is.
        BaseDialog *dialog =
            showPromptDialogWithSize(this, QSize(width() - 20, height() - 160),
                                     localeQText("VideoCallWindow.Tips.VideoClose"),
                                     localeQText("General.Prompts.XSWL"), false);
        connect(dialog, &BaseDialog::accepted, this, [this]() {
            hideAfterExit = true;
            notifyClose();
        });
        return;
    }
    hide();
}

void VideoCallWindow::showEvent(QShowEvent *event)
{
    emit visibilityChanged(true);
    BaseWebpage::showEvent(event);
}

void VideoCallWindow::hideEvent(QHideEvent *event)
{
    emit visibilityChanged(false);
    BaseWebpage::hideEvent(event);
}
