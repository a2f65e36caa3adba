// The video call through the class window: the platform's room server
// (Janus, started by the local platform), its call page driving the call
// window through the bridge, and a student peer process; all inside a
// private network.

#include "../livewindow/ClassWindowHelpers.h"
#include "BrowserStudent.h"
#include "CallNames.h"
#include "CallNetwork.h"
#include "FrameGrabber.h"
#include "LocalJanus.h"
#include "LocalPlatform.h"
#include "LocalRtmp.h"
#include "PageScript.h"
#include "MemoryBound.h"
#include "platform/mallocpools.h"
#include "ProcessResources.h"
#include "StudentPeer.h"
#include "StudioTestProcess.h"
#include "StudioTestRun.h"
#include "TestProcess.h"
#include "app/StartUp.h"
#include "app/ZentaApp.h"
#include "call/CallCloud.h"
#include "call/MediaPipelines.h"
#include "livewindow/LiveWindow.h"
#include "scene/BasicOutputHandler.h"
#include "scene/ItemTransform.h"
#include "scene/SourceList.h"
#include "scene/VexaBasicProperties.h"
#include "tools/RtcPreview.h"
#include "tools/RtcSource.h"
#include "tools/VideoCallWindow.h"
#include "widgets/BaseDialog.h"
#include "tools/LoginWindow.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QLabel>
#include <QPushButton>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QWebEnginePage>
#include <QtTest>

#include <obs.hpp>

#include <atomic>
#include <malloc.h>
#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace {

// A bound on waiting for what the call does (joining, publishing, frames and
// sound arriving), only against a hang: WebRTC on a busy machine takes its
// time.
constexpr int kEventMs = 60000;

QString g_networkError;
quint16 g_janusPort = 0;
QString g_janusDir;
LocalRtmp *g_rtmp = nullptr;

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

// Listens to the shared call instance beside the window: sound levels. It
// is on the instance exactly as long as it lives: a check that fails while it
// listens must not leave the instance writing into a gone local.
class Listener : public zcall::CloudCallback {
public:
    Listener() { zcall::sharedCloudInstance()->addCallback(this); }
    ~Listener() override
    {
        zcall::sharedCloudInstance()->enableAudioVolumeEvaluation(0);
        zcall::sharedCloudInstance()->removeCallback(this);
    }

    void onError(int, const char *, void *) override {}
    void onWarning(int, const char *, void *) override {}
    void onEnterRoom(int64_t) override {}
    void onExitRoom(int) override { events.append("exit"); }
    // Peers by the name they entered with.
    void onRemoteUserEnterRoom(const char *user) override
    {
        events.append(QString("enter %1").arg(callNameOf(QString::fromUtf8(user))));
    }
    void onRemoteUserLeaveRoom(const char *user, int) override
    {
        events.append(QString("leave %1").arg(callNameOf(QString::fromUtf8(user))));
    }
    void onUserVideoAvailable(const char *, bool) override {}
    void onUserVoiceVolume(const char *user, uint32_t volume) override
    {
        if (user && *user)
            volumes[callNameOf(QString::fromUtf8(user))] = int(volume);
    }
    QHash<QString, int> volumes;
    // Comings and goings in the room and the end of the call, in order.
    QStringList events;
};

// A frame receiver that counts what it gets.
class CountingReceiver : public QObject {
    Q_OBJECT
public slots:
    void receiveVideoFrame(QImage image)
    {
        ++count;
        sizes.append(image.size());
        last = image;
        const QColor c = image.pixelColor(image.width() / 2, image.height() / 2);
        if (!blueAt && c.blue() > 0xa0 && c.red() < 0x40 && c.green() < 0x40)
            blueAt = monotonicNowMs();
    }

public:
    int count = 0;
    QList<QSize> sizes;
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

    QVariant js(const QString &script) { return evalJs(call()->page, script); }

