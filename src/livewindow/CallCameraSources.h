#pragma once

#include <QObject>
#include <QPointer>

#include <obs.hpp>

class IClassWindow;
class RtcSource;
class VideoCallWindow;

// The call's two sources in the class's scenes: the teacher's call camera
// (the scene's camera flagged "rtc_source", fed by the call while it is in
// its room) and the student's picture. Owns which camera is bound, whether
// the page turned the teacher's video off for this call, and which of the
// class picture and the call has the camera's device; tells the call when
// the camera is bound, changed, hidden or removed. The desktop share's
// previews stay with the window.
class CallCameraSources : public QObject {
    Q_OBJECT

public:
    explicit CallCameraSources(IClassWindow &window, QObject *parent = nullptr);

    // Makes both sources for the call window.
    void create(VideoCallWindow *call);
    RtcSource *local() const;
    RtcSource *remote() const;

    // A camera of the class is the call's.
    bool bound() const;
    // The call camera's item is shown in its scene.
    bool shown() const;
    // The teacher's video is off: turned off by the page, or no camera bound.
    bool muted() const { return cameraOff || !bound(); }
    // A camera item was added or its properties accepted: it becomes the
    // call camera when flagged; the call camera goes when no camera of the
    // scene is flagged.
    void bind(OBSSceneItem item);
    // The call captures the call camera's device at its size.
    void updateDevice();

    // The page turns the teacher's video off or on. False when no camera is
    // bound (the video is told muted until one is).
    bool setOff(bool off);
    // The call entered its room: it takes the camera from the scene, at the
    // size it has there, unless the video is off.
    void enterRoom();
    // The scene's camera takes its device back from the call.
    void takeBackDevice();
    // The call left its room: the teacher's video being off lasts one call;
    // the call is told the video's state when `tell`.
    void endCall(bool tell);

    // The student's picture, added to the scene where it covers least of
    // what the teacher placed. False when it was there already or could not
    // be added.
    bool addStudent();
    // The student's picture leaves every scene that holds it. False when it
    // was in none.
    bool removeStudent();

    // The window closes: the sources go, and the call feeds no student.
    void close();
    // Drops the bound items without a word (the scenes go).
    void release();
    // The sources go now (the window is deleted).
    void destroy();

private:
    void createLocal();
    void createRemote();
    // The call takes the call camera's frames, the scene lets go of its device.
    void giveDeviceToCall();

    IClassWindow &window;
    QPointer<VideoCallWindow> call;
    QPointer<RtcSource> localSource;
    // The page turned the teacher's video off for this call: the call camera
    // stays bound (and flagged) and the scene has its device meanwhile.
    bool cameraOff = false;
    QPointer<RtcSource> remoteSource;
};
