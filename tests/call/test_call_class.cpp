// The class window while a video call runs, one call for the whole run: the
// scene on show stays by every route that could change it, share and device
// check are refused, the class microphone's mute reaches the student, the
// close prompt can be cancelled; when the call ends the student's picture
// leaves every scene, and a leftover of that name can be removed afterwards.
// The platform's room server and a student peer process, in a private
// network; the class microphone on a PulseAudio server of the test's own.

#include "../livewindow/ClassWindowHelpers.h"
#include "CallNetwork.h"
#include "LocalPlatform.h"
#include "PageScript.h"
#include "PulseServer.h"
#include "Settled.h"
#include "StudentPeer.h"
#include "StudioTestProcess.h"
#include "StudioTestRun.h"
#include "TestProcess.h"
#include "app/ZentaApp.h"
#include "call/CallCloud.h"
#include "livewindow/LiveWindow.h"
#include "app/LocaleQText.h"
#include "scene/SceneTabBar.h"
#include "scene/SourceList.h"
#include "tools/DeviceCheckWindow.h"
#include "tools/LiveBar.h"
#include "tools/RtcSource.h"
#include "tools/VideoCallWindow.h"
#include "tools/VolumeMenu.h"
#include "widgets/BaseSlider.h"
#include "widgets/BaseDialog.h"
#include "tools/LoginWindow.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPushButton>
#include <QTabBar>
#include <QToolButton>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QWebEnginePage>
#include <QWheelEvent>
#include <QtTest>

#include <obs.hpp>

namespace {

// A bound on waiting for what the call does (joining, frames and sound
// arriving), only against a hang: WebRTC on a busy machine takes its time.
constexpr int kEventMs = 60000;

QString g_networkError;
const QString switchRefused = QStringLiteral("连麦过程中无法切换场景");

QString nameOf(obs_source_t *source)
{
    const char *name = source ? obs_source_get_name(source) : nullptr;
    return QString::fromUtf8(name ? name : "");
}

// The scenes (public ones) that hold an item of the source.
QStringList scenesHolding(obs_source_t *source)
{
    struct Search {
        obs_source_t *source;
        QStringList scenes;
    } search{source, {}};
    obs_enum_scenes(
        [](void *data, obs_source_t *sceneSource) {
            auto *s = static_cast<Search *>(data);
            obs_scene_t *scene = obs_scene_from_source(sceneSource);
            OBSSceneItemAutoRelease item = scene ? obs_scene_sceneitem_from_source(scene, s->source) : nullptr;
            if (item)
                s->scenes << nameOf(sceneSource);
            return true;
        },
        &search);
    return search.scenes;
}

} // namespace

class TestCallClass : public QObject {
    Q_OBJECT

public:
    explicit TestCallClass(LocalPlatform &platform) : platform(platform) {}

private:
    LocalPlatform &platform;
    QPointer<LoginWindow> login;
    QPointer<LiveWindow> window;
    QNetworkAccessManager network;
    StudentPeer student;
    OBSScene classScene, otherScene;

    VideoCallWindow *call() const { return window ? window->videoCallWindow.data() : nullptr; }
    QTabBar *tabs() const { return window->sceneTabBar->tabBar(); }

    QVariant js(const QString &script) { return evalJs(call()->page, script); }

    QJsonObject studentRoom(const QString &name)
    {
        QNetworkReply *reply = network.get(QNetworkRequest(
            QUrl(QString("%1call/room?classId=3101&role=student&name=%2").arg(platform.apiBaseUrl(), name))));
        (void)QTest::qWaitFor([&] { return reply->isFinished(); }, 5000);
        const QJsonObject answer = QJsonDocument::fromJson(reply->readAll()).object();
        reply->deleteLater();
        return answer.value("value").toObject();
    }

    // What the program shows: the output's scene, the tab, the source list's rows.
    QString shownScene() const
    {
        OBSSourceAutoRelease program = obs_get_output_source(0);
        return nameOf(program);
    }

    QStringList listedItems() const
    {
        QStringList names;
        for (int row = 0; row < window->sourceList->count(); ++row)
            if (OBSSceneItem item = window->sourceList->itemAt(row))
                names << nameOf(obs_sceneitem_get_source(item));
        return names;
    }

