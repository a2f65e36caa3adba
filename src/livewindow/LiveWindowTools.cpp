// The class window's stream and record controls, class clock and side
// windows.

#include "EngineSetup.h"
#include "LiveWindow.h"
#include "scene/RecordFileName.h"
#include "PopupPlacement.h"
#include "widgets/PromptDialog.h"
#include "app/Paths.h"
#include "app/Settings.h"
#include "app/ZentaApp.h"
#include "scene/BasicOutputHandler.h"
#include "scene/MonitorPreview.h"
#include "scene/SceneTabBar.h"
#include "tools/LiveBar.h"
#include "tools/LiveStatusPresenter.h"
#include "tools/RecordButton.h"
#include "tools/VideoCallWindow.h"
#include "widgets/BaseDialog.h"
#include "widgets/BaseMenu.h"
#include "app/LocaleQText.h"

#include "tools/ChatWindow.h"
#include "tools/LoginWindow.h"

#include <QDateTime>
#include <QDir>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QThread>
#include <QWindow>
#include <QTimeZone>
#include <QTimer>
#include <QToolButton>

#include <util/platform.h>

namespace {

// Sets the main window's stream button and, if there is a live bar, its twin to one state, so the
// two can't disagree. setChecked does not emit clicked, so calling this from the click handler
// does not start it again.
void setStreamButtons(LiveWindow *window, bool enabled, bool checked, const QString &text)
{
    QList<QPushButton *> buttons{window->streamButton};
    if (window->liveBar)
        buttons.append(window->liveBar->streamButton);
    for (QPushButton *button : buttons) {
        button->setEnabled(enabled);
        button->setChecked(checked);
        button->setText(text);
    }
}

// The states used here are 0 for stopped, 1 for recording and 2 for paused. showRecordMenu gets
// the same numbers back when a record button is clicked.
void setRecordState(LiveWindow *window, int state)
{
    window->recordButton->setState(state);
    if (window->liveBar)
        window->liveBar->recordButton->setState(state);
}

} // namespace

// ---- stream --------------------------------------------------------------

void LiveWindow::on_streamButton_clicked(bool)
{
    // With no handler there is nothing to start. The click has already toggled the checkable
    // button, so it is put back to unchecked after the prompt.
    if (!handler) {
        showErrorPrompt(localeQText("Output.StreamUnavailable"));
        setStreamButtons(this, true, false, localeQText("ControlBar.StartStreaming"));
        return;
    }
    // One button both starts and stops. The choice rests on liveState and not on the checked flag,
    // which the click has already flipped and which this slot ignores.
    if (liveState.streamInProgress()) {
        if (liveState.streamConnecting()) {
            // Nothing has been sent yet: the handler ends the attempt at once
            // and its stop report brings the buttons back.
            handler->stopStream(false);
            return;
        }
        // The click has unchecked the button, but the stream runs on until its stop report
        // arrives, so the button is checked again with its text unchanged.
        setStreamButtons(this, true, true, streamButton->text());
        // The argument is false for a first request and true when a stop is already under way, so
        // a second click asks for more than the first did.
        handler->stopStream(liveState.streamStopping());
        return;
    }
    // Both ids stay -1 when there is no login window, and the report is still sent with them.
    int jid = -1, uid = -1;
    if (LoginWindow *login = LoginWindow::current()) {
        jid = login->jiGouId;
        uid = login->userId;
    }
    const QString stream = streamName;
    // Tracked by the application, which aborts it at exit.
    if (ZentaApp *app = zentaApp()) {
        // The job gets copies of the ids and the stream name, because it runs in the background
        // and must not read this window's members from there.
        app->runInBackground(
            [app, jid, uid, stream](const RequestAbort &abort) { app->reportMachineInfo(jid, uid, stream, &abort); });
    }

    if (!handler->setupStream(streamService)) {
        showStreamStartFailed();
        // The click has checked the button; nothing runs.
        setStreamButtons(this, true, false, localeQText("ControlBar.StartStreaming"));
        return;
    }
    // Set up between setupStream and startStream, so that the watch is already on the output when
    // it begins to connect.
    liveState.watchReconnects(handler->streamOut);
    // Disabled while the start is being tried, so a second click can't begin another one.
    // streamStarted or streamStopped enables the buttons again.
    setStreamButtons(this, false, false, localeQText("ControlBar.Connecting"));
    if (!handler->startStream(streamService)) {
        showStreamStartFailed();
        setStreamButtons(this, true, false, localeQText("ControlBar.StartStreaming"));
        return;
    }
    // Accepted does not mean connected: the class clock and the stop text wait for streamStarted.
    liveState.onStreamStartAccepted();
}

