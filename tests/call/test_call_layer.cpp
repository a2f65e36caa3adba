// The call layer against a real room server (Janus) and a real student peer
// process, inside a private network.

#include <gst/gst.h>

#include "CallNetwork.h"
#include "LocalJanus.h"
#include "MemoryBound.h"
#include "ProcStatus.h"
#include "ProcessResources.h"
#include "CallNames.h"
#include "StudentPeer.h"
#include "TestProcess.h"
#include "call/CallCloud.h"
#include "call/JanusClient.h"
#include "platform/mallocpools.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLocalServer>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <ctime>
#include <malloc.h>
#include <memory>
#include <mutex>

namespace {

// A bound on waiting for what the call does (joining, publishing, frames and
// sound arriving), only against a hang: WebRTC on a busy machine takes its
// time.
constexpr int kEventMs = 60000;

qint64 monotonicNowMs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return qint64(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

QString g_networkError;

// The teacher side of the test: the shared call instance of this process.
class Teacher : public zcall::CloudCallback, public zcall::VideoRenderCallback {
public:
    zcall::Cloud *cloud = zcall::sharedCloudInstance();
    Teacher()
    {
        cloud->addCallback(this);
        cloud->setServerUrl(janusUrl.toUtf8().constData());
    }
    ~Teacher() override
    {
        cloud->removeCallback(this);
        zcall::destroySharedCloudInstance();
    }

    void onError(int code, const char *message, void *) override
    {
        errors.append(QString("%1 %2").arg(code).arg(QString::fromUtf8(message)));
    }
    void onWarning(int, const char *, void *) override {}
    void onEnterRoom(int64_t result) override { enterResults.append(result); }
    void onExitRoom(int reason) override { exitReasons.append(reason); }
    void onSendFirstLocalVideoFrame(zcall::StreamType) override { mediaUp = true; }
    // Peers by the name they entered with; their room ids by that name.
    void onRemoteUserEnterRoom(const char *user) override
    {
        const QString id = QString::fromUtf8(user);
        entered.append(callNameOf(id));
        ids[callNameOf(id)] = id;
    }
    void onRemoteUserLeaveRoom(const char *user, int reason) override
    {
        left.append(QString("%1 %2").arg(callNameOf(QString::fromUtf8(user))).arg(reason));
    }
    void onUserVideoAvailable(const char *user, bool available) override
    {
        videoEvents.append(QString("%1 %2").arg(callNameOf(QString::fromUtf8(user))).arg(available));
        if (available) {
            cloud->setRemoteVideoRenderCallback(user, zcall::PixelFormat::RGBA32, zcall::BufferType::Buffer, this);
            cloud->startRemoteView(user, zcall::StreamType::Main, nullptr);
        }
    }
    void onUserVoiceVolume(const char *user, uint32_t volume) override
    {
        if (user && *user)
            volumes[callNameOf(QString::fromUtf8(user))] = int(volume);
    }
    void onRenderVideoFrame(const char *user, zcall::StreamType, zcall::VideoFrame *frame) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (frame->length != frame->width * frame->height * 4)
            return;
        const auto *p = reinterpret_cast<const uint8_t *>(frame->data) +
                        (size_t(frame->height / 2) * frame->width + frame->width / 2) * 4;
        if (!user || !*user) {
            ++localFrames;
            return;
        }
        if (!remoteFrames++)
            firstRemoteFrameAt = monotonicNowMs();
        remoteColor = QColor(p[0], p[1], p[2]);
        if (!redAt && std::abs(p[0] - 0xc0) < 24 && p[1] < 24 && p[2] < 24)
            redAt = monotonicNowMs();
        remoteSize = QSize(int(frame->width), int(frame->height));
    }

    void enter(const QString &room, const QString &user, const QString &token)
    {
        zcall::EnterRoomParams params;
        const QByteArray r = room.toUtf8(), u = user.toUtf8(), t = token.toUtf8();
        params.strRoomId = r.constData();
        params.userId = u.constData();
        params.userSig = t.constData();
        cloud->enterRoom(params, zcall::AppScene::Live);
    }

    QColor color()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return remoteColor;
    }

    static QString janusUrl;
    QStringList errors, entered, left, videoEvents;
    QList<int64_t> enterResults;
    QList<int> exitReasons;
    QHash<QString, int> volumes;
    QHash<QString, QString> ids;
    std::mutex mutex;
    QColor remoteColor;
    QSize remoteSize;
    std::atomic<int> remoteFrames{0}, localFrames{0};
    qint64 firstRemoteFrameAt = 0;
    qint64 redAt = 0;
    bool mediaUp = false;
};
QString Teacher::janusUrl;

// Passes a room server's HTTP through; once dropRequests is set, every new
// request (a POST; the poll already waiting goes on) loses its connection
// unanswered, as with a server that went away between two requests.
class RoomServerRelay : public QObject {
public:
    explicit RoomServerRelay(quint16 target) : target(target)
    {
        server.listen(QHostAddress::LocalHost);
        connect(&server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *client = server.nextPendingConnection()) {
                auto *upstream = new QTcpSocket(client);
                upstream->connectToHost(QHostAddress::LocalHost, this->target);
                connect(client, &QTcpSocket::readyRead, client, [this, client, upstream] {
                    if (dropRequests && client->peek(5) == "POST ") {
                        client->abort();
                        return;
                    }
                    upstream->write(client->readAll());
                });
                connect(upstream, &QTcpSocket::readyRead, client, [client, upstream] { client->write(upstream->readAll()); });
                connect(upstream, &QTcpSocket::disconnected, client, [client] { client->disconnectFromHost(); });
                connect(client, &QTcpSocket::disconnected, client, &QObject::deleteLater);
            }
        });
    }
    bool listening() const { return server.isListening(); }
    QString url() const { return QString("http://127.0.0.1:%1/janus").arg(server.serverPort()); }
    bool dropRequests = false;

