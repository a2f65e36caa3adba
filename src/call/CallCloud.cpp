/*
 * Runs a video call through a Janus video room: one publisher handle sends the local camera and
 * microphone, and each remote user that is wanted gets a subscriber handle. enterRoom creates the
 * session, attaches and joins; the joined event starts the watchdog and the sending side, and
 * later room events fill and empty the map of remote users. Frames, sound levels and mute states
 * shared with media threads have a mutex each. Exits, failures and destruction all go through
 * leave(), which clears the room state before callbacks hear of the end.
 */
#include "CallCloud.h"

#include "JanusClient.h"
#include "MediaPipelines.h"

#include <QDebug>
#include <QDir>
#include <QElapsedTimer>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QRegularExpression>
#include <QSize>
#include <QRandomGenerator>
#include <QSet>
#include <QTimer>
#include <QUrl>

#include <gst/gst.h>

#include <fcntl.h>
#include <malloc.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace zcall {

namespace {

constexpr const char *kPlugin = "janus.plugin.videoroom";
// Not a device path: listCameras appends it after the real nodes, and cameraDevice starts with it,
// so a camera can be chosen on a machine without one.
constexpr const char *kTestPattern = "zenta-test-pattern";
constexpr const char *kTestTone = "zenta-test-tone";
// A remote user whose media stopped this long ago has gone (crashed or cut
// off); the room server notices only when its session times out.
constexpr uint64_t kNoMediaMs = 4000;
// A subscription that never delivered anything is given up after this long,
// counted from its start and again from our answer.
constexpr uint64_t kNoFirstMediaMs = 10000;
// Longer than the room server keeps a silent session.
constexpr uint64_t kGhostMs = 30000;
// The media connection to the room comes up within this of our offer, or
// the call ends.
constexpr int kConnectMs = 10000;
// Getting as far as the offer: room server requests (each bounded on its own)
// and starting the sending side, where a sound server that hangs alone takes
// 30 s before the call goes on with silence.
constexpr int kReadyToSendMs = 60000;

// The id is what setCurrentDevice takes back; for a real camera it is the path of its node.
struct Device {
    std::string name, id;
};

// Holds its own copy of a device list. The caller ends it with release(), which deletes the
// object, so it has to be created with new. Names and ids point into its strings and die with it.
// An index past the end gives an empty string, not null.
class Collection : public DeviceCollection {
public:
    explicit Collection(std::vector<Device> devices) : devices(std::move(devices)) {}
    uint32_t getCount() override { return uint32_t(devices.size()); }
    const char *getDeviceName(uint32_t i) override { return i < devices.size() ? devices[i].name.c_str() : ""; }
    const char *getDevicePID(uint32_t i) override { return i < devices.size() ? devices[i].id.c_str() : ""; }
    void release() override { delete this; }

private:
    std::vector<Device> devices;
};

// Asks each video node under /dev what it can do and keeps those that capture and stream. The
// order is that of the names as text, so video10 comes before video2. The test pattern is added
// last: the list is never empty, and its front is a real camera whenever one was found.
std::vector<Device> listCameras()
{
    std::vector<Device> out;
    QDir dev("/dev");
    const QStringList nodes = dev.entryList(QStringList{"video*"}, QDir::System, QDir::Name);
    for (const QString &node : nodes) {
        const std::string path = ("/dev/" + node).toStdString();
        // A node that cannot be opened, for example for lack of permission, is passed over without
        // an error.
        const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK);
        if (fd < 0)
            continue;
        v4l2_capability cap = {};
        if (ioctl(fd, VIDIOC_QUERYCAP, &cap) == 0) {
            // With V4L2_CAP_DEVICE_CAPS set, capabilities describes the whole device and
            // device_caps this node alone. A webcam's second node, which carries metadata, would
            // otherwise be listed as a camera too.
            const uint32_t caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
            if ((caps & V4L2_CAP_VIDEO_CAPTURE) && (caps & V4L2_CAP_STREAMING))
                out.push_back({reinterpret_cast<const char *>(cap.card), path});
        }
        ::close(fd);
    }
    out.push_back({"Test Pattern", kTestPattern});
    return out;
}

// Picture size for the encoder. Portrait swaps the sides, so Resolution1280x720 becomes 720x1280
// and 480x480 stays as it is; a value not listed here falls back to 640x360.
QSize encoderSize(VideoResolution resolution, VideoResolutionMode mode)
{
    QSize size;
    switch (resolution) {
    case Resolution480x480:
        size = QSize(480, 480);
        break;
    case Resolution640x480:
        size = QSize(640, 480);
        break;
    case Resolution1280x720:
        size = QSize(1280, 720);
        break;
    case Resolution640x360:
    default:
        size = QSize(640, 360);
        break;
    }
    return mode == Portrait ? size.transposed() : size;
}

// Reads the SDP line by line for the mid of a media section. For "audio", a line starting
// "m=audio" opens the section and "a=mid:0" inside it gives "0"; another m= line closes it again.
// The result is empty when there is no such section or it has no mid, and callers then leave that
// stream out of their requests.
QString midOf(const QString &sdp, const QString &media)
{
    bool inSection = false;
    for (const QString &line : sdp.split(QRegularExpression("\r?\n"))) {
        if (line.startsWith("m="))
            inSection = line.startsWith("m=" + media);
        else if (inSection && line.startsWith("a=mid:"))
            return line.mid(6).trimmed();
    }
    return QString();
}

// Wraps the pixels without copying them: the frame is good only as long as the caller's buffer,
// that is, during the render callback. The timestamp is the moment of wrapping, not of capture.
VideoFrame rgbaFrame(const uint8_t *data, uint32_t length, int w, int h)
{
    VideoFrame frame;
    frame.videoFormat = PixelFormat::RGBA32;
    frame.bufferType = BufferType::Buffer;
    frame.data = reinterpret_cast<const char *>(data);
    frame.length = length;
    frame.width = uint32_t(w);
    frame.height = uint32_t(h);
    frame.timestamp = monotonicMs();
    return frame;
}

// One other participant of the room, kept in remotes under janusId. It exists from the first
// mention in a room event, with or without media; the subscriber is added when its streams are
// wanted.
struct RemoteUser {
    QString janusId;
    // The id the callbacks give: the room's own (janusId).
    QString userId;
    // The name it gave itself, for the log only.
    QString display;
    // Set just before onRemoteUserEnterRoom goes out. onLeaving reports a leave only for users
    // with this set, so the two callbacks come in pairs.
    bool announced = false;
    bool videoAvailable = false;
    bool audioAvailable = false;
    // 0 without a subscription, -1 while the handle is being attached, above 0 once requests can
    // be sent to it.
    qint64 handle = 0;
    std::unique_ptr<Subscriber> subscriber;
    uint64_t subscribedAt = 0;
    bool firstFrame = false;
    // Names the audio stream in requests to the room; empty until the room's offer has come.
    QString audioMid;
};

class CloudImpl;
CloudImpl *g_instance = nullptr;

