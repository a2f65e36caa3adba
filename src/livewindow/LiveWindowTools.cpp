// The class window's stream and record controls, class clock and side
// windows.

#include "LiveWindow.h"
#include "scene/RecordFileName.h"
#include "PopupPlacement.h"
#include "app/Paths.h"
#include "app/Settings.h"
#include "app/ZentaApp.h"
#include "scene/BasicOutputHandler.h"
#include "scene/MonitorPreview.h"
#include "scene/SceneTabBar.h"
#include "tools/LiveBar.h"
#include "tools/RecordButton.h"
#include "tools/VideoCallWindow.h"
#include "widgets/BaseMenu.h"
#include "livewindow/LocaleQText.h"

#include "tools/ChatWindow.h"
#include "widgets/LoginWindow.h"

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

#include <util/platform.h>

namespace {

void setStreamButtons(LiveWindow *window, bool enabled, bool checked, const QString &text)
{
    QList<QPushButton *> buttons{window->streamButton};
    if (window->liveBar) {
        if (auto *button = window->liveBar->findChild<QPushButton *>("streamButton"))
            buttons.append(button);
    }
    for (QPushButton *button : buttons) {
        button->setEnabled(enabled);
        button->setChecked(checked);
        button->setText(text);
    }
}

void setRecordState(LiveWindow *window, int state)
{
    window->recordButton->setState(state);
    if (window->liveBar) {
        if (auto *button = window->liveBar->findChild<RecordButton *>("recordButton"))
            button->setState(state);
    }
}

} // namespace

// ---- stream --------------------------------------------------------------

void LiveWindow::on_streamButton_clicked(bool)
{
    if (!handler) {
        showErrorPrompt(QStringLiteral("推流输出不可用"));
        setStreamButtons(this, true, false, localeQText("ControlBar.StartStreaming"));
        return;
    }
    if (streamInProgress) {
        if (streamConnecting) {
            // Nothing has been sent yet: the handler ends the attempt at once
            // and its stop report brings the buttons back.
            handler->stopStream(false);
            return;
        }
        setStreamButtons(this, true, true, streamButton->text());
        handler->stopStream(streamStoppingFlag);
        return;
    }
    int jid = -1, uid = -1;
    if (ZentaApp *app = zentaApp()) {
        if (LoginWindow *login = app->loginWindow()) {
            jid = login->jiGouId;
            uid = login->userId;
        }
    }
    const QString stream = streamName;
    // Tracked by the application, which aborts it at exit.
    if (ZentaApp *app = zentaApp()) {
        app->runInBackground(
            [app, jid, uid, stream](const RequestAbort &abort) { app->reportMachineInfo(jid, uid, stream, &abort); });
    }

    if (!handler->setupStream(streamService)) {
        showStreamStartFailed();
        // The click has checked the button; nothing runs.
        setStreamButtons(this, true, false, localeQText("ControlBar.StartStreaming"));
        return;
    }
    setStreamButtons(this, false, false, localeQText("ControlBar.Connecting"));
    if (!handler->startStream(streamService)) {
        showStreamStartFailed();
        setStreamButtons(this, true, false, localeQText("ControlBar.StartStreaming"));
        return;
    }
    streamInProgress = true;
    streamConnecting = true;
}

void LiveWindow::showStreamStartFailed()
{
    showStreamStartFailed(handler ? handler->lastStreamError : std::string());
}

void LiveWindow::showStreamStartFailed(const std::string &error)
{
    const QString text = error.empty() ? localeQText("Output.StartFailedGeneric") : localeQText(error.c_str());
    QMessageBox::critical(this, localeQText("Output.StartStreamFailed"), text, QMessageBox::Ok);
}

void LiveWindow::streamStarted()
{
    streamConnecting = false;
    setStreamButtons(this, true, true, localeQText("ControlBar.StopStreaming"));
    if (monitorPreview)
        updateMonitorPreviewTitle();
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
            blog(LOG_WARNING, "%s", e.what());
            if (!lastStreamTimeFailureShown) {
                lastStreamTimeFailureShown = true;
                showErrorPrompt(QStringLiteral("配置文件保存失败：%1").arg(QString::fromUtf8(e.what())));
            }
        }
    }
    streamStoppingFlag = false;
}

