// A call peer on the call layer, run as its own process by the call tests
// (the student): it enters a room, sends a solid colour picture at 30 fps
// (or with --frames a moving one, as the call's benchmark does) and a tone,
// shows what it receives as lines on stdout and takes commands on stdin:
//   color RRGGBB   the colour it sends from now on ("color-sent MS" follows)
//   mute-audio 0|1 its microphone
//   counts         "counts SENT RECEIVED" follows: the pictures handed to the
//                  call so far and those received
//   leave          leaves the room and ends
//   claim WxH|off  the size its key frames say they are (see --claim)
// Lines: "entered MS" | "published" | "enter-failed CODE" | "error CODE TEXT" |
// "remote-enter USER" | "remote-leave USER MS" | "video USER 0|1" |
// "frame USER WxH RRGGBB COUNT" (the first frame, then every 15th or
// after half a second) |
// "volume USER V" | "exit REASON". USER is the name a peer entered with
// (its room id without the per-entry suffix).

#include "CallNames.h"
#include "call/CallCloud.h"

#include <gst/gst.h>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QSocketNotifier>
#include <QTimer>

#include <atomic>
#include <ctime>
#include <cstdio>
#include <mutex>
#include <unistd.h>
#include <vector>

namespace {

qint64 monotonicNowMs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return qint64(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void say(const QString &line)
{
    static std::mutex mutex;
    std::lock_guard<std::mutex> lock(mutex);
    fprintf(stdout, "%s\n", line.toUtf8().constData());
    fflush(stdout);
}

// With --claim WxH the key frames this peer sends say they are WxH,
// whatever they hold: a picture past any bound, at no cost to the sender.
// Its encoder (the element "vp8enc") is replaced by one of its own kind that
// rewrites the size in its key frames as they leave.
std::atomic<uint32_t> claimedWidth{0}, claimedHeight{0};

GstPadProbeReturn claimSize(GstPad *, GstPadProbeInfo *info, gpointer)
{
    const uint32_t width = claimedWidth.load(), height = claimedHeight.load();
    if (width == 0 || height == 0)
        return GST_PAD_PROBE_OK;
    GstBuffer *buffer = gst_buffer_make_writable(GST_PAD_PROBE_INFO_BUFFER(info));
    GST_PAD_PROBE_INFO_DATA(info) = buffer;
    GstMapInfo map;
    if (gst_buffer_map(buffer, &map, GST_MAP_READWRITE)) {
        guint8 *p = map.data;
        if (map.size >= 10 && !(p[0] & 1) && p[3] == 0x9d && p[4] == 0x01 && p[5] == 0x2a) {
            p[6] = guint8(width);
            p[7] = guint8((width >> 8) & 0x3f);
            p[8] = guint8(height);
            p[9] = guint8((height >> 8) & 0x3f);
        }
        gst_buffer_unmap(buffer, &map);
    }
    return GST_PAD_PROBE_OK;
}

void setClaim(const QString &size)
{
    const QStringList sides = size.split('x');
    claimedWidth = sides.value(0).toUInt();
    claimedHeight = sides.value(1).toUInt();
}

bool replaceEncoder()
{
    gst_init(nullptr, nullptr);
    GstPluginFeature *feature = gst_registry_find_feature(gst_registry_get(), "vp8enc", GST_TYPE_ELEMENT_FACTORY);
    GstPluginFeature *loaded = feature ? gst_plugin_feature_load(feature) : nullptr;
    if (feature)
        gst_object_unref(feature);
    if (!loaded)
        return false;
    const GType parent = gst_element_factory_get_element_type(GST_ELEMENT_FACTORY(loaded));
    gst_object_unref(loaded);
    GTypeQuery query;
    g_type_query(parent, &query);
    GTypeInfo info = {};
    info.class_size = guint16(query.class_size);
    info.instance_size = guint16(query.instance_size);
    info.instance_init = [](GTypeInstance *instance, gpointer) {
        if (GstPad *src = gst_element_get_static_pad(GST_ELEMENT(instance), "src")) {
            gst_pad_add_probe(src, GST_PAD_PROBE_TYPE_BUFFER, claimSize, nullptr, nullptr);
            gst_object_unref(src);
        }
    };
    const GType type = g_type_register_static(parent, "ZentaTestClaimingVp8Enc", &info, GTypeFlags(0));
    return gst_element_register(nullptr, "vp8enc", GST_RANK_PRIMARY, type);
}

class Peer : public zcall::CloudCallback, public zcall::VideoRenderCallback {
public:
    zcall::Cloud *cloud = zcall::sharedCloudInstance();

    void onError(int code, const char *message, void *) override
    {
        say(QString("error %1 %2").arg(code).arg(QString::fromUtf8(message)));
    }
    void onWarning(int, const char *, void *) override {}
    void onEnterRoom(int64_t result) override
    {
        if (result < 0) {
            say(QString("enter-failed %1").arg(result));
            QCoreApplication::exit(2);
            return;
        }
        say(QString("entered %1").arg(result));
        cloud->startLocalAudio(zcall::AudioQuality::Default);
    }
    void onExitRoom(int reason) override
    {
        say(QString("exit %1").arg(reason));
        QCoreApplication::quit();
    }
    void onSendFirstLocalVideoFrame(zcall::StreamType) override { say("published"); }
    void onRemoteUserEnterRoom(const char *user) override { say(QString("remote-enter %1").arg(name(user))); }
    void onRemoteUserLeaveRoom(const char *user, int) override
    {
        say(QString("remote-leave %1 %2").arg(name(user)).arg(monotonicNowMs()));
    }
    void onUserVideoAvailable(const char *user, bool available) override
    {
        say(QString("video %1 %2").arg(name(user)).arg(available ? 1 : 0));
        if (available) {
            cloud->setRemoteVideoRenderCallback(user, zcall::PixelFormat::RGBA32, zcall::BufferType::Buffer, this);
            cloud->startRemoteView(user, zcall::StreamType::Main, nullptr);
        }
    }
    void onUserVoiceVolume(const char *user, uint32_t volume) override
    {
        if (user && *user)
            say(QString("volume %1 %2").arg(name(user)).arg(volume));
    }
    void onRenderVideoFrame(const char *user, zcall::StreamType, zcall::VideoFrame *frame) override
    {
        const quint64 n = ++frames;
        const qint64 now = monotonicNowMs();
        if (n != 1 && n % 15 != 0 && now - lastReport < 500)
            return;
        lastReport = now;
        if (frame->length != frame->width * frame->height * 4)
            return;
        const auto *p = reinterpret_cast<const uint8_t *>(frame->data) +
                        (size_t(frame->height / 2) * frame->width + frame->width / 2) * 4;
        say(QString("frame %1 %2x%3 %4%5%6 %7")
                .arg(name(user))
                .arg(frame->width)
                .arg(frame->height)
                .arg(p[0], 2, 16, QChar('0'))
                .arg(p[1], 2, 16, QChar('0'))
                .arg(p[2], 2, 16, QChar('0'))
                .arg(n));
    }

    static QString name(const char *user) { return callNameOf(QString::fromUtf8(user ? user : "")); }
    std::atomic<quint64> frames{0};
    std::atomic<qint64> lastReport{0};
};

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addOptions({{"server", "room server", "url"},
                       {"room", "room", "name"},
                       {"user", "user id", "id"},
                       {"token", "token", "token"},
                       {"color", "colour sent", "RRGGBB", "00c000"},
                       {"size", "picture size", "WxH", "640x360"},
                       {"claim", "the size its key frames say they are", "WxH"},
                       {"frames", "raw I420 frames of --size sent in a loop instead of the colour", "file"}});
    parser.process(app);
    if (parser.isSet("claim")) {
        if (!replaceEncoder()) {
            say("error 0 no VP8 encoder to replace");
            return 3;
        }
        setClaim(parser.value("claim"));
    }

    Peer peer;
    zcall::Cloud *cloud = peer.cloud;
    cloud->addCallback(&peer);
    cloud->setServerUrl(parser.value("server").toUtf8().constData());
    cloud->getDeviceManager()->setCurrentDevice(zcall::DeviceType::Mic, "zenta-test-tone");
    cloud->enableAudioVolumeEvaluation(200);
    cloud->enableCustomVideoCapture(zcall::StreamType::Main, true);

    const QStringList size = parser.value("size").split('x');
    const int width = size.value(0).toInt(), height = size.value(1).toInt();
    std::vector<uint8_t> picture(size_t(width) * height * 4);
    auto paint = [&](const QString &hex) {
        const uint rgb = hex.toUInt(nullptr, 16);
        for (size_t i = 0; i < picture.size(); i += 4) {
            picture[i] = uint8_t(rgb >> 16);
            picture[i + 1] = uint8_t(rgb >> 8);
            picture[i + 2] = uint8_t(rgb);
            picture[i + 3] = 255;
        }
    };
    paint(parser.value("color"));
    // With --frames: frame n of the file (looped) at n/30 s; a tick that
    // finds the same one due sends nothing.
    QFile framesFile(parser.value("frames"));
    const qint64 frameBytes = qint64(width) * height * 3 / 2;
    const uchar *frames = nullptr;
    if (parser.isSet("frames")) {
        if (framesFile.open(QIODevice::ReadOnly) && frameBytes > 0 && framesFile.size() >= frameBytes)
            frames = framesFile.map(0, framesFile.size());
        if (!frames) {
            say("error 0 --frames needs raw I420 frames of --size");
            return 3;
        }
    }
    QElapsedTimer clock;
    clock.start();
    qint64 lastDue = -1;
    QTimer sender;
    sender.setTimerType(Qt::PreciseTimer);
    quint64 sent = 0;
    QObject::connect(&sender, &QTimer::timeout, [&]() {
        zcall::VideoFrame frame;
        frame.videoFormat = zcall::PixelFormat::RGBA32;
        frame.bufferType = zcall::BufferType::Buffer;
        frame.data = reinterpret_cast<const char *>(picture.data());
        frame.length = uint32_t(picture.size());
        frame.width = uint32_t(width);
        frame.height = uint32_t(height);
        if (frames) {
            const qint64 due = clock.elapsed() * 30 / 1000;
            if (due == lastDue)
                return;
            lastDue = due;
            frame.videoFormat = zcall::PixelFormat::I420;
            frame.data = reinterpret_cast<const char *>(frames + due % (framesFile.size() / frameBytes) * frameBytes);
            frame.length = uint32_t(frameBytes);
        }
        cloud->sendCustomVideoData(zcall::StreamType::Main, frame);
        ++sent;
    });
    sender.start(33);

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QByteArray pending;
    QObject::connect(&input, &QSocketNotifier::activated, [&]() {
        char buffer[256];
        const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
        if (n <= 0) {
            input.setEnabled(false);
            return;
        }
        pending.append(buffer, int(n));
        int newline;
        while ((newline = pending.indexOf('\n')) >= 0) {
            const QStringList command = QString::fromUtf8(pending.left(newline)).trimmed().split(' ');
            pending.remove(0, newline + 1);
            if (command.value(0) == "color") {
                paint(command.value(1));
                say(QString("color-sent %1").arg(monotonicNowMs()));
            } else if (command.value(0) == "counts") {
                say(QString("counts %1 %2").arg(sent).arg(peer.frames.load()));
            } else if (command.value(0) == "mute-audio") {
                cloud->muteLocalAudio(command.value(1) == "1");
            } else if (command.value(0) == "claim") {
                setClaim(command.value(1));
            } else if (command.value(0) == "leave") {
                cloud->exitRoom();
            }
        }
    });

    zcall::EnterRoomParams params;
    const QByteArray user = parser.value("user").toUtf8(), token = parser.value("token").toUtf8(),
                     room = parser.value("room").toUtf8();
    params.userId = user.constData();
    params.userSig = token.constData();
    params.strRoomId = room.constData();
    cloud->enterRoom(params, zcall::AppScene::Live);
    const int code = app.exec();
    cloud->removeCallback(&peer);
    zcall::destroySharedCloudInstance();
    return code;
}