private:
    QTcpServer server;
    quint16 target;
};

// The thread that starts the teacher's sending side, by its name.
const QString kSendStartThread = QStringLiteral("call-sendstart");

// The longest the test's thread (the studio's GUI thread, for the call
// layer) went without running its timers, while this lives.
class StallMeter {
public:
    StallMeter()
    {
        since.start();
        timer.setInterval(20);
        QObject::connect(&timer, &QTimer::timeout, [this] { worst = std::max(worst, since.restart()); });
        timer.start();
    }
    qint64 longest() const { return std::max(worst, since.elapsed()); }

private:
    QTimer timer;
    QElapsedTimer since;
    qint64 worst = 0;
};

bool near(const QColor &a, const QColor &b, int tolerance = 24)
{
    return a.isValid() && std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance;
}

} // namespace

class TestCallLayer : public QObject {
    Q_OBJECT

private:
    LocalJanus janus;
    QTemporaryDir soundDir;

private slots:
    void initTestCase()
    {
        if (!g_networkError.isEmpty())
            QSKIP(qPrintable(QString("%1: %2").arg(callnet::kSkipMarker, g_networkError)));
        QString error;
        QVERIFY2(janus.start(callnet::kServerAddress, &error), qPrintable(error));
        Teacher::janusUrl = janus.url();
        // No sound server, whatever the machine runs: asking the default one
        // could start a new one, which on a busy machine takes seconds.
        qputenv("PULSE_SERVER", QString("unix:%1/no-sound-server").arg(soundDir.path()).toUtf8());
    }

    // GStreamer starts with the call instance, as the class opens: its first
    // start forks a helper for its registry, and while the studio forks,
    // each of its threads that writes to memory waits (the class's renderer
    // held a third of a second when that came with the call, live).
    void mediaStartsWithTheCallInstance()
    {
        QVERIFY(!gst_is_initialized());
        Teacher teacher;
        QVERIFY(gst_is_initialized());
    }

    // Video both ways, the student's colour read back from the frames the
    // layer hands over, and the teacher's camera at the student.
    void callBothWays()
    {
        Teacher teacher;
        StudentPeer student;
        QVERIFY(student.start(janus.url(), "class-3101", "student_7", janus.token("class-3101", "student"), "00c000"));
        QTRY_VERIFY_WITH_TIMEOUT(student.has("published"), kEventMs);

        teacher.cloud->getDeviceManager()->setCurrentDevice(zcall::DeviceType::Camera, "zenta-test-pattern");
        teacher.cloud->setLocalVideoRenderCallback(zcall::PixelFormat::RGBA32, zcall::BufferType::Buffer, &teacher);
        teacher.cloud->startLocalPreview(nullptr);
        QTRY_VERIFY_WITH_TIMEOUT(teacher.localFrames > 0, kEventMs);

        const qint64 enteredAt = monotonicNowMs();
        teacher.enter("class-3101", "teacher_10086", janus.token("class-3101", "teacher"));
        QTRY_COMPARE_WITH_TIMEOUT(teacher.enterResults.size(), 1, kEventMs);
        QVERIFY2(teacher.enterResults[0] > 0, qPrintable(teacher.errors.join("; ")));
        QTRY_COMPARE_WITH_TIMEOUT(teacher.entered, QStringList{"student_7"}, kEventMs);
        QTRY_VERIFY_WITH_TIMEOUT(teacher.remoteFrames > 0, kEventMs);
        qInfo("FIGURE enter room to first remote frame: %lld ms", teacher.firstRemoteFrameAt - enteredAt);
        QTRY_VERIFY_WITH_TIMEOUT(near(teacher.color(), QColor(0, 0xc0, 0)), kEventMs);
        QCOMPARE(teacher.remoteSize, QSize(640, 360));

        // The colour bars of the test pattern: the middle is not black.
        QTRY_VERIFY_WITH_TIMEOUT(student.has("frame teacher_10086 640x360"), kEventMs);

        // Both pictures arrive at the pace they are sent at, also on a busy machine (one
        // short of CPU drops a few in front of the encoder; the fault was a third of them).
        // The pace is the senders' own: the camera's frames at the teacher, and what the
        // student handed over, whose timer a busy machine holds back.
        {
            // Sent by the student, received by it; the teacher's at the moment of asking.
            struct Counts {
                qint64 studentSent = -1, studentReceived = -1, teacherCaptured = 0, teacherReceived = 0;
            };
            auto counts = [&]() {
                Counts c;
                c.teacherCaptured = teacher.localFrames;
                c.teacherReceived = teacher.remoteFrames;
                const int seen = student.lines.size();
                student.send("counts");
                QTest::qWaitFor([&] { return student.lines.mid(seen).join('\n').contains("counts "); }, kEventMs);
                const QStringList line = student.last("counts ");
                if (line.size() == 3) {
                    c.studentSent = line[1].toLongLong();
                    c.studentReceived = line[2].toLongLong();
                }
                return c;
            };
            const Counts first = counts();
            QTest::qWait(3000);
            const Counts last = counts();
            QVERIFY(first.studentSent >= 0 && last.studentSent >= 0);
            const qint64 captured = last.teacherCaptured - first.teacherCaptured,
                         toStudent = last.studentReceived - first.studentReceived,
                         sent = last.studentSent - first.studentSent,
                         toTeacher = last.teacherReceived - first.teacherReceived;
            qInfo("FIGURE frames in 3 s: teacher captured %lld, student got %lld; student sent %lld, teacher got %lld",
                  captured, toStudent, sent, toTeacher);
            QVERIFY2(captured >= 15 && sent >= 15, "the senders stalled");
            QVERIFY2(toStudent * 3 >= captured * 2 && toTeacher * 3 >= sent * 2,
                     qPrintable(QString("%1 of %2 / %3 of %4").arg(toStudent).arg(captured).arg(toTeacher).arg(sent)));
        }

        // A change of colour arrives.
        student.send("color c00000");
        QTRY_VERIFY_WITH_TIMEOUT(near(teacher.color(), QColor(0xc0, 0, 0)), kEventMs);
        QTRY_VERIFY(student.has("color-sent"));
        qInfo("FIGURE student capture to teacher's frame callback: %lld ms",
              teacher.redAt - student.last("color-sent").value(1).toLongLong());

        student.send("leave");
        QTRY_COMPARE_WITH_TIMEOUT(teacher.left, QStringList{"student_7 0"}, kEventMs);
        // "unpublished" comes more than once: one report of the video going.
        // The room's answer to the teacher's leave comes after whatever it
        // sent before.
        teacher.cloud->exitRoom();
        QTRY_COMPARE(teacher.exitReasons, QList<int>{0});
        QCOMPARE(teacher.videoEvents, (QStringList{"student_7 1", "student_7 0"}));
        teacher.cloud->stopLocalPreview();
    }

