#pragma once

// The call layer: one-to-one audio and video calls through a room server
// (Janus VideoRoom over HTTP) with GStreamer's webrtcbin as the media engine.
// It knows nothing of widgets. Room callbacks arrive on the thread that
// created the cloud (it needs a running Qt event loop); frame callbacks
// arrive on media threads.

#include <cstdint>

namespace zcall {

enum class PixelFormat { Unknown = 0, I420 = 1, RGBA32 = 5 };
enum class BufferType { Unknown = 0, Buffer = 1 };
enum class StreamType { Main = 0, Sub = 1 };
enum class DeviceType { Mic = 0, Speaker = 1, Camera = 2 };
enum class AppScene { VideoCall = 0, Live = 1 };
enum class Role { Anchor = 20, Audience = 21 };
enum class AudioQuality { Speech = 1, Default = 2, Music = 3 };

// Encoder sizes, by the numbers the room's pages and the window use.
enum VideoResolution { Resolution480x480 = 7, Resolution640x480 = 62, Resolution640x360 = 108, Resolution1280x720 = 112 };
enum VideoResolutionMode { Landscape = 0, Portrait = 1 };
enum VideoRotation { Rotation0 = 0, Rotation90 = 1, Rotation180 = 2, Rotation270 = 3 };
enum VideoFillMode { FillModeFill = 0, FillModeFit = 1 };
enum VideoMirror { MirrorAuto = 0, MirrorEnable = 1, MirrorDisable = 2 };
enum CaptureMode { CaptureAuto = 0, CapturePerformance = 1, CaptureHighQuality = 2, CaptureManual = 3 };

// Error codes reported through onError and as negative onEnterRoom results.
enum ErrorCode {
    ErrCameraStartFailed = -1301,
    ErrMicStartFailed = -1302,
    ErrCameraOccupied = -1316,
    ErrEnterRoomFailed = -3301,
    ErrServerUnreachable = -3302,
    // The room took the entry, but no media connection to it came up.
    ErrMediaConnectFailed = -3303,
    ErrServerLost = -3308,
    ErrInvalidParameter = -3318,
    ErrInvalidSignature = -3319,
    ErrRoomNotFound = -3340,
    ErrUserAlreadyInRoom = -3341,
};

struct VideoFrame {
    PixelFormat videoFormat = PixelFormat::Unknown;
    BufferType bufferType = BufferType::Unknown;
    const char *data = nullptr;
    uint32_t length = 0; // bytes
    uint32_t width = 0;
    uint32_t height = 0;
    uint64_t timestamp = 0; // ms, monotonic clock of the capture (local) or of the arrival (remote)
    int rotation = 0;
};

struct EnterRoomParams {
    uint32_t sdkAppId = 0;
    const char *userId = nullptr;
    const char *userSig = nullptr; // the room server's token
    uint32_t roomId = 0;
    const char *strRoomId = nullptr; // used when set and not empty
    Role role = Role::Anchor;
    const char *streamId = nullptr;
    const char *userDefineRecordId = nullptr;
    const char *privateMapKey = nullptr;
    const char *businessInfo = nullptr;
    // This user's id in the room when the platform gives one (others know
    // it by that), else one of its own is made for each entry.
    const char *publisherId = nullptr;
};

struct VideoEncParam {
    VideoResolution videoResolution = Resolution640x360;
    VideoResolutionMode resMode = Landscape;
    uint32_t videoFps = 30;
    uint32_t videoBitrate = 900;    // kbit/s
    uint32_t minVideoBitrate = 600; // kbit/s
    bool enableAdjustRes = false;
};

struct RenderParams {
    VideoRotation rotation = Rotation0;
    VideoFillMode fillMode = FillModeFit;
    VideoMirror mirrorType = MirrorAuto;
};

struct CameraCaptureParams {
    CaptureMode mode = CaptureAuto;
    int width = 640;
    int height = 360;
};

class DeviceCollection {
public:
    virtual uint32_t getCount() = 0;
    virtual const char *getDeviceName(uint32_t index) = 0;
    virtual const char *getDevicePID(uint32_t index) = 0;
    virtual void release() = 0;

protected:
    virtual ~DeviceCollection() = default;
};

// Cameras: every V4L2 capture device by its path, plus "zenta-test-pattern"
// (colour bars). Microphones: "default" (the sound server's default source)
// plus "zenta-test-tone" (a 440 Hz tone).
class DeviceManager {
public:
    virtual DeviceCollection *getDevicesList(DeviceType type) = 0; // release() after use
    virtual int setCurrentDevice(DeviceType type, const char *deviceId) = 0; // 0 on success
    virtual const char *getCurrentDevice(DeviceType type) = 0;
    virtual void setCameraCaptureParam(const CameraCaptureParams &params) = 0;

protected:
    virtual ~DeviceManager() = default;
};

// Remote users are known by their id in the room (one per entry, unique
// while they are there), never by the name they give themselves: two users
// of one name are two users.
class CloudCallback {
public:
    virtual ~CloudCallback() = default;
    virtual void onError(int errCode, const char *errMsg, void *extraInfo) = 0;
    virtual void onWarning(int warningCode, const char *warningMsg, void *extraInfo) = 0;
    // Milliseconds the entry took, or a negative error code (ErrorCode).
    virtual void onEnterRoom(int64_t result) = 0;
    virtual void onExitRoom(int reason) = 0;
    virtual void onRemoteUserEnterRoom(const char *userId) = 0;
    virtual void onRemoteUserLeaveRoom(const char *userId, int reason) = 0;
    virtual void onUserVideoAvailable(const char *userId, bool available) = 0;
    virtual void onUserAudioAvailable(const char *, bool) {}
    virtual void onFirstVideoFrame(const char *, StreamType, int, int) {}
    // The room took the local streams: others can receive them from now on.
    virtual void onSendFirstLocalVideoFrame(StreamType) {}
    // Per user, 0 to 100; the local user has an empty id. Only after
    // enableAudioVolumeEvaluation.
    virtual void onUserVoiceVolume(const char *, uint32_t) {}
    virtual void onConnectionLost() {}
};

// Remote leave reasons.
enum LeaveReason { LeaveNormal = 0, LeaveTimeout = 1, LeaveKicked = 2 };
// Exit reasons.
enum ExitReason { ExitNormal = 0, ExitKicked = 1, ExitRoomDismissed = 2, ExitServerLost = 3, ExitConnectFailed = 4 };

class VideoRenderCallback {
public:
    virtual ~VideoRenderCallback() = default;
    // On a media thread; the frame is valid only during the call.
    virtual void onRenderVideoFrame(const char *userId, StreamType streamType, VideoFrame *frame) = 0;
};

class Cloud {
public:
    virtual void addCallback(CloudCallback *callback) = 0;
    virtual void removeCallback(CloudCallback *callback) = 0;

