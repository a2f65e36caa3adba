#include <QtTest>

#include "AudioLevels.h"
#include "LibobsLog.h"
#include "LocalPlatform.h"
#include "PulseServer.h"
#include "Settled.h"
#include "StudioTestProcess.h"
#include "StudioTestRun.h"
#include "TestProcess.h"
#include "app/StartUp.h"
#include "program/StartWindows.h"
#include "app/ZentaApp.h"
#include "livewindow/LiveWindow.h"
#include "app/LocaleQText.h"
#include "scene/BasicOutputHandler.h"
#include "tools/LiveBar.h"
#include "tools/RecordButton.h"
#include "tools/VolumeButton.h"
#include "tools/VolumeMenu.h"
#include "widgets/BaseDropdownButton.h"
#include "widgets/BaseMenu.h"
#include "widgets/BaseSlider.h"
#include "tools/LoginWindow.h"

#include <QCheckBox>
#include <QLabel>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <obs.hpp>

#include <atomic>
#include <cmath>
#include <mutex>


// The microphone and desktop audio controls of the class window and the
// live bar against a PulseAudio server of the test's own: first without any
// server, then with two microphones ("mic1", "mic2", each hearing its own
// null sink), a third that is the server's own tone ("tone"), and silent
// speakers.
class TestAudioControls : public QObject {
    Q_OBJECT

public:
    TestAudioControls(PulseServer &server, const QString &workDir) : server(server), workDir(workDir) {}

private:
    PulseServer &server;
    const QString workDir;
    LibobsLog log;
    QPointer<LoginWindow> login;
    QPointer<LiveWindow> window;
    QList<QProcess *> players;
    QHash<QString, QProcess *> playing;

    LiveBar *bar() const { return window->liveBar; }

    // One tone a sink: a second, started while the first plays on, mixes
    // with it at whatever phase the server happens to start it, which may
    // cancel the two out (a busy server starts it at any sample).
    void playInto(const QString &sink)
    {
        if (QProcess *before = playing.value(sink))
            stopPlayers({before});
        auto *p = new QProcess(this);
        p->start("paplay", {"-d", sink, workDir + "/tone.wav"});
        players << p;
        playing[sink] = p;
    }

    // Counts the toasts shown with a text, whenever they show.
    struct ToastWatch : QObject {
        QString part;
        int shown = 0;
        explicit ToastWatch(const QString &part) : part(part) { qApp->installEventFilter(this); }
        ~ToastWatch() override { qApp->removeEventFilter(this); }
        bool eventFilter(QObject *watched, QEvent *event) override
        {
            // Every object's events pass here, also those of the web engine's
            // objects built without type information: only a shown widget
            // may be cast.
            if (event->type() != QEvent::Show)
                return false;
            auto *w = qobject_cast<QWidget *>(watched);
            if (w && w->isWindow())
                for (QLabel *label : w->findChildren<QLabel *>("label"))
                    shown += label->text().contains(part) ? 1 : 0;
            return false;
        }
    };

    void openClass()
    {
        window = openLiveWindow(login, QStringLiteral("声音课"), QDateTime::currentSecsSinceEpoch(), 3101, false);
        QVERIFY(window);
        QVERIFY(QTest::qWaitForWindowExposed(window));
    }

    void closeClass()
    {
        window->reallyClose();
        QTRY_VERIFY_WITH_TIMEOUT(!window, 15000);
        QTRY_VERIFY(login && login->isVisible());
    }

private slots:
    void initTestCase()
    {
        log.install();
        login = showLoginWindow();
        QVERIFY(QTest::qWaitForWindowExposed(login));
    }

    void init() { QVERIFY(login); }

    // Without a sound server the class would be silent: the teacher is
    // told once, and every volume button shows it.
    void noSoundServerIsTold()
    {
        ToastWatch toasts(QStringLiteral("未检测到声音"));
        openClass();
        QTRY_COMPARE(toasts.shown, 1);
        for (VolumeButton *button : {window->microphoneButton, window->speakerButton, bar()->microphoneButton,
                                     bar()->speakerButton}) {
            QVERIFY2(button->isUnavailable(), qPrintable(button->objectName()));
            QVERIFY(!button->toolTip().isEmpty());
        }
        // The sources' activation, which rebinds the buttons, has been handled.
        QVERIFY(settled::videoFrame());
        QCOMPARE(toasts.shown, 1);
        QCOMPARE(log.mentioning("No sound device can be reached").size(), 1);
        closeClass();
    }