    // The teacher's microphone reaches the student until it is muted; then
    // nothing arrives at all.
    void muteStopsTheAudio()
    {
        Teacher teacher;
        teacher.cloud->getDeviceManager()->setCurrentDevice(zcall::DeviceType::Mic, "zenta-test-tone");
        teacher.cloud->enableAudioVolumeEvaluation(200);
        teacher.enter("class-3102", "teacher_10086", janus.token("class-3102", "teacher"));
        QTRY_COMPARE_WITH_TIMEOUT(teacher.enterResults.size(), 1, kEventMs);
        teacher.cloud->startLocalAudio(zcall::AudioQuality::Default);

        StudentPeer student;
        QVERIFY(student.start(janus.url(), "class-3102", "student_8", janus.token("class-3102", "student")));
        QTRY_VERIFY_WITH_TIMEOUT(student.volumeOf("teacher_10086") > 40, kEventMs);
        QTRY_VERIFY_WITH_TIMEOUT(teacher.volumes.value("student_8") > 40, kEventMs);

        teacher.cloud->muteLocalAudio(true);
        QTRY_COMPARE_WITH_TIMEOUT(student.volumeOf("teacher_10086"), 0, kEventMs);
        // Nothing in the student's next five reports (one each 200 ms).
        const QString report = QStringLiteral("volume teacher_10086 ");
        auto reports = [&] {
            QStringList found;
            for (const QString &line : student.lines)
                if (line.startsWith(report))
                    found << line.mid(report.size());
            return found;
        };
        const int reported = reports().size();
        QTRY_VERIFY_WITH_TIMEOUT(reports().size() >= reported + 5, kEventMs);
        QCOMPARE(reports().mid(reported, 5), (QStringList{"0", "0", "0", "0", "0"}));
        teacher.cloud->muteLocalAudio(false);
        QTRY_VERIFY_WITH_TIMEOUT(student.volumeOf("teacher_10086") > 40, kEventMs);

        // The student's sound, muted on the teacher's side.
        teacher.cloud->muteRemoteAudio(teacher.ids.value("student_8").toUtf8().constData(), true);
        QTRY_COMPARE_WITH_TIMEOUT(teacher.volumes.value("student_8"), 0, kEventMs);
        teacher.cloud->muteRemoteAudio(teacher.ids.value("student_8").toUtf8().constData(), false);
        QTRY_VERIFY_WITH_TIMEOUT(teacher.volumes.value("student_8") > 40, kEventMs);

        teacher.cloud->exitRoom();
        QTRY_COMPARE(teacher.exitReasons.size(), 1);
    }

