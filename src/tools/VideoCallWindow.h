#pragma once

#include "call/CallCloud.h"
#include "widgets/BaseWebpage.h"

#include <QImage>
#include <QMutex>
#include <QSet>
#include <QTimer>
#include <QPointer>
#include <QSize>
#include <QString>

#include <atomic>

class VideoCallWindow;

// The bridge object "videoCallWindow" of the call page.
class VideoCallWindowDelegate : public QObject {
    Q_OBJECT

public:
    explicit VideoCallWindowDelegate(VideoCallWindow *window);

public slots:
    void setRoomInfo(QString roomInfo);
    // The page calls this by exactly this (misspelt) name.
    void requestQureyTeacherVideoMutability();
    void muteTeacherVideo(bool mute);
    void muteStudent(bool mute);
    void close();
    // The page hangs up (asked to by videoCallStateChange(2), or by itself).
    void exitRoom();

signals:
    void videoCallStateChange(int state);
    void teacherVideoMutabilityChanged(bool mute);
    // Why the call could not start or ended on its own (code, text for the teacher).
    void videoCallError(int code, QString text);

private:
    VideoCallWindow *window;
};

// The video-call window titled "连麦": the class's call page and the call
// itself. Frames of the teacher's camera and of the student go to the
// receivers (objects with a slot receiveVideoFrame(QImage)).
class VideoCallWindow : public BaseWebpage, public zcall::CloudCallback, public zcall::VideoRenderCallback {
    Q_OBJECT

public:
    VideoCallWindow(int classId, QString, QSize, QWidget *parent = nullptr);
    ~VideoCallWindow() override;

    bool isInRoom() const { return inRoom; }
    void setLocalVideoReceiver(QObject *receiver);
    void setRemoteVideoReceiver(QObject *receiver);
    bool setCurrentDevice(QString deviceId);
    bool setCurrentResolution(QSize resolution);
    QString remoteUser() const { return remoteUserId; }

    // The student's picture as the window hands it on: the middle of the
    // frame in the proportions of kStudentSize, scaled to that size (a frame
    // of other proportions loses its sides or its top and bottom, never
    // gets empty bands).
    static constexpr QSize kStudentSize{320, 360};
    static QImage studentBand(const QImage &frame);
    // The encoder size for a capture size (by its aspect ratio).
    static zcall::VideoResolution encoderResolutionFor(QSize capture);
    // The text the teacher sees for a failed entry or a lost call.
    static QString callErrorText(int code);
    // The text for a call that ended without the teacher or the student
    // ending it (empty for those).
    static QString callEndText(int exitReason);

    // Frames dropped because their length did not match their size.
    int malformedFrames() const { return malformed.load(); }

    // zcall::CloudCallback
    void onError(int errCode, const char *errMsg, void *extraInfo) override;
    void onWarning(int warningCode, const char *warningMsg, void *extraInfo) override;
    void onEnterRoom(int64_t result) override;
    void onExitRoom(int reason) override;
    void onRemoteUserEnterRoom(const char *userId) override;
    void onRemoteUserLeaveRoom(const char *userId, int reason) override;
    void onUserVideoAvailable(const char *userId, bool available) override;
    void onUserAudioAvailable(const char *userId, bool available) override;
    void onSendFirstLocalVideoFrame(zcall::StreamType streamType) override;
    // zcall::VideoRenderCallback (media thread)
    void onRenderVideoFrame(const char *userId, zcall::StreamType streamType, zcall::VideoFrame *frame) override;

    VideoCallWindowDelegate *delegate = nullptr;

public slots:
    void flipXLocalVideo(bool flip);
    void flipYLocalVideo(bool flip);
    void muteLocalAudio(bool mute);
    void muteRemoteAudio(bool mute);
    void notifyLocalVideoMuted(bool mute);
    void notifyClose();
    void reallyClose();

signals:
    void enteredRoom();
    void exitedRoom();
    void requestQueryTeacherVideoMutability();
    void requestMuteLocalVideo(bool mute);
    void requestShowRemoteVideo(bool show);
    void deviceChanged(QString deviceId);
    void resolutionChanged(QSize resolution);
    void visibilityChanged(bool visible);
    void cameraOccupied();

protected:
    void closeEvent(QCloseEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private slots:
    void enterRoom(QString roomInfo);
    void exitRoom();
    void updateDeviceList();
    void updateLocalVideoFlip();
    // GUI thread: hands a frame to the receiver of its stream (0 teacher, 1 student).
    void deliverFrame(int stream, quint64 receiverSet, QImage image);

private:
    friend class VideoCallWindowDelegate;

    // The call is one to one: the first student whose picture comes is the
    // student of the call; the streams of anyone else are not received.
    void acceptStudent(const QString &userId);
    void stopReceiving(const QString &userId);
    void tellTeacher(int code, const QString &text);

    zcall::Cloud *cloud;
    QString remoteUserId;
    QPointer<QObject> localReceiver;
    QPointer<QObject> remoteReceiver;
    bool flipX = false;
    bool flipY = false;
    bool inRoom = false;
    bool entering = false;
    bool reallyClosing = false;
    // The teacher confirmed closing the window: it hides once the call ended.
    bool hideAfterExit = false;
    bool micWarningShown = false;
    QTimer hangUpTimer;
    // Those received while the student of the call is not known yet.
    QSet<QString> candidates;
    // Everyone else in the room, sending or not (a student whose camera is
    // still opening may take the call).
    QSet<QString> present;
    // The student of the call for the frame callbacks (media threads).
    QMutex studentMutex;
    QString studentForFrames;
    std::atomic<bool> acceptPending{false};
    QString currentCameraId;
    QSize currentResolution;
    std::atomic<int> pending[2] = {{0}, {0}};
    // Bumped when a stream's receiver changes: a frame taken for an earlier
    // receiver never reaches a later one.
    std::atomic<quint64> receiverSets[2] = {{0}, {0}};
    std::atomic<int> malformed{0};
};
