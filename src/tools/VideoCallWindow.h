#pragma once

#include "widgets/BaseWindow.h"

#include <QPointer>
#include <QSize>

// The video-call window titled "连麦": the call's page and the call itself.
// Outside a room it only keeps the receivers and the device choice.
class VideoCallWindow : public BaseWindow {
    Q_OBJECT

public:
    VideoCallWindow(int classId, QString, QSize, QWidget *parent = nullptr);

    bool isInRoom() const { return inRoom; }
    void setLocalVideoReceiver(QObject *receiver);
    void setRemoteVideoReceiver(QObject *receiver);
    bool setCurrentDevice(QString deviceId);
    bool setCurrentResolution(QSize size);

public slots:
    void notifyLocalVideoMuted(bool mute);
    void notifyClose();
    void reallyClose();
    void muteLocalAudio(bool mute);
    void flipXLocalVideo(bool flip);
    void flipYLocalVideo(bool flip);

signals:
    void enteredRoom();
    void exitedRoom();
    void cameraOccupied();
    void requestQureyTeacherVideoMutability();
    void requestMuteLocalVideo(bool mute);
    void requestShowRemoteVideo(bool show);
    void visibilityChanged(bool visible);

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private:
    int classId;
    bool inRoom = false;
    bool reallyClosing = false;
    QPointer<QObject> localReceiver;
    QPointer<QObject> remoteReceiver;
    QString deviceId;
    QSize resolution;
};