    // After a refused route: the toast told why, and the class scene with
    // the student still shows everywhere.
    void verifyClassSceneStays(const char *route)
    {
        QTRY_VERIFY2(classwindow::toastTexts().contains(switchRefused), route);
        classwindow::closeToasts();
        QCOMPARE(shownScene(), classwindow::sceneName(classScene));
        QVERIFY2(window->sceneTabBar->currentScene() == classScene, route);
        QVERIFY2(listedItems().contains(QStringLiteral("学生画面")), route);
        QVERIFY2(obs_scene_find_source(classScene, "学生画面"), route);
    }

#define VERIFY_CLASS_SCENE_STAYS(route)                                                                 \
    do {                                                                                               \
        verifyClassSceneStays(route);                                                                  \
        if (QTest::currentTestFailed())                                                                \
            return;                                                                                    \
    } while (0)

private slots:
    void initTestCase()
    {
        if (!g_networkError.isEmpty())
            QSKIP(qPrintable(QString("%1: %2").arg(callnet::kSkipMarker, g_networkError)));
        QCOMPARE(studiotest::openFirstClass(login, window, &platform), QString());
        QVERIFY(call());
        QTRY_VERIFY_WITH_TIMEOUT(window->microphoneDevice.source(), 10000);
        // The call's microphone is a tone, so that its mute shows at the student.
        zcall::sharedCloudInstance()->getDeviceManager()->setCurrentDevice(zcall::DeviceType::Mic, "zenta-test-tone");

        // Two scenes; the first one shows, with the camera of the call.
        classScene = window->sceneTabBar->currentScene();
        QVERIFY(classScene);
        window->sceneTabBar->findChild<QPushButton *>("addSceneButton")->click();
        QTRY_COMPARE(tabs()->count(), 2);
        otherScene = window->sceneTabBar->scenes().back();
        window->setCurrentScene(classScene);
        QCOMPARE(shownScene(), classwindow::sceneName(classScene));
        OBSDataAutoRelease settings = obs_data_create();
        obs_data_set_string(settings, "video_device_id", "Test Pattern:zenta-test-pattern");
        obs_data_set_bool(settings, "rtc_source", true);
        OBSSourceAutoRelease camera = obs_source_create("dshow_input", "老师摄像头", settings, nullptr);
        obs_scene_add(classScene, camera);
        QTRY_VERIFY_WITH_TIMEOUT(window->callCamera.local() && window->callCamera.local()->source, 5000);

        // The student first, then the teacher's start on the call page.
        const QJsonObject room = studentRoom("s1");
        QVERIFY(!room.isEmpty());
        QVERIFY(student.start(room.value("server").toString(), room.value("roomID").toString(),
                              room.value("userID").toString(), room.value("userSig").toString()));
        window->openVideoCallWindow(true);
        QVERIFY(QTest::qWaitForWindowExposed(call()));
        QTRY_VERIFY_WITH_TIMEOUT(js("!!document.getElementById('startCall')").toBool(), kEventMs);
        js("document.getElementById('startCall').click(); true");
        QTRY_VERIFY_WITH_TIMEOUT(call()->isInRoom(), kEventMs);
        QTRY_VERIFY_WITH_TIMEOUT(obs_scene_find_source(classScene, "学生画面"), kEventMs);
        QTRY_VERIFY_WITH_TIMEOUT(listedItems().contains(QStringLiteral("学生画面")), kEventMs);
    }

    void cleanupTestCase()
    {
        student.kill();
        QVERIFY(studiotest::closeClassWindow(window));
    }