// The call client and the device manager in one object. It outlasts single calls: chosen devices,
// mutes, open views, render callbacks and encoder settings carry over from one room to the next,
// while leave() drops the connection, the remote users and the sending side.
class CloudImpl : public QObject, public Cloud, public DeviceManager {
public:
    CloudImpl()
    {
        // An unset or empty variable leaves the built-in local address. setServerUrl can replace
        // either one; the value is read in enterRoom, so a change during a call counts for the
        // next.
        const QByteArray url = qgetenv("ZENTA_CALL_SERVER_URL");
        serverUrl = url.isEmpty() ? QStringLiteral("http://127.0.0.1:37088/janus") : QString::fromUtf8(url);
        iceAddresses = QString::fromUtf8(qgetenv("ZENTA_CALL_ICE_ADDRESSES"));
        // At this pace a user whose media stops is taken as gone roughly 4 to 4.5 seconds after
        // the last of it.
        watchdog.setInterval(500);
        connect(&watchdog, &QTimer::timeout, this, [this]() { checkRemoteMedia(); });
        connectTimer.setSingleShot(true);
        // One timer bounds two stages. enterRoom starts it with kReadyToSendMs, and sending the
        // offer restarts it with kConnectMs; publishRequested tells which of them ran out and so
        // which text is given.
        connect(&connectTimer, &QTimer::timeout, this, [this]() {
            endCall(ExitConnectFailed, ErrMediaConnectFailed,
                    publishRequested ? QString("no media connection to the room server within %1 s of the offer (%2)")
                                           .arg(kConnectMs / 1000)
                                           .arg(connectionState())
                                     : QString("not ready to send within %1 s").arg(kReadyToSendMs / 1000));
        });
        // Qt's default coarse timer may be off by five percent of the interval; the volume reports
        // should come evenly.
        volumeTimer.setTimerType(Qt::PreciseTimer);
        connect(&volumeTimer, &QTimer::timeout, this, [this]() { reportVolumes(); });
        capture = std::make_unique<CameraCapture>(this);
        capture->onRenderFrame = [this](const uint8_t *data, uint32_t length, int w, int h) {
            renderLocal(data, length, w, h);
        };
        // Camera pictures on their way to the other side. They are dropped while the video is
        // muted or the program supplies its own pictures. The lock keeps stopPublishing from
        // taking the publisher away in the middle of a push.
        capture->onEncodeSample = [this](GstSample *sample) {
            if (localVideoMuted.load() || customVideo.load())
                return;
            std::lock_guard<std::mutex> lock(publisherMutex);
            if (publisher)
                publisher->pushSample(sample);
        };
        // The camera is stopped before the error is told, so a callback that starts the preview
        // again begins with a stopped capture.
        capture->onError = [this](int code, const QString &text) {
            stopCapture();
            error(code, text);
        };
    }

    ~CloudImpl() override
    {
        // A sending side still starting reports to nobody, and is not waited
        // for (a sound server that hangs holds it for 30 s): it ends on its
        // own (leave() gives it up).
        selfLink->cut();
        // The room hears that the user left, also when the program goes on
        // without the call (the client outlives this object for that).
        leave();
        // Last, because leave() has already removed the publisher: a camera sample that still
        // arrives finds none and is dropped.
        stopCapture();
    }

    // ---- callbacks -------------------------------------------------------
    void addCallback(CloudCallback *callback) override
    {
        // Null and repeated entries are ignored, so each callback hears an event once. The list
        // holds bare pointers: a callback must be removed before it is deleted.
        if (callback && !callbacks.contains(callback))
            callbacks.append(callback);
    }
    void removeCallback(CloudCallback *callback) override { callbacks.removeAll(callback); }

    // Walks a copy, because a callback may add or remove callbacks while it runs. The second check
    // skips one that an earlier callback of the same round has removed and perhaps deleted. One
    // added during the round hears of the next event first.
    template<typename F> void notify(F &&f)
    {
        const QList<CloudCallback *> copy = callbacks;
        for (CloudCallback *callback : copy)
            if (callbacks.contains(callback))
                f(callback);
    }

    // The text is held here until notify returns; a callback that needs it for longer has to copy
    // it.
    void error(int code, const QString &text)
    {
        const QByteArray message = text.toUtf8();
        qWarning("[call] error %d: %s", code, message.constData());
        notify([&](CloudCallback *c) { c->onError(code, message.constData(), nullptr); });
    }

    void setServerUrl(const char *url) override { serverUrl = QString::fromUtf8(url ? url : ""); }

    // ---- room ------------------------------------------------------------
    void enterRoom(const EnterRoomParams &params, AppScene) override
    {
        // janus is set from here on until leave(), so it also covers an entry still under way,
        // when joined is false.
        if (janus) {
            qWarning("[call] enterRoom while a room is entered or being entered: ignored");
            return;
        }
        userId = QString::fromUtf8(params.userId ? params.userId : "");
        // A text room id goes before the numeric one, and the number 0 counts as no room: an empty
        // strRoomId with roomId 42 gives "42", with roomId 0 the entry fails.
        room = params.strRoomId && *params.strRoomId ? QString::fromUtf8(params.strRoomId)
                                                     : (params.roomId ? QString::number(params.roomId) : QString());
        token = QString::fromUtf8(params.userSig ? params.userSig : "");
        const QUrl server(serverUrl);
        if (userId.isEmpty() || room.isEmpty() || !server.isValid() ||
            (server.scheme() != "http" && server.scheme() != "https")) {
            failEntry(ErrInvalidParameter, userId.isEmpty() ? QStringLiteral("no user id")
                                           : room.isEmpty() ? QStringLiteral("no room")
                                                            : QStringLiteral("no valid room server address"));
            return;
        }
        firstRemoteFrameLogged = false;
        impostors.clear();
        // Without a given publisherId, the user "u7" enters as "u7-" followed by 16 random
        // hexadecimal digits. Entering again soon then does not clash with an earlier session that
        // the room server still lists under the old id.
        janusId = params.publisherId && *params.publisherId
                      ? QString::fromUtf8(params.publisherId)
                      : QString("%1-%2").arg(userId).arg(QRandomGenerator::global()->generate64(), 16, 16, QChar('0'));
        entering.start();
        connectTimer.start(kReadyToSendMs);
        janus = new JanusClient(this);
        connect(janus, &JanusClient::eventReceived, this, [this](const QJsonObject &event) { onEvent(event); });
        connect(janus, &JanusClient::sessionLost, this, [this](const QString &reason) { onSessionLost(reason); });
        // Each answer below is compared with the current client first. leave() lets go of the
        // client and a new entry makes another, so an answer that belongs to an earlier entry is
        // dropped instead of changing the present one.
        QPointer<JanusClient> client = janus;
        janus->createSession(server, token, [this, client](const QJsonObject &answer) {
            if (client != janus)
                return;
            if (answer.value("janus").toString() != "success") {
                const QJsonObject err = answer.value("error").toObject();
                // toInt gives 0 when the answer carries no code, which stands for a server that
                // did not answer at all.
                const int code = err.value("code").toInt();
                const QString reason = err.value("reason").toString();
                if (code == 403)
                    failEntry(ErrInvalidSignature, QStringLiteral("the room server refused the signature: ") + reason);
                else if (code == 0)
                    failEntry(ErrServerUnreachable, QStringLiteral("the room server cannot be reached: ") + reason);
                else
                    failEntry(ErrEnterRoomFailed, QString("the room server refused the session (%1): %2")
                                                      .arg(code)
                                                      .arg(reason));
                return;
            }
            janus->attach(kPlugin, [this, client](const QJsonObject &attached) {
                if (client != janus)
                    return;
                if (attached.value("janus").toString() != "success") {
                    failEntry(ErrEnterRoomFailed, QStringLiteral("the room server has no video rooms"));
                    return;
                }
                // Janus ids are larger than an int can hold, and toInt would give 0 for them;
                // hence the way through QVariant.
                publisherHandle = attached.value("data").toObject().value("id").toVariant().toLongLong();
                // The id is what the room tells its users apart by; display carries the plain user
                // id, which posesAsUs looks at in the entries of others.
                QJsonObject join{{"request", "join"}, {"ptype", "publisher"}, {"room", room},
                                 {"id", janusId},      {"display", userId}};
                if (!token.isEmpty())
                    join.insert("token", token); // the room lets in only its own tokens
                // This answer only says that the request was taken, so nothing but an error is
                // handled here. Success comes later as a "joined" event in onPublisherEvent.
                janus->message(publisherHandle, join, QJsonObject(), [this, client](const QJsonObject &ack) {
                    if (client == janus && ack.value("janus").toString() == "error")
                        failEntry(ErrEnterRoomFailed, ack.value("error").toObject().value("reason").toString());
                });
            });
        });
    }