void LiveWindow::streamStopping()
{
    QList<QPushButton *> buttons{streamButton};
    if (liveBar) {
        if (auto *button = liveBar->findChild<QPushButton *>("streamButton"))
            buttons.append(button);
    }
    for (QPushButton *button : buttons)
        button->setText(localeQText("ControlBar.Stopping"));
    classTimer->stop();
    classElapsed.reset();
    streamStoppingFlag = true;
}

void LiveWindow::streamStopped(int code, QString lastError)
{
    // A stream that never went live because the connection failed is a
    // failed start; one stopped by the teacher or lost while live is not.
    const bool connectFailed = streamConnecting && code != OBS_OUTPUT_SUCCESS;
    streamInProgress = false;
    streamConnecting = false;
    setStreamButtons(this, true, false, localeQText("ControlBar.StartStreaming"));
    if (classTimer->isActive() || classElapsed) {
        classTimer->stop();
        classElapsed.reset();
    }
    resetClassTimeLabelText();
    if (monitorPreview)
        updateMonitorPreviewTitle();
    streamStoppingFlag = false;
    if (connectFailed)
        showStreamStartFailed(lastError.toStdString());
}

void LiveWindow::resetClassTimeLabelText()
{
    if (!liveBar)
        return;
    if (auto *label = liveBar->findChild<QLabel *>("classTimeLabel"))
        label->setText(QStringLiteral("未上课 00:00:00"));
}

void LiveWindow::updateElapsedClassTime()
{
    if (!classElapsed)
        return;
    const QString elapsed =
        QDateTime::fromMSecsSinceEpoch(classElapsed->elapsed(), Qt::UTC).toString("hh:mm:ss");
    streamButton->setText(QStringLiteral("停止 ") + elapsed);
    if (liveBar) {
        if (auto *label = liveBar->findChild<QLabel *>("classTimeLabel"))
            label->setText(QStringLiteral("上课中 ") + elapsed);
    }
}

// ---- record --------------------------------------------------------------

void LiveWindow::startRecord()
{
    if (!handler || recordStoppingFlag || handler->recordActive())
        return;
    std::string folder;
    if (windowConfig.get<std::string>("Output", "Mode") == "Advanced")
        folder = windowConfig.get<std::string>(
            "AdvOut", windowConfig.get<std::string>("AdvOut", "RecType") == "FFmpeg" ? "FFFilePath" : "RecFilePath");
    else
        folder = windowConfig.get<std::string>("SimpleOutput", "FilePath");
    if (!QDir(QString::fromStdString(folder)).exists()) {
        QMessageBox::critical(this, localeQText("Output.BadPath.Title"), localeQText("Output.BadPath.Text"), QMessageBox::Ok);
        return;
    }
    if (!recordFolderHasSpace(folder)) {
        QMessageBox::critical(this, localeQText("Output.RecordNoSpace.Title"), localeQText("Output.RecordNoSpace.Msg"),
                              QMessageBox::Ok);
        return;
    }
    try {
        handler->startRecord();
    } catch (const std::exception &e) {
        QMessageBox::critical(this, "start record failed", QString::fromUtf8(e.what()), QMessageBox::Ok);
    }
}

void LiveWindow::stopRecord()
{
    if (!handler || recordStoppingFlag)
        return;
    if (handler->recordActive())
        handler->stopRecord(false);
}

void LiveWindow::pauseRecord(bool pause)
{
    if (!handler || !handler->recordOut)
        return;
    if (obs_output_can_pause(handler->recordOut) && obs_output_pause(handler->recordOut, pause))
        setRecordState(this, pause ? 2 : 1);
}

void LiveWindow::recordStarted()
{
    setRecordState(this, 1);
    recordStoppingFlag = false;
    updateMonitorPreviewTitle();
}

void LiveWindow::recordStopping()
{
    recordStoppingFlag = true;
}

void LiveWindow::recordStopped(int, QString)
{
    setRecordState(this, 0);
    recordButton->setText(localeQText("ControlBar.StartRecording"));
    if (liveBar) {
        if (auto *button = liveBar->findChild<RecordButton *>("recordButton"))
            button->setText(localeQText("ControlBar.StartRecording"));
    }
    recordStoppingFlag = false;
    updateMonitorPreviewTitle();
}

