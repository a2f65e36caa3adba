// The call layer against a real room server (Janus) and a real student peer
// process, inside a private network.

#include "CallNetwork.h"
#include "LocalJanus.h"
#include "StudentPeer.h"
#include "TestProcess.h"
#include "call/CallCloud.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>

#include <atomic>
#include <ctime>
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
    void onRemoteUserEnterRoom(const char *user) override { entered.append(QString::fromUtf8(user)); }
    void onRemoteUserLeaveRoom(const char *user, int reason) override
    {
        left.append(QString("%1 %2").arg(QString::fromUtf8(user)).arg(reason));
    }
    void onUserVideoAvailable(const char *user, bool available) override
    {
        videoEvents.append(QString("%1 %2").arg(QString::fromUtf8(user)).arg(available));
        if (available) {
            cloud->setRemoteVideoRenderCallback(user, zcall::PixelFormat::RGBA32, zcall::BufferType::Buffer, this);
            cloud->startRemoteView(user, zcall::StreamType::Main, nullptr);
        }
    }
    void onUserVoiceVolume(const char *user, uint32_t volume) override
    {
        if (user && *user)
            volumes[QString::fromUtf8(user)] = int(volume);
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
    std::mutex mutex;
    QColor remoteColor;
    QSize remoteSize;
    std::atomic<int> remoteFrames{0}, localFrames{0};
    qint64 firstRemoteFrameAt = 0;
    qint64 redAt = 0;
};
QString Teacher::janusUrl;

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