    // The room server: "http://HOST:PORT/janus". Read from
    // ZENTA_CALL_SERVER_URL at creation; this overrides it.
    virtual void setServerUrl(const char *url) = 0;

    virtual void enterRoom(const EnterRoomParams &params, AppScene scene) = 0;
    virtual void exitRoom() = 0;
    virtual bool isInRoom() const = 0;

    virtual void startLocalAudio(AudioQuality quality) = 0;
    virtual void stopLocalAudio() = 0;
    virtual void muteLocalAudio(bool mute) = 0;
    virtual void muteRemoteAudio(const char *userId, bool mute) = 0;
    virtual void muteAllRemoteAudio(bool mute) = 0;
    virtual void enableAudioVolumeEvaluation(uint32_t intervalMs) = 0; // 0 turns it off

    // The camera capture; `view` is unused (frames go to the render callback).
    virtual void startLocalPreview(void *view) = 0;
    virtual void stopLocalPreview() = 0;
    virtual void muteLocalVideo(bool mute) = 0;
    virtual void startRemoteView(const char *userId, StreamType streamType, void *view) = 0;
    virtual void stopRemoteView(const char *userId, StreamType streamType) = 0;
    virtual void stopAllRemoteView() = 0;
    // Whether a remote user's streams are received as soon as they are
    // available (both by default); otherwise video only after
    // startRemoteView, and audio only while it is not muted.
    virtual void setDefaultStreamRecvMode(bool autoRecvAudio, bool autoRecvVideo) = 0;

    virtual int setLocalVideoRenderCallback(PixelFormat format, BufferType type, VideoRenderCallback *callback) = 0;
    virtual int setRemoteVideoRenderCallback(const char *userId, PixelFormat format, BufferType type,
                                             VideoRenderCallback *callback) = 0;

    virtual void setVideoEncoderParam(const VideoEncParam &param) = 0;
    virtual void setLocalRenderParams(const RenderParams &params) = 0;
    virtual void setVideoEncoderMirror(bool mirror) = 0;
    virtual void setVideoEncoderRotation(VideoRotation rotation) = 0;

    // Frames of the caller's own instead of the camera (RGBA32 or I420).
    virtual void enableCustomVideoCapture(StreamType streamType, bool enable) = 0;
    virtual void sendCustomVideoData(StreamType streamType, const VideoFrame &frame) = 0;

    virtual DeviceManager *getDeviceManager() = 0;

protected:
    virtual ~Cloud() = default;
};

// The process-wide instance, created on first use on the calling thread.
// Each call is a hold on it, released by destroySharedCloudInstance; the
// last release leaves any room and frees it (a window that goes late must
// not pull the instance from under the next one).
Cloud *sharedCloudInstance();
void destroySharedCloudInstance();

} // namespace zcall
