#include "VideoCallWindow.h"

#include <QCloseEvent>

VideoCallWindow::VideoCallWindow(int classId, QString, QSize, QWidget *parent)
    : BaseWindow(parent), classId(classId)
{
    setTitle(QStringLiteral("连麦"));
    resize(360, 640);
}

void VideoCallWindow::setLocalVideoReceiver(QObject *receiver)
{
    localReceiver = receiver;
}

void VideoCallWindow::setRemoteVideoReceiver(QObject *receiver)
{
    remoteReceiver = receiver;
}

bool VideoCallWindow::setCurrentDevice(QString id)
{
    deviceId = id;
    return true;
}

bool VideoCallWindow::setCurrentResolution(QSize size)
{
    if (size.isEmpty())
        return false;
    resolution = size;
    return true;
}

void VideoCallWindow::notifyLocalVideoMuted(bool) {}

void VideoCallWindow::notifyClose()
{
    if (inRoom) {
        inRoom = false;
        emit exitedRoom();
    }
}

void VideoCallWindow::reallyClose()
{
    reallyClosing = true;
    close();
}

void VideoCallWindow::muteLocalAudio(bool) {}
void VideoCallWindow::flipXLocalVideo(bool) {}
void VideoCallWindow::flipYLocalVideo(bool) {}

void VideoCallWindow::showEvent(QShowEvent *event)
{
    BaseWindow::showEvent(event);
    emit visibilityChanged(true);
}

void VideoCallWindow::hideEvent(QHideEvent *event)
{
    BaseWindow::hideEvent(event);
    emit visibilityChanged(false);
}

void VideoCallWindow::closeEvent(QCloseEvent *event)
{
    if (!reallyClosing) {
        event->ignore();
        hide();
        return;
    }
    BaseWindow::closeEvent(event);
}