    // Two peers of one name are two peers: the second one coming and going
    // leaves the first one's call as it was (its picture still comes, it
    // still gets the teacher, and it is not said to have left).
    void twoPeersOfOneName()
    {
        Teacher teacher;
        teacher.enter("class-3102", "teacher_10086", janus.token("class-3102", "teacher"));
        QTRY_COMPARE_WITH_TIMEOUT(teacher.enterResults.size(), 1, kEventMs);
        StudentPeer first;
        QVERIFY(first.start(janus.url(), "class-3102", "student_5", janus.token("class-3102", "student"), "00c000"));
        QTRY_VERIFY_WITH_TIMEOUT(near(teacher.color(), QColor(0, 0xc0, 0)), kEventMs);
        QTRY_VERIFY_WITH_TIMEOUT(first.has("frame teacher_10086"), kEventMs);
        {
            StudentPeer second;
            QVERIFY(second.start(janus.url(), "class-3102", "student_5", janus.token("class-3102", "student"),
                                 "0000c0"));
            // (Someone of an earlier test may still be in the room.)
            QTRY_COMPARE_WITH_TIMEOUT(teacher.entered.count("student_5"), 2, kEventMs);
            QTRY_VERIFY_WITH_TIMEOUT(second.has("frame teacher_10086"), kEventMs);
            second.send("leave");
            QTRY_COMPARE_WITH_TIMEOUT(teacher.left.filter("student_5"), QStringList{"student_5 0"}, kEventMs);
        }
        // The first one's picture and the teacher's at it go on.
        const int framesBefore = teacher.remoteFrames;
        const int atFirst = first.last("frame teacher_10086").value(4).toInt();
        QTRY_VERIFY_WITH_TIMEOUT(teacher.remoteFrames - framesBefore >= 30, kEventMs);
        QVERIFY(near(teacher.color(), QColor(0, 0xc0, 0)));
        QTRY_VERIFY_WITH_TIMEOUT(first.last("frame teacher_10086").value(4).toInt() - atFirst >= 30, kEventMs);
        QCOMPARE(teacher.left.filter("student_5"), QStringList{"student_5 0"});
        first.send("leave");
        QTRY_COMPARE_WITH_TIMEOUT(teacher.left.filter("student_5").size(), 2, kEventMs);
        teacher.cloud->exitRoom();
        QTRY_COMPARE(teacher.exitReasons.size(), 1);
    }

    // A student that crashes is gone for the teacher within 10 s, long
    // before the room server drops its session.
    void crashedStudentLeaves()
    {
        Teacher teacher;
        teacher.enter("class-3201", "teacher_10086", janus.token("class-3201", "teacher"));
        QTRY_COMPARE_WITH_TIMEOUT(teacher.enterResults.size(), 1, kEventMs);
        StudentPeer student;
        QVERIFY(student.start(janus.url(), "class-3201", "student_9", janus.token("class-3201", "student")));
        QTRY_VERIFY_WITH_TIMEOUT(teacher.remoteFrames > 0, kEventMs);
        QElapsedTimer since;
        student.crash();
        since.start();
        QTRY_COMPARE_WITH_TIMEOUT(teacher.left.size(), 1, kEventMs);
        qInfo("FIGURE crashed student noticed after %lld ms", since.elapsed());
        QVERIFY(teacher.left[0].startsWith("student_9 "));
        teacher.cloud->exitRoom();
        QTRY_COMPARE(teacher.exitReasons.size(), 1);
    }

    void refusedEntries_data()
    {
        QTest::addColumn<QString>("room");
        QTest::addColumn<QString>("token");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("text");
        QTest::newRow("wrong signature") << "class-3101" << "1,janus,janus.plugin.videoroom:AAAA"
                                         << int(zcall::ErrInvalidSignature) << "signature";
        QTest::newRow("expired signature") << "class-3101" << "EXPIRED" << int(zcall::ErrInvalidSignature)
                                           << "signature";
        QTest::newRow("no such room") << "class-9999" << "" << int(zcall::ErrRoomNotFound) << "426";
    }

    // A refused entry is reported as a negative result with a readable
    // error, and leaves nothing behind.
    void refusedEntries()
    {
        QFETCH(QString, room);
        QFETCH(QString, token);
        QFETCH(int, code);
        QFETCH(QString, text);
        if (token.isEmpty())
            token = janus.token(room, "teacher");
        if (token == "EXPIRED")
            token = janus.token(room, "teacher", -60);
        Teacher teacher;
        teacher.enter(room, "teacher_10086", token);
        QTRY_COMPARE_WITH_TIMEOUT(teacher.enterResults.size(), 1, kEventMs);
        QCOMPARE(int(teacher.enterResults[0]), code);
        QVERIFY2(teacher.errors.join(' ').contains(text), qPrintable(teacher.errors.join("; ")));
        QVERIFY(!teacher.cloud->isInRoom());
        // The next entry works.
        teacher.enter("class-3101", "teacher_10086", janus.token("class-3101", "teacher"));
        QTRY_COMPARE_WITH_TIMEOUT(teacher.enterResults.size(), 2, kEventMs);
        QVERIFY(teacher.enterResults[1] > 0);
        teacher.cloud->exitRoom();
        QTRY_COMPARE(teacher.exitReasons.size(), 1);
    }

    // The teacher going, by leaving the room or with the whole call layer
    // (the class window closing), is news to the student at once, not when
    // the room server times the session out; also while the studio's window
    // thread is held right after (tearing down the class window on a busy
    // machine).
    void teacherLeavingTellsTheStudentAtOnce_data()
    {
        QTest::addColumn<bool>("whole");
        QTest::addColumn<int>("heldMs");
        QTest::newRow("leaves the room") << false << 0;
        QTest::newRow("call layer goes") << true << 0;
        QTest::newRow("leaves, thread held after") << false << 4000;
        QTest::newRow("call layer goes, thread held after") << true << 4000;
    }
    void teacherLeavingTellsTheStudentAtOnce()
    {
        QFETCH(bool, whole);
        QFETCH(int, heldMs);
        auto teacher = std::make_unique<Teacher>();
        teacher->enter("class-3102", "teacher_10086", janus.token("class-3102", "teacher"));
        QTRY_COMPARE_WITH_TIMEOUT(teacher->enterResults.size(), 1, kEventMs);
        StudentPeer student;
        QVERIFY(student.start(janus.url(), "class-3102", "student_11", janus.token("class-3102", "student")));
        QTRY_VERIFY_WITH_TIMEOUT(student.has("frame teacher_10086"), kEventMs);
        const qint64 endedAt = monotonicNowMs();
        if (whole)
            teacher.reset();
        else
            teacher->cloud->exitRoom();
        QThread::msleep(heldMs);
        // Well below the 4 s in which the student's own watchdog would notice;
        // the student's own clock says when it was told.
        QTRY_VERIFY_WITH_TIMEOUT(student.has("remote-leave teacher_10086"), kEventMs);
        const qint64 toldAfter = student.last("remote-leave teacher_10086").value(2).toLongLong() - endedAt;
        qInfo("FIGURE end of call to the student told: %lld ms", toldAfter);
        QVERIFY2(toldAfter >= 0 && toldAfter < 2500, qPrintable(QString("%1 ms").arg(toldAfter)));
        if (teacher)
            QTRY_COMPARE(teacher->exitReasons, QList<int>{zcall::ExitNormal});
    }

