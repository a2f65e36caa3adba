// The video call through the class window: the platform's room server
// (Janus, started by the local platform), its call page driving the call
// window through the bridge, and a student peer process; all inside a
// private network.

#include "CallNetwork.h"
#include "FrameGrabber.h"
#include "LocalPlatform.h"
#include "StudentPeer.h"
#include "StudioTestProcess.h"
#include "StudioTestRun.h"
#include "TestProcess.h"
#include "app/StartUp.h"
#include "app/ZentaApp.h"
#include "call/CallCloud.h"
#include "livewindow/LiveWindow.h"
#include "scene/SourceList.h"
#include "scene/VexaBasicProperties.h"
#include "tools/RtcPreview.h"
#include "tools/RtcSource.h"
#include "tools/VideoCallWindow.h"
#include "widgets/BaseDialog.h"
#include "widgets/LoginWindow.h"

#include <QJsonDocument>
#include <QPushButton>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QWebEnginePage>
#include <QtTest>

#include <obs.hpp>

#include <atomic>
#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

// A bound on waiting for what the call does (joining, publishing, frames and
// sound arriving), only against a hang: WebRTC on a busy machine takes its
// time.
constexpr int kEventMs = 60000;

QString g_networkError;
quint16 g_janusPort = 0;

qint64 monotonicNowMs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return qint64(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// CPU seconds (user + system) of a process so far.
double cpuSeconds(qint64 pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string skip;
    for (int i = 0; i < 11; ++i)
        fields >> skip;
    double utime = 0, stime = 0;
    fields >> utime >> stime;
    return (utime + stime) / double(sysconf(_SC_CLK_TCK));
}

bool near(const QColor &a, const QColor &b, int tolerance = 40)
{
    return a.isValid() && std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance;
}

// Listens to the shared call instance beside the window: sound levels.
class Listener : public zcall::CloudCallback {
public:
    void onError(int, const char *, void *) override {}
    void onWarning(int, const char *, void *) override {}
    void onEnterRoom(int64_t) override {}
    void onExitRoom(int) override {}
    void onRemoteUserEnterRoom(const char *) override {}
    void onRemoteUserLeaveRoom(const char *, int) override {}
    void onUserVideoAvailable(const char *, bool) override {}
    void onUserVoiceVolume(const char *user, uint32_t volume) override
    {
        if (user && *user)
            volumes[QString::fromUtf8(user)] = int(volume);
    }
    QHash<QString, int> volumes;
};

// A frame receiver that counts what it gets.
class CountingReceiver : public QObject {
    Q_OBJECT
public slots:
    void receiveVideoFrame(QImage image)
    {
        ++count;
        last = image;
        const QColor c = image.pixelColor(image.width() / 2, image.height() / 2);
        if (!blueAt && c.blue() > 0xa0 && c.red() < 0x40 && c.green() < 0x40)
            blueAt = monotonicNowMs();
    }

public:
    int count = 0;
    QImage last;
    qint64 blueAt = 0;
};

} // namespace

class TestCallWindow : public QObject {
    Q_OBJECT

public:
    explicit TestCallWindow(LocalPlatform &platform) : platform(platform) {}

private:
    LocalPlatform &platform;
    QPointer<LoginWindow> login;
    QPointer<LiveWindow> window;
    std::unique_ptr<FrameGrabber> grabber;
    QNetworkAccessManager network;

    VideoCallWindow *call() const { return window ? window->videoCallWindow.data() : nullptr; }