    // Ends an entry that did not work. leave() runs first, so callbacks find the object outside
    // the room and may enter again; joined has to be read before, since leave() clears it.
    // onEnterRoom is given the error code in the place where a successful entry reports its
    // milliseconds.
    void failEntry(int code, const QString &text)
    {
        const bool wasJoined = joined;
        leave();
        error(code, text);
        if (!wasJoined)
            notify([&](CloudCallback *c) { c->onEnterRoom(code); });
    }

    // Leaves at the user's wish; a call without a room does nothing and reports nothing.
    void exitRoom() override
    {
        if (!janus)
            return;
        if (!joined) {
            leave();
            // Posted rather than called directly, so that the caller is back from exitRoom before
            // its callback runs.
            QTimer::singleShot(0, this, [this]() { notify([](CloudCallback *c) { c->onExitRoom(ExitNormal); }); });
            return;
        }
        // The room hears of it before the exit is reported (a program may
        // end right after), but a silent server does not hold it up.
        QPointer<CloudImpl> self(this);
        // The client outlives this object and may finish the leave after its deletion; self is
        // null then and nobody is called.
        leave([self]() {
            if (self)
                self->notify([](CloudCallback *c) { c->onExitRoom(ExitNormal); });
        });
    }

    void leaveMedia()
    {
        watchdog.stop();
        connectTimer.stop();
        // No single detach requests: leave() has already let go of the client, and the handles end
        // with their session.
        for (auto &entry : remotes)
            dropSubscription(*entry.second, false);
        remotes.clear();
        stopPublishing();
        // The media threads' allocations are freed by now but stay in the
        // allocator's per-thread pools, tens of MB a call: give them back.
        malloc_trim(0);
    }

    bool isInRoom() const override { return joined; }

    // Drops every subscription and the publisher, and leaves the room: the
    // client tells the room and ends the session on its own, so the others
    // in the room hear of it at once whatever happens to this object.
    // `left` runs once the room took the leave (or did not answer in time).
    // The room is told first: stopping the media takes a while on a busy
    // machine, and the other side should not wait for it.
    void leave(std::function<void()> left = nullptr)
    {
        // janus is emptied before anything else, so whatever runs during the rest of the leave
        // sees no client and sends no requests through it. Cutting the signals keeps late events
        // of the old session out of onEvent. The client gets handle 0 when the room was never
        // joined, as there is no room to leave then.
        if (janus) {
            JanusClient *client = std::exchange(janus, nullptr);
            client->disconnect(this);
            client->close(joined ? publisherHandle : 0, std::move(left));
        } else if (left) {
            QTimer::singleShot(0, this, std::move(left));
        }
        leaveMedia();
        publisherHandle = 0;
        joined = false;
        publishRequested = false;
    }

    // A call that cannot go on: the reason to the log and the callbacks,
    // then the exit.
    void endCall(int reason, int code, const QString &text)
    {
        // Before joining, the same end is a failed entry, and a code of 0 is replaced so that
        // onEnterRoom still reports a failure. After joining, 0 marks an end that is no error,
        // such as a closed room: it is logged, and the callbacks hear only onExitRoom.
        if (!joined) {
            failEntry(code ? code : ErrEnterRoomFailed, text);
            return;
        }
        leave();
        if (code)
            error(code, text);
        else
            qWarning("[call] the call ended: %s", qPrintable(text));
        notify([reason](CloudCallback *c) { c->onExitRoom(reason); });
    }

    // The sending side's connection as the media engine sees it, for the log.
    QString connectionState()
    {
        // Asked from the timeout of connectTimer; the publisher is missing when its start has not
        // finished.
        std::lock_guard<std::mutex> lock(publisherMutex);
        if (!publisher)
            return QStringLiteral("the sending side did not start");
        return publisher->iceState();
    }

    void onSessionLost(const QString &reason)
    {
        if (!joined) {
            failEntry(ErrServerUnreachable, QStringLiteral("the room server went away: ") + reason);
            return;
        }
        // The state is cleared before the three reports, which go out in this order: connection
        // lost, the error with its text, the exit.
        leave();
        notify([](CloudCallback *c) { c->onConnectionLost(); });
        error(ErrServerLost, QStringLiteral("the connection to the room server was lost: ") + reason);
        notify([](CloudCallback *c) { c->onExitRoom(ExitServerLost); });
    }

    // Sorts the events of the session by their handle: those of the publisher handle concern the
    // room and our own media, those of other handles belong to the subscription that holds them.
    // An event that matches no handle is dropped.
    void onEvent(const QJsonObject &event)
    {
        const QString kind = event.value("janus").toString();
        const qint64 sender = event.value("sender").toVariant().toLongLong();
        const QJsonObject data = event.value("plugindata").toObject().value("data").toObject();
        const QJsonObject jsep = event.value("jsep").toObject();
        if (kind == "hangup" || kind == "detached") {
            qDebug("[call] %s on handle %lld: %s", qPrintable(kind), sender,
                   qPrintable(event.value("reason").toString()));
            // The room dropped the connection that carries our media.
            if (kind == "hangup" && sender == publisherHandle && joined)
                endCall(ExitConnectFailed, ErrMediaConnectFailed,
                        QStringLiteral("the room server ended the media connection: ") +
                            event.value("reason").toString());
            return;
        }
        if (kind == "webrtcup" && sender == publisherHandle) {
            // The connection to the room is up: others see us publishing now.
            qDebug("[call] %lld ms: media connection up", (long long)entering.elapsed());
            connectTimer.stop();
            notify([](CloudCallback *c) { c->onSendFirstLocalVideoFrame(StreamType::Main); });
            return;
        }
        // A "webrtcup" of a subscriber handle ends here; subscriptions are judged by arriving
        // media instead.
        if (kind != "event")
            return;
        if (sender == publisherHandle) {
            onPublisherEvent(data, jsep);
            return;
        }
        // The loop returns after the first match and never goes on: the error callbacks may leave
        // the room, which empties the map being walked.
        for (auto &entry : remotes) {
            RemoteUser &remote = *entry.second;
            if (remote.handle != sender)
                continue;
            if (data.contains("error_code")) {
                error(ErrEnterRoomFailed, data.value("error").toString());
                return;
            }
            if (jsep.value("type").toString() == "offer" && remote.subscriber) {
                // A mute asked for before this offer could silence only the local playback,
                // because the request to the room needs the mid. It is therefore sent again below,
                // from the next turn of the event loop.
                remote.audioMid = midOf(jsep.value("sdp").toString(), "audio");
                qDebug("[call] %lld ms: offer of %s", (long long)entering.elapsed(), qPrintable(remote.userId));
                remote.subscriber->setRemoteOffer(jsep.value("sdp").toString());
                const bool muted = allRemoteMuted || mutedRemotes.contains(remote.userId);
                if (muted && !remote.audioMid.isEmpty())
                    applyRemoteMutesLater();
            }
            return;
        }
    }