    // The studio's window thread held for longer than the room server's
    // session timeout (a busy machine): the call goes on, and neither side
    // takes the other as gone. The teacher sends no camera and no sound, so
    // the student sees it only by its keep-alive pictures.
    void heldOwnerThreadKeepsTheCall()
    {
        // A room of its own: a student of an earlier case may still be in
        // the others until the room server notices it left.
        const QString studentToken = janus.token("class-3201", "student");
        Teacher teacher;
        teacher.enter("class-3201", "teacher_10086", janus.token("class-3201", "teacher"));
        QTRY_COMPARE_WITH_TIMEOUT(teacher.enterResults.size(), 1, kEventMs);
        StudentPeer student;
        QVERIFY(student.start(janus.url(), "class-3201", "student_13", studentToken));
        QTRY_VERIFY_WITH_TIMEOUT(student.has("frame teacher_10086") && teacher.remoteFrames > 0, kEventMs);
        // The room server drops a session silent for 10 s, checking every 2 s.
        QThread::msleep(14000);
        // The teacher's session still carries the room's news.
        student.send("leave");
        QTRY_VERIFY_WITH_TIMEOUT(!teacher.left.isEmpty() || !teacher.exitReasons.isEmpty(), kEventMs);
        QVERIFY2(teacher.exitReasons.isEmpty(), qPrintable(teacher.errors.join("; ")));
        QCOMPARE(teacher.left, QStringList{"student_13 0"});
        QVERIFY2(!student.has("remote-leave teacher_10086"), qPrintable(student.lines.join(" | ")));
        QVERIFY(teacher.cloud->isInRoom());
        teacher.cloud->exitRoom();
        QTRY_COMPARE(teacher.exitReasons, QList<int>{zcall::ExitNormal});
    }

    // A call whose media never connects ends within the bound, with the
    // reason (here an address of ours that leads nowhere).
    void unconnectedCallEnds()
    {
        const QByteArray before = qgetenv("ZENTA_CALL_ICE_ADDRESSES");
        qputenv("ZENTA_CALL_ICE_ADDRESSES", "192.0.2.123");
        Teacher teacher;
        qputenv("ZENTA_CALL_ICE_ADDRESSES", before);
        QElapsedTimer since;
        since.start();
        teacher.enter("class-3101", "teacher_10086", janus.token("class-3101", "teacher"));
        QTRY_COMPARE_WITH_TIMEOUT(teacher.enterResults.size(), 1, kEventMs);
        QVERIFY(teacher.enterResults[0] > 0);
        QTRY_COMPARE_WITH_TIMEOUT(teacher.exitReasons, QList<int>{zcall::ExitConnectFailed}, kEventMs);
        qInfo("FIGURE unconnected call ended after %lld ms", since.elapsed());
        QVERIFY(!teacher.cloud->isInRoom());
        QVERIFY2(teacher.errors.join(' ').contains(QString::number(zcall::ErrMediaConnectFailed)),
                 qPrintable(teacher.errors.join("; ")));
    }