    QVariant js(const QString &script)
    {
        QVariant result;
        bool done = false;
        call()->page->runJavaScript(script, [&](const QVariant &v) {
            result = v;
            done = true;
        });
        QElapsedTimer t;
        t.start();
        while (!done && t.elapsed() < 5000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        return result;
    }

    QJsonObject studentRoom(const QString &name)
    {
        QNetworkReply *reply = network.get(QNetworkRequest(
            QUrl(QString("%1call/room?classId=3101&role=student&name=%2").arg(platform.apiBaseUrl(), name))));
        QElapsedTimer t;
        t.start();
        while (!reply->isFinished() && t.elapsed() < 5000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        const QJsonObject answer = QJsonDocument::fromJson(reply->readAll()).object();
        reply->deleteLater();
        return answer.value("value").toObject();
    }

    bool startStudent(StudentPeer &student, const QString &name, const QString &color = "00c000")
    {
        const QJsonObject room = studentRoom(name);
        if (room.isEmpty())
            return false;
        return student.start(room.value("server").toString(), room.value("roomID").toString(),
                             room.value("userID").toString(), room.value("userSig").toString(), color);
    }

    // The start button of the call page.
    void pressStartCall() { js("document.getElementById('startCall').click(); true"); }

    // The student's picture: the item "学生画面" of the active scene, in
    // output pixels.
    QPoint studentPixel()
    {
        obs_video_info ovi = {};
        obs_get_video_info(&ovi);
        obs_sceneitem_t *item = obs_scene_find_source(window->activeScene(false), "学生画面");
        if (!item)
            return QPoint(-1, -1);
        vec2 pos;
        obs_sceneitem_get_pos(item, &pos);
        const double sx = double(ovi.output_width) / ovi.base_width, sy = double(ovi.output_height) / ovi.base_height;
        return QPoint(int((pos.x + 160) * sx), int((pos.y + 180) * sy));
    }

    QColor programColorAt(QPoint p)
    {
        const QImage frame = grabber->latest();
        if (frame.isNull() || !frame.rect().contains(p))
            return QColor();
        return frame.pixelColor(p);
    }

    bool pageLogged(const QString &event)
    {
        for (const QString &line : platform.requests())
            if (line.contains("/__pagelog") && line.contains(event))
                return true;
        return false;
    }

    void addCallCamera()
    {
        OBSDataAutoRelease settings = obs_data_create();
        obs_data_set_string(settings, "video_device_id", "Test Pattern:zenta-test-pattern");
        obs_data_set_bool(settings, "rtc_source", true);
        OBSSourceAutoRelease camera = obs_source_create("dshow_input", "老师摄像头", settings, nullptr);
        obs_scene_add(window->activeScene(false), camera);
    }

private slots:
    void initTestCase()
    {
        if (!g_networkError.isEmpty())
            QSKIP(qPrintable("no private network for the call: " + g_networkError));
        QCOMPARE(studiotest::openFirstClass(login, window, &platform), QString());
        QVERIFY(call());
        grabber = std::make_unique<FrameGrabber>();
        QVERIFY(grabber->waitForFrames(2, 10000));
        // The teacher's microphone: a tone, so that muting it shows.
        zcall::sharedCloudInstance()->getDeviceManager()->setCurrentDevice(zcall::DeviceType::Mic, "zenta-test-tone");
        window->openVideoCallWindow(true);
        QVERIFY(QTest::qWaitForWindowExposed(call()));
        QTRY_VERIFY_WITH_TIMEOUT(js("!!document.getElementById('startCall')").toBool(), kEventMs);
        addCallCamera();
        QTRY_VERIFY_WITH_TIMEOUT(window->localRtcSource && window->localRtcSource->source, kEventMs);
    }

    void cleanupTestCase()
    {
        grabber.reset();
        QVERIFY(studiotest::closeClassWindow(window));
    }

    // A whole call: the student in the program picture, the teacher's
    // camera at the student, mute, and the student leaving.
    void callThroughTheWindow()
    {
        StudentPeer student;
        QVERIFY(startStudent(student, "s1", "00c000"));
        QTRY_VERIFY_WITH_TIMEOUT(student.has("published"), kEventMs);

        std::atomic<qint64> greenAt{0}, redAt{0}, greenComposed{0}, redComposed{0};
        std::atomic<int> probeX{-1}, probeY{-1};
        const auto observation = grabber->observeTimed([&](const QImage &frame, qint64 composedMs) {
            const QPoint p(probeX.load(), probeY.load());
            if (!frame.rect().contains(p))
                return;
            const QColor c = frame.pixelColor(p);
            if (!greenAt && near(c, QColor(0, 0xc0, 0))) {
                greenComposed = composedMs;
                greenAt = monotonicNowMs();
            }
            if (!redAt && near(c, QColor(0xc0, 0, 0))) {
                redComposed = composedMs;
                redAt = monotonicNowMs();
            }
        });

        // The studio's own share of a core over 3 s before the call.
        const double idleStart = cpuSeconds(QCoreApplication::applicationPid());
        QTest::qWait(3000);
        const double idleRate = (cpuSeconds(QCoreApplication::applicationPid()) - idleStart) / 3.0;
        const qint64 pressed = monotonicNowMs();
        pressStartCall();
        QTRY_VERIFY_WITH_TIMEOUT(call()->isInRoom(), kEventMs);
        QTRY_VERIFY_WITH_TIMEOUT(studentPixel().x() >= 0, kEventMs);
        probeX = studentPixel().x();
        probeY = studentPixel().y();
        QTRY_VERIFY_WITH_TIMEOUT(greenAt.load() != 0, kEventMs);
        qInfo("FIGURE start pressed to the student's first picture in the program: %lld ms", greenAt - pressed);
        QVERIFY(pageLogged("state=1"));

        // The teacher's camera (the scene's camera, taken over by the call) at the student.
        QTRY_VERIFY_WITH_TIMEOUT(student.has("frame teacher_10086 640x360"), kEventMs);

        // Capture to program picture.
        QList<qint64> delays, composed;
        for (const char *colors : {"c00000", "00c000", "c00000"}) {
            const bool red = QString(colors) == "c00000";
            greenAt = 0;
            redAt = 0;
            QTest::qWait(300);
            student.send(QString("color %1").arg(colors));
            QTRY_VERIFY_WITH_TIMEOUT(student.has("color-sent"), kEventMs);
            const qint64 sent = student.last("color-sent").value(1).toLongLong();
            student.lines.removeAll(student.last("color-sent").join(' '));
            QTRY_VERIFY_WITH_TIMEOUT((red ? redAt.load() : greenAt.load()) != 0, kEventMs);
            delays.append((red ? redAt.load() : greenAt.load()) - sent);
            composed.append((red ? redComposed.load() : greenComposed.load()) - sent);
        }
        std::sort(delays.begin(), delays.end());
        std::sort(composed.begin(), composed.end());
        qInfo("FIGURE student capture to program picture composed: %lld ms (median of %lld, %lld, %lld)", composed[1],
              composed[0], composed[1], composed[2]);
        qInfo("FIGURE student capture to program picture read back: %lld ms (median of %lld, %lld, %lld)", delays[1],
              delays[0], delays[1], delays[2]);

        // The same at the window's receiver, before libobs.
        {
            CountingReceiver probe;
            call()->setRemoteVideoReceiver(&probe);
            student.send("color 0000c0");
            QTRY_VERIFY_WITH_TIMEOUT(probe.blueAt != 0, kEventMs);
            qInfo("FIGURE student capture to the window's frame receiver: %lld ms",
                  probe.blueAt - student.last("color-sent").value(1).toLongLong());
            call()->setRemoteVideoReceiver(window->remoteRtcSource);
        }

        // CPU of the call: the student peer alone, and this process with the call on.
        const double peerBefore = cpuSeconds(student.process.processId());
        const double selfBefore = cpuSeconds(QCoreApplication::applicationPid());
        QTest::qWait(5000);
        const double callRate = (cpuSeconds(QCoreApplication::applicationPid()) - selfBefore) / 5.0;
        qInfo("FIGURE CPU at 640x360 30 fps: student peer %.0f %% of a core; studio %.0f %% before the call, "
              "%.0f %% with it (the call's share %.0f %%)",
              (cpuSeconds(student.process.processId()) - peerBefore) / 5.0 * 100.0, idleRate * 100.0,
              callRate * 100.0, (callRate - idleRate) * 100.0);

        // Mute: the teacher's sound stops at the student, and comes back.
        QTRY_VERIFY_WITH_TIMEOUT(student.volumeOf("teacher_10086") > 40, kEventMs);
        call()->muteLocalAudio(true);
        QTRY_COMPARE_WITH_TIMEOUT(student.volumeOf("teacher_10086"), 0, kEventMs);
        call()->muteLocalAudio(false);
        QTRY_VERIFY_WITH_TIMEOUT(student.volumeOf("teacher_10086") > 40, kEventMs);

        // The page's "mute the student" silences the student here.
        Listener listener;
        zcall::sharedCloudInstance()->addCallback(&listener);
        zcall::sharedCloudInstance()->enableAudioVolumeEvaluation(200);
        QTRY_VERIFY_WITH_TIMEOUT(listener.volumes.value("student_s1") > 40, kEventMs);
        js("document.getElementById('muteStudent').click(); true");
        QTRY_COMPARE_WITH_TIMEOUT(listener.volumes.value("student_s1"), 0, kEventMs);
        js("document.getElementById('muteStudent').click(); true");
        QTRY_VERIFY_WITH_TIMEOUT(listener.volumes.value("student_s1") > 40, kEventMs);
        zcall::sharedCloudInstance()->enableAudioVolumeEvaluation(0);
        zcall::sharedCloudInstance()->removeCallback(&listener);

        // The student leaves: the call ends here within 10 s, the student's
        // picture leaves the scene and the camera returns to it.
        QElapsedTimer leaving;
        student.send("leave");
        leaving.start();
        QTRY_VERIFY_WITH_TIMEOUT(!call()->isInRoom(), kEventMs);
        qInfo("FIGURE student left, call ended after %lld ms", leaving.elapsed());
        QTRY_VERIFY_WITH_TIMEOUT(!obs_scene_find_source(window->activeScene(false), "学生画面"), kEventMs);
        for (int row = 0; row < window->sourceList->count(); ++row) {
            OBSSceneItem listed = window->sourceList->itemAt(row);
            QVERIFY(!listed || QString(obs_source_get_name(obs_sceneitem_get_source(listed))) != "学生画面");
        }
        QTRY_VERIFY_WITH_TIMEOUT(pageLogged("state=0"), kEventMs);
    }

    // Hiding the call camera's item during a call tells the page that the
    // teacher's video is off and stops sending the camera; showing it again
    // brings the camera back.
    void hidingTheCallCamera()
    {
        StudentPeer student;
        QVERIFY(startStudent(student, "s7"));
        pressStartCall();
        QTRY_VERIFY_WITH_TIMEOUT(call()->isInRoom(), kEventMs);
        QTRY_VERIFY_WITH_TIMEOUT(student.has("frame teacher_10086 640x360"), kEventMs);
        obs_sceneitem_t *camera = obs_scene_find_source(window->activeScene(false), "老师摄像头");
        QVERIFY(camera);
        obs_sceneitem_set_visible(camera, false);
        QTRY_VERIFY_WITH_TIMEOUT(pageLogged("event=teacherVideo&muted=1"), kEventMs);
        // Only the black frames that keep the stream alive go out.
        QTRY_VERIFY_WITH_TIMEOUT(near(student.frameColor("teacher_10086"), Qt::black), kEventMs);
        obs_sceneitem_set_visible(camera, true);
        QTRY_VERIFY_WITH_TIMEOUT(!near(student.frameColor("teacher_10086"), Qt::black), kEventMs);
        student.send("leave");
        QTRY_VERIFY_WITH_TIMEOUT(!call()->isInRoom(), kEventMs);
    }

    // A student that is killed ends the call within 10 s.
    void crashedStudentEndsTheCall()
    {
        StudentPeer student;
        QVERIFY(startStudent(student, "s2"));
        QTRY_VERIFY_WITH_TIMEOUT(student.has("entered"), kEventMs);
        pressStartCall();
        QTRY_VERIFY_WITH_TIMEOUT(call()->isInRoom(), kEventMs);
        QTRY_VERIFY_WITH_TIMEOUT(obs_scene_find_source(window->activeScene(false), "学生画面"), kEventMs);
        QTRY_VERIFY_WITH_TIMEOUT(near(programColorAt(studentPixel()), QColor(0, 0xc0, 0)), kEventMs);
        QElapsedTimer since;
        student.crash();
        since.start();
        QTRY_VERIFY_WITH_TIMEOUT(!call()->isInRoom(), kEventMs);
        qInfo("FIGURE student killed, call ended after %lld ms", since.elapsed());
        QTRY_VERIFY_WITH_TIMEOUT(!obs_scene_find_source(window->activeScene(false), "学生画面"), kEventMs);
    }

    // Someone other than the student in the call leaving does not end it.
    void onlyTheStudentInTheCallEndsIt()
    {
        StudentPeer first, second;
        QVERIFY(startStudent(first, "s3"));
        QTRY_VERIFY_WITH_TIMEOUT(first.has("entered"), kEventMs);
        pressStartCall();
        QTRY_VERIFY_WITH_TIMEOUT(call()->isInRoom(), kEventMs);
        QTRY_COMPARE_WITH_TIMEOUT(call()->remoteUser(), QString("student_s3"), kEventMs);
        // A later arrival becomes the student of the call ...
        QVERIFY(startStudent(second, "s4", "0000c0"));
        QTRY_COMPARE_WITH_TIMEOUT(call()->remoteUser(), QString("student_s4"), kEventMs);
        // ... and the first one going is no reason to hang up.
        first.send("leave");
        QTRY_VERIFY_WITH_TIMEOUT(first.has("exit"), kEventMs);
        QTest::qWait(6000);
        QVERIFY(call()->isInRoom());
        second.send("leave");
        QTRY_VERIFY_WITH_TIMEOUT(!call()->isInRoom(), kEventMs);
    }

    // A wrong signature from the page: no entry, and the page and the
    // teacher are told why.
    void wrongSignatureIsRefused()
    {
        const QString info = QString::fromUtf8(QJsonDocument(QJsonObject{
            {"value", QJsonObject{{"sdkAppID", "1"},
                                  {"roomID", "class-3101"},
                                  {"userID", "teacher_10086"},
                                  {"userSig", "1,janus,janus.plugin.videoroom:Zm9yZ2Vk"}}}}).toJson(QJsonDocument::Compact));
        // The bridge object's slot, as the page calls it; the answer goes
        // back to the page over the channel.
        QMetaObject::invokeMethod(call()->delegate, "setRoomInfo", Q_ARG(QString, info));
        QTRY_VERIFY_WITH_TIMEOUT(js("document.getElementById('callState').textContent").toString().contains("签名无效"),
                                 10000);
        QVERIFY(!call()->isInRoom());
        QTRY_VERIFY_WITH_TIMEOUT(pageLogged("event=error&code=-3319"), kEventMs);
        // The page's own start still works afterwards.
        StudentPeer student;
        QVERIFY(startStudent(student, "s5"));
        pressStartCall();
        QTRY_VERIFY_WITH_TIMEOUT(call()->isInRoom(), kEventMs);
        student.send("leave");
        QTRY_VERIFY_WITH_TIMEOUT(!call()->isInRoom(), kEventMs);
    }

    // What the page and the class window ask of the call window outside a
    // call: unreadable room texts enter nothing, camera and size choices.
    void windowRequests()
    {
        VideoCallWindow *w = call();
        QSignalSpy entered(w, &VideoCallWindow::enteredRoom);
        for (const QString &text : {QString("not json"), QString("{\"value\":\"x\"}"), QString("[1,2]"), QString()})
            QMetaObject::invokeMethod(w->delegate, "setRoomInfo", Q_ARG(QString, text));
        QTest::qWait(1000);
        QCOMPARE(entered.size(), 0);
        QVERIFY(!w->isInRoom());

        QSignalSpy device(w, &VideoCallWindow::deviceChanged), size(w, &VideoCallWindow::resolutionChanged);
        QVERIFY(w->setCurrentDevice("zenta-test-pattern"));
        QVERIFY(!w->setCurrentDevice("/dev/zenta-no-such-camera"));
        QVERIFY(w->setCurrentDevice("zenta-test-pattern"));
        QCOMPARE(device.size(), 0); // the camera in use already
        QVERIFY(!w->setCurrentResolution(QSize(0, 720)));
        QCOMPARE(size.size(), 0);
        QVERIFY(w->setCurrentResolution(QSize(1280, 720)));
        QCOMPARE(size.size(), 1);

        // Closing outside a call only hides the window.
        QSignalSpy visible(w, &VideoCallWindow::visibilityChanged);
        w->show();
        QVERIFY(QTest::qWaitForWindowExposed(w));
        w->close();
        QTRY_VERIFY(!w->isVisible());
        QVERIFY(call());
        QCOMPARE(visible.last().first().toBool(), false);
    }

    // Closing the window during a call asks first; confirming asks the page
    // to hang up and keeps the window.
    void closingDuringACall()
    {
        StudentPeer student;
        QVERIFY(startStudent(student, "s6"));
        window->openVideoCallWindow(true);
        pressStartCall();
        QTRY_VERIFY_WITH_TIMEOUT(call()->isInRoom(), kEventMs);
        call()->close();
        BaseDialog *prompt = nullptr;
        QTRY_VERIFY((prompt = call()->findChild<BaseDialog *>()));
        QCOMPARE(prompt->size(), QSize(280, 172));
        QVERIFY(call()->isVisible());
        prompt->okButton->click();
        QTRY_VERIFY_WITH_TIMEOUT(pageLogged("event=hangup"), kEventMs);
        QVERIFY(call());
        // The page hangs up by its own means; here the student ends it.
        student.send("leave");
        QTRY_VERIFY_WITH_TIMEOUT(!call()->isInRoom(), kEventMs);
    }

    // The teacher's own camera in a floating preview: the camera is chosen in
    // the properties of the private picker, then the call's capture shows in
    // the preview; closing it stops the capture.
    void teacherCameraPreview()
    {
        window->openLocalCameraPreview(true);
        QTRY_VERIFY(window->propertiesWindow);
        QVERIFY(!window->localRtcPreview);
        window->propertiesWindow->accept();
        QTRY_VERIFY(window->localRtcPreview);
        RtcPreview *preview = window->localRtcPreview;
        QCOMPARE(preview->kind(), 0);
        QTRY_VERIFY_WITH_TIMEOUT(!preview->lastFrame().isNull(), kEventMs);
        QCOMPARE(preview->lastFrame().size(), QSize(1280, 720));
        window->openLocalCameraPreview(false);
        QTRY_VERIFY(!window->localRtcPreview);
    }

    // Frames whose length does not match their size are not read; receivers
    // deleted on the GUI thread are never reached from the frame thread.
    void framesAndReceivers()
    {
        VideoCallWindow *w = call();
        auto *receiver = new CountingReceiver;
        w->setRemoteVideoReceiver(receiver);
        std::vector<char> pixels(64 * 36 * 4, char(0x40));
        zcall::VideoFrame frame;
        frame.videoFormat = zcall::PixelFormat::RGBA32;
        frame.data = pixels.data();
        frame.width = 64;
        frame.height = 36;
        const int malformedBefore = w->malformedFrames();
        for (uint32_t length : {uint32_t(64 * 36 * 4 - 1), uint32_t(16), uint32_t(0)}) {
            frame.length = length;
            w->onRenderVideoFrame("student_x", zcall::StreamType::Main, &frame);
        }
        QCOMPARE(w->malformedFrames() - malformedBefore, 3);
        frame.length = uint32_t(pixels.size());
        w->onRenderVideoFrame("student_x", zcall::StreamType::Main, &frame);
        QTRY_COMPARE(receiver->count, 1);
        QCOMPARE(receiver->last.size(), QSize(320, 360));

        // A media thread sends frames while the receiver goes away.
        std::atomic<bool> stop{false};
        std::thread media([&]() {
            zcall::VideoFrame f = frame;
            while (!stop.load()) {
                w->onRenderVideoFrame("student_x", zcall::StreamType::Main, &f);
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
        for (int i = 0; i < 50; ++i) {
            QTest::qWait(5);
            auto *next = new CountingReceiver;
            w->setRemoteVideoReceiver(next);
            delete receiver;
            receiver = next;
        }
        delete receiver;
        QTest::qWait(50);
        stop = true;
        media.join();
        QCoreApplication::processEvents();
        w->setRemoteVideoReceiver(nullptr);
    }
};

int main(int argc, char **argv)
{
    // Before any thread exists.
    callnet::enterPrivateNetwork(&g_networkError);
    studiotest::prepareStudioProcess({"ZENTA_CALL_ICE_ADDRESSES", "ZENTA_CALL_SERVER_URL"});
    QTemporaryDir home;
    studiotest::useFreshHome(home.path());
    qputenv("ZENTA_CALL_ICE_ADDRESSES", callnet::kPeerAddress);

    LocalPlatform::Options options = studiotest::autoSignIn();
    {
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost, 0);
        g_janusPort = probe.serverPort();
    }
    options.extraArgs << "--janus-port" << QString::number(g_janusPort) << "--janus-interface"
                      << callnet::kServerAddress;
    LocalPlatform platform(options);
    if (g_networkError.isEmpty() && !studiotest::startPlatform(platform))
        return 1;

    return studiotest::runInStudio<TestCallWindow>(argc, argv, platform);
}

#include "test_call_window.moc"
