#include <QtTest>

#include "../output/OutputFixture.h"
#include "LocalPlatform.h"
#include "LocalRtmp.h"
#include "Settled.h"
#include "StudioTestProcess.h"
#include "StudioTestRun.h"
#include "TestProcess.h"
#include "app/Paths.h"
#include "app/StartUp.h"
#include "app/ZentaApp.h"
#include "livewindow/LiveWindow.h"
#include "app/LocaleQText.h"
#include "scene/BasicOutputHandler.h"
#include "tools/LiveBar.h"
#include "tools/RecordButton.h"
#include "widgets/BaseDialog.h"
#include "widgets/BaseMenu.h"
#include "tools/LoginWindow.h"

#include <QAction>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScopeGuard>
#include <QTcpServer>
#include <QTemporaryDir>

#include <obs.hpp>

namespace {

// A recording starts and stops as soon as its encoders have caught up; on a
// busy machine stopping took 12 s. Only a bound against a hang.
constexpr int kRecordStateMs = 60000;

// Closes every message box that comes up while it lives, noting what it said.
class BoxCloser : public QObject {
public:
    struct Box {
        QMessageBox::Icon icon;
        QString title, text;
    };
    QList<Box> boxes;

    BoxCloser()
    {
        connect(&timer, &QTimer::timeout, this, [this]() {
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            if (!box || !box->isVisible())
                return;
            boxes.append({box->icon(), box->windowTitle(), box->text()});
            box->done(QMessageBox::Ok);
        });
        timer.start(50);
    }

private:
    QTimer timer;
};

// Counts the toasts that come up while it lives and say `part` (a toast
// goes by itself after a few seconds).
class ToastCounter : public QObject {
public:
    explicit ToastCounter(const QString &part) : part(part) { qApp->installEventFilter(this); }
    ~ToastCounter() override { qApp->removeEventFilter(this); }
    int shown = 0;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Show && watched->isWidgetType() && watched->objectName() == "window") {
            auto *label = watched->findChild<QLabel *>("label");
            if (label && label->text().contains(part))
                ++shown;
        }
        return false;
    }

private:
    QString part;
};

QString clockText(const QString &label)
{
    return label.section(' ', -1);
}

int clockSeconds(const QString &text)
{
    const QTime t = QTime::fromString(clockText(text), "hh:mm:ss");
    return t.isValid() ? QTime(0, 0).secsTo(t) : -1;
}

} // namespace

// The class through its window, against the local platform (signed in by its
// own page) and nginx on 127.0.0.1: going live with the stream button, the
// class clock, recording with pause and resume from the record menu, the
// machine report at each start, and what the teacher sees when connecting
// is cancelled, the server is down or goes away while live.
class TestLiveWindowLive : public QObject {
    Q_OBJECT

public:
    TestLiveWindowLive(LocalPlatform &platform, LocalRtmp &rtmp, const QString &recordFolder)
        : platform(platform), rtmp(rtmp), recordFolder(recordFolder)
    {
    }

private:
    LocalPlatform &platform;
    LocalRtmp &rtmp;
    const QString recordFolder;
    LibobsLog log;
    QPointer<LoginWindow> login;
    QPointer<LiveWindow> window;
    int streamStarts = 0;

    QPushButton *barStreamButton() const { return window->liveBar->findChild<QPushButton *>("streamButton"); }
    RecordButton *barRecordButton() const { return window->liveBar->findChild<RecordButton *>("recordButton"); }
    QString clock() const { return window->liveBar->findChild<QLabel *>("classTimeLabel")->text(); }