    // A sound server that takes the connection and never answers holds the
    // start of the sending side for libpulse's 30 s; the call then goes on
    // with silence. That wait is not the network's: the call connects. Nor
    // is it the teacher's: a call ended meanwhile ends at once, the cloud
    // goes at once (the class closing), and a call entered again right away
    // starts its own sending side without waiting for the held one, which
    // later finishes on its own and reports nothing to anyone.
    void stuckSoundServer_data()
    {
        QTest::addColumn<QString>("ending");
        QTest::newRow("the call connects") << "none";
        QTest::newRow("ended while the server hangs") << "end";
        QTest::newRow("entered again while the server hangs") << "again";
    }
    void stuckSoundServer()
    {
        QFETCH(QString, ending);
        QLocalServer silent;
        QVERIFY(silent.listen(soundDir.filePath("silent-sound-server")));
        const QByteArray before = qgetenv("PULSE_SERVER");
        qputenv("PULSE_SERVER", ("unix:" + silent.fullServerName()).toUtf8());
        auto teacher = std::make_unique<Teacher>();
        teacher->cloud->getDeviceManager()->setCurrentDevice(zcall::DeviceType::Mic, "default");
        teacher->cloud->getDeviceManager()->setCurrentDevice(zcall::DeviceType::Camera, "zenta-test-pattern");
        teacher->enter("class-3101", "teacher_10086", janus.token("class-3101", "teacher"));
        StudentPeer student;
        QVERIFY(student.start(janus.url(), "class-3101", "student_12", janus.token("class-3101", "student")));
        const QString micFailed = QString::number(zcall::ErrMicStartFailed);
        if (ending == "none") {
            QTRY_VERIFY_WITH_TIMEOUT(student.has("frame teacher_10086") || !teacher->exitReasons.isEmpty(),
                                     2 * kEventMs);
            qputenv("PULSE_SERVER", before);
            QVERIFY2(teacher->exitReasons.isEmpty(), qPrintable(teacher->errors.join("; ")));
            QVERIFY2(teacher->errors.join(' ').contains(micFailed), qPrintable(teacher->errors.join("; ")));
            teacher->cloud->exitRoom();
            QTRY_COMPARE(teacher->exitReasons, QList<int>{zcall::ExitNormal});
            return;
        }
        // The student's picture came, so its sound is being set up too; the
        // teacher's sending side is still held by the server (it reports the
        // microphone it could not open once it gives up).
        QTRY_VERIFY_WITH_TIMEOUT(teacher->remoteFrames > 0 || !teacher->exitReasons.isEmpty(), kEventMs);
        QVERIFY2(teacher->exitReasons.isEmpty(), qPrintable(teacher->errors.join("; ")));
        QVERIFY2(!teacher->errors.join(' ').contains(micFailed), "the sending side was not held");
        QVERIFY(!student.has("frame teacher_10086"));
        StallMeter stalls;
        QElapsedTimer took;
        took.start();
        teacher->cloud->exitRoom();
        qputenv("PULSE_SERVER", before);
        const qint64 exitMs = took.elapsed();
        qInfo("FIGURE call ended in %lld ms", exitMs);
        // The receiving side waits up to 2 s for the server's answer.
        QVERIFY2(exitMs < 5000, qPrintable(QString("%1 ms to end the call").arg(exitMs)));
        QTRY_COMPARE(teacher->exitReasons, QList<int>{zcall::ExitNormal});
        if (ending == "end") {
            took.restart();
            teacher.reset();
            const qint64 goneMs = took.elapsed();
            qInfo("FIGURE cloud released in %lld ms", goneMs);
            QVERIFY2(goneMs < 5000, qPrintable(QString("%1 ms to release the cloud").arg(goneMs)));
        } else {
            teacher->errors.clear();
            teacher->exitReasons.clear();
            teacher->enter("class-3101", "teacher_10086", janus.token("class-3101", "teacher"));
            const int seen = student.lines.size();
            QTRY_VERIFY_WITH_TIMEOUT(student.lines.mid(seen).join('\n').contains("frame teacher_10086") ||
                                         !teacher->exitReasons.isEmpty(),
                                     kEventMs);
            QVERIFY2(teacher->exitReasons.isEmpty(), qPrintable(teacher->errors.join("; ")));
        }
        qInfo("FIGURE longest stall of the test's thread %lld ms", stalls.longest());
        QVERIFY2(stalls.longest() < 5000, qPrintable(QString("the thread stalled %1 ms").arg(stalls.longest())));
        // The held start gets its answer (the server goes) and ends on its own.
        silent.close();
        QTRY_VERIFY2_WITH_TIMEOUT(!ProcessResources::now().threadNames.contains(kSendStartThread),
                                  qPrintable(QStringList(ProcessResources::now().threadNames.keys()).join(", ")),
                                  kEventMs);
        if (teacher) {
            // Only the new sending side reported its microphone; the call goes on.
            QCOMPARE(teacher->errors.filter(micFailed).size(), 1);
            QVERIFY2(teacher->exitReasons.isEmpty(), qPrintable(teacher->errors.join("; ")));
            QVERIFY(teacher->cloud->isInRoom());
            teacher->cloud->exitRoom();
            QTRY_COMPARE(teacher->exitReasons, QList<int>{zcall::ExitNormal});
        }
    }