    // One event can carry several things at once: "joined" also lists the people already there, so
    // it runs on into the loops below. Errors and the ends of the call are handled first and
    // return, because leave() has emptied the state that the rest works on.
    void onPublisherEvent(const QJsonObject &data, const QJsonObject &jsep)
    {
        const QString what = data.value("videoroom").toString();
        qDebug("[call] room event: %s", QJsonDocument(data).toJson(QJsonDocument::Compact).constData());
        if (data.contains("error_code")) {
            const int code = data.value("error_code").toInt();
            const QString text = data.value("error").toString();
            // The stage decides what an error means. Before joining, the entry failed. Between our
            // offer and the room's answer, the media were refused and the call ends. Later it is
            // only reported and the call goes on.
            if (!joined) {
                failEntry(code == 426   ? ErrRoomNotFound
                          : code == 436 ? ErrUserAlreadyInRoom
                          : code == 433 ? ErrInvalidSignature
                                        : ErrEnterRoomFailed,
                          QString("the room refused the entry (%1): %2").arg(code).arg(text));
            } else if (publishRequested && !published) {
                endCall(ExitConnectFailed, ErrMediaConnectFailed,
                        QString("the room refused the media (%1): %2").arg(code).arg(text));
            } else {
                error(ErrEnterRoomFailed, QString("the room reported an error (%1): %2").arg(code).arg(text));
            }
            return;
        }
        if (what == "destroyed") {
            endCall(ExitRoomDismissed, 0, QStringLiteral("the room was closed"));
            return;
        }
        // "leaving" with "ok" in place of an id speaks of ourselves; with the reason "kicked" it
        // was not our own wish.
        if (data.value("leaving").toString() == "ok" && data.value("reason").toString() == "kicked") {
            endCall(ExitKicked, 0, QStringLiteral("removed from the room"));
            return;
        }
        if (what == "joined") {
            qDebug("[call] %lld ms: joined", (long long)entering.elapsed());
            // Set before the callbacks run, so that one of them can already ask isInRoom or leave
            // again.
            joined = true;
            const qint64 took = entering.elapsed();
            // At least 1, even for an entry that took less than a millisecond.
            notify([took](CloudCallback *c) { c->onEnterRoom(std::max<qint64>(1, took)); });
            if (!joined)
                return; // a callback left the room again
            watchdog.start();
            // Those already in the room are subscribed to first: setting up
            // the sending side takes a while.
            QPointer<JanusClient> client = janus;
            // Posted, so it runs after the lists of this same event have been handled. The client
            // is compared again because the room may have been left, or left and entered anew, by
            // then.
            QTimer::singleShot(0, this, [this, client]() {
                if (client == janus && joined)
                    startPublishing();
            });
        }
        if (jsep.value("type").toString() == "answer") {
            qDebug("[call] %lld ms: answer", (long long)entering.elapsed());
            {
                // publisher is set in publisherStarted, but the offer goes out while the start is
                // still running, so the answer can be here first. publisherStarted hands the kept
                // one on.
                std::lock_guard<std::mutex> lock(publisherMutex);
                if (publisher)
                    publisher->setRemoteAnswer(jsep.value("sdp").toString());
                else
                    pendingAnswer = jsep.value("sdp").toString(); // the sending side is still starting
            }
            // The room takes the streams now; the mute states hold from the start.
            published = true;
            sendStreamStates();
        }
        // Those in the room who send nothing yet, then those who do; the
        // lists of an entry are of those here before us, other lists of new
        // arrivals.
        const bool arriving = what != "joined";
        for (const QJsonValue &a : data.value("attendees").toArray()) {
            const QJsonObject attendee = a.toObject();
            // Through QVariant an id sent as a number and one sent as text both end as text: 42
            // and "42" are the same user.
            const QString id = attendee.value("id").toVariant().toString();
            if (!id.isEmpty() && id != janusId && !knownGone(id) && !posesAsUs(id, attendee))
                announce(remoteFor(id, attendee.value("display").toString(), arriving));
        }
        for (const QJsonValue &p : data.value("publishers").toArray())
            onPublisher(p.toObject(), arriving);
        if (data.contains("joining")) {
            const QJsonObject j = data.value("joining").toObject();
            const QString id = j.value("id").toVariant().toString();
            if (!knownGone(id) && !posesAsUs(id, j))
                announce(remoteFor(id, j.value("display").toString(), true));
        }
        if (data.contains("unpublished")) {
            const QString id = data.value("unpublished").toVariant().toString();
            // "ok" in place of an id confirms our own request and names no other user.
            if (id != "ok")
                onUnpublished(id);
        }
        if (data.contains("leaving")) {
            const QString id = data.value("leaving").toVariant().toString();
            if (id != "ok")
                onLeaving(id, LeaveNormal);
        }
        // The room's owner put someone out (a student who did not send in its turn).
        if (data.contains("kicked"))
            onLeaving(data.value("kicked").toVariant().toString(), LeaveKicked);
    }

    // We are known in the room by our id; a peer that gives our name
    // (another entry passing for us) is neither us nor anyone to call.
    bool posesAsUs(const QString &id, const QJsonObject &entry)
    {
        if (id == janusId || entry.value("display").toString() != userId)
            return false;
        // Each such id is logged once per call; enterRoom empties the set.
        if (!impostors.contains(id)) {
            impostors.insert(id);
            qWarning("[call] %s gives our name %s: not taken", qPrintable(id), qPrintable(userId));
        }
        return true;
    }

    // A peer taken as gone by the watchdog stays in the room server's lists
    // until its session times out; it is not announced again meanwhile.
    bool knownGone(const QString &id)
    {
        // Old entries are swept on each call. A peer given up at 5000 ms is still refused at 35000
        // and may be announced again from 35001 on.
        const uint64_t now = monotonicMs();
        for (auto it = goneIds.begin(); it != goneIds.end();)
            it = now - it.value() > kGhostMs ? goneIds.erase(it) : std::next(it);
        return goneIds.contains(id);
    }

    // Finds the entry or creates it, without telling the callbacks. arriving changes only the log
    // line. The map holds the entries by pointer, so the reference stays good while others come
    // and go; it ends when this user leaves or the room is left.
    RemoteUser &remoteFor(const QString &id, const QString &display, bool arriving)
    {
        auto it = remotes.find(id);
        if (it == remotes.end()) {
            auto remote = std::make_unique<RemoteUser>();
            remote->janusId = id;
            remote->userId = id;
            remote->display = display;
            qDebug("[call] %s in the room as %s%s", qPrintable(id), qPrintable(display), arriving ? "" : " (before us)");
            it = remotes.emplace(id, std::move(remote)).first;
        }
        return *it->second;
    }

    // Can be called for each mention of a user: the same one may appear among the attendees, in a
    // "joining" event and among the publishers, and is reported once.
    void announce(RemoteUser &remote)
    {
        if (remote.announced || remote.janusId == janusId)
            return;
        remote.announced = true;
        const QByteArray id = remote.userId.toUtf8();
        notify([&](CloudCallback *c) { c->onRemoteUserEnterRoom(id.constData()); });
    }

    // Handles a user who sends, the first time and when the room lists the streams again. Only a
    // stream that was not available before is reported, and streams marked disabled do not count.
    // The user is announced first, so callbacks know it before they hear of its media.
    void onPublisher(const QJsonObject &p, bool arriving)
    {
        const QString id = p.value("id").toVariant().toString();
        if (id.isEmpty() || id == janusId || knownGone(id) || posesAsUs(id, p))
            return;
        RemoteUser &remote = remoteFor(id, p.value("display").toString(), arriving);
        announce(remote);
        bool video = false, audio = false;
        for (const QJsonValue &s : p.value("streams").toArray()) {
            const QJsonObject stream = s.toObject();
            if (stream.value("disabled").toBool())
                continue;
            video = video || stream.value("type").toString() == "video";
            audio = audio || stream.value("type").toString() == "audio";
        }
        const QByteArray user = remote.userId.toUtf8();
        if (audio && !remote.audioAvailable) {
            remote.audioAvailable = true;
            notify([&](CloudCallback *c) { c->onUserAudioAvailable(user.constData(), true); });
        }
        if (video && !remote.videoAvailable) {
            remote.videoAvailable = true;
            notify([&](CloudCallback *c) { c->onUserVideoAvailable(user.constData(), true); });
        }
        // After the callbacks: they decide whether the streams are wanted.
        subscribeIfWanted(id);
    }

    // Whether the streams of a remote user are received (see setDefaultStreamRecvMode).
    bool wantsMedia(const RemoteUser &remote)
    {
        // Video is wanted when it is received by default or a view of the user is open; otherwise
        // sound that is received by default and not muted is enough. With autoRecvVideo off, no
        // view and the user muted, nothing is received; startRemoteView or lifting the mute makes
        // the check run again.
        if (remote.videoAvailable) {
            if (autoRecvVideo)
                return true;
            std::lock_guard<std::mutex> lock(renderMutex);
            if (remoteViews.contains(remote.userId))
                return true;
        }
        if (remote.audioAvailable && autoRecvAudio) {
            std::lock_guard<std::mutex> lock(muteMutex);
            return !allRemoteMuted && !mutedRemotes.contains(remote.userId);
        }
        return false;
    }