// For a start refused before the output could report a code of its own. The handler's last error
// goes along, or an empty text when there is no handler.
void LiveWindow::showStreamStartFailed()
{
    showStreamStartFailed(engine::streamStartRefused, handler ? handler->lastStreamError : std::string());
}

void LiveWindow::showStreamStartFailed(int code, const std::string &error)
{
    // The teacher reads what to do in the interface's language; the output's
    // own words (English, an address) go to the log only. An error that is
    // a text key is the teacher's already.
    if (!error.empty())
        blog(LOG_WARNING, "The stream did not start (code %d): %s", code, error.c_str());
    QString text = localeQText(engine::streamFailureKey(code));
    // A lookup that gives back the key unchanged counts as not translated. An error that is a
    // known text key therefore replaces the general message, while a raw error text leaves it in
    // place.
    if (code == engine::streamStartRefused && !error.empty()) {
        const QString translated = localeQText(error.c_str());
        if (translated != QString::fromStdString(error))
            text = translated;
    }
    QMessageBox::critical(this, localeQText("Output.StartStreamFailed"), text, QMessageBox::Ok);
}

void LiveWindow::streamStarted()
{
    // The state changes first, because updateMonitorPreviewTitle reads streamInProgress from it.
    liveState.onStreamStarted();
    setStreamButtons(this, true, true, localeQText("ControlBar.StopStreaming"));
    if (monitorPreview)
        updateMonitorPreviewTitle();
    // A new timer for each stream, so the clock begins at zero. A non-null classElapsed is also
    // the sign that the class clock runs, which updateElapsedClassTime and streamStopped test.
    classElapsed = std::make_unique<QElapsedTimer>();
    classElapsed->start();
    resetClassTimeLabelText();
    classTimer->start(100);
    if (ZentaApp *app = zentaApp()) {
        try {
            app->globalConfig.set("Misc", "LastStreamTime", currentTimeString().toStdString());
            app->globalConfig.save("tmp", "");
        } catch (const std::exception &e) {
            // Only the time of the last stream is lost; the class goes on.
            classSettings.tellNotSaved(e);
        }
    }
}

// Changes the words alone and leaves the buttons enabled and checked, so that a further click can
// still reach stopStream.
void LiveWindow::streamStopping()
{
    QList<QPushButton *> buttons{streamButton};
    if (liveBar)
        buttons.append(liveBar->streamButton);
    for (QPushButton *button : buttons)
        button->setText(localeQText("ControlBar.Stopping"));
    // Both go before the stop is complete: with classElapsed empty, updateElapsedClassTime returns
    // at once and can't write the running clock over the stopping text.
    classTimer->stop();
    classElapsed.reset();
    liveState.onStreamStopping();
}