    // An answer of the platform's (its JSON object), or an empty one.
    QJsonObject platformGet(const QString &path)
    {
        QNetworkReply *reply = network.get(QNetworkRequest(QUrl(platform.apiBaseUrl() + path)));
        QElapsedTimer t;
        t.start();
        while (!reply->isFinished() && t.elapsed() < 5000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        const QJsonObject answer = QJsonDocument::fromJson(reply->readAll()).object();
        reply->deleteLater();
        return answer;
    }

    QJsonObject studentRoom(const QString &name)
    {
        return platformGet(QString("call/room?classId=3101&role=student&name=%1").arg(name)).value("value").toObject();
    }

    // The room server that the platform runs (its child).
    qint64 roomServerPid()
    {
        const qint64 parent = platformGet("__state").value("pid").toVariant().toLongLong();
        const QDir tasks(QString("/proc/%1/task").arg(parent));
        for (const QString &task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            QFile children(tasks.filePath(task + "/children"));
            if (!children.open(QIODevice::ReadOnly))
                continue;
            for (const QByteArray &child : children.readAll().simplified().split(' ')) {
                QFile comm(QString("/proc/%1/comm").arg(QString::fromLatin1(child)));
                if (comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == "janus")
                    return child.toLongLong();
            }
        }
        return 0;
    }

    bool startStudent(StudentPeer &student, const QString &name, const QString &color = "00c000",
                      const QString &size = "640x360")
    {
        const QJsonObject room = studentRoom(name);
        if (room.isEmpty())
            return false;
        return student.start(room.value("server").toString(), room.value("roomID").toString(),
                             room.value("userID").toString(), room.value("userSig").toString(), color, size);
    }

    // The rectangle of a scene item of the active scene on the canvas.
    QRectF itemRect(const char *name)
    {
        obs_sceneitem_t *item = obs_scene_find_source(window->activeScene(false), name);
        if (!item)
            return QRectF();
        vec2 pos, scale;
        obs_sceneitem_get_pos(item, &pos);
        obs_sceneitem_get_scale(item, &scale);
        obs_source_t *source = obs_sceneitem_get_source(item);
        return QRectF(pos.x, pos.y, obs_source_get_width(source) * scale.x, obs_source_get_height(source) * scale.y);
    }

    // Every distinct toast with the text that shows while `during` runs.
    int toastsWhile(const QString &text, const std::function<bool()> &until, int timeoutMs)
    {
        QSet<QWidget *> seen;
        QTest::qWaitFor(
            [&] {
                for (QWidget *w : QApplication::topLevelWidgets())
                    if (w->objectName() == "window" && w->isVisible())
                        if (auto *label = w->findChild<QLabel *>("label"); label && label->text().contains(text))
                            seen.insert(w);
                return until();
            },
            timeoutMs);
        return seen.size();
    }

    QString pageState() { return js("document.getElementById('callState').textContent").toString(); }

    // A raw request to the room server with the class room's own secret, as
    // only the server side can make it (to kick or close).
    QJsonObject roomRequest(QJsonObject body)
    {
        RoomClient admin(QString("http://127.0.0.1:%1/janus").arg(g_janusPort),
                         LocalJanus::tokenIn(g_janusDir, "class-3101", "teacher"));
        if (!admin.open())
            return {};
        body.insert("room", "class-3101");
        body.insert("secret", LocalJanus::roomSecretIn(g_janusDir, "class-3101"));
        return admin.ask(body);
    }

    // Those in the class room (id -> name); {"?": "?"} when it cannot be asked.
    QMultiHash<QString, QString> peopleInRoom()
    {
        RoomClient client(QString("http://127.0.0.1:%1/janus").arg(g_janusPort),
                          LocalJanus::tokenIn(g_janusDir, "class-3101", "teacher"));
        if (!client.open())
            return {{"?", "?"}};
        const QJsonObject list = client.ask({{"request", "listparticipants"}, {"room", "class-3101"}});
        QMultiHash<QString, QString> people;
        for (const QJsonValue &p : list.value("participants").toArray())
            people.insert(p.toObject().value("id").toString(), p.toObject().value("display").toString());
        return people;
    }

    // The names of those in the class room; {"?"} when it cannot be asked.
    QStringList namesInRoom() { return peopleInRoom().values(); }

    // Those in the class room but the studio and the platform's own place
    // (leftovers of earlier tests stay until their sessions time out).
    int othersInRoom()
    {
        const QStringList names = namesInRoom();
        return names == QStringList{"?"} ? -1 : int(names.size() - names.count("teacher_10086") - names.count("platform"));
    }

    QString teacherParticipant()
    {
        RoomClient client(QString("http://127.0.0.1:%1/janus").arg(g_janusPort),
                          LocalJanus::tokenIn(g_janusDir, "class-3101", "teacher"));
        if (!client.open())
            return {};
        const QJsonObject list = client.ask({{"request", "listparticipants"}, {"room", "class-3101"}});
        for (const QJsonValue &p : list.value("participants").toArray())
            if (p.toObject().value("display").toString() == "teacher_10086")
                return p.toObject().value("id").toString();
        return {};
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

    // A browser student of the platform's page with a camera of one colour,
    // once it waits for the call; false (and the page's text in the log) if
    // it does not get there.
    bool startWaitingStudent(BrowserStudent &page, const QString &name, const QColor &camera = QColor(0, 0xc0, 0))
    {
        page.usePicture(camera);
        if (!page.start(platform.apiBaseUrl() + "call/student?classId=3101&auto=1&name=" + name))
            return false;
        if (QTest::qWaitFor([&] { return page.state().contains("等待老师"); }, kEventMs))
            return true;
        qWarning("%s: %s", qPrintable(name), qPrintable(page.state()));
        return false;
    }

    // The width of the teacher's picture at the moment the page first says
    // 连麦中, kept as window.inCallWidth (0: no frame yet; -1: not said).
    static bool watchInCall(BrowserStudent &page)
    {
        return page.eval("(function () {"
                         "  var s = document.getElementById('state'), v = document.getElementById('teacherVideo');"
                         "  window.inCallWidth = -1;"
                         "  new MutationObserver(function () {"
                         "    if (s.textContent === '连麦中' && window.inCallWidth < 0) window.inCallWidth = v.videoWidth;"
                         "  }).observe(s, { childList: true, characterData: true, subtree: true });"
                         "  return true; })()")
            .toBool();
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

    // A student in the room who sends nothing (as a page whose camera is
    // not open yet, or that waits for another student); null if not let in.
    std::unique_ptr<RoomClient> silentStudent(const QString &name)
    {
        const QJsonObject room = studentRoom(name);
        auto client = std::make_unique<RoomClient>(QString("http://127.0.0.1:%1/janus").arg(g_janusPort),
                                                   room.value("userSig").toString());
        if (!client->open())
            return nullptr;
        const QJsonObject joined =
            client->ask({{"request", "join"}, {"ptype", "publisher"}, {"room", room.value("roomID").toString()},
                         {"display", "student_" + name}, {"token", room.value("userSig").toString()},
                         {"id", QString("student_%1-%2").arg(name).arg(QRandomGenerator::global()->generate64(), 16, 16, QChar('0'))}});
        return joined.value("videoroom").toString() == "joined" ? std::move(client) : nullptr;
    }

private slots:
    void initTestCase()
    {
        if (!g_networkError.isEmpty())
            QSKIP(qPrintable(QString("%1: %2").arg(callnet::kSkipMarker, g_networkError)));
        QCOMPARE(studiotest::openFirstClass(login, window, &platform), QString());
        QVERIFY(call());
        grabber = std::make_unique<FrameGrabber>();
        QVERIFY(grabber->waitForFrames(2));
        // GStreamer's plug-in list, made now for this process and the students.
        QString gstreamer;
        QVERIFY2(zcall::ensureGstreamer(&gstreamer), qPrintable(gstreamer));
        // The teacher's microphone: a tone, so that muting it shows.
        zcall::sharedCloudInstance()->getDeviceManager()->setCurrentDevice(zcall::DeviceType::Mic, "zenta-test-tone");
        window->openVideoCallWindow(true);
        QVERIFY(QTest::qWaitForWindowExposed(call()));
        QTRY_VERIFY_WITH_TIMEOUT(js("!!document.getElementById('startCall')").toBool(), kEventMs);
        addCallCamera();
        QTRY_VERIFY_WITH_TIMEOUT(window->callCamera.local() && window->callCamera.local()->source, kEventMs);
    }

    void cleanupTestCase()
    {
        grabber.reset();
        QVERIFY(studiotest::closeClassWindow(window));
    }

    void cleanup()
    {
        // A test that failed mid-call leaves none for the next.
        if (call() && call()->isInRoom()) {
            QMetaObject::invokeMethod(call()->delegate, "exitRoom");
            QTRY_VERIFY_WITH_TIMEOUT(!call()->isInRoom(), kEventMs);
        }
        if (window && window->propertiesWindow)
            window->propertiesWindow->close();
        if (window)
            window->openVideoCallWindow(true);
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

        // The studio's own share of a core over 5 s before the call.
        const double idleStart = cpuSeconds(QCoreApplication::applicationPid());
        QTest::qWait(5000);
        const double idleRate = (cpuSeconds(QCoreApplication::applicationPid()) - idleStart) / 5.0;
        QTRY_VERIFY_WITH_TIMEOUT(!itemRect("老师摄像头").isEmpty(), kEventMs);
        const QRectF cameraBefore = itemRect("老师摄像头");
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
        qInfo("FIGURE start pressed to the teacher's first picture at the student: %lld ms",
              monotonicNowMs() - pressed);

        // The teacher's camera keeps its place and size in the class picture;
        // the student covers none of it, and fills its own item to the edges.
        QTest::qWait(1000);
        QCOMPARE(itemRect("老师摄像头"), cameraBefore);
        const QRectF studentRect = itemRect("学生画面");
        QVERIFY2(!studentRect.intersects(cameraBefore), qPrintable(QString("student at %1,%2 %3x%4")
                                                                       .arg(studentRect.x())
                                                                       .arg(studentRect.y())
                                                                       .arg(studentRect.width())
                                                                       .arg(studentRect.height())));
        {
            obs_video_info ovi = {};
            obs_get_video_info(&ovi);
            const double sx = double(ovi.output_width) / ovi.base_width, sy = double(ovi.output_height) / ovi.base_height;
            for (const QPointF &corner : {studentRect.topLeft() + QPointF(6, 6), studentRect.bottomRight() - QPointF(6, 6)}) {
                const QPoint p(int(corner.x() * sx), int(corner.y() * sy));
                QTRY_VERIFY2_WITH_TIMEOUT(near(programColorAt(p), QColor(0, 0xc0, 0)),
                                          qPrintable(programColorAt(p).name()), kEventMs);
            }
        }

        // The teacher's picture reaches the student at the camera's rate.
        {
            auto count = [&] { return student.last("frame teacher_10086").value(4).toInt(); };
            const int first = count();
            QElapsedTimer timer;
            timer.start();
            QTest::qWait(4000);
            const double fps = (count() - first) * 1000.0 / timer.elapsed();
            qInfo("FIGURE teacher's video at the student: %.1f frames a second", fps);
            // Of 30: a machine short of CPU drops some in front of the encoder rather than send
            // them late (21 at load 70); the fault was 4-11.
            QVERIFY2(fps >= 20, qPrintable(QString("%1 fps").arg(fps)));
        }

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
            auto restore = qScopeGuard([this]() { call()->setRemoteVideoReceiver(window->callCamera.remote()); });
            student.send("color 0000c0");
            QTRY_VERIFY_WITH_TIMEOUT(probe.blueAt != 0, kEventMs);
            qInfo("FIGURE student capture to the window's frame receiver: %lld ms",
                  probe.blueAt - student.last("color-sent").value(1).toLongLong());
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
        zcall::sharedCloudInstance()->enableAudioVolumeEvaluation(200);
        QTRY_VERIFY_WITH_TIMEOUT(listener.volumes.value("student_s1") > 40, kEventMs);
        js("document.getElementById('muteStudent').click(); true");
        QTRY_COMPARE_WITH_TIMEOUT(listener.volumes.value("student_s1"), 0, kEventMs);
        js("document.getElementById('muteStudent').click(); true");
        QTRY_VERIFY_WITH_TIMEOUT(listener.volumes.value("student_s1") > 40, kEventMs);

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

    // The student's picture goes to a corner that the teacher's camera does
    // not cover, wherever the teacher put it (turned and scaled as shown).
    void studentPictureAvoidsTheCamera_data()
    {
        QTest::addColumn<QPointF>("corner"); // of the canvas, 0 or 1 on each axis
        QTest::addColumn<double>("rotation");
        QTest::newRow("top left") << QPointF(0, 0) << 0.0;
        QTest::newRow("top right") << QPointF(1, 0) << 0.0;
        QTest::newRow("bottom right") << QPointF(1, 1) << 0.0;
        QTest::newRow("bottom left") << QPointF(0, 1) << 0.0;
        QTest::newRow("top right, turned") << QPointF(1, 0) << 90.0;
    }
    void studentPictureAvoidsTheCamera()
    {
        QFETCH(QPointF, corner);
        QFETCH(double, rotation);
        obs_sceneitem_t *camera = obs_scene_find_source(window->activeScene(false), "老师摄像头");
        QVERIFY(camera);
        QTRY_VERIFY_WITH_TIMEOUT(obs_source_get_width(obs_sceneitem_get_source(camera)) > 0, kEventMs);
        vec2 oldPos, oldScale;
        obs_sceneitem_get_pos(camera, &oldPos);
        obs_sceneitem_get_scale(camera, &oldScale);
        const float oldRotation = obs_sceneitem_get_rot(camera);
        auto restore = qScopeGuard([&]() {
            window->openRemoteCameraPreview(false);
            obs_sceneitem_set_rot(camera, oldRotation);
            obs_sceneitem_set_scale(camera, &oldScale);
            obs_sceneitem_set_pos(camera, &oldPos);
        });
        obs_video_info ovi = {};
        obs_get_video_info(&ovi);
        const QSizeF canvas(ovi.base_width, ovi.base_height);
        // A third of the canvas wide: larger than the student's picture.
        const float scale = float(canvas.width() / 3 / obs_source_get_width(obs_sceneitem_get_source(camera)));
        vec2 s;
        vec2_set(&s, scale, scale);
        obs_sceneitem_set_scale(camera, &s);
        obs_sceneitem_set_rot(camera, float(rotation));
        const std::pair<vec2, vec2> box = itemtransform::boxBounds(camera);
        const QSizeF size(box.second.x - box.first.x, box.second.y - box.first.y);
        vec2 at;
        vec2_set(&at, float(corner.x() * (canvas.width() - size.width())),
                 float(corner.y() * (canvas.height() - size.height())));
        itemtransform::setTopLeft(camera, at);
        const std::pair<vec2, vec2> placed = itemtransform::boxBounds(camera);
        const QRectF cameraRect(QPointF(placed.first.x, placed.first.y), QPointF(placed.second.x, placed.second.y));

        // As when the student's picture comes in a call.
        window->openRemoteCameraPreview(true);
        obs_sceneitem_t *student = obs_scene_find_source(window->activeScene(false), "学生画面");
        QVERIFY(student);
        vec2 pos;
        obs_sceneitem_get_pos(student, &pos);
        const QRectF studentRect(QPointF(pos.x, pos.y), QSizeF(VideoCallWindow::kStudentSize));
        QVERIFY2(QRectF(QPointF(0, 0), canvas).contains(studentRect), qPrintable(QString("%1,%2").arg(pos.x).arg(pos.y)));
        QVERIFY2(!studentRect.intersects(cameraRect),
                 qPrintable(QString("student at %1,%2, camera %3,%4 %5x%6")
                                .arg(pos.x)
                                .arg(pos.y)
                                .arg(cameraRect.x())
                                .arg(cameraRect.y())
                                .arg(cameraRect.width())
                                .arg(cameraRect.height())));
    }

    // The page's 关闭摄像头 then 打开摄像头 during a call: the student sees
    // black, then the same camera again; nothing is added to the class and
    // the scene file (the camera's call flag with it) stays as it was.
    void cameraOffAndOnAgain()
    {
        StudentPeer student;
        QVERIFY(startStudent(student, "s13"));
        pressStartCall();
        QTRY_VERIFY_WITH_TIMEOUT(call()->isInRoom(), kEventMs);
        QTRY_VERIFY_WITH_TIMEOUT(student.has("frame teacher_10086 640x360"), kEventMs);
        QTRY_VERIFY_WITH_TIMEOUT(!near(student.frameColor("teacher_10086"), Qt::black), kEventMs);
        obs_source_t *camera = obs_get_source_by_name("老师摄像头");
        QVERIFY(camera);
        OBSSource cameraRef(camera);
        obs_source_release(camera);
        auto flagged = [&] {
            OBSDataAutoRelease settings = obs_source_get_settings(cameraRef);
            return obs_data_get_bool(settings, "rtc_source");
        };
        auto sourceCount = [] {
            int n = 0;
            obs_enum_sources([](void *count, obs_source_t *) { return ++*static_cast<int *>(count), true; }, &n);
            return n;
        };
        const int sources = sourceCount();
        // What the scene file keeps of the class: its sources by name, and
        // the camera's settings.
        auto sceneFile = [&] {
            const QJsonObject file = QJsonDocument::fromJson(QByteArray::fromStdString(window->buildSceneCollection())).object();
            QStringList names;
            QJsonObject cameraSettings;
            for (const QJsonValue &v : file.value("sources").toArray()) {
                names << v.toObject().value("name").toString();
                if (v.toObject().value("name").toString() == "老师摄像头")
                    cameraSettings = v.toObject().value("settings").toObject();
            }
            return names.join('|') + QJsonDocument(cameraSettings).toJson(QJsonDocument::Compact);
        };
        const QString sceneFileBefore = sceneFile();
        QVERIFY2(sceneFileBefore.contains("\"rtc_source\":true"), qPrintable(sceneFileBefore));
        auto button = [&] { return js("document.getElementById('muteVideo').textContent").toString(); };
        QCOMPARE(button(), QString("关闭摄像头"));

        js("document.getElementById('muteVideo').click(); true");
        QTRY_COMPARE_WITH_TIMEOUT(button(), QString("打开摄像头"), kEventMs);
        QTRY_VERIFY_WITH_TIMEOUT(near(student.frameColor("teacher_10086"), Qt::black), kEventMs);
        QVERIFY(flagged());
        QVERIFY(call()->isInRoom());

        js("document.getElementById('muteVideo').click(); true");
        // Either the camera comes back, or something else opens instead.
        QTRY_VERIFY_WITH_TIMEOUT(window->propertiesWindow || !near(student.frameColor("teacher_10086"), Qt::black),
                                 kEventMs);
        QVERIFY(!window->propertiesWindow);
        QTRY_COMPARE_WITH_TIMEOUT(button(), QString("关闭摄像头"), kEventMs);
        QVERIFY(flagged());
        QCOMPARE(sourceCount(), sources);
        QCOMPARE(sceneFile(), sceneFileBefore);
        QCOMPARE(window->callCamera.local()->source.Get(), cameraRef.Get());
        // The student of the call (its picture came) leaving ends it.
        QTRY_COMPARE_WITH_TIMEOUT(callNameOf(call()->remoteUser()), QString("student_s13"), kEventMs);
        student.send("leave");
        QTRY_VERIFY_WITH_TIMEOUT(!call()->isInRoom(), kEventMs);
        // The next call has the camera.
        QVERIFY(flagged());
        QTRY_COMPARE_WITH_TIMEOUT(button(), QString("关闭摄像头"), kEventMs);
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
        QTRY_COMPARE_WITH_TIMEOUT(callNameOf(call()->remoteUser()), QString("student_s7"), kEventMs);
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

    // The call is one to one: a second student never replaces the first in
    // the class picture, is not received, and the first one leaving ends the
    // call; the next call takes the one still there.
    void secondStudentNeverReplacesTheFirst()
    {
        StudentPeer first, second;
        QVERIFY(startStudent(first, "s3", "00c000"));
        QTRY_VERIFY_WITH_TIMEOUT(first.has("published"), kEventMs);
        pressStartCall();
        QTRY_VERIFY_WITH_TIMEOUT(call()->isInRoom(), kEventMs);
        QTRY_COMPARE_WITH_TIMEOUT(callNameOf(call()->remoteUser()), QString("student_s3"), kEventMs);
        QTRY_VERIFY_WITH_TIMEOUT(studentPixel().x() >= 0, kEventMs);
        QTRY_VERIFY_WITH_TIMEOUT(near(programColorAt(studentPixel()), QColor(0, 0xc0, 0)), kEventMs);

        // The second one sends blue, to the room and nobody else.
        std::atomic<int> blue{0}, frames{0};
        const QPoint probe = studentPixel();
        const auto observation = grabber->observeTimed([&](const QImage &frame, qint64) {
            if (!frame.rect().contains(probe))
                return;
            ++frames;
            if (near(frame.pixelColor(probe), QColor(0, 0, 0xc0)))
                ++blue;
        });
        QVERIFY(startStudent(second, "s4", "0000c0"));
        QTRY_VERIFY_WITH_TIMEOUT(second.has("published"), kEventMs);
        const int framesAtStart = frames;
        QTRY_VERIFY_WITH_TIMEOUT(frames - framesAtStart >= 60, kEventMs);
        QCOMPARE(blue.load(), 0);
        QCOMPARE(callNameOf(call()->remoteUser()), QString("student_s3"));
        QVERIFY(obs_scene_find_source(window->activeScene(false), "学生画面"));
        QVERIFY(near(programColorAt(studentPixel()), QColor(0, 0xc0, 0)));

        // The first one leaving ends the call, with the other still there.
        first.send("leave");
        QTRY_VERIFY_WITH_TIMEOUT(!call()->isInRoom(), kEventMs);
        QTRY_VERIFY_WITH_TIMEOUT(!obs_scene_find_source(window->activeScene(false), "学生画面"), kEventMs);

        // The next call is with the one who waited.
        pressStartCall();
        QTRY_VERIFY_WITH_TIMEOUT(call()->isInRoom(), kEventMs);
        QTRY_COMPARE_WITH_TIMEOUT(callNameOf(call()->remoteUser()), QString("student_s4"), kEventMs);
        QTRY_VERIFY_WITH_TIMEOUT(studentPixel().x() >= 0, kEventMs);
        QTRY_VERIFY_WITH_TIMEOUT(near(programColorAt(studentPixel()), QColor(0, 0, 0xc0)), kEventMs);
        second.send("leave");
        QTRY_VERIFY_WITH_TIMEOUT(!call()->isInRoom(), kEventMs);
    }

    // A student who waits and leaves never ends the call of another one,
    // and one who comes and goes before any picture (as a plain room entry
    // with the student token) does not end the teacher's: only the student
    // of the call leaving ends it.
    void waitingStudentLeavingKeepsTheCall_data()
    {
        QTest::addColumn<bool>("firstSends");
        QTest::newRow("first student in the call") << true;
        QTest::newRow("first student not sending yet") << false;
    }
    void waitingStudentLeavingKeepsTheCall()
    {
        QFETCH(bool, firstSends);
        Listener listener;
        // Nobody else: the one who comes and goes is all the teacher has.
        QTRY_COMPARE_WITH_TIMEOUT(othersInRoom(), 0, kEventMs);
        pressStartCall();
        QTRY_VERIFY_WITH_TIMEOUT(call()->isInRoom(), kEventMs);

        // The first student: a peer in the call, or one in the room that
        // sends nothing (as a page does before its camera opens).
        StudentPeer first;
        std::unique_ptr<RoomClient> silentFirst;
        if (firstSends) {
            QVERIFY(startStudent(first, "s7", "00c000"));
            QTRY_COMPARE_WITH_TIMEOUT(callNameOf(call()->remoteUser()), QString("student_s7"), kEventMs);
            QTRY_VERIFY_WITH_TIMEOUT(studentPixel().x() >= 0, kEventMs);
            QTRY_VERIFY_WITH_TIMEOUT(near(programColorAt(studentPixel()), QColor(0, 0xc0, 0)), kEventMs);
        } else {
            silentFirst = silentStudent("s7");
            QVERIFY(silentFirst);
            QTRY_VERIFY_WITH_TIMEOUT(listener.events.contains("enter student_s7"), kEventMs);
        }

        // The second one comes in, waits without sending, and leaves.
        {
            const std::unique_ptr<RoomClient> second = silentStudent("s8");
            QVERIFY(second);
            QTRY_VERIFY_WITH_TIMEOUT(listener.events.contains("enter student_s8"), kEventMs);
        }
        QTRY_VERIFY_WITH_TIMEOUT(listener.events.contains("leave student_s8"), kEventMs);
        if (firstSends) {
            QCOMPARE(callNameOf(call()->remoteUser()), QString("student_s7"));
            QVERIFY(near(programColorAt(studentPixel()), QColor(0, 0xc0, 0)));
        }

        if (!firstSends) {
            // Nobody's picture came: the teacher waits on, alone in the room.
            silentFirst.reset();
            QTRY_VERIFY_WITH_TIMEOUT(listener.events.contains("leave student_s7"), kEventMs);
            // A later comer's coming and going reaches the window after that
            // leave, and only while it is in the room.
            {
                const std::unique_ptr<RoomClient> later = silentStudent("s70");
                QVERIFY(later);
                QTRY_VERIFY_WITH_TIMEOUT(listener.events.contains("enter student_s70"), kEventMs);
            }
            QTRY_VERIFY_WITH_TIMEOUT(listener.events.contains("leave student_s70"), kEventMs);
            QVERIFY(call()->isInRoom());
            QVERIFY(!listener.events.contains("exit"));
            QMetaObject::invokeMethod(call()->delegate, "exitRoom");
            QTRY_VERIFY_WITH_TIMEOUT(!call()->isInRoom(), kEventMs);
            return;
        }
        // The student of the call leaving ends it, and only then.
        first.send("leave");
        QTRY_VERIFY_WITH_TIMEOUT(!call()->isInRoom(), kEventMs);
        const QStringList order = listener.events.filter(QRegularExpression("^(leave student_s[78]|exit)$"));
        QCOMPARE(order, QStringList({"leave student_s8", "leave student_s7", "exit"}));
    }

    // Students in a browser (Chromium, the platform's student page): the one
    // who came first is in the call and fills the student picture without
    // bands (a 4:3 camera); one who comes later is told that the teacher is
    // busy, sends nothing and breaks nothing, and gets the next call.
    void browserStudents()
    {
        const QString page = platform.apiBaseUrl() + "call/student?classId=3101&auto=1&name=";
        BrowserStudent red, blue;
        red.usePicture(QColor(0xc0, 0, 0));
        blue.usePicture(QColor(0, 0, 0xc0));
        QVERIFY(red.start(page + "red"));
        QTRY_VERIFY2_WITH_TIMEOUT(red.state().contains("等待老师"), qPrintable(red.state() + red.log().right(800)), 30000);
        QVERIFY(watchInCall(red));
        const qint64 pressed = monotonicNowMs();
        pressStartCall();
        QTRY_VERIFY_WITH_TIMEOUT(call()->isInRoom(), kEventMs);
        QTRY_VERIFY_WITH_TIMEOUT(studentPixel().x() >= 0, kEventMs);
        QTRY_VERIFY_WITH_TIMEOUT(near(programColorAt(studentPixel()), QColor(0xc0, 0, 0)), kEventMs);
        qInfo("FIGURE start pressed to the browser student in the program: %lld ms", monotonicNowMs() - pressed);
        // The 4:3 picture fills its item to the edges: corners and the middle
        // of each edge, a few pixels in (the scaled-down program blends the
        // outermost ones with what lies around). The item has its size once
        // the first picture is in.
        QTRY_VERIFY_WITH_TIMEOUT(!itemRect("学生画面").isEmpty(), 5000);
        {
            const QRectF rect = itemRect("学生画面").adjusted(6, 6, -6, -6);
            obs_video_info ovi = {};
            obs_get_video_info(&ovi);
            const double sx = double(ovi.output_width) / ovi.base_width, sy = double(ovi.output_height) / ovi.base_height;
            for (const QPointF &at : {rect.topLeft(), QPointF(rect.center().x(), rect.top()), rect.topRight(),
                                      QPointF(rect.left(), rect.center().y()), QPointF(rect.right(), rect.center().y()),
                                      rect.bottomLeft(), QPointF(rect.center().x(), rect.bottom()), rect.bottomRight()}) {
                const QPoint p(int(at.x() * sx), int(at.y() * sy));
                QVERIFY2(near(programColorAt(p), QColor(0xc0, 0, 0)),
                         qPrintable(QString("%1 at %2,%3").arg(programColorAt(p).name()).arg(p.x()).arg(p.y())));
            }
        }
        QTRY_VERIFY_WITH_TIMEOUT(red.eval("document.getElementById('teacherVideo').videoWidth").toInt() > 0, kEventMs);
        qInfo("FIGURE start pressed to the teacher in the browser: %lld ms", monotonicNowMs() - pressed);
        QTRY_COMPARE_WITH_TIMEOUT(red.state(), QString("连麦中"), 5000);
        // Said from the teacher's first frame, not before.
        QVERIFY2(red.eval("window.inCallWidth").toInt() > 0, "连麦中 before the teacher's first frame");

        QVERIFY(blue.start(page + "blue"));
        QTRY_VERIFY2_WITH_TIMEOUT(blue.state().contains("老师正在与其他同学连麦"), qPrintable(blue.state()), 30000);
        // It waits: no camera goes out, and the call stays as it was.
        QTest::qWait(3000);
        QVERIFY(blue.state().contains("老师正在与其他同学连麦"));
        QVERIFY(blue.eval("!document.getElementById('selfVideo').srcObject").toBool());
        QCOMPARE(red.state(), QString("连麦中"));
        QCOMPARE(callNameOf(call()->remoteUser()), QString("student_red"));
        QVERIFY(near(programColorAt(studentPixel()), QColor(0xc0, 0, 0)));

        // The first one leaves: the call ends, and the next one is ready.
        red.click("leave");
        QTRY_VERIFY_WITH_TIMEOUT(!call()->isInRoom(), kEventMs);
        QTRY_VERIFY2_WITH_TIMEOUT(blue.state().contains("等待老师"), qPrintable(blue.state()), kEventMs);
        pressStartCall();
        QTRY_VERIFY_WITH_TIMEOUT(call()->isInRoom(), kEventMs);
        QTRY_COMPARE_WITH_TIMEOUT(callNameOf(call()->remoteUser()), QString("student_blue"), kEventMs);
        QTRY_VERIFY_WITH_TIMEOUT(studentPixel().x() >= 0, kEventMs);
        QTRY_VERIFY_WITH_TIMEOUT(near(programColorAt(studentPixel()), QColor(0, 0, 0xc0)), kEventMs);
        QTRY_COMPARE_WITH_TIMEOUT(blue.state(), QString("连麦中"), kEventMs);
        // One subscription, to the teacher: a second one would break the page.
        QCOMPARE(blue.eval("document.getElementById('teacherVideo').srcObject.getVideoTracks().length").toInt(), 1);

        // The teacher ends it: the page is told.
        QElapsedTimer ending;
        ending.start();
        QMetaObject::invokeMethod(call()->delegate, "exitRoom");
        QTRY_VERIFY2_WITH_TIMEOUT(blue.state().contains("老师已结束连麦"), qPrintable(blue.state()), 5000);
        qInfo("FIGURE end of call to the browser student told: %lld ms", ending.elapsed());
        QTRY_VERIFY_WITH_TIMEOUT(!call()->isInRoom(), 5000);
    }

    // Two students of one name are two students: a browser page opened with
    // the name of the student in the call waits, and its coming and going
    // leaves the call as it was. A page opened without a name makes one of
    // its own, not one that every page shares.
    void twoStudentsOfOneName()
    {
        StudentPeer student;
        QVERIFY(startStudent(student, "s2", "00c000"));
        pressStartCall();
        QTRY_VERIFY_WITH_TIMEOUT(call()->isInRoom(), kEventMs);
        QTRY_COMPARE_WITH_TIMEOUT(callNameOf(call()->remoteUser()), QString("student_s2"), kEventMs);
        QTRY_VERIFY_WITH_TIMEOUT(studentPixel().x() >= 0, kEventMs);
        QTRY_VERIFY_WITH_TIMEOUT(near(programColorAt(studentPixel()), QColor(0, 0xc0, 0)), kEventMs);
        const QString inCall = call()->remoteUser();
        Listener listener;
        zcall::sharedCloudInstance()->enableAudioVolumeEvaluation(200);
        QTRY_VERIFY_WITH_TIMEOUT(listener.volumes.value("student_s2") > 40, kEventMs);

        auto callGoesOn = [&](const char *when) {
            const int teacherFrames = student.last("frame teacher_10086").value(4).toInt();
            QTRY_VERIFY2_WITH_TIMEOUT(student.last("frame teacher_10086").value(4).toInt() - teacherFrames >= 30, when,
                                      kEventMs);
            QVERIFY2(call()->isInRoom(), when);
            QCOMPARE(call()->remoteUser(), inCall);
            QVERIFY2(near(programColorAt(studentPixel()), QColor(0, 0xc0, 0)), when);
            listener.volumes.remove("student_s2");
            QTRY_VERIFY2_WITH_TIMEOUT(listener.volumes.value("student_s2") > 40, when, kEventMs);
        };
        {
            BrowserStudent again;
            again.usePicture(QColor(0, 0, 0xc0));
            QVERIFY(again.start(platform.apiBaseUrl() + "call/student?classId=3101&auto=1&name=s2"));
            QTRY_VERIFY2_WITH_TIMEOUT(again.state().contains("老师正在与其他同学连麦"), qPrintable(again.state()),
                                      kEventMs);
            QTRY_VERIFY_WITH_TIMEOUT(listener.events.count("enter student_s2") == 1, kEventMs);
            callGoesOn("with the second s2 in the room");
            again.click("leave");
            QTRY_VERIFY_WITH_TIMEOUT(listener.events.contains("leave student_s2"), kEventMs);
        }
        callGoesOn("after the second s2 left");

        // Pages without a name: each has its own.
        {
            BrowserStudent a, b;
            const QString unnamed = platform.apiBaseUrl() + "call/student?classId=3101";
            QVERIFY(a.start(unnamed));
            QVERIFY(b.start(unnamed));
            QString nameA, nameB;
            QTRY_VERIFY_WITH_TIMEOUT(!(nameA = a.eval("document.getElementById('name').value").toString()).isEmpty(),
                                     kEventMs);
            QTRY_VERIFY_WITH_TIMEOUT(!(nameB = b.eval("document.getElementById('name').value").toString()).isEmpty(),
                                     kEventMs);
            QVERIFY2(nameA != nameB, qPrintable(nameA));
        }
        student.send("leave");
        QTRY_VERIFY_WITH_TIMEOUT(!call()->isInRoom(), kEventMs);
    }

    // A peer with the student token that calls itself the teacher is not the
    // teacher: a student page neither shows it as the teacher nor takes its
    // turn from it, and the studio, which knows its own id in the room,
    // takes it for nobody (not the student of the call either).
    void posingAsTheTeacher()
    {
        BrowserStudent real;
        real.usePicture(QColor(0xc0, 0, 0));
        QVERIFY(real.start(platform.apiBaseUrl() + "call/student?classId=3101&auto=1&name=b6"));
        QTRY_VERIFY2_WITH_TIMEOUT(real.state().contains("等待老师"), qPrintable(real.state()), kEventMs);
        // The page judges a newcomer once the platform has told it who the
        // teacher is: counted when an answer that came after the room
        // announced the poser's feed has been handled (the judging runs in
        // the promise chain of that answer, before the next task).
        real.eval(R"((function () {
            var json = Response.prototype.json;
            window.poserAnnounced = false;
            window.teacherAnswersAfter = 0;
            Response.prototype.json = function () {
                var url = this.url;
                return json.call(this).then(function (parsed) {
                    var text = JSON.stringify(parsed);
                    if (url.indexOf('/call/room') >= 0) {
                        var after = window.poserAnnounced;
                        setTimeout(function () { if (after) window.teacherAnswersAfter++; }, 0);
                    } else if (text.indexOf('"publishers"') >= 0 && text.indexOf('teacher_10086') >= 0) {
                        window.poserAnnounced = true;
                    }
                    return parsed;
                });
            };
            return true;
        })())");
        const QJsonObject room = studentRoom("poser");
        StudentPeer poser;
        QVERIFY(poser.start(room.value("server").toString(), room.value("roomID").toString(), "teacher_10086",
                            room.value("userSig").toString(), "0000c0"));
        QTRY_VERIFY_WITH_TIMEOUT(poser.has("published"), kEventMs);
        // The page does not take it for the teacher: nothing received, nothing sent.
        QTRY_VERIFY_WITH_TIMEOUT(real.eval("window.teacherAnswersAfter").toInt() > 0, kEventMs);
        QVERIFY2(real.state().contains("等待老师"), qPrintable(real.state()));
        QVERIFY(real.eval("!document.getElementById('teacherVideo').srcObject").toBool());
        QVERIFY(real.eval("!document.getElementById('selfVideo').srcObject").toBool());

        // The real teacher starts: the page's student is the student of the
        // call, and the poser's picture is nowhere.
        std::atomic<int> blue{0};
        std::atomic<int> probeX{-1}, probeY{-1};
        const auto observation = grabber->observeTimed([&](const QImage &frame, qint64) {
            const QPoint p(probeX.load(), probeY.load());
            if (frame.rect().contains(p) && near(frame.pixelColor(p), QColor(0, 0, 0xc0)))
                ++blue;
        });
        pressStartCall();
        QTRY_VERIFY_WITH_TIMEOUT(call()->isInRoom(), kEventMs);
        QTRY_VERIFY_WITH_TIMEOUT(studentPixel().x() >= 0, kEventMs);
        probeX = studentPixel().x();
        probeY = studentPixel().y();
        QTRY_COMPARE_WITH_TIMEOUT(callNameOf(call()->remoteUser()), QString("student_b6"), kEventMs);
        QTRY_VERIFY_WITH_TIMEOUT(near(programColorAt(studentPixel()), QColor(0xc0, 0, 0)), kEventMs);
        QTRY_COMPARE_WITH_TIMEOUT(real.state(), QString("连麦中"), kEventMs);
        QCOMPARE(real.eval("document.getElementById('teacherVideo').srcObject.getVideoTracks().length").toInt(), 1);
        QCOMPARE(blue.load(), 0);
        poser.send("leave");
        real.click("leave");
        QTRY_VERIFY_WITH_TIMEOUT(!call()->isInRoom(), kEventMs);
    }

    // The call passes on: after the teacher ends a call, its student stops
    // sending and waits behind the one who waited, who gets the next call;
    // the teacher's page says who waits, also when a call ends because its
    // student left.
    void callPassesToWhoWaited()
    {
        auto waiting = [&] { return js("document.getElementById('callWaiting').textContent").toString(); };
        const QString page = platform.apiBaseUrl() + "call/student?classId=3101&auto=1&name=";
        BrowserStudent red, blue;
        red.usePicture(QColor(0xc0, 0, 0));
        blue.usePicture(QColor(0, 0, 0xc0));
        QVERIFY(red.start(page + "red2"));
        QTRY_VERIFY2_WITH_TIMEOUT(red.state().contains("等待老师"), qPrintable(red.state()), kEventMs);
        QVERIFY(blue.start(page + "blue2"));
        QTRY_VERIFY2_WITH_TIMEOUT(blue.state().contains("前面还有 1 位"), qPrintable(blue.state()), kEventMs);
        QTRY_COMPARE_WITH_TIMEOUT(waiting(), QString("2 位同学等待连麦"), kEventMs);

        pressStartCall();
        QTRY_COMPARE_WITH_TIMEOUT(callNameOf(call()->remoteUser()), QString("student_red2"), kEventMs);
        QTRY_COMPARE_WITH_TIMEOUT(red.state(), QString("连麦中"), kEventMs);
        QTRY_VERIFY2_WITH_TIMEOUT(blue.state().contains("老师正在与其他同学连麦"), qPrintable(blue.state()), kEventMs);
        QTRY_COMPARE_WITH_TIMEOUT(waiting(), QString("另有 1 位同学等待连麦"), kEventMs);

        // The teacher ends it: red is told, stops sending and waits behind blue.
        QMetaObject::invokeMethod(call()->delegate, "exitRoom");
        QTRY_VERIFY_WITH_TIMEOUT(!call()->isInRoom(), kEventMs);
        QTRY_VERIFY2_WITH_TIMEOUT(red.state().contains("老师已结束连麦"), qPrintable(red.state()), kEventMs);
        QTRY_VERIFY_WITH_TIMEOUT(red.eval("!document.getElementById('selfVideo').srcObject").toBool(), kEventMs);
        QTRY_COMPARE_WITH_TIMEOUT(waiting(), QString("2 位同学等待连麦"), kEventMs);

        // The next call goes to blue, who waited longest.
        pressStartCall();
        QTRY_VERIFY_WITH_TIMEOUT(call()->isInRoom(), kEventMs);
        QTRY_COMPARE_WITH_TIMEOUT(callNameOf(call()->remoteUser()), QString("student_blue2"), kEventMs);
        QTRY_VERIFY_WITH_TIMEOUT(studentPixel().x() >= 0, kEventMs);
        QTRY_VERIFY_WITH_TIMEOUT(near(programColorAt(studentPixel()), QColor(0, 0, 0xc0)), kEventMs);
        QTRY_COMPARE_WITH_TIMEOUT(blue.state(), QString("连麦中"), kEventMs);
        // The end of its own call is not said any more once the teacher is back.
        QCOMPARE(red.state(), QString("老师正在与其他同学连麦，请稍候…"));
        QVERIFY(red.eval("!document.getElementById('selfVideo').srcObject").toBool());

        // Blue leaves on its own: the call ends, and the page says red waits.
        blue.click("leave");
        QTRY_VERIFY_WITH_TIMEOUT(!call()->isInRoom(), kEventMs);
        QTRY_COMPARE_WITH_TIMEOUT(pageState(), QString("连麦已结束"), kEventMs);
        QTRY_COMPARE_WITH_TIMEOUT(waiting(), QString("1 位同学等待连麦"), kEventMs);
        red.click("leave");
        QTRY_COMPARE_WITH_TIMEOUT(waiting(), QString(), kEventMs);
    }

    // Someone with the student token goes for the teacher's id in every way
    // it can learn it (the platform's answers, polled every few
    // milliseconds, and the room itself) and joins with it the moment it can:
    // it never gets it before the teacher, the teacher enters every time, and
    // when it takes an id the teacher left, no student page, neither one that
    // saw the teacher leave nor one that comes in after, takes it for the
    // teacher.
    void teacherIdCannotBeTaken()
    {
        BrowserStudent student;
        QVERIFY(startWaitingStudent(student, "r1"));
        QProcess impostor;
        QStringList lines;
        connect(&impostor, &QProcess::readyReadStandardOutput, this, [&]() {
            while (impostor.canReadLine())
                lines << QString::fromUtf8(impostor.readLine()).trimmed();
        });
        impostor.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        impostor.start("python3", {ZENTA_SOURCE_DIR "/tests/call/teacher_impostor.py", platform.apiBaseUrl(), "3101"});
        auto stopImpostor = qScopeGuard([&]() {
            impostor.kill();
            impostor.waitForFinished(5000);
        });
        QTRY_VERIFY_WITH_TIMEOUT(lines.contains("ready"), kEventMs);
        auto linesOf = [&](const QString &prefix) { return lines.filter(QRegularExpression("^" + prefix + " ")); };
        // Whether the page sends or takes anyone for the teacher.
        const QString pageIdle = "!document.getElementById('selfVideo').srcObject && "
                                 "!document.getElementById('teacherVideo').srcObject";
        constexpr int kRaces = 20;
        for (int n = 1; n <= kRaces; ++n) {
            const QString race = QString("race %1: ").arg(n);
            const int seen = linesOf("seen").size();
            pressStartCall();
            QTRY_VERIFY2_WITH_TIMEOUT(call()->isInRoom() || pageState().contains("连麦失败"),
                                      qPrintable(race + pageState()), kEventMs);
            QVERIFY2(call()->isInRoom(), qPrintable(race + pageState() + " " + lines.join(" | ")));
            QTRY_VERIFY_WITH_TIMEOUT(linesOf("seen").size() > seen, kEventMs);
            const QString teacherId = linesOf("seen").last().section(' ', 1);
            QTRY_VERIFY_WITH_TIMEOUT(studentPixel().x() >= 0, kEventMs);
            QTRY_VERIFY2_WITH_TIMEOUT(near(programColorAt(studentPixel()), QColor(0, 0xc0, 0)), qPrintable(race),
                                      kEventMs);
            QTRY_COMPARE_WITH_TIMEOUT(student.state(), QString("连麦中"), kEventMs);
            const QStringList idsInCall = peopleInRoom().keys("student_r1");

            QMetaObject::invokeMethod(call()->delegate, "exitRoom");
            QTRY_VERIFY_WITH_TIMEOUT(!call()->isInRoom(), kEventMs);
            // It takes the id the teacher left, at once.
            QTRY_VERIFY2_WITH_TIMEOUT(lines.contains("retook " + teacherId), qPrintable(race + lines.join(" | ")),
                                      kEventMs);
            QTRY_VERIFY2_WITH_TIMEOUT(student.state().contains("等待老师") && student.eval(pageIdle).toBool(),
                                      qPrintable(race + student.state()), kEventMs);
            // A page that comes in while it holds the id: it waits behind
            // the first student and takes nobody for the teacher.
            std::unique_ptr<BrowserStudent> late;
            if (n % 5 == 0) {
                // Only once the first student is back in the queue (with a new id).
                QTRY_VERIFY_WITH_TIMEOUT(
                    [&] {
                        const QStringList ids = peopleInRoom().keys("student_r1");
                        return ids.size() == 1 && !idsInCall.contains(ids.first());
                    }(),
                    kEventMs);
                late = std::make_unique<BrowserStudent>();
                QVERIFY(late->start(platform.apiBaseUrl() + "call/student?classId=3101&auto=1&name=late" +
                                    QString::number(n)));
                QTRY_VERIFY2_WITH_TIMEOUT(late->state().startsWith("已排队"), qPrintable(race + late->state()),
                                          kEventMs);
            }
            for (int check = 0; check < 10; ++check) {
                QTest::qWait(100);
                QVERIFY2(student.state().contains("等待老师") && student.eval(pageIdle).toBool(),
                         qPrintable(race + student.state()));
                QVERIFY2(!late || (late->state() == "已排队，前面还有 1 位同学…" && late->eval(pageIdle).toBool()),
                         qPrintable(race + (late ? late->state() : QString())));
            }
            // Gone before the next call (or the first student would wait behind it).
            if (late) {
                late->click("leave");
                QTRY_VERIFY_WITH_TIMEOUT(!namesInRoom().contains("student_late" + QString::number(n)), kEventMs);
            }
        }
        QVERIFY2(linesOf("took").isEmpty(), qPrintable(linesOf("took").join(" | ")));
        qInfo("FIGURE %d races for the teacher's id: taken before the teacher 0 times, refused %d times while the "
              "teacher held it, taken after the teacher left %d times (taken for the teacher by no page)",
              kRaces, int(linesOf("refused").size()), int(linesOf("retook").size()));
        student.click("leave");
    }

    // A student who cannot send loses its turn: a browser refused the camera
    // and microphone says so in Chinese and leaves the turn at once; one
    // that joined first and never sends is put out of the room when its turn
    // runs out. Either way the teacher's call reaches the student behind it,
    // whose page says 连麦中 (its turn came while the teacher was already in
    // the room) from the teacher's first frame.
    void studentWhoCannotSendLosesTheTurn_data()
    {
        QTest::addColumn<bool>("browser");
        QTest::newRow("browser refused the camera") << true;
        QTest::newRow("one in the room who never sends") << false;
    }
    void studentWhoCannotSendLosesTheTurn()
    {
        QFETCH(bool, browser);
        QTRY_COMPARE_WITH_TIMEOUT(othersInRoom(), 0, kEventMs);
        Listener listener;
        const QString page = platform.apiBaseUrl() + "call/student?classId=3101&auto=1&name=";
        BrowserStudent refused, good;
        std::unique_ptr<RoomClient> silent;
        QTimer keepSilentAlive;
        if (browser) {
            refused.refuseCameraAndMicrophone();
            QVERIFY(refused.start(page + "nocam"));
            QTRY_VERIFY2_WITH_TIMEOUT(refused.state().contains("等待老师"), qPrintable(refused.state()), kEventMs);
        } else {
            silent = silentStudent("quiet");
            QVERIFY(silent);
            // Its session stays: it is there until put out.
            connect(&keepSilentAlive, &QTimer::timeout, this,
                    [&]() { silent->ask({{"request", "exists"}, {"room", "class-3101"}}); });
            keepSilentAlive.start(3000);
        }
        good.usePicture(QColor(0, 0xc0, 0));
        QVERIFY(good.start(page + "good"));
        QTRY_VERIFY2_WITH_TIMEOUT(good.state().contains("前面还有 1 位"), qPrintable(good.state()), kEventMs);
        QVERIFY(watchInCall(good));

        const qint64 pressed = monotonicNowMs();
        pressStartCall();
        QTRY_VERIFY_WITH_TIMEOUT(call()->isInRoom(), kEventMs);
        QTRY_VERIFY2_WITH_TIMEOUT(studentPixel().x() >= 0, qPrintable(good.state()), kEventMs);
        QTRY_VERIFY_WITH_TIMEOUT(near(programColorAt(studentPixel()), QColor(0, 0xc0, 0)), kEventMs);
        qInfo("FIGURE start pressed to the student behind one who cannot send, in the program (%s): %lld ms",
              browser ? "refused camera" : "never sends", monotonicNowMs() - pressed);
        if (browser) {
            // Told why, in Chinese, and no longer in the room.
            QTRY_VERIFY2_WITH_TIMEOUT(refused.state().contains("无法打开摄像头或麦克风"), qPrintable(refused.state()),
                                      kEventMs);
            QVERIFY2(!refused.state().contains(QRegularExpression("[A-Za-z]")), qPrintable(refused.state()));
            QVERIFY(refused.eval("!document.getElementById('selfVideo').srcObject").toBool());
            QTRY_VERIFY_WITH_TIMEOUT(!namesInRoom().contains("student_nocam"), kEventMs);
        }
        QTRY_COMPARE_WITH_TIMEOUT(callNameOf(call()->remoteUser()), QString("student_good"), kEventMs);
        QTRY_COMPARE_WITH_TIMEOUT(good.state(), QString("连麦中"), kEventMs);
        QVERIFY2(good.eval("window.inCallWidth").toInt() > 0, "连麦中 before the teacher's first frame");
        if (!browser) {
            // Put out, though its session goes on.
            QVERIFY(listener.events.contains("leave student_quiet"));
            keepSilentAlive.stop();
            silent.reset();
        }
        QMetaObject::invokeMethod(call()->delegate, "exitRoom");
        QTRY_VERIFY_WITH_TIMEOUT(!call()->isInRoom(), kEventMs);
        good.click("leave");
    }

    // The room server killed during a call: the teacher is told, the platform
    // starts it again, the student's page says what happens in Chinese and
    // comes back into the room by itself, and the next call works.
    void roomServerComesBack()
    {
        BrowserStudent student;
        QVERIFY(startWaitingStudent(student, "back"));
        pressStartCall();
        QTRY_VERIFY_WITH_TIMEOUT(call()->isInRoom(), kEventMs);
        QTRY_COMPARE_WITH_TIMEOUT(student.state(), QString("连麦中"), kEventMs);

        const qint64 janus = roomServerPid();
        QVERIFY(janus > 0);
        QElapsedTimer since;
        QCOMPARE(::kill(pid_t(janus), SIGKILL), 0);
        since.start();
        QTRY_VERIFY_WITH_TIMEOUT(!call()->isInRoom(), kEventMs);
        QTRY_VERIFY2_WITH_TIMEOUT(pageState().contains("连麦服务器"), qPrintable(pageState()), kEventMs);
        qInfo("FIGURE room server killed, teacher told after %lld ms", since.elapsed());
        // Every text the page shows meanwhile is Chinese.
        QStringList shown;
        QTRY_VERIFY2_WITH_TIMEOUT(
            [&] {
                const QString state = student.state();
                if (shown.isEmpty() || shown.last() != state)
                    shown << state;
                return state.contains("等待老师");
            }(),
            qPrintable(shown.join(" > ")), kEventMs);
        qInfo("FIGURE room server killed, student waiting again after %lld ms: %s", since.elapsed(),
              qPrintable(shown.join(" > ")));
        for (const QString &state : shown)
            QVERIFY2(!state.contains(QRegularExpression("[A-Za-z]")), qPrintable(state));
        QVERIFY(roomServerPid() > 0 && roomServerPid() != janus);

        pressStartCall();
        QTRY_VERIFY2_WITH_TIMEOUT(call()->isInRoom(), qPrintable(pageState()), kEventMs);
        QTRY_VERIFY_WITH_TIMEOUT(studentPixel().x() >= 0, kEventMs);
        QTRY_VERIFY_WITH_TIMEOUT(near(programColorAt(studentPixel()), QColor(0, 0xc0, 0)), kEventMs);
        QTRY_COMPARE_WITH_TIMEOUT(student.state(), QString("连麦中"), kEventMs);
        QMetaObject::invokeMethod(call()->delegate, "exitRoom");
        QTRY_VERIFY_WITH_TIMEOUT(!call()->isInRoom(), kEventMs);
        student.click("leave");
    }

    // Twenty calls with a browser student (who waits again after each):
    // threads and descriptors come back, and memory stays within its bound.
    void twentyCallsWithABrowserStudent()
    {
        BrowserStudent student;
        QVERIFY(startWaitingStudent(student, "m1"));
        QList<qint64> joins;
        double studentFps = 0, teacherFps = 0;
        auto cycle = [&](int n, bool measureRates) {
            const QString call_ = QString("call %1: ").arg(n);
            const qint64 pressed = monotonicNowMs();
            pressStartCall();
            if (!QTest::qWaitFor([&] { return call()->isInRoom() && studentPixel().x() >= 0; }, kEventMs))
                return call_ + "no student picture in the scene";
            const QPoint p = studentPixel();
            if (!QTest::qWaitFor([&] { return near(programColorAt(p), QColor(0, 0xc0, 0)); }, kEventMs))
                return call_ + "the student is not in the program";
            joins.append(monotonicNowMs() - pressed);
            if (!QTest::qWaitFor([&] { return student.state() == "连麦中"; }, kEventMs))
                return call_ + "the page is not in the call: " + student.state();
            if (measureRates) {
                CountingReceiver probe;
                call()->setRemoteVideoReceiver(&probe);
                const QString played = "document.getElementById('teacherVideo').getVideoPlaybackQuality().totalVideoFrames";
                const int teacherBefore = student.eval(played).toInt();
                QElapsedTimer t;
                t.start();
                QTest::qWait(4000);
                studentFps = probe.count * 1000.0 / t.elapsed();
                teacherFps = (student.eval(played).toInt() - teacherBefore) * 1000.0 / t.elapsed();
                call()->setRemoteVideoReceiver(window->callCamera.remote());
            }
            QMetaObject::invokeMethod(call()->delegate, "exitRoom");
            if (!QTest::qWaitFor([&] { return !call()->isInRoom(); }, kEventMs))
                return call_ + "no exit";
            if (!QTest::qWaitFor([&] { return !obs_scene_find_source(window->activeScene(false), "学生画面"); }, kEventMs))
                return call_ + "the student's picture stays";
            // Waiting again, sending nothing.
            if (!QTest::qWaitFor(
                    [&] {
                        return student.state().contains("等待老师") &&
                               student.eval("!document.getElementById('selfVideo').srcObject").toBool();
                    },
                    kEventMs))
                return call_ + "the page does not wait again: " + student.state();
            return QString();
        };
        // The first calls load what stays loaded (plug-ins, codecs, pools).
        for (int n = 1; n <= 3; ++n)
            QCOMPARE(cycle(n, false), QString());
        // Measured once the calls' own threads ("element:pad" of the media
        // pipelines) are gone.
        auto settled = [] {
            ProcessResources r = ProcessResources::now();
            for (auto it = r.threadNames.begin(); it != r.threadNames.end(); ++it)
                if (it.key().contains(':'))
                    return std::make_pair(false, r);
            return std::make_pair(true, r);
        };
        // The bounds. A call keeps nothing of its own: the heap in use
        // (malloc's) grows less than 256 KB a call. The allocator keeps
        // freed pages at the top of each of its pools, which trimming does
        // not return: with a pool for every new media thread (63 pools on 8
        // cores) that was 1.8-2.7 MB a call, without end. With the four
        // pools the process sets at its start, 0.5 MB a call was measured.
        constexpr long kKeptKbPerCall = 1536;
        ProcessResources before;
        QTest::qWaitFor([&] { return (before = settled().second, settled().first); }, kEventMs);
        before = ProcessResources::now();
        const size_t heapBefore = mallinfo2().uordblks;
        const int poolsBefore = ProcessResources::mallocPools();
        constexpr int kCalls = 20;
        const long keptBoundKb = memoryBoundMb(kCalls * kKeptKbPerCall / 1024) * 1024;
        for (int n = 1; n <= kCalls; ++n)
            QCOMPARE(cycle(n, n == kCalls / 2), QString());
        // Once the calls' threads are gone (a hang bound).
        ProcessResources after;
        QTest::qWaitFor(
            [&] {
                const auto s = settled();
                after = s.second;
                return s.first && after.rssKb - before.rssKb < keptBoundKb;
            },
            kEventMs);
        const size_t heapAfter = mallinfo2().uordblks;
        const int poolsAfter = ProcessResources::mallocPools();
        std::sort(joins.begin(), joins.end());
        qInfo("FIGURE %d calls with a browser student: %s; RSS %+.2f MB a call; heap in use %+.2f MB a call; "
              "allocator pools %d -> %d",
              kCalls, qPrintable(after.differenceFrom(before)), (after.rssKb - before.rssKb) / 1024.0 / kCalls,
              (double(heapAfter) - double(heapBefore)) / 1048576.0 / kCalls, poolsBefore, poolsAfter);
        qInfo("FIGURE start pressed to the browser student in the program: median %lld ms (%lld-%lld)",
              joins[joins.size() / 2], joins.first(), joins.last());
        qInfo("FIGURE frame rates in a call: the student at the studio %.1f fps, the teacher at the student %.1f fps",
              studentFps, teacherFps);
        // The web engine's worker pool ("ThreadPoolForeg…") starts a worker
        // when it is busy and has a fixed size: not a call's. Every other
        // thread must be gone.
        auto callThreads = [](const ProcessResources &r) {
            int n = r.threads;
            for (auto it = r.threadNames.begin(); it != r.threadNames.end(); ++it)
                if (it.key().startsWith("ThreadPool"))
                    n -= it.value();
            return n;
        };
        QVERIFY2(callThreads(after) <= callThreads(before), qPrintable(after.differenceFrom(before)));
        // A call that kept a descriptor or heap of its own would keep it 20
        // times; one-off growth (a web engine worker's, seen as +1 fd or
        // +1-2 MB of heap once on a busy machine) is not a call's.
        QVERIFY2(after.fds <= before.fds + 2, qPrintable(after.differenceFrom(before)));
        QVERIFY2(double(heapAfter) - double(heapBefore) < kCalls * 256.0 * 1024,
                 qPrintable(QString("heap in use %1 -> %2").arg(heapBefore).arg(heapAfter)));
        QVERIFY2(poolsAfter <= zenta::kMallocPools,
                 qPrintable(QString("allocator pools %1 -> %2").arg(poolsBefore).arg(poolsAfter)));
        QVERIFY2(after.rssKb - before.rssKb < keptBoundKb, qPrintable(after.differenceFrom(before)));
        student.click("leave");
    }

    // The names a student may take: letters of any script, digits and "_",
    // up to 32; a refusal says why, in Chinese.
    void studentNames_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("refusal"); // empty: taken
        QTest::newRow("latin") << "li_lei2" << "";
        QTest::newRow("chinese") << "李雷" << "";
        QTest::newRow("32 characters") << QString(32, QChar(0x674e)) << "";
        QTest::newRow("33 characters") << QString(33, 'a') << "姓名太长：最多 32 个字符";
        QTest::newRow("200 characters") << QString(200, 'a') << "姓名太长：最多 32 个字符";
        QTest::newRow("blank") << "li lei" << "姓名只能包含文字、数字和下划线";
        QTest::newRow("dash") << "li-lei" << "姓名只能包含文字、数字和下划线";
        QTest::newRow("quote") << "li\"lei" << "姓名只能包含文字、数字和下划线";
    }
    void studentNames()
    {
        QFETCH(QString, name);
        QFETCH(QString, refusal);
        const QJsonObject answer = platformGet("call/room?classId=3101&role=student&name=" +
                                               QString::fromLatin1(QUrl::toPercentEncoding(name)));
        if (refusal.isEmpty()) {
            QCOMPARE(answer.value("value").toObject().value("userID").toString(), "student_" + name);
        } else {
            QCOMPARE(answer.value("code").toInt(), 400);
            QCOMPARE(answer.value("msg").toString(), refusal);
        }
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
        QTRY_COMPARE_WITH_TIMEOUT(callNameOf(call()->remoteUser()), QString("student_s5"), kEventMs);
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

    // Closing the call window during a call asks first; confirming ends the
    // call: the page hangs up, the room is left, the student is told, the
    // window goes.
    void closingTheCallWindowEndsTheCall()
    {
        StudentPeer student;
        QVERIFY(startStudent(student, "s6"));
        window->openVideoCallWindow(true);
        pressStartCall();
        QTRY_VERIFY_WITH_TIMEOUT(call()->isInRoom(), kEventMs);
        QTRY_VERIFY_WITH_TIMEOUT(student.has("frame teacher_10086"), kEventMs);
        call()->close();
        BaseDialog *prompt = nullptr;
        QTRY_VERIFY((prompt = call()->findChild<BaseDialog *>()));
        QCOMPARE(prompt->size(), QSize(280, 172));
        QVERIFY(call()->isVisible());
        QElapsedTimer since;
        prompt->okButton->click();
        since.start();
        QTRY_VERIFY_WITH_TIMEOUT(pageLogged("event=hangup"), kEventMs);
        QTRY_VERIFY_WITH_TIMEOUT(!call()->isInRoom(), kEventMs);
        QTRY_VERIFY_WITH_TIMEOUT(student.has("remote-leave teacher_10086"), kEventMs);
        qInfo("FIGURE call window closed to the student told: %lld ms", since.elapsed());
        QTRY_COMPARE_WITH_TIMEOUT(pageState(), QString("连麦已结束"), kEventMs);
        QTRY_VERIFY(!call()->isVisible());
        QTRY_VERIFY_WITH_TIMEOUT(!obs_scene_find_source(window->activeScene(false), "学生画面"), kEventMs);
    }

    // The room server's side can empty or close the room (with the room's
    // secret, which only it has): either ends the call in the studio with
    // the reason; a closed room is there again for the next call.
    void kickOrClosedRoomEndsTheCall_data()
    {
        QTest::addColumn<QString>("request");
        QTest::addColumn<QString>("text");
        QTest::newRow("kick") << "kick" << "你已被移出连麦房间";
        QTest::newRow("destroy") << "destroy" << "连麦房间已关闭";
    }
    void kickOrClosedRoomEndsTheCall()
    {
        QFETCH(QString, request);
        QFETCH(QString, text);
        StudentPeer student;
        QVERIFY(startStudent(student, "s8"));
        pressStartCall();
        QTRY_VERIFY_WITH_TIMEOUT(call()->isInRoom(), kEventMs);
        QTRY_VERIFY_WITH_TIMEOUT(student.has("frame teacher_10086"), kEventMs);
        QJsonObject body{{"request", request}};
        if (request == "kick")
            body.insert("id", teacherParticipant());
        const QJsonObject answer = roomRequest(body);
        QVERIFY2(!answer.contains("error_code"), QJsonDocument(answer).toJson().constData());
        int toasts = toastsWhile(text, [&] { return !call()->isInRoom() && pageState().contains(text); }, 10000);
        QVERIFY2(!call()->isInRoom() && pageState().contains(text), qPrintable(pageState()));
        QCOMPARE(toasts, 1);
        QTRY_VERIFY_WITH_TIMEOUT(!obs_scene_find_source(window->activeScene(false), "学生画面"), kEventMs);
        student.kill();
        // The next call works (the platform makes a closed room again). After
        // a kick the killed student stays in the room until the room server
        // sees its session end; the call would take it first, as the first to
        // enter. A closed room has nobody.
        if (request == "kick")
            QTRY_COMPARE_WITH_TIMEOUT(othersInRoom(), 0, kEventMs);
        StudentPeer next;
        QVERIFY(startStudent(next, "s9"));
        QTRY_VERIFY_WITH_TIMEOUT(next.has("published"), kEventMs);
        pressStartCall();
        QTRY_VERIFY_WITH_TIMEOUT(call()->isInRoom(), kEventMs);
        QTRY_VERIFY_WITH_TIMEOUT(next.has("frame teacher_10086"), kEventMs);
        // The student of the call (its picture came) leaving ends it.
        QTRY_COMPARE_WITH_TIMEOUT(callNameOf(call()->remoteUser()), QString("student_s9"), kEventMs);
        next.send("leave");
        QTRY_VERIFY_WITH_TIMEOUT(!call()->isInRoom(), kEventMs);
    }

    // A call whose media does not connect (a firewall drops it) ends within
    // its bound, and the page and the teacher are told.
    void unconnectedCallSaysSo()
    {
        QString error;
        QVERIFY2(callnet::blockMedia(true, &error), qPrintable(error));
        // The bound runs from the offer; entering the room before it takes
        // what the machine gives it.
        static std::atomic<qint64> offerAt;
        static QtMessageHandler previous;
        offerAt = 0;
        previous = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &context, const QString &text) {
            if (!offerAt && text.endsWith(" ms: offer sent"))
                offerAt = monotonicNowMs();
            previous(type, context, text);
        });
        auto restore = qScopeGuard([] { qInstallMessageHandler(previous); });
        const qint64 pressed = monotonicNowMs();
        pressStartCall();
        QTRY_VERIFY_WITH_TIMEOUT(call()->isInRoom(), kEventMs);
        // The page says 连麦中 only once the media connects: never here.
        bool saidInCall = false;
        const int toasts = toastsWhile(
            "连麦连接失败",
            [&] {
                const QString state = pageState();
                saidInCall = saidInCall || state == "连麦中";
                return state.contains("连麦连接失败");
            },
            kEventMs);
        const qint64 endedAt = monotonicNowMs();
        QVERIFY(callnet::blockMedia(false, &error));
        QVERIFY2(!saidInCall, "the page said 连麦中 before the media connected");
        QVERIFY2(pageState().contains("连麦连接失败"), qPrintable(pageState()));
        QVERIFY(offerAt != 0);
        qInfo("FIGURE unconnected call ended %lld ms after the offer (%lld ms after the press)", endedAt - offerAt,
              endedAt - pressed);
        // 10 s, and the window thread's and the page's share of a busy machine.
        QVERIFY2(endedAt - offerAt < 13000, qPrintable(QString("%1 ms").arg(endedAt - offerAt)));
        QVERIFY(!call()->isInRoom());
        QCOMPARE(toasts, 1);
        QTRY_VERIFY_WITH_TIMEOUT(pageLogged(QString("event=error&code=%1").arg(zcall::ErrMediaConnectFailed)), kEventMs);
    }

    // Without a sound server the teacher's microphone cannot open: the call
    // goes on (with silence) and the teacher is told once.
    void missingMicrophoneIsToldOnce()
    {
        zcall::Cloud *cloud = zcall::sharedCloudInstance();
        cloud->getDeviceManager()->setCurrentDevice(zcall::DeviceType::Mic, "default");
        StudentPeer student;
        QVERIFY(startStudent(student, "s10"));
        pressStartCall();
        const int toasts = toastsWhile("连麦麦克风无法使用", [&] { return student.has("frame teacher_10086"); }, 20000);
        QVERIFY(call()->isInRoom());
        QTRY_VERIFY_WITH_TIMEOUT(student.has("frame teacher_10086"), kEventMs);
        QCOMPARE(toasts, 1);
        cloud->getDeviceManager()->setCurrentDevice(zcall::DeviceType::Mic, "zenta-test-tone");
        zcall::destroySharedCloudInstance();
        // The student of the call (its picture came) leaving ends it.
        QTRY_COMPARE_WITH_TIMEOUT(callNameOf(call()->remoteUser()), QString("student_s10"), kEventMs);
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

    // The student in the class stream as a foreign RTMP client reads it from
    // nginx: from the student's camera changing colour to that colour in the
    // decoded stream.
    void studentInTheClassStream()
    {
        StudentPeer student;
        QVERIFY(startStudent(student, "s12", "00c000"));
        pressStartCall();
        QTRY_VERIFY_WITH_TIMEOUT(studentPixel().x() >= 0, kEventMs);
        QTRY_VERIFY_WITH_TIMEOUT(near(programColorAt(studentPixel()), QColor(0, 0xc0, 0)), kEventMs);
        window->streamButton->click();
        QTRY_VERIFY_WITH_TIMEOUT(window->handler && window->handler->streamRunning, kEventMs);
        obs_video_info ovi = {};
        obs_get_video_info(&ovi);
        const QPoint p = studentPixel();
        QProcess reader;
        reader.start("ffmpeg", {"-v", "error", "-fflags", "nobuffer", "-i", g_rtmp->playUrl("class3101"), "-vf",
                                QString("crop=8:8:%1:%2,scale=1:1").arg(p.x() - 4).arg(p.y() - 4), "-f", "rawvideo",
                                "-pix_fmt", "rgb24", "-"});
        QVERIFY(reader.waitForStarted(5000));
        QColor last;
        qint64 redAt = 0;
        QObject::connect(&reader, &QProcess::readyReadStandardOutput, [&]() {
            while (reader.bytesAvailable() >= 3) {
                const QByteArray rgb = reader.read(3);
                last = QColor(uchar(rgb[0]), uchar(rgb[1]), uchar(rgb[2]));
                if (!redAt && near(last, QColor(0xc0, 0, 0)))
                    redAt = monotonicNowMs();
            }
        });
        QTRY_VERIFY2_WITH_TIMEOUT(near(last, QColor(0, 0xc0, 0)), qPrintable(last.name()), kEventMs);
        student.send("color c00000");
        QTRY_VERIFY_WITH_TIMEOUT(student.has("color-sent"), 5000);
        QTRY_VERIFY_WITH_TIMEOUT(redAt != 0, 45000);
        qInfo("FIGURE student capture to the class stream read from nginx: %lld ms",
              redAt - student.last("color-sent").value(1).toLongLong());
        reader.kill();
        reader.waitForFinished(3000);
        window->streamButton->click();
        QTRY_VERIFY_WITH_TIMEOUT(!window->handler->streamRunning, kEventMs);
        student.send("leave");
        QTRY_VERIFY_WITH_TIMEOUT(!call()->isInRoom(), kEventMs);
    }

    // Frames whose length does not match their size are not read; receivers
    // deleted on the GUI thread are never reached from the frame thread.
    void framesAndReceivers()
    {
        VideoCallWindow *w = call();
        std::vector<char> pixels(64 * 36 * 4, char(0x40));
        zcall::VideoFrame frame;
        frame.videoFormat = zcall::PixelFormat::RGBA32;
        frame.data = pixels.data();
        frame.width = 64;
        frame.height = 36;
        const int malformedBefore = w->malformedFrames();
        for (uint32_t length : {uint32_t(64 * 36 * 4 - 1), uint32_t(16), uint32_t(0)}) {
            frame.length = length;
            w->onRenderVideoFrame("", zcall::StreamType::Main, &frame);
        }
        QCOMPARE(w->malformedFrames() - malformedBefore, 3);
        frame.length = uint32_t(pixels.size());

        // Outside a call nobody is the student of it: no picture is handed on.
        CountingReceiver student;
        w->setRemoteVideoReceiver(&student);
        w->onRenderVideoFrame("student_x", zcall::StreamType::Main, &frame);
        QTest::qWait(200);
        QCOMPARE(student.count, 0);
        w->setRemoteVideoReceiver(nullptr);

        // A frame goes to the receiver it was taken for: one set up after it
        // (a camera preview opened) never shows what was meant for the one
        // before (the call's camera, at the call's size).
        {
            CountingReceiver before, after;
            w->setLocalVideoReceiver(&before);
            w->onRenderVideoFrame("", zcall::StreamType::Main, &frame);
            w->setLocalVideoReceiver(&after);
            QTRY_VERIFY_WITH_TIMEOUT(after.count >= 3, kEventMs); // the camera's own
            w->setLocalVideoReceiver(nullptr);
            QCOMPARE(after.sizes.count(QSize(64, 36)), 0);
            QCOMPARE(before.count, 0);
        }

        // A media thread sends frames while the receiver goes away.
        auto *receiver = new CountingReceiver;
        w->setLocalVideoReceiver(receiver);
        w->onRenderVideoFrame("", zcall::StreamType::Main, &frame);
        QTRY_VERIFY(receiver->count >= 1);
        std::atomic<bool> stop{false};
        std::thread media([&]() {
            zcall::VideoFrame f = frame;
            while (!stop.load()) {
                w->onRenderVideoFrame("", zcall::StreamType::Main, &f);
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
        for (int i = 0; i < 50; ++i) {
            QTest::qWait(5);
            auto *next = new CountingReceiver;
            w->setLocalVideoReceiver(next);
            delete receiver;
            receiver = next;
        }
        w->setLocalVideoReceiver(nullptr);
        delete receiver;
        QTest::qWait(50);
        stop = true;
        media.join();
        QCoreApplication::processEvents();
    }

    // The class window closing during a call while live (confirmed): the
    // prompt says that both end, the student is told at once, the stream
    // ends, and what the calls used is given back (last: the class goes).
    void classWindowClosingEndsTheCall()
    {
        StudentPeer student;
        QVERIFY(startStudent(student, "s11"));
        pressStartCall();
        QTRY_VERIFY_WITH_TIMEOUT(call()->isInRoom(), kEventMs);
        QTRY_VERIFY_WITH_TIMEOUT(student.has("frame teacher_10086"), kEventMs);
        window->streamButton->click();
        QTRY_VERIFY_WITH_TIMEOUT(window->handler && window->handler->streamRunning, kEventMs);
        grabber.reset();
        window->close();
        QTRY_VERIFY(!classwindow::prompts().isEmpty());
        const QString asked = classwindow::prompts().last()->promptLabel->text();
        QVERIFY2(asked.contains("连麦") && asked.contains("直播"), qPrintable(asked));
        const qint64 closedAt = monotonicNowMs();
        classwindow::prompts().last()->okButton->click();
        QTRY_VERIFY_WITH_TIMEOUT(!window, kEventMs);
        // When the student was told, by its own clock: not when this busy
        // thread gets to read it.
        QTRY_VERIFY_WITH_TIMEOUT(student.has("remote-leave teacher_10086"), kEventMs);
        const qint64 toldAfter = student.last("remote-leave teacher_10086").value(2).toLongLong() - closedAt;
        qInfo("FIGURE class window closed to the student told: %lld ms", toldAfter);
        QVERIFY2(toldAfter >= 0 && toldAfter < 3000, qPrintable(QString("%1 ms").arg(toldAfter)));
    }
};

int main(int argc, char **argv)
{
    // Before any thread exists.
    callnet::enterPrivateNetwork(&g_networkError);
    studiotest::prepareStudioProcess(
        {"ZENTA_CALL_ICE_ADDRESSES", "ZENTA_CALL_SERVER_URL", "PULSE_SERVER", "GST_REGISTRY"});
    QTemporaryDir home;
    studiotest::useFreshHome(home.path());
    qputenv("ZENTA_CALL_ICE_ADDRESSES", callnet::kPeerAddress);
    // No sound server, whatever the machine runs: the call's microphone fails.
    qputenv("PULSE_SERVER", QString("unix:%1/no-sound-server").arg(home.path()).toUtf8());
    // GStreamer's plug-in list, made once for the test's processes.
    if (qEnvironmentVariableIsEmpty("GST_REGISTRY"))
        qputenv("GST_REGISTRY", QString("%1/gstreamer-registry.bin").arg(home.path()).toUtf8());

    LocalRtmp rtmp;
    if (g_networkError.isEmpty() && !studiotest::startRtmp(rtmp))
        return 1;
    g_rtmp = &rtmp;
    LocalPlatform::Options options = studiotest::autoSignIn(&rtmp);
    {
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost, 0);
        g_janusPort = probe.serverPort();
    }
    g_janusDir = home.filePath("janus");
    options.extraArgs << "--janus-port" << QString::number(g_janusPort) << "--janus-interface"
                      << callnet::kServerAddress << "--janus-dir" << g_janusDir;
    LocalPlatform platform(options);
    if (g_networkError.isEmpty() && !studiotest::startPlatform(platform))
        return 1;

    // Every message of the calls is kept: QtTest stops printing after 2000,
    // figures among them.
    std::vector<char *> args(argv, argv + argc);
    char maxWarnings[] = "-maxwarnings", unlimited[] = "0";
    args.insert(args.begin() + 1, {maxWarnings, unlimited});
    int count = int(args.size());
    args.push_back(nullptr);
    return studiotest::runInStudio<TestCallWindow>(count, args.data(), platform);
}

#include "test_call_window.moc"