    // Every way to another scene is refused while the call runs: the tab
    // bar's mouse, wheel and arrow keys, a new scene from "+", a direct
    // switch and deleting the scene on show.
    void sceneStaysByEveryRoute()
    {
        QTabBar *bar = tabs();
        QTest::mouseClick(bar, Qt::LeftButton, {}, bar->tabRect(1).center());
        VERIFY_CLASS_SCENE_STAYS("mouse");

        QWheelEvent wheel(bar->tabRect(0).center(), bar->mapToGlobal(bar->tabRect(0).center()), QPoint(),
                          QPoint(0, -120), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(bar, &wheel);
        VERIFY_CLASS_SCENE_STAYS("wheel");

        bar->setFocus();
        QTest::keyClick(bar, Qt::Key_Right);
        VERIFY_CLASS_SCENE_STAYS("arrow key");

        // "+" makes the scene, which waits in its tab.
        window->sceneTabBar->findChild<QPushButton *>("addSceneButton")->click();
        QTRY_COMPARE(bar->count(), 3);
        VERIFY_CLASS_SCENE_STAYS("new scene");
        OBSScene added = window->sceneTabBar->scenes().back();
        QVERIFY(added != classScene);

        window->setCurrentScene(otherScene);
        VERIFY_CLASS_SCENE_STAYS("direct switch");

        // The scene on show cannot go; another one can.
        emit window->sceneTabBar->requestRemoveScene(classScene);
        VERIFY_CLASS_SCENE_STAYS("deleting the scene on show");
        QVERIFY(classwindow::prompts().isEmpty());
        emit window->sceneTabBar->requestRemoveScene(added);
        QTRY_COMPARE(classwindow::prompts().size(), 1);
        classwindow::prompts().first()->okButton->click();
        QTRY_COMPARE(bar->count(), 2);
        QCOMPARE(shownScene(), classwindow::sceneName(classScene));
    }

    // Sharing the desktop (either way in or out) and the device check
    // would take the camera and the picture from the call.
    void shareAndDeviceCheckRefused()
    {
        for (const bool region : {false, true}) {
            window->addMonitor(region);
            QTRY_VERIFY(classwindow::toastTexts().contains(QStringLiteral("连麦过程中无法切换模式")));
            classwindow::closeToasts();
            QVERIFY(!window->desktopShare.sharing());
            QVERIFY(!window->liveBar->isVisible());
        }
        window->confirmStopDesktopShare();
        QTRY_VERIFY(classwindow::toastTexts().contains(QStringLiteral("连麦过程中无法切换模式")));
        classwindow::closeToasts();
        QVERIFY(classwindow::prompts().isEmpty());

        window->deviceCheckButton->click();
        QTRY_VERIFY(classwindow::toastTexts().contains(QStringLiteral("连麦过程中无法进行设备检测")));
        classwindow::closeToasts();
        QVERIFY(!window->deviceCheckWindow);
        QCOMPARE(shownScene(), classwindow::sceneName(classScene));
        QVERIFY(call()->isInRoom());
    }

    // Muting the class microphone (its slider to 0) silences the teacher at
    // the student within what a teacher takes for a working mute, counted
    // from the teacher's move, and the sound comes back as soon; the wait
    // itself is bounded apart, against a hang.
    void microphoneMuteReachesTheStudent()
    {
        // The student reports its levels every 200 ms.
        constexpr qint64 kReachMs = 3000;
        QTRY_VERIFY_WITH_TIMEOUT(student.volumeOf("teacher_10086") > 40, kEventMs);
        VolumeMenu *menu = window->microphoneMenu;
        const int volume = menu->volume();
        QVERIFY(volume > 0);
        for (const bool mute : {true, false}) {
            QElapsedTimer clock;
            clock.start();
            menu->volumeSlider()->setValue(mute ? 0 : volume);
            QCOMPARE(obs_source_muted(window->microphoneDevice.source()), mute);
            // Three reports in a row (0.6 s): one alone could fall in a
            // pause of the sound.
            const auto reached = [&] {
                int seen = 0;
                for (int i = student.lines.size() - 1; i >= 0 && seen < 3; --i) {
                    if (!student.lines[i].startsWith("volume teacher_10086 "))
                        continue;
                    const int heard = student.lines[i].section(' ', 2, 2).toInt();
                    if (mute ? heard != 0 : heard <= 40)
                        return false;
                    ++seen;
                }
                return seen == 3;
            };
            QTRY_VERIFY_WITH_TIMEOUT(reached(), kEventMs);
            const qint64 took = clock.elapsed();
            qInfo("%s reached the student in %lld ms", mute ? "mute" : "unmute", took);
            QVERIFY2(took <= kReachMs, qPrintable(QString("%1 ms, bound %2 ms").arg(took).arg(kReachMs)));
        }
    }

    // Closing the class window during the call asks first; cancelling (or
    // closing the prompt) keeps the class and the call, and the next close
    // asks again.
    void closePromptCanBeCancelled()
    {
        for (const bool byCancel : {true, false}) {
            QVERIFY(!window->close());
            QTRY_COMPARE(classwindow::prompts().size(), 1);
            BaseDialog *prompt = classwindow::prompts().first();
            QCOMPARE(prompt->promptLabel->text(), localeQText("LiveWindow.Tips.VideoClose"));
            QSignalSpy rejected(prompt, &BaseDialog::rejected);
            if (byCancel)
                prompt->cancelButton->click();
            else
                prompt->close();
            QTRY_VERIFY(classwindow::prompts().isEmpty());
            QCOMPARE(rejected.size(), 1);
            QVERIFY(window && window->isVisible());
            QVERIFY(call()->isInRoom());
        }
        // Whatever the cancelled closes queued has run.
        QVERIFY(settled::guiQueue());
        QVERIFY(call()->isInRoom());
        for (const QString &line : platform.requests())
            QVERIFY2(!line.contains("event=hangup"), qPrintable(line));
    }

    // The student's picture cannot be removed during the call; when the
    // call ends it leaves every scene that holds it (here a second scene
    // that holds it too), and an item of that name left afterwards is an
    // item like any other.
    void callEndTakesTheStudentFromEveryScene()
    {
        OBSSource picture = window->callCamera.remote()->source;
        QVERIFY(picture);
        obs_scene_add(otherScene, picture);
        QCOMPARE(scenesHolding(picture).size(), 2);

        OBSSceneItem item(obs_scene_find_source(classScene, "学生画面"));
        emit window->sourceList->requireRemoveItem(item);
        QTRY_VERIFY(classwindow::toastTexts().contains(QStringLiteral("连麦过程中无法删除学生画面，请使用隐藏功能替代")));
        classwindow::closeToasts();
        QVERIFY(classwindow::prompts().isEmpty());

        student.send("leave");
        QTRY_VERIFY_WITH_TIMEOUT(!call()->isInRoom(), kEventMs);
        QTRY_VERIFY_WITH_TIMEOUT(scenesHolding(picture).isEmpty(), 5000);
        QVERIFY(!listedItems().contains(QStringLiteral("学生画面")));

        // A picture of that name from elsewhere, after the call.
        OBSSourceAutoRelease leftover = obs_source_create("color_source", "学生画面", nullptr, nullptr);
        OBSSceneItem left(obs_scene_add(classScene, leftover));
        QTRY_VERIFY(listedItems().contains(QStringLiteral("学生画面")));
        emit window->sourceList->requireRemoveItem(left);
        QTRY_COMPARE(classwindow::prompts().size(), 1);
        QVERIFY(!classwindow::toastTexts().contains(QStringLiteral("连麦过程中无法删除学生画面，请使用隐藏功能替代")));
        classwindow::prompts().first()->cancelButton->click();
        QTRY_VERIFY(classwindow::prompts().isEmpty());
        window->deselectAllSources();
        obs_sceneitem_select(left, true);
        window->removeSelectedSceneItems();
        QTRY_COMPARE(classwindow::prompts().size(), 1);
        classwindow::prompts().first()->okButton->click();
        QTRY_VERIFY(!obs_scene_find_source(classScene, "学生画面"));
        QTRY_VERIFY(!listedItems().contains(QStringLiteral("学生画面")));
    }
};

int main(int argc, char **argv)
{
    // Before any thread exists.
    callnet::enterPrivateNetwork(&g_networkError);
    studiotest::prepareStudioProcess({"ZENTA_CALL_ICE_ADDRESSES", "PULSE_SERVER", "PULSE_RUNTIME_PATH"});
    QTemporaryDir home;
    studiotest::useFreshHome(home.path());
    qputenv("ZENTA_CALL_ICE_ADDRESSES", callnet::kPeerAddress);
    // The class microphone: a null sink's monitor on a server of our own.
    const QString pulseDir = home.path() + "/pulse";
    QDir().mkpath(pulseDir);
    PulseServer pulse(pulseDir);
    pulse.useInThisProcess();
    if (!pulse.start({"module-null-sink sink_name=speakers", "module-null-sink sink_name=feed",
                      "module-remap-source source_name=mic master=feed.monitor"},
                     {{"set-default-sink", "speakers"}, {"set-default-source", "mic"}})) {
        fprintf(stderr, "%s\n", qPrintable(pulse.error()));
        return 1;
    }

    LocalPlatform::Options options = studiotest::autoSignIn();
    quint16 janusPort = 0;
    {
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost, 0);
        janusPort = probe.serverPort();
    }
    options.extraArgs << "--janus-port" << QString::number(janusPort) << "--janus-interface"
                      << callnet::kServerAddress;
    LocalPlatform platform(options);
    if (g_networkError.isEmpty() && !studiotest::startPlatform(platform))
        return 1;
    return studiotest::runInStudio<TestCallClass>(argc, argv, platform);
}

#include "test_call_class.moc"