    // Looks the user up again by id, since the callbacks that ran before may have left the room. A
    // handle other than 0 means that a subscription exists or is being attached, so there is no
    // second one.
    void subscribeIfWanted(const QString &janusFeed)
    {
        auto it = remotes.find(janusFeed);
        if (it == remotes.end() || !joined || !janus)
            return;
        RemoteUser &remote = *it->second;
        if (!remote.handle && wantsMedia(remote))
            subscribe(remote);
    }

    // By the user id the callers know (every one when empty).
    void subscribeUserIfWanted(const QString &user)
    {
        // The ids are collected first: a subscription that fails calls the error callbacks, and
        // one that leaves the room would empty the map during the loop.
        QStringList feeds;
        for (auto &entry : remotes)
            if (entry.second->userId == user || user.isEmpty())
                feeds.append(entry.first);
        for (const QString &feed : feeds)
            subscribeIfWanted(feed);
    }

    // The room server announces an unpublished feed more than once.
    void onUnpublished(const QString &id)
    {
        auto it = remotes.find(id);
        if (it == remotes.end())
            return;
        // The user stays in the room and in the map, and can publish again through onPublisher. A
        // repeated announcement finds no subscription and both streams already withdrawn, so it
        // tells the callbacks nothing.
        RemoteUser &remote = *it->second;
        dropSubscription(remote, true);
        withdrawMedia(remote);
    }

    // Each flag is cleared before its callback, so that a call that leads back here does not
    // report the same stream twice.
    void withdrawMedia(RemoteUser &remote)
    {
        const QByteArray user = remote.userId.toUtf8();
        if (remote.videoAvailable) {
            remote.videoAvailable = false;
            notify([&](CloudCallback *c) { c->onUserVideoAvailable(user.constData(), false); });
        }
        if (remote.audioAvailable) {
            remote.audioAvailable = false;
            notify([&](CloudCallback *c) { c->onUserAudioAvailable(user.constData(), false); });
        }
    }

    // Takes the entry out of the map before any callback runs, so a callback that leaves the room
    // cannot delete it in the middle of this. The local pointer keeps it until the end. The
    // callbacks hear of the video, then the sound, then the leave; a second leave of the same id
    // finds nothing.
    void onLeaving(const QString &id, int reason)
    {
        auto it = remotes.find(id);
        if (it == remotes.end())
            return;
        std::unique_ptr<RemoteUser> remote = std::move(it->second);
        remotes.erase(it);
        dropSubscription(*remote, reason != LeaveTimeout);
        withdrawMedia(*remote);
        if (remote->announced) {
            const QByteArray user = remote->userId.toUtf8();
            notify([&](CloudCallback *c) { c->onRemoteUserLeaveRoom(user.constData(), reason); });
        }
    }

    // Judges only users with a subscription, as nothing is expected from the others. With the last
    // media at 10000 ms, the check at 14100 finds 4100 above kNoMediaMs and gives the user up. A
    // last time of 0 means that nothing ever came, and the longer limit since subscribedAt holds.
    // onLeaving removes entries, so the ids are collected before it is called.
    void checkRemoteMedia()
    {
        const uint64_t now = monotonicMs();
        QStringList gone;
        for (auto &entry : remotes) {
            const RemoteUser &remote = *entry.second;
            if (!remote.subscriber)
                continue;
            const uint64_t last = remote.subscriber->lastMediaMs();
            if ((last && now - last > kNoMediaMs) || (!last && now - remote.subscribedAt > kNoFirstMediaMs))
                gone.append(entry.first);
        }
        for (const QString &id : gone) {
            goneIds.insert(id, now);
            qWarning("[call] no media from %s for %llu ms: taken as gone", qPrintable(id),
                     (unsigned long long)kNoMediaMs);
            onLeaving(id, LeaveTimeout);
        }
    }

    // ---- subscriptions -----------------------------------------------------
    void subscribe(RemoteUser &remote)
    {
        // Sets up receiving in steps: the local Subscriber starts, a plugin handle is attached,
        // and that handle joins as a subscriber of the feed. The room's offer then arrives in
        // onEvent, and the Subscriber's reply to it goes out through onAnswer.
        qDebug("[call] %lld ms: subscribing to %s", (long long)entering.elapsed(), qPrintable(remote.userId));
        QPointer<JanusClient> client = janus;
        const QString feed = remote.janusId;
        auto subscriber = std::make_unique<Subscriber>(this, remote.userId, iceAddresses);
        // The bare pointer is used in the answers below only after the user's entry was found to
        // still hold this very object.
        Subscriber *sub = subscriber.get();
        const QString user = remote.userId;
        // The id is captured as a copy, so a media thread needs neither the map nor the entry,
        // which may be gone by then.
        sub->onVideoFrame = [this, user](const uint8_t *data, uint32_t length, int w, int h) {
            renderRemote(user, data, length, w, h);
        };
        // Keeps the highest peak since the last volume report, which sets it back.
        sub->onAudioLevel = [this, user](double peak) {
            std::lock_guard<std::mutex> lock(levelMutex);
            double &p = remotePeaks[user];
            p = std::max(p, peak);
        };
        sub->onError = [this](int code, const QString &text) { error(code, text); };
        QString startError;
        // Started before anything is asked of the server: on failure the entry is left without
        // subscriber and handle, and a later subscribeIfWanted can try again.
        if (!sub->start(&startError)) {
            error(ErrEnterRoomFailed, QStringLiteral("cannot receive the remote media: ") + startError);
            return;
        }
        {
            std::lock_guard<std::mutex> lock(levelMutex);
            // The floor for "nothing heard". With the entry in place, the user is reported with
            // volume 0 before its first sound.
            remotePeaks[user] = -200.0;
        }
        {
            std::lock_guard<std::mutex> lock(muteMutex);
            // A mute asked for before this subscription existed is applied here.
            sub->setAudioMuted(allRemoteMuted || mutedRemotes.contains(user));
        }
        remote.subscriber = std::move(subscriber);
        remote.subscribedAt = monotonicMs();
        // Not 0, so no second subscription is started meanwhile; not above 0, so no request is
        // sent to it yet.
        remote.handle = -1; // being attached
        janus->attach(kPlugin, [this, client, feed, sub](const QJsonObject &attached) {
            auto it = remotes.find(feed);
            // Until the server answers, the user may have left, or been subscribed to again with
            // another Subscriber. In both cases this answer is no longer of use.
            if (client != janus || it == remotes.end() || it->second->subscriber.get() != sub)
                return;
            RemoteUser &r = *it->second;
            if (attached.value("janus").toString() != "success") {
                error(ErrEnterRoomFailed, QStringLiteral("cannot subscribe to ") + r.userId);
                return;
            }
            r.handle = attached.value("data").toObject().value("id").toVariant().toLongLong();
            const qint64 handle = r.handle;
            // Both callbacks are set before the join below, because the offer that makes them run
            // is the room's reply to it.
            sub->onAnswer = [this, client, handle, feed, sub](const QString &sdp) {
                if (client != janus)
                    return;
                // Media can flow from now on: the wait for the first starts here.
                auto it = remotes.find(feed);
                if (it != remotes.end() && it->second->subscriber.get() == sub)
                    it->second->subscribedAt = monotonicMs();
                janus->message(handle, QJsonObject{{"request", "start"}}, QJsonObject{{"type", "answer"}, {"sdp", sdp}},
                               nullptr);
            };
            sub->onCandidate = [this, client, handle](int mline, const QString &candidate) {
                if (client == janus)
                    janus->trickle(handle, QJsonObject{{"sdpMLineIndex", mline}, {"candidate", candidate}});
            };
            // Only the feed is named and no single stream, so the room offers all that the user
            // publishes, also when just its sound made the subscription wanted.
            QJsonObject join{{"request", "join"},
                             {"ptype", "subscriber"},
                             {"room", room},
                             {"streams", QJsonArray{QJsonObject{{"feed", feed}}}}};
            if (!token.isEmpty())
                join.insert("token", token);
            janus->message(handle, join, QJsonObject(), nullptr);
        });
    }