void LiveWindow::streamStopped(int code, const QString &lastError)
{
    // Must come before the title update, which reads the new state. The result tells a connection
    // that failed from a stream that ended, and the error prompt depends on it.
    const bool connectFailed = liveState.onStreamStopped(code);
    if (statusPresenter)
        statusPresenter->setReconnecting(false);
    setStreamButtons(this, true, false, localeQText("ControlBar.StartStreaming"));
    // Still running when the stream ended without passing through streamStopping, for example when
    // the output stopped by itself.
    if (classTimer->isActive() || classElapsed) {
        classTimer->stop();
        classElapsed.reset();
    }
    resetClassTimeLabelText();
    if (monitorPreview)
        updateMonitorPreviewTitle();
    // Left to the end because the message box blocks until it is closed. By then the buttons,
    // clock and title already show the stopped state.
    if (connectFailed)
        showStreamStartFailed(code, lastError.toStdString());
}

void LiveWindow::resetClassTimeLabelText()
{
    if (!liveBar)
        return;
    liveBar->classTimeLabel->setText(localeQText("LiveBar.ClassIdle") + QStringLiteral(" 00:00:00"));
}

void LiveWindow::updateElapsedClassTime()
{
    if (!classElapsed)
        return;
    // The elapsed milliseconds are read as a time of day counted from midnight UTC: 3725000 ms
    // gives 01:02:05. In local time the zone's offset would be added to the clock.
    const QString elapsed =
        QDateTime::fromMSecsSinceEpoch(classElapsed->elapsed(), Qt::UTC).toString("hh:mm:ss");
    // The same words as the live bar's button.
    const char *state = liveState.streamReconnecting() ? "ControlBar.Reconnecting" : "ControlBar.StopStreaming";
    streamButton->setText(localeQText(state) + QLatin1Char(' ') + elapsed);
    if (liveBar)
        liveBar->classTimeLabel->setText(localeQText("LiveBar.ClassOn") + QLatin1Char(' ') + elapsed);
}

// ---- record --------------------------------------------------------------

void LiveWindow::startRecord()
{
    // Asked again while a recording runs or is still stopping, this does nothing and shows no
    // message.
    if (!handler || liveState.recordStopping() || handler->recordActive())
        return;
    const IniConfig &config = classSettings.config();
    // Looked up just to check it before the start, since startRecord takes no folder. Advanced
    // mode with RecType FFmpeg reads FFFilePath and with other types RecFilePath; outside Advanced
    // mode it is SimpleOutput's FilePath.
    std::string folder;
    if (config.get<std::string>("Output", "Mode") == "Advanced")
        folder = config.get<std::string>(
            "AdvOut", config.get<std::string>("AdvOut", "RecType") == "FFmpeg" ? "FFFilePath" : "RecFilePath");
    else
        folder = config.get<std::string>("SimpleOutput", "FilePath");
    if (!QDir(QString::fromStdString(folder)).exists()) {
        QMessageBox::critical(this, localeQText("Output.BadPath.Title"), localeQText("Output.BadPath.Text"), QMessageBox::Ok);
        return;
    }
    if (!recordFolderHasSpace(folder)) {
        QMessageBox::critical(this, localeQText("Output.RecordNoSpace.Title"), localeQText("Output.RecordNoSpace.Msg"),
                              QMessageBox::Ok);
        return;
    }
    // An exception must not travel out through Qt's signal delivery, so it ends here as a message.
    // The record buttons are left alone, as they change in recordStarted.
    try {
        handler->startRecord();
    } catch (const std::exception &e) {
        QMessageBox::critical(this, "start record failed", QString::fromUtf8(e.what()), QMessageBox::Ok);
    }
}

// Only asks for the stop. The buttons go back to stopped in recordStopped, when the output has
// reported its end.
void LiveWindow::stopRecord()
{
    if (!handler || liveState.recordStopping())
        return;
    if (handler->recordActive())
        handler->stopRecord(false);
}

void LiveWindow::pauseRecord(bool pause)
{
    if (!handler || !handler->recordOut)
        return;
    // The buttons follow the handler's answer, so a refused pause leaves them as they were.
    if (handler->pauseRecord(pause))
        setRecordState(this, pause ? 2 : 1);
}