void LiveWindow::onRecordButtonClicked(int state)
{
    showRecordMenu(state, recordButton, recordMenu, false);
}

void LiveWindow::onLiveBarRecordButtonClicked(int state)
{
    if (!liveBar)
        return;
    showRecordMenu(state, liveBar->findChild<RecordButton *>("recordButton"),
                   liveBar->findChild<BaseMenu *>("recordMenu"), true);
}

// Stopped: start recording. Recording or paused: the menu with pause (or
// resume) and stop, above the main bar's button or below the live bar's.
void LiveWindow::showRecordMenu(int state, RecordButton *button, BaseMenu *menu, bool below)
{
    if (state == 0) {
        startRecord();
        return;
    }
    if ((state != 1 && state != 2) || recordStoppingFlag || !button || !menu)
        return;
    QAction *shown = state == 1 ? pauseRecordingAction : unpauseRecordingAction;
    QAction *hidden = state == 1 ? unpauseRecordingAction : pauseRecordingAction;
    menu->removeAction(hidden);
    menu->insertAction(stopRecordingAction, shown);
    menu->adjustSize();
    menu->popup(below ? popupPositionFor(button, menu, 2, 20, 4) : popupPositionFor(button, menu, 0, 18, -4));
}

// ---- audio, share, documents, side windows -------------------------------

void LiveWindow::activateAudioSource(OBSSource) {}

void LiveWindow::addMonitor(bool) {}

void LiveWindow::changeDesktopRegion(QRect) {}

void LiveWindow::fetchDocumentImages(DocumentInfo) {}
void LiveWindow::addPPT(int) {}
void LiveWindow::loadPPT(OBSSource) {}
void LiveWindow::captureWhiteBoard() {}
void LiveWindow::generateWhiteImages() {}
void LiveWindow::removePPTInSource(int) {}

void LiveWindow::on_previewButton_clicked(bool checked)
{
    // The main window's button acts as a push button: a click on it while
    // the preview is open closes the preview.
    const bool fromMainButton = sender() == previewButton;
    previewButton->setChecked(false);
    QPushButton *barButton = liveBar ? liveBar->findChild<QPushButton *>("previewButton") : nullptr;
    if (monitorPreview) {
        if (!checked || fromMainButton)
            monitorPreview->close();
        return;
    }
    OBSScene scene = activeScene(false);
    auto *preview = new MonitorPreview(OBSSource(obs_scene_get_source(scene)), nullptr);
    preview->setAttribute(Qt::WA_DeleteOnClose);
    monitorPreview = preview;
    updateMonitorPreviewTitle();
    connect(preview, &BaseWindow::closed, this, [this]() {
        previewButton->setChecked(false);
        if (liveBar) {
            if (auto *button = liveBar->findChild<QPushButton *>("previewButton"))
                button->setChecked(false);
        }
    });
    connect(this, &BaseWindow::closed, preview, &QWidget::close);
    preview->adjustSize();
    QScreen *screen = liveBar && liveBar->windowHandle() ? liveBar->windowHandle()->screen() : this->screen();
    const QRect available = screen ? screen->availableGeometry() : QRect();
    preview->move(available.left() + 40, available.top() + 20 + (liveBar ? liveBar->height() : 0));
    preview->show();
    if (barButton)
        barButton->setChecked(true);
}

void LiveWindow::updateMonitorPreviewTitle()
{
    if (!monitorPreview)
        return;
    // The window's own stream state: libobs still calls the output active
    // when its stop report arrives.
    const bool live = streamInProgress ||
                      (handler && (handler->recordRunning || handler->delayRunning || handler->replayBufferRunning));
    const QString state = localeQText(live ? "MonitorPreview.Title.Living" : "MonitorPreview.Title.Idling");
    const QString kind = localeQText(desktopSharing ? "MonitorPreview.Title.Desktop" : "MonitorPreview.Title.Scene");
    monitorPreview->setTitle(QString("%1 - %2").arg(state, kind));
}

void LiveWindow::openLocalCameraPreview(bool) {}
void LiveWindow::openRemoteCameraPreview(bool) {}