    // The receiving side stops before its level is removed: a late onAudioLevel would put the
    // entry back. The room is asked to detach only when there is a client and the handle has been
    // attached; -1 has nothing to detach yet.
    void dropSubscription(RemoteUser &remote, bool tellServer)
    {
        if (remote.subscriber) {
            remote.subscriber->stop();
            remote.subscriber.reset();
        }
        if (janus && remote.handle > 0 && tellServer)
            janus->detach(remote.handle);
        remote.handle = 0;
        std::lock_guard<std::mutex> lock(levelMutex);
        remotePeaks.remove(remote.userId);
    }

    // ---- publishing --------------------------------------------------------
    void startPublishing()
    {
        // Takes the device, encoder and address settings as they are now. A microphone chosen
        // later counts from the next start, while encoder and mute changes are also passed on to a
        // running publisher.
        PublisherConfig config;
        config.micDevice = micDevice;
        const QSize size = encoderSize(encParam.videoResolution, encParam.resMode);
        config.width = size.width();
        config.height = size.height();
        config.fps = int(encParam.videoFps);
        config.bitrateKbps = int(encParam.videoBitrate);
        config.iceAddresses = iceAddresses;
        auto created = std::make_shared<Publisher>(this, config);
        QPointer<JanusClient> client = janus;
        const qint64 handle = publisherHandle;
        created->onOffer = [this, client, handle](const QString &sdp) {
            if (client != janus)
                return;
            // The mids come from our own offer; sendStreamStates names the streams by them.
            audioMid = midOf(sdp, "audio");
            videoMid = midOf(sdp, "video");
            publishRequested = true;
            qDebug("[call] %lld ms: offer sent", (long long)entering.elapsed());
            // The connection's own time starts now: what came before (a slow
            // sound server, a busy machine starting the encoders) is not
            // the network's.
            if (connectTimer.isActive())
                connectTimer.start(kConnectMs);
            janus->message(handle, QJsonObject{{"request", "publish"}, {"display", userId}},
                           QJsonObject{{"type", "offer"}, {"sdp", sdp}}, [this, client](const QJsonObject &ack) {
                               // Only a refusal is handled here; the SDP answer of the room comes
                               // as an event of the publisher handle.
                               if (client != janus || ack.value("janus").toString() != "error")
                                   return;
                               const QJsonObject error = ack.value("error").toObject();
                               // No answer at all: the server is gone, whichever
                               // request finds it first (this or the poll).
                               if (error.value("code").toInt() == 0)
                                   onSessionLost(error.value("reason").toString());
                               else // e.g. the room server has no address for media
                                   endCall(ExitConnectFailed, ErrMediaConnectFailed,
                                           QStringLiteral("the room server cannot take the media: ") +
                                               error.value("reason").toString());
                           });
        };
        created->onCandidate = [this, client, handle](int mline, const QString &candidate) {
            if (client == janus)
                janus->trickle(handle, QJsonObject{{"sdpMLineIndex", mline}, {"candidate", candidate}});
        };
        created->onError = [this](int code, const QString &text) { error(code, text); };
        created->onMicLevel = [this](double peak) {
            std::lock_guard<std::mutex> lock(levelMutex);
            localPeak = std::max(localPeak, peak);
        };
        // The microphone is open only when it was started and is not muted. A change during the
        // start is not lost, as publisherStarted applies the same condition again.
        config.micMuted = !localAudioStarted || localAudioMuted;
        created->setConfig(config);
        // Setting up the sending side takes a while (encoders, the sound
        // server): off this thread, so that the pictures of those already in
        // the room are not held up. Nothing here waits for it: one that is no
        // longer wanted is given up and ends on its own.
        const quint64 generation = ++publishGeneration;
        if (starting)
            starting->abandon();
        starting = created;
        // The thread works on the publisher and its own copies and reports through the link, so
        // that the result can arrive, and be dropped, after this object is gone.
        runInBackground("call-sendstart", [created, generation, link = selfLink]() {
            QString startError;
            const bool ok = created->start(&startError);
            if (ok)
                created->keepVideoAlive();
            link->post([link, created, generation, ok, startError]() {
                auto *self = static_cast<CloudImpl *>(link->target());
                self->publisherStarted(created, generation, ok, startError);
            });
        });
    }

    // Takes the result of the background start. Until this has run, publisher is empty and
    // pictures from the camera or the program are dropped.
    void publisherStarted(const std::shared_ptr<Publisher> &created, quint64 generation, bool ok,
                          const QString &startError)
    {
        // A later start may have put its own publisher here already; that one must stay.
        if (starting == created)
            starting.reset();
        // The room was left, or another start begun, while this one was running: it is stopped,
        // and nobody is told.
        if (generation != publishGeneration || !joined) {
            created->stop();
            return;
        }
        if (!ok) {
            endCall(ExitConnectFailed, ErrMediaConnectFailed, QStringLiteral("cannot send media: ") + startError);
            return;
        }
        qDebug("[call] %lld ms: sending side ready", (long long)entering.elapsed());
        created->setMicMuted(!localAudioStarted || localAudioMuted);
        {
            std::lock_guard<std::mutex> lock(publisherMutex);
            publisher = created;
        }
        // The answer came before the start had finished. Emptying the field keeps it from being
        // applied to a later publisher.
        if (!pendingAnswer.isEmpty())
            created->setRemoteAnswer(std::exchange(pendingAnswer, QString()));
    }

    // Ends both a running publisher and one still starting. Raising the number makes
    // publisherStarted discard a start that reports after this.
    void stopPublishing()
    {
        ++publishGeneration;
        if (starting) {
            starting->abandon();
            starting.reset();
        }
        pendingAnswer.clear();
        std::shared_ptr<Publisher> old;
        {
            // Taken out under the lock but stopped outside it, so that threads bringing pictures
            // do not wait for the stop; they find no publisher and drop theirs.
            std::lock_guard<std::mutex> lock(publisherMutex);
            old.swap(publisher);
        }
        if (old)
            old->stop();
        audioMid.clear();
        videoMid.clear();
        published = false;
    }

    // Tells the room which of the published streams to pass on, so that a
    // muted stream sends nothing to the other side.
    void sendStreamStates()
    {
        // Can be called at any time: until the room has answered the offer nothing is sent, and
        // the answer calls this again with the state of that moment. A muted microphone with the
        // mid "0" goes out as mid "0" with send false.
        if (!janus || !publisherHandle || !published || (audioMid.isEmpty() && videoMid.isEmpty()))
            return;
        QJsonArray streams;
        if (!audioMid.isEmpty())
            streams.append(QJsonObject{{"mid", audioMid}, {"send", localAudioStarted && !localAudioMuted}});
        janus->message(publisherHandle, QJsonObject{{"request", "configure"}, {"streams", streams}}, QJsonObject(),
                       nullptr);
    }

    // Applies the microphone state in two places, the sending side and the room. Either may not be
    // ready yet; publisherStarted and the room's answer then make up for it.
    void updateMic()
    {
        {
            std::lock_guard<std::mutex> lock(publisherMutex);
            if (publisher)
                publisher->setMicMuted(!localAudioStarted || localAudioMuted);
        }
        sendStreamStates();
    }

    // Opens no device: the sending side is set up on joining, and this only lets its sound
    // through.
    void startLocalAudio(AudioQuality) override
    {
        localAudioStarted = true;
        updateMic();
    }
    void stopLocalAudio() override
    {
        localAudioStarted = false;
        updateMic();
    }
    void muteLocalAudio(bool mute) override
    {
        localAudioMuted = mute;
        updateMic();
    }