    // Desktop audio without a microphone: the notice names the microphone
    // alone, lies over the class window, and is in the interface's language.
    void onlyTheMissingDeviceIsTold_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("text");
        QTest::newRow("zh-CN") << "zh-CN" << QStringLiteral("未检测到麦克风，学生将听不到老师的声音（电脑声音正常）");
        QTest::newRow("en-US") << "en-US"
                               << "No microphone found: students will not hear you (the computer's sound is captured)";
    }

    void onlyTheMissingDeviceIsTold()
    {
        QFETCH(QString, language);
        QFETCH(QString, text);
        QVERIFY2(server.start({"module-null-sink sink_name=speakers"}, {{"set-default-sink", "speakers"}}),
                 qPrintable(server.error()));
        zentaApp()->globalConfig.set("General", "Language", language.toStdString());
        zentaApp()->initLocale();
        ToastWatch toasts(text);
        ToastWatch both(QStringLiteral("未检测到声音"));
        openClass();
        QTRY_COMPARE(toasts.shown, 1);
        QCOMPARE(both.shown, 0);
        QTRY_VERIFY(window->desktopAudioDevice.source());
        QVERIFY(window->microphoneButton->isUnavailable());
        QVERIFY(!window->speakerButton->isUnavailable());
        QWidget *toast = nullptr;
        for (QWidget *w : QApplication::topLevelWidgets()) {
            auto *label = w->findChild<QLabel *>("label");
            if (w->objectName() == "window" && w->isVisible() && label && label->text() == text)
                toast = w;
        }
        QVERIFY(toast);
        QVERIFY2(window->frameGeometry().contains(toast->frameGeometry()),
                 qPrintable(QString("toast %1,%2 %3x%4 outside the window %5,%6 %7x%8")
                                .arg(toast->x()).arg(toast->y()).arg(toast->width()).arg(toast->height())
                                .arg(window->x()).arg(window->y()).arg(window->width()).arg(window->height())));
        closeClass();
        server.stop();
        zentaApp()->globalConfig.set("General", "Language", std::string("zh-CN"));
        zentaApp()->initLocale();
    }

    // The sound server is there for the next class: it gets its
    // microphone and desktop audio, though the last class saved none.
    void withSoundServer()
    {
        QVERIFY2(server.start({"module-null-sink sink_name=speakers", "module-null-sink sink_name=feed1",
                               "module-null-sink sink_name=feed2",
                               "module-remap-source source_name=mic1 master=feed1.monitor",
                               "module-remap-source source_name=mic2 master=feed2.monitor",
                               // A tone made by the server itself (see levelAndMuteInTheRecording).
                               "module-sine-source source_name=tone rate=48000 frequency=440"},
                              {{"set-default-sink", "speakers"}, {"set-default-source", "mic1"}}),
                 qPrintable(server.error()));
        openClass();
        QTRY_VERIFY(window->microphoneDevice.source() && window->desktopAudioDevice.source());
        QTRY_COMPARE(window->microphoneButton->volume(), 100);
        QCOMPARE(bar()->microphoneButton->volume(), 100);
        QCOMPARE(window->microphoneMenu->volume(), 100);
        QCOMPARE(bar()->speakerMenu->volume(), 100);
        for (VolumeButton *button : {window->microphoneButton, window->speakerButton, bar()->microphoneButton,
                                     bar()->speakerButton}) {
            QVERIFY(!button->isUnavailable());
            QVERIFY(!button->isMuted());
        }
    }

    // A slider in one place moves the other place's track and slider; 0
    // mutes the source, both buttons show it and so does the call.
    void slidersAndMuteInBothPlaces()
    {
        QSignalSpy callMute(window.data(), &LiveWindow::microphoneMuteChanged);
        window->microphoneMenu->volumeSlider()->setValue(50);
        QCOMPARE(obs_fader_get_deflection(window->microphoneDevice.fader()), 0.5f);
        QCOMPARE(bar()->microphoneButton->volume(), 50);
        QCOMPARE(bar()->microphoneMenu->volume(), 50);
        QCOMPARE(window->microphoneButton->volume(), 50);
        QVERIFY(!obs_source_muted(window->microphoneDevice.source()));

        bar()->microphoneMenu->volumeSlider()->setValue(29);
        QCOMPARE(window->microphoneMenu->volume(), 29);
        QCOMPARE(bar()->microphoneMenu->volume(), 29); // no snapping back

        bar()->microphoneMenu->volumeSlider()->setValue(0);
        QVERIFY(obs_source_muted(window->microphoneDevice.source()));
        QTRY_VERIFY(window->microphoneButton->isMuted() && bar()->microphoneButton->isMuted());
        QVERIFY(!callMute.isEmpty());
        QCOMPARE(callMute.last().at(0).toBool(), true);
        window->microphoneMenu->volumeSlider()->setValue(60);
        QVERIFY(!obs_source_muted(window->microphoneDevice.source()));
        QTRY_VERIFY(!window->microphoneButton->isMuted() && !bar()->microphoneButton->isMuted());
        QCOMPARE(callMute.last().at(0).toBool(), false);

        // Muted elsewhere (libobs itself): the buttons and the call follow;
        // the desktop audio's mute never reaches the call.
        obs_source_set_muted(window->microphoneDevice.source(), true);
        QTRY_VERIFY(window->microphoneButton->isMuted() && bar()->microphoneButton->isMuted());
        QCOMPARE(callMute.last().at(0).toBool(), true);
        obs_source_set_muted(window->microphoneDevice.source(), false);
        QTRY_COMPARE(callMute.last().at(0).toBool(), false);
        const int calls = callMute.count();
        obs_source_set_muted(window->desktopAudioDevice.source(), true);
        QTRY_VERIFY(window->speakerButton->isMuted() && bar()->speakerButton->isMuted());
        QCOMPARE(callMute.count(), calls);
        obs_source_set_muted(window->desktopAudioDevice.source(), false);
        QTRY_VERIFY(!window->speakerButton->isMuted());
    }

    // The popup names the device; a device that is gone is replaced by the
    // first one; the device list switches the source's device.
    void popupAndDeviceList()
    {
        QTest::mouseClick(window->microphoneButton, Qt::LeftButton, {}, QPoint(20, 36));
        QTRY_VERIFY(window->microphoneMenu->isVisible());
        QVERIFY(window->microphoneButton->isChecked());
        QVERIFY(window->microphoneMenu->deviceSelectButton()->icon->isVisible());
        const QString current = window->microphoneMenu->text();
        QVERIFY2(current.contains("mic1") || current == "Default" || !current.isEmpty(), qPrintable(current));
        // Above the button.
        QVERIFY(window->microphoneMenu->geometry().bottom() < window->microphoneButton->mapToGlobal(QPoint(0, 0)).y());

        QTest::mouseClick(window->microphoneMenu->deviceSelectButton(), Qt::LeftButton);
        QTRY_VERIFY(window->microphoneDeviceMenu && window->microphoneDeviceMenu->isVisible());
        QAction *second = nullptr;
        for (QAction *action : window->microphoneDeviceMenu->actions())
            if (action->data().toByteArray() == "mic2")
                second = action;
        QVERIFY(second);
        SourceLevel level(window->microphoneDevice.source());
        playInto("feed2");
        second->trigger();
        OBSDataAutoRelease settings = obs_source_get_settings(window->microphoneDevice.source());
        QCOMPARE(QString(obs_data_get_string(settings, "device_id")), QString("mic2"));
        QCOMPARE(window->microphoneMenu->text(), second->text());
        QTRY_VERIFY_WITH_TIMEOUT(!log.mentioning("recording from 'mic2'").isEmpty(), 5000);
        QTRY_VERIFY_WITH_TIMEOUT(level.sustained() > 0.05f, 8000);
        window->microphoneMenu->close();
        QVERIFY(!window->microphoneButton->isChecked());

        // A stored device that no longer exists: the popup shows the first
        // one and stores it.
        obs_data_set_string(settings, "device_id", "gone");
        QTest::mouseClick(bar()->microphoneButton, Qt::LeftButton, {}, QPoint(20, 36));
        QTRY_VERIFY(bar()->microphoneMenu->isVisible());
        QVERIFY(bar()->microphoneMenu->geometry().top() > bar()->microphoneButton->mapToGlobal(QPoint(0, 0)).y());
        OBSDataAutoRelease after = obs_source_get_settings(window->microphoneDevice.source());
        QCOMPARE(QString(obs_data_get_string(after, "device_id")), QString("default"));
        QVERIFY(!bar()->microphoneMenu->text().isEmpty());
        QCOMPARE(window->microphoneMenu->text(), second->text()); // the other place keeps its text
        bar()->microphoneMenu->close();
    }

    // A tone into the microphone: at 50 % the recording is as much quieter
    // as the fader says (within 1 dB); muted it is silent. The tone is the
    // sound server's own: a player of the test's, held back on a busy
    // machine for longer than its 2 s buffer, would leave gaps in what was
    // played, which the recording then holds too.
    void levelAndMuteInTheRecording()
    {
        OBSDataAutoRelease settings = obs_source_get_settings(window->microphoneDevice.source());
        obs_data_set_string(settings, "device_id", "tone");
        obs_source_update(window->microphoneDevice.source(), settings);
        window->microphoneMenu->volumeSlider()->setValue(100);
        SourceLevel level(window->microphoneDevice.source());
        QTRY_VERIFY_WITH_TIMEOUT(level.sustained() > 0.2f, 8000);

        QTest::mouseClick(window->recordButton, Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(window->recordButton->state(), 1, 10000);
        QElapsedTimer clock;
        clock.start();
        QTest::qWait(3000);
        const double halfAt = clock.elapsed() / 1000.0;
        window->microphoneMenu->volumeSlider()->setValue(50);
        const double expectedDrop = -obs_fader_get_db(window->microphoneDevice.fader());
        QTest::qWait(3000);
        const double muteAt = clock.elapsed() / 1000.0;
        window->microphoneMenu->volumeSlider()->setValue(0);
        QTest::qWait(2500);
        const double endAt = clock.elapsed() / 1000.0;
        OBSDataAutoRelease out = obs_output_get_settings(window->handler->recordOut);
        const QString file = QString::fromUtf8(obs_data_get_string(out, "path"));
        window->stopRecordingAction->trigger();
        QTRY_COMPARE_WITH_TIMEOUT(window->recordButton->state(), 0, 15000);

        QString error;
        const double full = meanVolume(file, &error, QString(), 0.8, halfAt - 1.6);
        const double half = meanVolume(file, &error, QString(), halfAt + 0.8, muteAt - halfAt - 1.6);
        const double muted = meanVolume(file, &error, QString(), muteAt + 0.8, endAt - muteAt - 1.3);
        qInfo("100 %%: %.1f dB, 50 %%: %.1f dB (drop %.1f dB, fader %.1f dB), muted: %.1f dB", full, half,
              full - half, expectedDrop, muted);
        QVERIFY2(full > -15 && full < 0, qPrintable(QString::number(full) + error));
        QVERIFY2(std::fabs((full - half) - expectedDrop) <= 1.0,
                 qPrintable(QString("drop %1 dB, fader %2 dB").arg(full - half).arg(expectedDrop)));
        QVERIFY2(muted < -70, qPrintable(QString::number(muted)));
        window->microphoneMenu->volumeSlider()->setValue(100);
    }

    // The microphones go away between two classes, the sound server's
    // default input then being the speakers' monitor: the next class's
    // microphone records nothing rather than the computer's sound (which
    // would then play twice), and the teacher is told once, as when the
    // first class found no microphone. The button names the microphone.
    void aLostMicrophoneIsToldNotReplacedByTheSpeakers_data()
    {
        QTest::addColumn<QString>("device");
        // The class's own choice of device, or the server's default.
        QTest::newRow("default") << "default";
        QTest::newRow("named") << "mic1";
    }

    void aLostMicrophoneIsToldNotReplacedByTheSpeakers()
    {
        QFETCH(QString, device);
        if (!window) {
            QVERIFY2(server.start({"module-null-sink sink_name=speakers", "module-null-sink sink_name=feed1",
                                   "module-remap-source source_name=mic1 master=feed1.monitor"},
                                  {{"set-default-sink", "speakers"}, {"set-default-source", "mic1"}}),
                     qPrintable(server.error()));
            openClass();
        }
        QTRY_VERIFY(window->microphoneDevice.source());
        OBSDataAutoRelease settings = obs_source_get_settings(window->microphoneDevice.source());
        obs_data_set_string(settings, "device_id", device.toUtf8().constData());
        obs_source_update(window->microphoneDevice.source(), settings);
        closeClass();

        QVERIFY2(server.pactl({"unload-module", "module-remap-source"}), qPrintable(server.pactlFailure()));
        server.pactl({"unload-module", "module-sine-source"});
        QVERIFY2(server.pactl({"set-default-source", "speakers.monitor"}), qPrintable(server.pactlFailure()));
        const int recordedBefore = log.mentioning("recording from").size();
        ToastWatch toasts(localeQText("LiveWindow.Tips.NoMicrophone"));
        openClass();
        QTRY_COMPARE(toasts.shown, 1);
        QTRY_VERIFY(window->microphoneDevice.source() && window->desktopAudioDevice.source());
        for (VolumeButton *button : {window->microphoneButton, bar()->microphoneButton}) {
            QVERIFY(button->isUnavailable());
            QCOMPARE(button->toolTip(), localeQText("VolumeButton.NoMicrophone"));
        }
        for (VolumeButton *button : {window->speakerButton, bar()->speakerButton})
            QVERIFY(!button->isUnavailable());
        const QStringList recorded = log.mentioning("recording from").mid(recordedBefore);
        QVERIFY2(recorded.filter("wasapi_input_capture").isEmpty(), qPrintable(recorded.join("\n")));
        QVERIFY2(!recorded.filter("wasapi_output_capture").isEmpty(), qPrintable(recorded.join("\n")));
        QVERIFY(settled::videoFrame());
        QCOMPARE(toasts.shown, 1);

        // The microphone is back for the next row.
        QVERIFY2(server.pactl({"load-module", "module-remap-source", "source_name=mic1", "master=feed1.monitor"}),
                 qPrintable(server.pactlFailure()));
        QVERIFY2(server.pactl({"set-default-source", "mic1"}), qPrintable(server.pactlFailure()));
        closeClass();
        openClass();
        QTRY_VERIFY(window->microphoneDevice.source());
        QTRY_VERIFY(!window->microphoneButton->isUnavailable());
    }

    // The microphone goes away during a class while the speakers play: the
    // microphone records nothing (not the speakers' monitor the server falls
    // back to), the teacher is told as at the class's start, and the
    // microphone is heard again when it comes back. A second loss is told
    // again.
    void aMicrophoneLostDuringTheClassIsTold_data()
    {
        QTest::addColumn<QString>("device");
        QTest::newRow("default") << "default";
        QTest::newRow("named") << "mic1";
    }

    void aMicrophoneLostDuringTheClassIsTold()
    {
        QFETCH(QString, device);
        QTRY_VERIFY(window && window->microphoneDevice.source() && window->desktopAudioDevice.source());
        OBSDataAutoRelease settings = obs_source_get_settings(window->microphoneDevice.source());
        obs_data_set_string(settings, "device_id", device.toUtf8().constData());
        obs_source_update(window->microphoneDevice.source(), settings);
        QTRY_VERIFY(!window->microphoneButton->isUnavailable() && !bar()->microphoneButton->isUnavailable());
        SourceLevel microphone(window->microphoneDevice.source());
        SourceLevel speakers(window->desktopAudioDevice.source());
        playInto("speakers");
        QTRY_VERIFY_WITH_TIMEOUT(speakers.sustained() > 0.05f, 8000);
        ToastWatch toasts(localeQText("LiveWindow.Tips.NoMicrophone"));
        const int recordedBefore = log.mentioning("recording from").size();

        QVERIFY2(server.pactl({"unload-module", "module-remap-source"}), qPrintable(server.pactlFailure()));
        QTRY_COMPARE_WITH_TIMEOUT(toasts.shown, 1, 10000);
        for (VolumeButton *button : {window->microphoneButton, bar()->microphoneButton}) {
            QVERIFY(button->isUnavailable());
            QCOMPARE(button->toolTip(), localeQText("VolumeButton.NoMicrophone"));
        }
        QVERIFY(!window->speakerButton->isUnavailable());
        QVERIFY(!log.mentioning("recording from 'mic1' stopped").isEmpty());
        // The speakers play on, heard by the desktop audio only.
        microphone.reset();
        speakers.reset();
        QTRY_VERIFY_WITH_TIMEOUT(speakers.sustained() > 0.05f, 8000);
        QTest::qWait(500);
        QVERIFY2(microphone.sustained() < 0.01f, qPrintable(QString::number(microphone.sustained())));
        const QStringList recorded = log.mentioning("recording from").mid(recordedBefore);
        QVERIFY2(recorded.filter("wasapi_input_capture").filter("' stopped").size() ==
                     recorded.filter("wasapi_input_capture").size(),
                 qPrintable(recorded.join("\n")));

        // Back: heard again, the buttons normal.
        QVERIFY2(server.pactl({"load-module", "module-remap-source", "source_name=mic1", "master=feed1.monitor"}),
                 qPrintable(server.pactlFailure()));
        QTRY_VERIFY_WITH_TIMEOUT(
            !window->microphoneButton->isUnavailable() && !bar()->microphoneButton->isUnavailable(), 10000);
        playInto("feed1");
        QTRY_VERIFY_WITH_TIMEOUT(microphone.sustained() > 0.05f, 8000);

        // Lost again: told again.
        QVERIFY2(server.pactl({"unload-module", "module-remap-source"}), qPrintable(server.pactlFailure()));
        QTRY_COMPARE_WITH_TIMEOUT(toasts.shown, 2, 10000);
        QVERIFY2(server.pactl({"load-module", "module-remap-source", "source_name=mic1", "master=feed1.monitor"}),
                 qPrintable(server.pactlFailure()));
        QVERIFY2(server.pactl({"set-default-source", "mic1"}), qPrintable(server.pactlFailure()));
        QTRY_VERIFY_WITH_TIMEOUT(!window->microphoneButton->isUnavailable(), 10000);
        QTest::qWait(300);
        QCOMPARE(toasts.shown, 2);
    }

    void cleanupTestCase()
    {
        stopPlayers(players);
        QVERIFY(studiotest::closeClassWindow(window));
        QVERIFY(studiotest::closeSignIn(login));
        log.uninstall();
    }
};

int main(int argc, char **argv)
{
    studiotest::prepareStudioProcess({"PULSE_SERVER", "PULSE_RUNTIME_PATH"});
    QTemporaryDir home;
    studiotest::useFreshHome(home.path());
    const QString pulseDir = home.path() + "/pulse";
    const QString workDir = home.path() + "/work";
    QDir().mkpath(pulseDir);
    QDir().mkpath(workDir);
    QDir().mkpath(home.path() + "/Videos");
    qputenv("HOME", home.path().toUtf8());
    // The server's socket, before the server exists: the first class has none.
    PulseServer pulse(pulseDir);
    pulse.useInThisProcess();
    QProcess ff;
    ff.start("ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i",
                        "aevalsrc=0.5*sin(2*PI*440*t)|0.5*sin(2*PI*440*t):s=48000:d=60", workDir + "/tone.wav"});
    if (!ff.waitForFinished(30000) || ff.exitCode() != 0)
        return 1;

    // The platform hands out classes; the sign-in page stays (no automatic
    // class): the test opens its classes itself.
    LocalPlatform platform;
    if (!studiotest::startPlatform(platform))
        return 1;
    return studiotest::runInStudio<TestAudioControls>(argc, argv, pulse, workDir);
}

#include "test_audio_controls.moc"