void LiveWindow::recordStarted()
{
    setRecordState(this, 1);
    liveState.onRecordStarted();
    updateMonitorPreviewTitle();
}

void LiveWindow::recordStopping()
{
    liveState.onRecordStopping();
}

void LiveWindow::recordStopped(int code, const QString &lastError)
{
    setRecordState(this, 0);
    recordButton->setText(localeQText("ControlBar.StartRecording"));
    if (liveBar)
        liveBar->recordButton->setText(localeQText("ControlBar.StartRecording"));
    liveState.onRecordStopped();
    updateMonitorPreviewTitle();
    // Shown after the buttons and the state are back to stopped, so a new recording can be started
    // whatever the prompt says.
    if (code != OBS_OUTPUT_SUCCESS)
        showRecordingFailed(code, lastError);
}

// A recording that stopped by itself: what was recorded stays in its file,
// and the teacher is told where it is.
void LiveWindow::showRecordingFailed(int code, const QString &lastError)
{
    blog(LOG_WARNING, "Recording stopped with code %d: %s", code, lastError.toUtf8().constData());
    QString reason;
    switch (code) {
    case OBS_OUTPUT_NO_SPACE:
        reason = localeQText("Output.RecordStopped.NoSpace");
        break;
    case OBS_OUTPUT_ENCODE_ERROR:
        reason = localeQText("Output.RecordStopped.Encode");
        break;
    case OBS_OUTPUT_ERROR:
        reason = localeQText("Output.RecordStopped.Write");
        break;
    default:
        reason = localeQText("Output.RecordStopped.Unknown");
        break;
    }
    QString path;
    if (handler && handler->recordOut) {
        // obs_output_get_settings returns a counted reference, which the wrapper releases at the
        // end of the block. The strings are copied into path before that.
        OBSDataAutoRelease settings = obs_output_get_settings(handler->recordOut);
        path = QString::fromUtf8(obs_data_get_string(settings, "path"));
        // Some outputs keep their file under "url" instead of "path". If both are empty the
        // message leaves out the place.
        if (path.isEmpty())
            path = QString::fromUtf8(obs_data_get_string(settings, "url"));
    }
    QString text = localeQText("Output.RecordStopped").arg(reason);
    if (!path.isEmpty())
        text += localeQText("Output.RecordStopped.SavedAt").arg(QDir::toNativeSeparators(path));
    // While the desktop is shared the prompt belongs to the live bar, if there is one. The casts
    // give both branches the same type, which the conditional operator needs.
    QWidget *parent =
        desktopShare.sharing() && liveBar ? static_cast<QWidget *>(liveBar) : static_cast<QWidget *>(this);
    BaseDialog *prompt = showPromptDialog(parent, text, localeQText("General.Prompts.XSWL"), true);
    prompt->setObjectName("recordingFailedDialog");
}

// ---- reconnecting stream ---------------------------------------------------

void LiveWindow::streamReconnecting()
{
    // A report that liveState does not accept changes nothing on screen.
    if (!liveState.onReconnecting())
        return;
    streamButton->setText(localeQText("ControlBar.Reconnecting") + QStringLiteral("..."));
    if (liveBar)
        liveBar->streamButton->setText(localeQText("ControlBar.Reconnecting") + QStringLiteral("..."));
    if (statusPresenter)
        statusPresenter->setReconnecting(true);
}

void LiveWindow::streamReconnected()
{
    if (!liveState.onReconnected())
        return;
    // The stop text comes back only if the stream still runs. The reconnecting mark below is
    // cleared in either case.
    if (liveState.streamInProgress())
        setStreamButtons(this, true, true, localeQText("ControlBar.StopStreaming"));
    if (statusPresenter)
        statusPresenter->setReconnecting(false);
}

void LiveWindow::onRecordButtonClicked(int state)
{
    showRecordMenu(state, recordButton, recordMenu, false);
}