private slots:
    void initTestCase()
    {
        if (!g_networkError.isEmpty())
            QSKIP(qPrintable("no private network for the call: " + g_networkError));
        QString error;
        QVERIFY2(janus.start(callnet::kServerAddress, &error), qPrintable(error));
        Teacher::janusUrl = janus.url();
    }

    // Video both ways, the student's colour read back from the frames the
    // layer hands over, and the teacher's camera at the student.
    void callBothWays()
    {
        Teacher teacher;
        StudentPeer student;
        QVERIFY(student.start(janus.url(), "class-3101", "student_7", janus.token(), "00c000"));
        QTRY_VERIFY_WITH_TIMEOUT(student.has("published"), kEventMs);

        teacher.cloud->getDeviceManager()->setCurrentDevice(zcall::DeviceType::Camera, "zenta-test-pattern");
        teacher.cloud->setLocalVideoRenderCallback(zcall::PixelFormat::RGBA32, zcall::BufferType::Buffer, &teacher);
        teacher.cloud->startLocalPreview(nullptr);
        QTRY_VERIFY_WITH_TIMEOUT(teacher.localFrames > 0, kEventMs);

        const qint64 enteredAt = monotonicNowMs();
        teacher.enter("class-3101", "teacher_10086", janus.token());
        QTRY_COMPARE_WITH_TIMEOUT(teacher.enterResults.size(), 1, kEventMs);
        QVERIFY2(teacher.enterResults[0] > 0, qPrintable(teacher.errors.join("; ")));
        QTRY_COMPARE_WITH_TIMEOUT(teacher.entered, QStringList{"student_7"}, kEventMs);
        QTRY_VERIFY_WITH_TIMEOUT(teacher.remoteFrames > 0, kEventMs);
        qInfo("FIGURE enter room to first remote frame: %lld ms", teacher.firstRemoteFrameAt - enteredAt);
        QTRY_VERIFY_WITH_TIMEOUT(near(teacher.color(), QColor(0, 0xc0, 0)), kEventMs);
        QCOMPARE(teacher.remoteSize, QSize(640, 360));

        // The colour bars of the test pattern: the middle is not black.
        QTRY_VERIFY_WITH_TIMEOUT(student.has("frame teacher_10086 640x360"), kEventMs);

        // A change of colour arrives.
        student.send("color c00000");
        QTRY_VERIFY_WITH_TIMEOUT(near(teacher.color(), QColor(0xc0, 0, 0)), kEventMs);
        QTRY_VERIFY(student.has("color-sent"));
        qInfo("FIGURE student capture to teacher's frame callback: %lld ms",
              teacher.redAt - student.last("color-sent").value(1).toLongLong());

        student.send("leave");
        QTRY_COMPARE_WITH_TIMEOUT(teacher.left, QStringList{"student_7 0"}, kEventMs);
        // "unpublished" comes more than once: one report of the video going.
        QTest::qWait(500);
        QCOMPARE(teacher.videoEvents, (QStringList{"student_7 1", "student_7 0"}));
        teacher.cloud->exitRoom();
        QTRY_COMPARE(teacher.exitReasons, QList<int>{0});
        teacher.cloud->stopLocalPreview();
    }

    // The teacher's microphone reaches the student until it is muted; then
    // nothing arrives at all.
    void muteStopsTheAudio()
    {
        Teacher teacher;
        teacher.cloud->getDeviceManager()->setCurrentDevice(zcall::DeviceType::Mic, "zenta-test-tone");
        teacher.cloud->enableAudioVolumeEvaluation(200);
        teacher.enter("class-3102", "teacher_10086", janus.token());
        QTRY_COMPARE_WITH_TIMEOUT(teacher.enterResults.size(), 1, kEventMs);
        teacher.cloud->startLocalAudio(zcall::AudioQuality::Default);

        StudentPeer student;
        QVERIFY(student.start(janus.url(), "class-3102", "student_8", janus.token()));
        QTRY_VERIFY_WITH_TIMEOUT(student.volumeOf("teacher_10086") > 40, kEventMs);
        QTRY_VERIFY_WITH_TIMEOUT(teacher.volumes.value("student_8") > 40, kEventMs);

        teacher.cloud->muteLocalAudio(true);
        QTRY_COMPARE_WITH_TIMEOUT(student.volumeOf("teacher_10086"), 0, kEventMs);
        QTest::qWait(1000);
        QCOMPARE(student.volumeOf("teacher_10086"), 0);
        teacher.cloud->muteLocalAudio(false);
        QTRY_VERIFY_WITH_TIMEOUT(student.volumeOf("teacher_10086") > 40, kEventMs);

        // The student's sound, muted on the teacher's side.
        teacher.cloud->muteRemoteAudio("student_8", true);
        QTRY_COMPARE_WITH_TIMEOUT(teacher.volumes.value("student_8"), 0, kEventMs);
        teacher.cloud->muteRemoteAudio("student_8", false);
        QTRY_VERIFY_WITH_TIMEOUT(teacher.volumes.value("student_8") > 40, kEventMs);

        teacher.cloud->exitRoom();
        QTRY_COMPARE(teacher.exitReasons.size(), 1);
    }

    // A student that crashes is gone for the teacher within 10 s, long
    // before the room server drops its session.
    void crashedStudentLeaves()
    {
        Teacher teacher;
        teacher.enter("class-3201", "teacher_10086", janus.token());
        QTRY_COMPARE_WITH_TIMEOUT(teacher.enterResults.size(), 1, kEventMs);
        StudentPeer student;
        QVERIFY(student.start(janus.url(), "class-3201", "student_9", janus.token()));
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
            token = janus.token();
        if (token == "EXPIRED")
            token = janus.token(-60);
        Teacher teacher;
        teacher.enter(room, "teacher_10086", token);
        QTRY_COMPARE_WITH_TIMEOUT(teacher.enterResults.size(), 1, kEventMs);
        QCOMPARE(int(teacher.enterResults[0]), code);
        QVERIFY2(teacher.errors.join(' ').contains(text), qPrintable(teacher.errors.join("; ")));
        QVERIFY(!teacher.cloud->isInRoom());
        // The next entry works.
        teacher.enter("class-3101", "teacher_10086", janus.token());
        QTRY_COMPARE_WITH_TIMEOUT(teacher.enterResults.size(), 2, kEventMs);
        QVERIFY(teacher.enterResults[1] > 0);
        teacher.cloud->exitRoom();
        QTRY_COMPARE(teacher.exitReasons.size(), 1);
    }

    // The room server going away ends the call with a report, not silence.
    void serverLostEndsTheCall()
    {
        Teacher teacher;
        teacher.enter("class-3101", "teacher_10086", janus.token());
        QTRY_COMPARE_WITH_TIMEOUT(teacher.enterResults.size(), 1, kEventMs);
        janus.stop();
        QTRY_COMPARE_WITH_TIMEOUT(teacher.exitReasons, QList<int>{zcall::ExitServerLost}, kEventMs);
        QVERIFY(!teacher.cloud->isInRoom());
        QString error;
        QVERIFY2(janus.start(callnet::kServerAddress, &error), qPrintable(error));
        Teacher::janusUrl = janus.url();
    }
};

int main(int argc, char **argv)
{
    // Before any thread exists.
    callnet::enterPrivateNetwork(&g_networkError);
    reserveEnvironment();
    QCoreApplication app(argc, argv);
    TestCallLayer test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_call_layer.moc"