    // A student's picture whose key frames say it is past the bounds of a
    // picture goes to no decoder (which takes the memory of the size it is
    // told: 16000 x 16000 took half a gigabyte, and seconds of CPU a
    // frame), and shows once its key frames say a size within them.
    void aPicturePastTheBoundsIsNotDecoded()
    {
        Teacher teacher;
        StudentPeer student;
        QVERIFY(student.start(janus.url(), "class-3101", "student_8", janus.token("class-3101", "student"), "00c000",
                              "640x360", {"--claim", "16000x16000"}));
        QTRY_VERIFY_WITH_TIMEOUT(student.has("published"), kEventMs);
        const long before = procstatus::resetPeakKb();
        static std::atomic<int> refusals{0};
        refusals = 0;
        static QtMessageHandler previous = nullptr;
        previous = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &context, const QString &text) {
            if (text.contains("is 16000x16000, past the bounds of a picture: not decoded"))
                ++refusals;
            previous(type, context, text);
        });
        struct Restore {
            ~Restore() { qInstallMessageHandler(previous); }
        } restore;

        teacher.enter("class-3101", "teacher_10086", janus.token("class-3101", "teacher"));
        QTRY_COMPARE_WITH_TIMEOUT(teacher.enterResults.size(), 1, kEventMs);
        QVERIFY2(teacher.enterResults[0] > 0, qPrintable(teacher.errors.join("; ")));
        QTRY_VERIFY_WITH_TIMEOUT(refusals > 0, kEventMs);
        // Three more key frames (one every 60 frames) go by undecoded.
        auto sent = [&] {
            const int seen = student.lines.size();
            student.send("counts");
            if (!QTest::qWaitFor([&] { return student.lines.mid(seen).join('\n').contains("counts "); }, kEventMs))
                return qint64(-1);
            return student.last("counts ").value(1).toLongLong();
        };
        const qint64 first = sent();
        QTRY_VERIFY_WITH_TIMEOUT(sent() >= first + 180, kEventMs);
        const long grown = (procstatus::statusKb("VmHWM") - before) / 1024;
        qInfo("FIGURE peak %ld MB above the call before, %d frames decoded", grown, teacher.remoteFrames.load());
        QCOMPARE(teacher.remoteFrames.load(), 0);
        QCOMPARE(refusals.load(), 1);
        QVERIFY2(grown < memoryBoundMb(150), qPrintable(QString("%1 MB").arg(grown)));

        // Its real size from now on: the picture shows.
        student.send("claim off");
        QTRY_VERIFY_WITH_TIMEOUT(teacher.remoteFrames > 0, kEventMs);
        QCOMPARE(teacher.remoteSize, QSize(640, 360));
        QTRY_VERIFY_WITH_TIMEOUT(near(teacher.color(), QColor(0, 0xc0, 0)), kEventMs);
        student.send("leave");
        QTRY_COMPARE_WITH_TIMEOUT(teacher.left.size(), 1, kEventMs);
        teacher.cloud->exitRoom();
        QTRY_COMPARE(teacher.exitReasons.size(), 1);
    }

    // Twenty calls with a student, each with the teacher's microphone that
    // cannot open (no sound server here), leave threads, open files and
    // memory where they were.
    void twentyCallsLeaveNothingBehind()
    {
        StudentPeer student;
        QVERIFY(student.start(janus.url(), "class-3201", "student_12", janus.token("class-3201", "student")));
        QTRY_VERIFY_WITH_TIMEOUT(student.has("published"), kEventMs);
        const QString token = janus.token("class-3201", "teacher");
        auto cycle = [&](int n) {
            Teacher teacher;
            teacher.cloud->getDeviceManager()->setCurrentDevice(zcall::DeviceType::Mic, "default");
            teacher.cloud->getDeviceManager()->setCurrentDevice(zcall::DeviceType::Camera, "zenta-test-pattern");
            teacher.cloud->startLocalPreview(nullptr);
            teacher.enter("class-3201", "teacher_10086", token);
            if (!QTest::qWaitFor([&] { return teacher.remoteFrames > 0; }, 15000))
                return QString("call %1: no picture of the student").arg(n);
            const int seen = student.lines.size();
            if (!QTest::qWaitFor(
                    [&] {
                        for (int i = seen; i < student.lines.size(); ++i)
                            if (student.lines[i].startsWith("frame teacher_10086"))
                                return true;
                        return false;
                    },
                    15000))
                return QString("call %1: the student sees no teacher").arg(n);
            teacher.cloud->exitRoom();
            if (!QTest::qWaitFor([&] { return !teacher.exitReasons.isEmpty(); }, 10000))
                return QString("call %1: no exit").arg(n);
            teacher.cloud->stopLocalPreview();
            return QString();
        };
        // The first calls load what stays loaded (plug-ins, encoders, pools).
        for (int n = 1; n <= 2; ++n)
            QCOMPARE(cycle(n), QString());
        // Measured once the pipelines' own threads ("element:pad") are gone
        // and freed memory went back to the system.
        auto settled = [] {
            malloc_trim(0);
            ProcessResources r = ProcessResources::now();
            for (auto it = r.threadNames.begin(); it != r.threadNames.end(); ++it)
                if (it.key().contains(':'))
                    return std::make_pair(false, r);
            return std::make_pair(true, r);
        };
        ProcessResources before;
        QTest::qWaitFor(
            [&] {
                const auto s = settled();
                before = s.second;
                return s.first;
            },
            60000);
        for (int n = 3; n <= 22; ++n)
            QCOMPARE(cycle(n), QString());
        ProcessResources after;
        bool settledAfter = false;
        QElapsedTimer settling;
        settling.start();
        // A hang bound: on a busy machine the last call's pipeline threads
        // can take seconds to end, and they hold its buffers until then.
        QTest::qWaitFor(
            [&] {
                const auto s = settled();
                after = s.second;
                settledAfter = s.first;
                return s.first && after.threads <= before.threads && after.fds <= before.fds &&
                       after.rssKb - before.rssKb < memoryBoundMb(16) * 1024;
            },
            60000);
        qInfo("FIGURE after 20 calls: %s; pipeline threads %s after %lld ms", qPrintable(after.differenceFrom(before)),
              settledAfter ? "gone" : "still there", settling.elapsed());
        // Threads and files come back exactly; memory within a few MB (allocator pools).
        QVERIFY2(after.threads <= before.threads, qPrintable(after.differenceFrom(before)));
        QVERIFY2(after.fds <= before.fds, qPrintable(after.differenceFrom(before)));
        QVERIFY2(after.rssKb - before.rssKb < memoryBoundMb(16) * 1024, qPrintable(after.differenceFrom(before)));
    }

    // A room server (or whatever answers at its address) that sends without
    // end is cut off at a bound, not read into memory for as long as it goes.
    void endlessAnswerIsCutOff()
    {
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost));
        qint64 sent = 0;
        connect(&server, &QTcpServer::newConnection, &server, [&] {
            QTcpSocket *socket = server.nextPendingConnection();
            const QByteArray chunk(64 * 1024, ' ');
            auto more = [socket, chunk, &sent] {
                while (socket->state() == QAbstractSocket::ConnectedState && socket->bytesToWrite() < 256 * 1024) {
                    socket->write(chunk);
                    sent += chunk.size();
                }
            };
            connect(socket, &QTcpSocket::readyRead, socket, [socket, more] {
                socket->readAll();
                socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n[");
                more();
            });
            connect(socket, &QTcpSocket::bytesWritten, socket, more);
        });
        zcall::JanusClient client;
        QJsonObject answer;
        bool answered = false;
        // What the client reads off its socket: the sender's count also
        // holds what loopback's buffers take in (up to tens of MB here).
        const qint64 readBefore = ProcessResources::bytesRead();
        client.createSession(QUrl(QString("http://127.0.0.1:%1/janus").arg(server.serverPort())), "t",
                             [&](const QJsonObject &a) {
                                 answer = a;
                                 answered = true;
                             });
        QTRY_VERIFY_WITH_TIMEOUT(answered || sent > 64 * 1024 * 1024, 60000);
        QVERIFY2(answered, qPrintable(QString("%1 MB read, no answer").arg(sent >> 20)));
        QCOMPARE(answer.value("janus").toString(), QString("error"));
        const qint64 read = ProcessResources::bytesRead() - readBefore;
        QVERIFY2(read < 16 * 1024 * 1024, qPrintable(QString("%1 MB read of %2 MB sent").arg(read >> 20).arg(sent >> 20)));
    }

    // A session the room server no longer knows (it timed out) is reported
    // with the server's answer, but without the token the address carries.
    void droppedSessionKeepsTheTokenOut()
    {
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost));
        connect(&server, &QTcpServer::newConnection, &server, [&] {
            QTcpSocket *socket = server.nextPendingConnection();
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            connect(socket, &QTcpSocket::readyRead, socket, [socket] {
                const QByteArray request = socket->peek(4096);
                if (!request.contains("\r\n\r\n"))
                    return;
                socket->readAll();
                const QByteArray body = request.startsWith("POST") ? R"({"janus":"success","data":{"id":42}})" : "";
                socket->write((request.startsWith("POST") ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.1 404 Not Found\r\n") +
                              QByteArray("Content-Type: application/json\r\nConnection: close\r\nContent-Length: ") +
                              QByteArray::number(body.size()) + "\r\n\r\n" + body);
                socket->disconnectFromHost();
            });
        });
        zcall::JanusClient client;
        QSignalSpy lost(&client, &zcall::JanusClient::sessionLost);
        client.createSession(QUrl(QString("http://127.0.0.1:%1/janus").arg(server.serverPort())),
                             "1797362868,janus,secret-of-the-room", [](const QJsonObject &) {});
        QTRY_COMPARE_WITH_TIMEOUT(lost.size(), 1, kEventMs);
        const QString reason = lost.first().first().toString();
        QVERIFY2(reason.contains("Not Found"), qPrintable(reason));
        QVERIFY2(!reason.contains("secret-of-the-room") && !reason.contains("token="), qPrintable(reason));
    }

    // The room server going away ends the call with a report, not silence,
    // and says the server was lost whatever the call was doing.
    void serverLostEndsTheCall_data()
    {
        QTest::addColumn<QString>("when");
        QTest::newRow("right after entering") << "entered";
        // The poll and the media's request race to find the server gone;
        // here only the media's request does.
        QTest::newRow("no answer to the offer") << "offer";
        QTest::newRow("during the call") << "media";
    }
    void serverLostEndsTheCall()
    {
        QFETCH(QString, when);
        RoomServerRelay relay(janus.port());
        QVERIFY(relay.listening());
        Teacher::janusUrl = when == "offer" ? relay.url() : janus.url();
        Teacher teacher;
        static RoomServerRelay *cutAtOffer;
        static QtMessageHandler previous;
        cutAtOffer = when == "offer" ? &relay : nullptr;
        previous = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &context, const QString &text) {
            if (cutAtOffer && text.endsWith(" ms: offer sent"))
                cutAtOffer->dropRequests = true;
            previous(type, context, text);
        });
        struct Restore {
            ~Restore()
            {
                qInstallMessageHandler(previous);
                cutAtOffer = nullptr;
            }
        } restore;
        teacher.enter("class-3101", "teacher_10086", janus.token("class-3101", "teacher"));
        QTRY_COMPARE_WITH_TIMEOUT(teacher.enterResults.size(), 1, kEventMs);
        QVERIFY2(teacher.enterResults.first() >= 0, qPrintable(teacher.errors.join("; ")));
        if (when == "offer") {
            QTRY_VERIFY_WITH_TIMEOUT(relay.dropRequests, kEventMs);
        } else {
            if (when == "media")
                QTRY_VERIFY_WITH_TIMEOUT(teacher.mediaUp, kEventMs);
            janus.stop();
        }
        QTRY_COMPARE_WITH_TIMEOUT(teacher.exitReasons, QList<int>{zcall::ExitServerLost}, kEventMs);
        QVERIFY(!teacher.cloud->isInRoom());
        janus.stop();
        QString error;
        QVERIFY2(janus.start(callnet::kServerAddress, &error), qPrintable(error));
        Teacher::janusUrl = janus.url();
        // No sound server, whatever the machine runs: asking the default one
        // could start a new one, which on a busy machine takes seconds.
        qputenv("PULSE_SERVER", QString("unix:%1/no-sound-server").arg(soundDir.path()).toUtf8());
    }
};

int main(int argc, char **argv)
{
    // Before any thread exists, as the program sets its process up.
    zenta::limitMallocPools();
    callnet::enterPrivateNetwork(&g_networkError);
    reserveEnvironment({"ZENTA_CALL_ICE_ADDRESSES"});
    QCoreApplication app(argc, argv);
    TestCallLayer test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_call_layer.moc"