    // The id is remembered even when no such user is here, so the mute holds for a later
    // subscription. Lifting it can make the sound wanted for the first time, hence the
    // subscription at the end. The lock must be free before the two calls that follow, as both
    // take it again and it is not recursive.
    void muteRemoteAudio(const char *user, bool mute) override
    {
        const QString id = QString::fromUtf8(user ? user : "");
        {
            std::lock_guard<std::mutex> lock(muteMutex);
            if (mute)
                mutedRemotes.insert(id);
            else
                mutedRemotes.remove(id);
        }
        applyRemoteMutes();
        if (!mute)
            subscribeUserIfWanted(id);
    }

    // Kept apart from the single mutes: a user muted alone stays muted when the mute of all is
    // lifted.
    void muteAllRemoteAudio(bool mute) override
    {
        {
            std::lock_guard<std::mutex> lock(muteMutex);
            allRemoteMuted = mute;
        }
        applyRemoteMutes();
        if (!mute)
            subscribeUserIfWanted(QString());
    }

    // Applies the whole state and not a change, so it can be repeated freely. A user without an
    // attached handle or a known audio mid is muted only locally for now; onEvent asks for a
    // repeat when the offer brings the mid.
    void applyRemoteMutes()
    {
        std::lock_guard<std::mutex> lock(muteMutex);
        for (auto &entry : remotes) {
            RemoteUser &remote = *entry.second;
            if (!remote.subscriber)
                continue;
            const bool muted = allRemoteMuted || mutedRemotes.contains(remote.userId);
            remote.subscriber->setAudioMuted(muted);
            // The room stops relaying it, too.
            if (janus && remote.handle > 0 && !remote.audioMid.isEmpty())
                janus->message(remote.handle,
                               QJsonObject{{"request", "configure"},
                                           {"streams", QJsonArray{QJsonObject{{"mid", remote.audioMid},
                                                                              {"send", !muted}}}}},
                               QJsonObject(), nullptr);
        }
    }

    void applyRemoteMutesLater()
    {
        QTimer::singleShot(0, this, [this]() { applyRemoteMutes(); });
    }

    // 0 turns the reports off. Shorter intervals than 100 ms are raised to it: 16 becomes 100, 300
    // stays.
    void enableAudioVolumeEvaluation(uint32_t intervalMs) override
    {
        if (intervalMs == 0) {
            volumeTimer.stop();
            return;
        }
        volumeTimer.start(int(std::max<uint32_t>(intervalMs, 100)));
    }

    // Copies the peaks and sets them back under the lock, then reports without it, so the sound
    // threads are not held up by the callbacks. Each report thus covers the time since the one
    // before.
    void reportVolumes()
    {
        QHash<QString, double> peaks;
        double local;
        {
            std::lock_guard<std::mutex> lock(levelMutex);
            peaks = remotePeaks;
            for (double &p : remotePeaks)
                p = -200.0;
            local = localPeak;
            localPeak = -200.0;
        }
        // Maps -60 to 0 dB evenly onto 0 to 100: -30 dB gives 50, -15 gives 75, and the floor of
        // -200 is cut to 0.
        auto toVolume = [](double db) { return uint32_t(std::clamp((db + 60.0) / 60.0 * 100.0, 0.0, 100.0)); };
        const uint32_t localVolume = (localAudioStarted && !localAudioMuted) ? toVolume(local) : 0;
        // The empty id stands for the local user.
        notify([&](CloudCallback *c) { c->onUserVoiceVolume("", localVolume); });
        for (auto it = peaks.begin(); it != peaks.end(); ++it) {
            const QByteArray user = it.key().toUtf8();
            const uint32_t v = toVolume(it.value());
            notify([&](CloudCallback *c) { c->onUserVoiceVolume(user.constData(), v); });
        }
    }

    // ---- camera ------------------------------------------------------------
    void startLocalPreview(void *) override
    {
        // Remembered apart from the running camera, so that the end of custom video can bring the
        // camera back. The window argument is not used; pictures go to the local render callback.
        localPreview = true;
        startCapture();
    }

    void stopLocalPreview() override
    {
        localPreview = false;
        stopCapture();
    }

    // Also called while the camera runs, to switch it to another device or size. It does nothing
    // while the program supplies its own pictures or no preview is wanted.
    void startCapture()
    {
        if (customVideo.load() || !localPreview)
            return;
        QString startError;
        if (!capture->start(cameraDevice, captureSize.width(), captureSize.height(), &startError))
            error(ErrCameraStartFailed, QStringLiteral("cannot start the camera: ") + startError);
    }

    void stopCapture() { capture->stop(); }

    // Only a flag, looked at for each picture: it stops the sending, custom pictures included, and
    // the local picture. The camera goes on running, so lifting the mute works with the next
    // picture.
    void muteLocalVideo(bool mute) override { localVideoMuted = mute; }

    void startRemoteView(const char *user, StreamType, void *) override
    {
        const QString id = QString::fromUtf8(user ? user : "");
        {
            std::lock_guard<std::mutex> lock(renderMutex);
            remoteViews.insert(id);
        }
        // The lock is released before this call, because wantsMedia takes it again to look for the
        // view just added.
        subscribeUserIfWanted(id);
    }

    // Ends the drawing only. The subscription stays, so the user's sound goes on.
    void stopRemoteView(const char *user, StreamType) override
    {
        std::lock_guard<std::mutex> lock(renderMutex);
        remoteViews.remove(QString::fromUtf8(user ? user : ""));
    }

    void stopAllRemoteView() override
    {
        std::lock_guard<std::mutex> lock(renderMutex);
        remoteViews.clear();
    }

    // Counts for later decisions: subscriptions that exist are neither dropped nor added here.
    void setDefaultStreamRecvMode(bool audio, bool video) override
    {
        autoRecvAudio = audio;
        autoRecvVideo = video;
    }

    int setLocalVideoRenderCallback(PixelFormat format, BufferType, VideoRenderCallback *callback) override
    {
        // Pictures are delivered as RGBA32 only, so a callback for another format is refused. Null
        // takes the callback away, whatever the format.
        if (callback && format != PixelFormat::RGBA32)
            return -1;
        // Waits for a render callback in progress, and so must not be reached from within one on
        // the same thread: the lock is held there and is not recursive. The same goes for the
        // other methods that take it.
        std::lock_guard<std::mutex> lock(renderMutex);
        localRender = callback;
        return 0;
    }

    int setRemoteVideoRenderCallback(const char *user, PixelFormat format, BufferType,
                                     VideoRenderCallback *callback) override
    {
        if (callback && format != PixelFormat::RGBA32)
            return -1;
        std::lock_guard<std::mutex> lock(renderMutex);
        const QString id = QString::fromUtf8(user ? user : "");
        if (callback)
            remoteRenders[id] = callback;
        else
            remoteRenders.remove(id);
        return 0;
    }

    // Media threads. The render lock is held during the callback, so that
    // once a callback is replaced it is not called again.
    void renderLocal(const uint8_t *data, uint32_t length, int w, int h)
    {
        if (localVideoMuted.load())
            return;
        std::lock_guard<std::mutex> lock(renderMutex);
        if (!localRender)
            return;
        VideoFrame frame = rgbaFrame(data, length, w, h);
        localRender->onRenderVideoFrame("", StreamType::Main, &frame);
    }

    void renderRemote(const QString &user, const uint8_t *data, uint32_t length, int w, int h)
    {
        // Logged for the first picture of any user in a call; enterRoom sets it back.
        if (!firstRemoteFrameLogged.exchange(true))
            qDebug("[call] %lld ms: first picture of %s", (long long)entering.elapsed(), qPrintable(user));
        std::lock_guard<std::mutex> lock(renderMutex);
        VideoRenderCallback *callback = remoteRenders.value(user);
        // Both are needed, the callback and an open view; with either alone the picture is
        // dropped.
        if (!callback || !remoteViews.contains(user))
            return;
        VideoFrame frame = rgbaFrame(data, length, w, h);
        const QByteArray id = user.toUtf8();
        callback->onRenderVideoFrame(id.constData(), StreamType::Main, &frame);
    }

