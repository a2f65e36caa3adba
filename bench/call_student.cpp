// The student of the call benchmark, on the call layer (GStreamer's
// webrtcbin, as the studio's side): once the teacher is in the class's room it
// takes a student's room information from the local platform, enters the room
// and sends a moving picture (the frames of a raw I420 file, looped, 30 a
// second) and a tone, as a student's camera and microphone would.
//   zenta_call_student --platform http://127.0.0.1:PORT/ --class 3101
//                      --frames FILE --size 640x360 [--name bench]
// Lines on stdout: "entered MS" | "published" | "sent N" (every 10 s) |
// "error CODE TEXT" | "exit REASON". Ends on SIGTERM (leaving the room).
#include "call/CallCloud.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSocketNotifier>
#include <QTimer>

#include <csignal>
#include <cstdio>
#include <functional>
#include <unistd.h>

namespace {

constexpr int kFps = 30;

void say(const QString &line)
{
    fprintf(stdout, "%s\n", line.toUtf8().constData());
    fflush(stdout);
}

class Student : public zcall::CloudCallback {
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
    void onRemoteUserEnterRoom(const char *) override {}
    void onRemoteUserLeaveRoom(const char *, int) override {}
    void onUserVideoAvailable(const char *, bool) override {}
};

int signalPipe[2] = {-1, -1};

void onTerm(int)
{
    const char c = 1;
    (void)!write(signalPipe[1], &c, 1);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser cli;
    cli.addOptions({{"platform", "the local platform's address", "url"},
                    {"class", "the class whose room the student enters", "id", "3101"},
                    {"name", "the student's name", "name", "bench"},
                    {"frames", "raw I420 frames, looped", "file"},
                    {"size", "the frames' size", "WxH", "640x360"}});
    cli.process(app);
    const QStringList size = cli.value("size").split('x');
    const int width = size.value(0).toInt(), height = size.value(1).toInt();
    const qint64 frameBytes = qint64(width) * height * 3 / 2;
    QFile file(cli.value("frames"));
    if (width <= 0 || height <= 0 || width % 2 || height % 2 || !file.open(QIODevice::ReadOnly) ||
        file.size() < frameBytes) {
        say("error 0 --frames needs a file of raw I420 frames of --size");
        return 1;
    }
    // Mapped, not read: the frames are only looked at as they are sent.
    const uchar *frames = file.map(0, file.size());
    const qint64 frameCount = file.size() / frameBytes;
    if (!frames) {
        say("error 0 cannot map " + file.fileName());
        return 1;
    }

    if (pipe(signalPipe) != 0)
        return 1;
    signal(SIGTERM, onTerm);
    signal(SIGINT, onTerm);
    Student student;
    zcall::Cloud *cloud = student.cloud;
    QSocketNotifier term(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&term, &QSocketNotifier::activated, [&]() {
        term.setEnabled(false);
        if (cloud->isInRoom()) {
            cloud->exitRoom();
            QTimer::singleShot(5000, &app, [] { QCoreApplication::exit(0); });
        } else {
            QCoreApplication::exit(0);
        }
    });
    cloud->addCallback(&student);
    cloud->getDeviceManager()->setCurrentDevice(zcall::DeviceType::Mic, "zenta-test-tone");
    cloud->enableCustomVideoCapture(zcall::StreamType::Main, true);

    // The frames go out on a clock of their own: frame n at n/30 s.
    QElapsedTimer clock;
    qint64 sent = 0;
    QTimer sender;
    sender.setTimerType(Qt::PreciseTimer);
    QObject::connect(&sender, &QTimer::timeout, [&]() {
        const qint64 due = clock.elapsed() * kFps / 1000;
        if (sent > due)
            return;
        // A late tick sends the newest frame, not every one it missed.
        sent = due + 1;
        zcall::VideoFrame frame;
        frame.videoFormat = zcall::PixelFormat::I420;
        frame.bufferType = zcall::BufferType::Buffer;
        frame.data = reinterpret_cast<const char *>(frames + (due % frameCount) * frameBytes);
        frame.length = uint32_t(frameBytes);
        frame.width = uint32_t(width);
        frame.height = uint32_t(height);
        cloud->sendCustomVideoData(zcall::StreamType::Main, frame);
        if (due > 0 && due % (10 * kFps) == 0)
            say(QString("sent %1").arg(due));
    });

    // The student's room information comes once the teacher is in the room.
    QNetworkAccessManager network;
    const QString url = cli.value("platform") + QString("call/room?classId=%1&role=student&name=%2")
                                                    .arg(cli.value("class"), cli.value("name"));
    QByteArray user, token, room;
    std::function<void()> ask = [&]() {
        QNetworkReply *reply = network.get(QNetworkRequest(QUrl(url)));
        QObject::connect(reply, &QNetworkReply::finished, [&, reply]() {
            reply->deleteLater();
            const QJsonObject value = QJsonDocument::fromJson(reply->readAll()).object().value("value").toObject();
            if (value.value("userSig").toString().isEmpty()) {
                QTimer::singleShot(250, ask);
                return;
            }
            user = value.value("userID").toString().toUtf8();
            token = value.value("userSig").toString().toUtf8();
            room = value.value("roomID").toString().toUtf8();
            cloud->setServerUrl(value.value("server").toString().toUtf8().constData());
            clock.start();
            sender.start(5);
            zcall::EnterRoomParams params;
            params.userId = user.constData();
            params.userSig = token.constData();
            params.strRoomId = room.constData();
            cloud->enterRoom(params, zcall::AppScene::Live);
        });
    };
    ask();
    const int code = app.exec();
    cloud->removeCallback(&student);
    zcall::destroySharedCloudInstance();
    return code;
}