    // Both stream buttons, as "enabled checked text | enabled checked text".
    QString streamButtons() const
    {
        auto describe = [](QPushButton *b) {
            return QString("%1 %2 %3").arg(b->isEnabled() ? "on" : "off", b->isChecked() ? "checked" : "unchecked",
                                           b->text());
        };
        return describe(window->streamButton) + " | " + describe(barStreamButton());
    }
    static QString expected(bool enabled, bool checked, const QString &main, const QString &bar)
    {
        return QString("%1 %2 %3 | %1 %2 %4").arg(enabled ? "on" : "off", checked ? "checked" : "unchecked", main, bar);
    }
    static QString idle()
    {
        const QString start = localeQText("ControlBar.StartStreaming");
        return expected(true, false, start, start);
    }
    static QString connecting()
    {
        const QString text = localeQText("ControlBar.Connecting");
        return expected(false, false, text, text);
    }
    bool live() const
    {
        return window->streamButton->isEnabled() && window->streamButton->isChecked() && barStreamButton()->isEnabled() &&
               barStreamButton()->isChecked() && barStreamButton()->text() == localeQText("ControlBar.StopStreaming");
    }

    QString recordStates() const
    {
        return QString("%1 %2").arg(window->recordButton->state()).arg(barRecordButton()->state());
    }

    QList<QJsonObject> streamReports() const
    {
        QList<QJsonObject> found;
        for (const QByteArray &line : platform.reports()) {
            const QJsonObject report = QJsonDocument::fromJson(line).object();
            if (report.value("type").toString() == "2")
                found << report;
        }
        return found;
    }

    // The record button opens its menu; the menu shows the given actions.
    BaseMenu *openRecordMenu(const QList<QAction *> &actions)
    {
        QTest::mouseClick(window->recordButton, Qt::LeftButton);
        BaseMenu *menu = window->recordMenu;
        if (!menu->isVisible() || menu->actions() != actions)
            return nullptr;
        return menu;
    }

    static void clickAction(BaseMenu *menu, QAction *action)
    {
        QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(action).center());
    }

    void pressStream()
    {
        if (!window->liveState.streamInProgress())
            ++streamStarts;
        window->streamButton->click();
    }

    // Stops nginx and listens on its port without ever answering: an RTMP
    // handshake that never completes.
    bool silenceServer(QTcpServer &silent)
    {
        rtmp.stop();
        return silent.listen(QHostAddress::LocalHost, quint16(rtmp.port()));
    }

    // nginx's recordings written since the given time. A stream that starts
    // in the same second as the one before gets the same file name, and
    // nginx writes it anew.
    QStringList recordingsSince(const QDateTime &since) const
    {
        QStringList files;
        for (const QString &file : rtmp.recordings())
            if (QFileInfo(file).lastModified() >= since)
                files << file;
        return files;
    }