    // Kept for the next start of the sending side and passed on at once to one that is running.
    void setVideoEncoderParam(const VideoEncParam &param) override
    {
        encParam = param;
        const QSize size = encoderSize(param.videoResolution, param.resMode);
        std::lock_guard<std::mutex> lock(publisherMutex);
        if (publisher)
            publisher->setEncoder(size.width(), size.height(), int(param.videoFps), int(param.videoBitrate));
    }

    // Concerns the local picture only; what the others see is set by the two encoder methods.
    // Rotation180 is the one rotation that turns the picture.
    void setLocalRenderParams(const RenderParams &params) override
    {
        capture->setRenderDirection(flipDirection(params.rotation == Rotation180, params.mirrorType == MirrorEnable));
    }

    // Mirror and rotation arrive in separate calls but make up one direction, so each is
    // remembered and the direction is worked out from both.
    void setVideoEncoderMirror(bool mirror) override
    {
        encoderMirror = mirror;
        capture->setEncodeDirection(flipDirection(encoderRotation == Rotation180, encoderMirror));
    }

    void setVideoEncoderRotation(VideoRotation rotation) override
    {
        encoderRotation = rotation;
        capture->setEncodeDirection(flipDirection(encoderRotation == Rotation180, encoderMirror));
    }

    // The flag is set before the camera stops, so samples still on their way are dropped and do
    // not mix with the program's pictures. Switching it off starts the camera only if the preview
    // is still wanted.
    void enableCustomVideoCapture(StreamType, bool enable) override
    {
        customVideo = enable;
        if (enable)
            stopCapture();
        else
            startCapture();
    }

    void sendCustomVideoData(StreamType, const VideoFrame &frame) override
    {
        // Pictures given while custom video is off are dropped, since the camera is the source
        // then.
        if (!customVideo.load() || !frame.data || localVideoMuted.load())
            return;
        std::lock_guard<std::mutex> lock(publisherMutex);
        if (publisher)
            publisher->pushFrame(reinterpret_cast<const uint8_t *>(frame.data), frame.length, int(frame.width),
                                 int(frame.height), frame.videoFormat == PixelFormat::RGBA32);
    }

    DeviceManager *getDeviceManager() override { return this; }

    // ---- devices -----------------------------------------------------------
    DeviceCollection *getDevicesList(DeviceType type) override
    {
        // Each call makes a new list, which the caller has to release.
        if (type == DeviceType::Camera)
            return new Collection(listCameras());
        if (type == DeviceType::Mic)
            return new Collection(std::vector<Device>{{"Default", "default"}, {"Test Tone", kTestTone}});
        return new Collection(std::vector<Device>{{"Default", "default"}});
    }

    // Returns 0 when the choice is taken, -1 for a null or empty id and -2 for a camera that is
    // not present now. A running camera is switched at once; a microphone counts from the next
    // start of the sending side; for other types nothing changes.
    int setCurrentDevice(DeviceType type, const char *deviceId) override
    {
        const QString id = QString::fromUtf8(deviceId ? deviceId : "");
        if (id.isEmpty())
            return -1;
        if (type == DeviceType::Camera) {
            bool known = false;
            for (const Device &d : listCameras())
                known = known || d.id == id.toStdString();
            if (!known)
                return -2;
            if (id != cameraDevice) {
                cameraDevice = id;
                if (capture->running())
                    startCapture();
            }
            return 0;
        }
        if (type == DeviceType::Mic) {
            micDevice = id;
            return 0;
        }
        return 0;
    }

    // The pointer is into a member that the next call overwrites, so the caller has to copy the
    // text to keep it.
    const char *getCurrentDevice(DeviceType type) override
    {
        currentDeviceText = (type == DeviceType::Camera ? cameraDevice : micDevice).toUtf8();
        return currentDeviceText.constData();
    }

    void setCameraCaptureParam(const CameraCaptureParams &params) override
    {
        if (params.width <= 0 || params.height <= 0)
            return;
        const QSize size(params.width, params.height);
        // An unchanged size returns here, so that a running camera is not interrupted for nothing.
        if (size == captureSize)
            return;
        captureSize = size;
        if (capture->running())
            startCapture();
    }

private:
    QList<CloudCallback *> callbacks;
    QString serverUrl;
    QString iceAddresses;
    JanusClient *janus = nullptr;
    QString token;
    qint64 publisherHandle = 0;
    bool joined = false;
    // Our offer has gone out; leave() clears it.
    bool publishRequested = false;
    QTimer connectTimer;
    bool autoRecvAudio = true;
    bool autoRecvVideo = true;
    QString userId, room, janusId;
    QElapsedTimer entering;
    std::map<QString, std::unique_ptr<RemoteUser>> remotes;
    QTimer watchdog;
    QTimer volumeTimer;
    // Users given up by the watchdog, with the monotonic time of it in milliseconds. It is not
    // emptied between calls.
    QHash<QString, uint64_t> goneIds;
    QSet<QString> impostors;
    std::atomic<bool> firstRemoteFrameLogged{false};

    std::unique_ptr<CameraCapture> capture;
    QString cameraDevice = kTestPattern;
    QString micDevice = "default";
    QSize captureSize{640, 360};
    bool localPreview = false;
    std::atomic<bool> localVideoMuted{false};
    std::atomic<bool> customVideo{false};
    bool localAudioStarted = false;
    bool localAudioMuted = false;
    bool encoderMirror = false;
    VideoRotation encoderRotation = Rotation0;
    VideoEncParam encParam;
    QString audioMid, videoMid;
    // The room has answered our offer, so stream states can be sent.
    bool published = false;
    QByteArray currentDeviceText;

    // Guards publisher, which camera and program pictures are pushed to while this object may
    // replace it.
    std::mutex publisherMutex;
    std::shared_ptr<Publisher> publisher;
    // Background threads hold this instead of the object; the destructor cuts it, and a late
    // result then reaches nobody.
    std::shared_ptr<Link> selfLink = std::make_shared<Link>(this);
    std::shared_ptr<Publisher> starting; // until it reports back
    // Raised by each start and each stop. If a start takes number 5 and the room is left, the
    // number becomes 6, and the result of 5 is thrown away.
    quint64 publishGeneration = 0;
    QString pendingAnswer;

    // Guards the render callbacks and the set of open views.
    std::mutex renderMutex;
    VideoRenderCallback *localRender = nullptr;
    QHash<QString, VideoRenderCallback *> remoteRenders;
    QSet<QString> remoteViews;

    // Guards the two mute states below; the mute state of our own microphone is outside it.
    std::mutex muteMutex;
    bool allRemoteMuted = false;
    QSet<QString> mutedRemotes;

    // Guards the peaks, which sound threads raise and reportVolumes sets back.
    std::mutex levelMutex;
    QHash<QString, double> remotePeaks;
    double localPeak = -200.0;
};

} // namespace

namespace {
// Calls of sharedCloudInstance that destroySharedCloudInstance has not yet matched.
int g_holders = 0;
}

Cloud *sharedCloudInstance()
{
    ++g_holders;
    if (!g_instance) {
        // GStreamer starts here, as the class opens, not as the call starts:
        // its first start reads or builds its plugin registry through a
        // helper it forks, and while the studio forks, each of its threads
        // that writes to memory waits (the class's renderer held a third of
        // a second, live).
        ensureGstreamer(nullptr);
        // The default camera: the first real one, else the test pattern.
        g_instance = new CloudImpl();
        // front() needs no check, as the list ends with the test pattern even when no camera is
        // found.
        const std::vector<Device> cameras = listCameras();
        g_instance->setCurrentDevice(DeviceType::Camera, cameras.front().id.c_str());
    }
    return g_instance;
}

// Gives back one hold. With two holders the first call goes from 2 to 1 and returns, the second
// reaches 0 and deletes. A call without any holder finds a null pointer, and deleting that does
// nothing. The pointer is emptied so that the next sharedCloudInstance builds a new object.
void destroySharedCloudInstance()
{
    if (g_holders > 0 && --g_holders > 0)
        return;
    delete g_instance;
    g_instance = nullptr;
}

} // namespace zcall