void LiveWindow::onLiveBarRecordButtonClicked(int state)
{
    if (!liveBar)
        return;
    showRecordMenu(state, liveBar->recordButton, liveBar->recordMenu, true);
}

// Stopped: start recording. Recording or paused: the menu with pause (or
// resume) and stop, above the main bar's button or below the live bar's.
void LiveWindow::showRecordMenu(int state, RecordButton *button, BaseMenu *menu, bool below)
{
    if (state == 0) {
        startRecord();
        return;
    }
    if ((state != 1 && state != 2) || liveState.recordStopping() || !button || !menu)
        return;
    QAction *shown = state == 1 ? pauseRecordingAction : unpauseRecordingAction;
    QAction *hidden = state == 1 ? unpauseRecordingAction : pauseRecordingAction;
    // Both record menus share the same actions. Removing an absent action does nothing and
    // inserting a present one moves it, so opening the menu repeatedly leaves one pause or resume
    // entry above stop.
    menu->removeAction(hidden);
    menu->insertAction(stopRecordingAction, shown);
    // The entries have just changed, so the menu gets its new size before it is handed over for
    // placing.
    menu->adjustSize();
    menu->popup(below ? popupPositionFor(button, menu, 2, 20, 4) : popupPositionFor(button, menu, 0, 18, -4));
}

// ---- documents, side windows ------------------------------------------------

void LiveWindow::on_previewButton_clicked(bool checked)
{
    // The main window's button acts as a push button: a click on it while
    // the preview is open closes the preview.
    const bool fromMainButton = sender() == previewButton;
    previewButton->setChecked(false);
    QToolButton *barButton = liveBar ? liveBar->previewButton : nullptr;
    // With the preview open, a click on the main button closes it whatever its checked state,
    // while the live bar's button closes it when unchecked.
    if (monitorPreview) {
        if (!checked || fromMainButton)
            monitorPreview->close();
        return;
    }
    OBSScene scene = activeScene(false);
    // Created without a parent, so it is a window of its own. It deletes itself on close, and the
    // connection to this window's closed signal below ends it along with the class window.
    auto *preview = new MonitorPreview(OBSSource(obs_scene_get_source(scene)), nullptr);
    preview->setAttribute(Qt::WA_DeleteOnClose);
    monitorPreview = preview;
    updateMonitorPreviewTitle();
    connect(preview, &BaseWindow::closed, this, [this]() {
        previewButton->setChecked(false);
        if (liveBar) {
            liveBar->previewButton->setChecked(false);
        }
    });
    connect(this, &BaseWindow::closed, preview, &QWidget::close);
    preview->adjustSize();
    // The live bar's screen is preferred, but its windowHandle is null until the bar has a native
    // window. With a bar 60 high on a screen whose free area starts at 0,0 the preview goes to
    // 40,80.
    QScreen *screen = liveBar && liveBar->windowHandle() ? liveBar->windowHandle()->screen() : this->screen();
    const QRect available = screen ? screen->availableGeometry() : QRect();
    preview->move(available.left() + 40, available.top() + 20 + (liveBar ? liveBar->height() : 0));
    preview->show();
    if (barButton)
        barButton->setChecked(true);
}

void LiveWindow::updateMonitorPreviewTitle()
{
    // Callers may come here without a preview, as recordStarted and recordStopped do.
    if (!monitorPreview)
        return;
    // The window's own stream state: libobs still calls the output active
    // when its stop report arrives.
    const bool live = liveState.streamInProgress() ||
                      (handler && (handler->recordRunning || handler->delayRunning || handler->replayBufferRunning));
    const QString state = localeQText(live ? "MonitorPreview.Title.Living" : "MonitorPreview.Title.Idling");
    const QString kind =
        localeQText(desktopShare.sharing() ? "MonitorPreview.Title.Desktop" : "MonitorPreview.Title.Scene");
    monitorPreview->setTitle(QString("%1 - %2").arg(state, kind));
}