private slots:
    void initTestCase()
    {
        log.install();
        QVERIFY(QDir(recordFolder).exists());
        QCOMPARE(studiotest::openFirstClass(login, window, &platform), QString());
        QVERIFY(window->handler);
        QVERIFY(window->liveBar);
        QCOMPARE(login->jiGouId, 2001);
        QCOMPARE(login->userId, 10086);
        QCOMPARE(window->streamName, QString("class3101"));
        QCOMPARE(streamButtons(), idle());
        QCOMPARE(clock(), QString("未上课 00:00:00"));
        QCOMPARE(recordStates(), QString("0 0"));
    }

    void init()
    {
        QVERIFY2(window, "the class window is gone");
    }

    // A failed case leaves nothing running, blocked or stopped for the next.
    void cleanup()
    {
        QDir(QString::fromStdString(configPath()) + "global.ini.tmp").removeRecursively();
        if (!rtmp.running())
            QVERIFY2(rtmp.start(), qPrintable(rtmp.error()));
        if (!window)
            return;
        BoxCloser boxes;
        if (window->handler->recordActive())
            window->handler->stopRecord(true);
        if (window->handler->streamActive() || window->liveState.streamInProgress())
            window->handler->stopStream(true);
        QTRY_VERIFY_WITH_TIMEOUT(!window->handler->recordActive() && !window->handler->streamActive(), 15000);
        QTRY_COMPARE_WITH_TIMEOUT(streamButtons(), idle(), 15000);
        QTRY_COMPARE_WITH_TIMEOUT(recordStates(), QString("0 0"), 15000);
    }

    // Live for about eight seconds with five recorded and two paused in
    // between; nginx and the record folder hold what was sent and recorded.
    void classRun()
    {
        const QDateTime started = QDateTime::currentDateTime();
        const int reportsBefore = streamReports().size();

        // The clock starts somewhere between the press and the moment the
        // test sees the stream live (polled), so it is bounded by both.
        QElapsedTimer sincePress;
        sincePress.start();
        pressStream();
        QCOMPARE(streamButtons(), connecting());
        QTRY_VERIFY2_WITH_TIMEOUT(live(), qPrintable(streamButtons()), 15000);
        QElapsedTimer liveFor;
        liveFor.start();

        // The class clock: both texts count the time since the stream went live.
        QVERIFY(window->classTimer->isActive());
        QCOMPARE(window->classTimer->interval(), 100);
        QTRY_VERIFY_WITH_TIMEOUT(clockSeconds(clock()) >= 2, 8000);
        const qint64 liveMs = liveFor.elapsed();
        const int shownSeconds = clockSeconds(clock());
        const qint64 pressMs = sincePress.elapsed();
        QVERIFY2(clock().startsWith("上课中 ") && shownSeconds <= pressMs / 1000 && shownSeconds >= (liveMs - 1500) / 1000,
                 qPrintable(QString("%1, %2 ms after live was seen, %3 ms after the press").arg(clock()).arg(liveMs).arg(pressMs)));
        QVERIFY2(window->streamButton->text().startsWith("结束直播 00:00:0"), qPrintable(window->streamButton->text()));
        QCOMPARE(barStreamButton()->text(), localeQText("ControlBar.StopStreaming"));

        // While live the picture cannot be reset: refused, libobs's video
        // as it was, the stream going on.
        obs_video_info videoBefore = {};
        QVERIFY(obs_get_video_info(&videoBefore));
        config_set_uint(window->classSettings.config().handle, "Video", "ZentaFPS", videoBefore.fps_num == 15 ? 20 : 15);
        try {
            window->applyVideoSettings();
            QFAIL("the video was reset while live");
        } catch (const std::logic_error &error) {
            QCOMPARE(QString(error.what()), QString("Tried to reset video when already active"));
        }
        config_remove_value(window->classSettings.config().handle, "Video", "ZentaFPS");
        obs_video_info videoAfter = {};
        QVERIFY(obs_get_video_info(&videoAfter));
        QCOMPARE(videoAfter.fps_num, videoBefore.fps_num);
        QCOMPARE(videoAfter.output_width, videoBefore.output_width);
        QVERIFY(live());

        // The machine report went with the stream start, with the page's ids.
        QTRY_COMPARE_WITH_TIMEOUT(streamReports().size(), reportsBefore + 1, 10000);
        const QJsonObject report = streamReports().last();
        QCOMPARE(report.value("stream_id").toString(), QString("class3101"));
        QCOMPARE(report.value("jid").toString(), QString("2001"));
        QCOMPARE(report.value("uid").toString(), QString("10086"));
        // And "global.ini" has the time of this stream.
        QSettings global(QString::fromStdString(configPath()) + "global.ini", QSettings::IniFormat);
        QVERIFY(!global.value("Misc/LastStreamTime").toString().isEmpty());

        // Record through the record button; pause and resume from its menu.
        QTest::mouseClick(window->recordButton, Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(recordStates(), QString("1 1"), kRecordStateMs);
        // While a recording winds down its button opens no menu.
        window->liveState.onRecordStopping();
        QTest::mouseClick(window->recordButton, Qt::LeftButton);
        QVERIFY(!window->recordMenu->isVisible());
        window->liveState.onRecordStarted();
        QTest::qWait(2500);
        BaseMenu *menu = openRecordMenu({window->pauseRecordingAction, window->stopRecordingAction});
        QVERIFY2(menu, qPrintable(QString("visible %1, %2 actions").arg(window->recordMenu->isVisible())
                                      .arg(window->recordMenu->actions().size())));
        // Above the button.
        const QPoint buttonTop = window->recordButton->mapToGlobal(QPoint(0, 0));
        QVERIFY(menu->geometry().bottom() < buttonTop.y());
        clickAction(menu, window->pauseRecordingAction);
        QCOMPARE(recordStates(), QString("2 2"));
        QVERIFY(!menu->isVisible());
        QTest::qWait(2000);
        // Resumed from the live bar's menu, which holds the same actions.
        QTest::mouseClick(barRecordButton(), Qt::LeftButton);
        auto *barMenu = window->liveBar->findChild<BaseMenu *>("recordMenu");
        QVERIFY(barMenu->isVisible());
        QCOMPARE(barMenu->actions(), (QList<QAction *>{window->unpauseRecordingAction, window->stopRecordingAction}));
        QVERIFY(barMenu->geometry().top() > barRecordButton()->mapToGlobal(QPoint(0, 0)).y());
        clickAction(barMenu, window->unpauseRecordingAction);
        QCOMPARE(recordStates(), QString("1 1"));
        QTest::qWait(2500);
        menu = openRecordMenu({window->pauseRecordingAction, window->stopRecordingAction});
        QVERIFY(menu);
        clickAction(menu, window->stopRecordingAction);
        QTRY_COMPARE_WITH_TIMEOUT(recordStates(), QString("0 0"), kRecordStateMs);
        QCOMPARE(window->recordButton->text(),
                 localeQText("ControlBar.StartRecording"));
        QVERIFY(live());

        const double liveSeconds = liveFor.elapsed() / 1000.0;
        pressStream();
        QTRY_COMPARE_WITH_TIMEOUT(streamButtons(), idle(), 15000);
        QCOMPARE(clock(), QString("未上课 00:00:00"));
        QVERIFY(!window->classTimer->isActive());
        QVERIFY(!window->classElapsed);

        // The local file: the paused seconds are not in it.
        const QStringList files = QDir(recordFolder).entryList({"*.mp4"}, QDir::Files);
        QCOMPARE(files.size(), 1);
        const Probe local = probe(recordFolder + "/" + files[0]);
        QVERIFY2(local.ok, qPrintable(local.error));
        QCOMPARE(local.codecs, (QStringList{"video:h264", "audio:aac"}));
        QVERIFY2(local.duration > 4.0 && local.duration < 6.3, qPrintable(QString::number(local.duration)));

        // What nginx received: the whole class, under the class's stream name.
        const QStringList received = recordingsSince(started);
        QCOMPARE(received.size(), 1);
        QVERIFY2(QFileInfo(received[0]).fileName().startsWith("class3101"), qPrintable(received[0]));
        const Probe remote = probe(received[0]);
        QVERIFY2(remote.ok, qPrintable(remote.error));
        QVERIFY2(remote.oneH264AndOneAac(), qPrintable(remote.codecs.join(' ')));
        QVERIFY2(remote.duration > liveSeconds - 1.5 && remote.duration < liveSeconds + 2.0,
                 qPrintable(QString("%1 s of %2 s").arg(remote.duration).arg(liveSeconds)));
    }

    // The teacher presses again while the handshake hangs: the window goes
    // back to idle at once, says nothing, and the class never went live.
    void stopWhileConnecting()
    {
        QTcpServer silent;
        QVERIFY2(silenceServer(silent), qPrintable(silent.errorString()));
        BoxCloser boxes;
        pressStream();
        QCOMPARE(streamButtons(), connecting());
        QTRY_VERIFY_WITH_TIMEOUT(silent.hasPendingConnections(), 10000);
        // The disabled button takes no click; the press reaches the window's slot.
        window->streamButton->click();
        QCOMPARE(streamButtons(), connecting());
        QElapsedTimer stopping;
        stopping.start();
        window->on_streamButton_clicked(false);
        QTRY_COMPARE_WITH_TIMEOUT(streamButtons(), idle(), 8000);
        // Well before the output would have given up by itself.
        QVERIFY2(stopping.elapsed() < 8000, qPrintable(QString::number(stopping.elapsed())));
        // The force stop ends the connection attempt with one stop report,
        // which brought the buttons back: whatever it queued has run.
        QVERIFY(settled::guiQueue());
        QCOMPARE(streamButtons(), idle());
        QCOMPARE(clock(), QString("未上课 00:00:00"));
        QVERIFY(!window->handler->streamActive());
        QCOMPARE(boxes.boxes.size(), 0);
        silent.close();
        QVERIFY2(rtmp.start(), qPrintable(rtmp.error()));
    }

    void startFails_data()
    {
        QTest::addColumn<QString>("server"); // %1: nginx's port
        QTest::addColumn<QString>("told");   // the whole text of the box
        QTest::newRow("nginx down") << QString() << QStringLiteral("无法连接到直播服务器，请检查网络后重试。");
        // nginx answers, and has no such application: the address or key is
        // at fault, not the network.
        QTest::newRow("an application nginx does not have")
            << "rtmp://127.0.0.1:%1/nosuch/"
            << QStringLiteral("直播服务器拒绝了本课堂的推流，请重新进入课堂后再试；如仍不行，请联系教学平台。");
        // Refused before any connection is tried.
        QTest::newRow("not an RTMP address") << "srt://127.0.0.1:9/live/"
                                             << QStringLiteral("启动输出失败，请检查设置后重试。");
    }

    // The start fails: the failure box says what the teacher can do, in the
    // interface's language; the output's own words go to the log only. The
    // buttons are idle.
    void startFails()
    {
        QFETCH(QString, server);
        QFETCH(QString, told);
        const OBSService pushService = window->streamService;
        auto restore = qScopeGuard([this, pushService]() { window->streamService = pushService; });
        if (server.isEmpty()) {
            rtmp.stop();
        } else {
            OBSDataAutoRelease settings = obs_service_get_settings(pushService);
            const QString address = server.contains("%1") ? server.arg(rtmp.port()) : server;
            obs_data_set_string(settings, "server", address.toUtf8().constData());
            OBSServiceAutoRelease other = obs_service_create("rtmp_custom", "default_service", settings, nullptr);
            window->streamService = other.Get();
        }
        const int logged = log.mentioning("The stream did not start").size();
        BoxCloser boxes;
        pressStream();
        QTRY_COMPARE_WITH_TIMEOUT(boxes.boxes.size(), 1, 20000);
        QCOMPARE(boxes.boxes[0].icon, QMessageBox::Critical);
        QCOMPARE(boxes.boxes[0].title, localeQText("Output.StartStreamFailed"));
        QCOMPARE(boxes.boxes[0].text, told);
        const QStringList lines = log.mentioning("The stream did not start");
        QCOMPARE(lines.size(), logged + 1);
        // ... and the log has the output's words, without the stream key.
        QVERIFY2(lines.last().contains(server.isEmpty() ? QStringLiteral("127.0.0.1") : server.section(':', 0, 0)) &&
                     !lines.last().contains("sign="),
                 qPrintable(lines.last()));
        QTRY_COMPARE_WITH_TIMEOUT(streamButtons(), idle(), 5000);
        QCOMPARE(clock(), QString("未上课 00:00:00"));
        QVERIFY(settled::guiQueue());
        QCOMPARE(boxes.boxes.size(), 1);
    }

    // nginx goes away while live: after the configured retries the window
    // shows the stopped state and the clock stays reset.
    void serverLostWhileLive()
    {
        BoxCloser boxes;
        pressStream();
        QTRY_VERIFY2_WITH_TIMEOUT(live(), qPrintable(streamButtons()), 15000);
        QTRY_VERIFY_WITH_TIMEOUT(clock().startsWith("上课中 00:00:01"), 5000);
        rtmp.stop();
        // Two retries two seconds apart (basic.ini of this test).
        QTRY_COMPARE_WITH_TIMEOUT(streamButtons(), idle(), 30000);
        QCOMPARE(clock(), QString("未上课 00:00:00"));
        QVERIFY(!window->classTimer->isActive());
        // No later tick writes the time over the idle text: the timer is
        // stopped, and nothing queued before its stop does either.
        QVERIFY(settled::guiQueue());
        QCOMPARE(streamButtons(), idle());
        QCOMPARE(clock(), QString("未上课 00:00:00"));
        QVERIFY(!window->handler->streamActive());
        QVERIFY2(rtmp.start(), qPrintable(rtmp.error()));
    }

    // "global.ini" cannot be written: going live still works; the failure is
    // logged at every start and shown once, in the teacher's words (the
    // folder and what to do; no library text).
    void lastStreamTimeNotSaved()
    {
        // A folder where the file belongs: nothing can replace it.
        const QString ini = QString::fromStdString(configPath()) + "global.ini";
        const QString kept = ini + ".kept-by-test";
        QVERIFY(!QFile::exists(ini) || QFile::rename(ini, kept));
        QVERIFY(QDir().mkpath(ini + "/inside"));
        auto saveFailures = [this]() { return log.lines().filter("Failed to save \"").filter("global.ini").size(); };
        const int logged = saveFailures();
        ToastCounter toastsShown("设置无法保存到文件夹“" + QString::fromStdString(configPath()).chopped(1) + "”");
        ToastCounter englishShown("Failed");

        for (int run = 0; run < 2; ++run) {
            pressStream();
            QTRY_VERIFY2_WITH_TIMEOUT(live(), qPrintable(streamButtons()), 15000);
            QTRY_VERIFY_WITH_TIMEOUT(window->streamButton->text().startsWith("结束直播 "), 5000);
            QTRY_COMPARE_WITH_TIMEOUT(saveFailures(), logged + run + 1, 5000);
            if (run == 0)
                QTRY_COMPARE_WITH_TIMEOUT(toastsShown.shown, 1, 5000);
            pressStream();
            QTRY_COMPARE_WITH_TIMEOUT(streamButtons(), idle(), 15000);
        }
        QCOMPARE(toastsShown.shown, 1);
        QCOMPARE(englishShown.shown, 0);
        QVERIFY(QDir(ini).removeRecursively());
        QVERIFY(!QFile::exists(kept) || QFile::rename(kept, ini));
    }

    // One report per stream start, each sent by its own thread.
    void oneReportPerStart()
    {
        QTRY_COMPARE_WITH_TIMEOUT(streamReports().size(), streamStarts, 10000);
    }

    // The teacher closes the class window in the middle of a recorded class
    // and confirms: the recording is whole on disk, nginx has the stream, the
    // sign-in window comes back and the class opens again.
    void closeWhileLiveAndRecording()
    {
        const QStringList beforeFiles = QDir(recordFolder).entryList({"*.mp4"}, QDir::Files);
        // nginx may still be writing the tail of the stream before (on a busy
        // machine for seconds): this stream's file is the one with a new
        // name. nginx names a file by the second its stream started, so this
        // stream starts in a later second than any before.
        const qint64 second = QDateTime::currentSecsSinceEpoch();
        QTRY_VERIFY_WITH_TIMEOUT(QDateTime::currentSecsSinceEpoch() > second, 5000);
        const QStringList beforeReceived = rtmp.recordings();
        pressStream();
        QTRY_VERIFY2_WITH_TIMEOUT(live(), qPrintable(streamButtons()), 15000);
        QTest::mouseClick(window->recordButton, Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(recordStates(), QString("1 1"), kRecordStateMs);
        QTest::qWait(3000);

        window->close();
        BaseDialog *prompt = window->findChild<BaseDialog *>();
        QVERIFY(prompt);
        QTRY_VERIFY(prompt->isVisible());
        QVERIFY(window->isVisible());
        prompt->okButton->click();
        QTRY_VERIFY_WITH_TIMEOUT(!window, 15000);
        QTRY_VERIFY(login && login->isVisible());

        QStringList files = QDir(recordFolder).entryList({"*.mp4"}, QDir::Files);
        for (const QString &old : beforeFiles)
            files.removeAll(old);
        QCOMPARE(files.size(), 1);
        const Probe local = probe(recordFolder + "/" + files[0]);
        QVERIFY2(local.ok, qPrintable(local.error));
        QCOMPARE(local.codecs, (QStringList{"video:h264", "audio:aac"}));
        QVERIFY2(local.duration > 2.0, qPrintable(QString::number(local.duration)));
        QStringList received = rtmp.recordings();
        for (const QString &old : beforeReceived)
            received.removeAll(old);
        QCOMPARE(received.size(), 1);
        const Probe remote = probe(received[0]);
        QVERIFY2(remote.ok, qPrintable(remote.error));
        QVERIFY(remote.codecs.contains("video:h264"));

        auto *bridge = login->findChild<LoginWindowDelegate *>();
        QVERIFY(bridge);
        QMetaObject::invokeMethod(bridge, "openLiveWindow", Q_ARG(QString, QStringLiteral("初二数学·一次函数")),
                                  Q_ARG(qlonglong, 1797332400), Q_ARG(QJsonValue, QJsonValue(3101)), Q_ARG(bool, false));
        QTRY_VERIFY_WITH_TIMEOUT(LiveWindow::open(), 30000);
        window = LiveWindow::open();
        QVERIFY(window->startedUp());
        QVERIFY(QTest::qWaitForWindowExposed(window));
        QCOMPARE(streamButtons(), idle());
        QCOMPARE(recordStates(), QString("0 0"));
        QCOMPARE(clock(), QString("未上课 00:00:00"));
    }

    // The window closes while the output still connects: no hang, no crash,
    // the sign-in window comes back.
    void closeWhileConnecting()
    {
        QTcpServer silent;
        QVERIFY2(silenceServer(silent), qPrintable(silent.errorString()));
        pressStream();
        QTRY_VERIFY_WITH_TIMEOUT(silent.hasPendingConnections(), 10000);
        QCOMPARE(streamButtons(), connecting());
        QElapsedTimer closing;
        closing.start();
        window->reallyClose();
        QTRY_VERIFY_WITH_TIMEOUT(!window, 15000);
        QVERIFY2(closing.elapsed() < 8000, qPrintable(QString::number(closing.elapsed())));
        QTRY_VERIFY(login && login->isVisible());
        silent.close();
    }

    void cleanupTestCase()
    {
        QVERIFY(studiotest::closeClassWindow(window));
        // The stream key never reaches the log.
        for (const QString &line : log.lines())
            QVERIFY2(!line.contains("sign="), qPrintable(line));
        QVERIFY(studiotest::closeSignIn(login));
    }
};

int main(int argc, char **argv)
{
    studiotest::prepareStudioProcess();

    // A fresh configuration, web profile and record folder for this run.
    QTemporaryDir home;
    studiotest::useFreshHome(home.path());
    const QString recordFolder = home.path() + "/records";
    QDir().mkpath(recordFolder);

    studiotest::AutoClassServers servers;
    if (!servers.start())
        return 1;

    // The window's "basic.ini": recordings into our folder, and a lost
    // server given up after two quick retries.
    if (!studiotest::writeBasicIni(
            home.path(), QString("[AdvOut]\nRecFilePath=%1\n\n[Output]\nReconnect=true\nRetryDelay=2\nMaxRetries=2\n")
                             .arg(recordFolder)))
        return 1;

    return studiotest::runInStudio<TestLiveWindowLive>(argc, argv, *servers.platform, servers.rtmp, recordFolder);
}

#include "test_livewindow_live.moc"
