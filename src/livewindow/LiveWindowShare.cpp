// Desktop sharing: the live bar, the share-region frame and the share scene.

#include "LiveWindow.h"
#include "app/ZentaApp.h"
#include "livewindow/LocaleQText.h"
#include "tools/LiveBar.h"
#include "tools/RecordButton.h"
#include "tools/RegionWindow.h"
#include "tools/SettingsWindow.h"
#include "tools/VideoCallWindow.h"
#include "widgets/BaseMenu.h"

#include <QApplication>
#include <QDesktopWidget>
#include <QLabel>
#include <QPushButton>

void LiveWindow::buildLiveBar()
{
    liveBar = new LiveBar(nullptr);
    liveBar->setAttribute(Qt::WA_DeleteOnClose);
    liveBar->setObjectName("liveBar");
    resetClassTimeLabelText();

    auto *region = new RegionWindow(nullptr);
    liveBar->regionWindow = region;
    region->setObjectName("regionWindow");
    region->hide();

    if (auto *stream = liveBar->findChild<QPushButton *>("streamButton"))
        stream->setText(localeQText("ControlBar.StartStreaming"));
    if (auto *record = liveBar->findChild<RecordButton *>("recordButton"))
        record->setText(localeQText("ControlBar.StartRecording"));
    if (auto *menu = liveBar->findChild<BaseMenu *>("recordMenu"))
        menu->addAction(stopRecordingAction);
}

void LiveWindow::connectLiveBar()
{
    LiveBar *bar = liveBar;
    connect(bar, &LiveBar::requireNarrow, this, [this]() {
        if (!liveBar)
            return;
        const QRect available = QApplication::desktop()->availableGeometry(-1);
        liveBar->move((available.width() - liveBar->width()) / 2,
                      available.top() - (liveBar->height() / 10) * 9);
    });
    connect(bar, &LiveBar::requireExpand, this, [this]() {
        if (!liveBar)
            return;
        const QRect available = QApplication::desktop()->availableGeometry(-1);
        liveBar->move((available.width() - liveBar->width()) / 2, available.top());
    });
    connect(this, &BaseWindow::closed, bar, [bar]() {
        bar->reallyClosing = true;
        bar->close();
    });
    connect(bar->regionWindow, &RegionWindow::regionMoved, this, &LiveWindow::changeDesktopRegion);
    connect(this, &BaseWindow::closed, bar->regionWindow, &QObject::deleteLater);
    if (auto *button = bar->findChild<QPushButton *>("shareButton"))
        connect(button, &QPushButton::clicked, this, &LiveWindow::on_shareButton_clicked);
    if (auto *button = bar->findChild<QPushButton *>("videoCallButton")) {
        connect(button, &QPushButton::clicked, this, &LiveWindow::openVideoCallWindow);
        connect(button, &QPushButton::toggled, button, [button](bool checked) {
            button->setIcon(QIcon(QString("images/live_bar_video_call_%1.svg").arg(checked ? 1 : 0)));
        });
    }
    if (auto *button = bar->findChild<QPushButton *>("cameraButton")) {
        connect(button, &QPushButton::clicked, this, &LiveWindow::openLocalCameraPreview);
        connect(button, &QPushButton::toggled, this, [this, button](bool checked) {
            button->setIcon(QIcon(QString("images/live_bar_camera_%1.svg").arg(checked ? 1 : 0)));
            if (videoCallWindow)
                videoCallWindow->notifyLocalVideoMuted(!checked);
        });
    }
    if (auto *button = bar->findChild<QPushButton *>("previewButton")) {
        connect(button, &QPushButton::clicked, this, &LiveWindow::on_previewButton_clicked);
        connect(button, &QPushButton::toggled, button, [button](bool checked) {
            button->setIcon(QIcon(QString("images/live_bar_preview_%1.svg").arg(checked ? 1 : 0)));
        });
    }
    if (auto *button = bar->findChild<QPushButton *>("chatButton"))
        connect(button, &QPushButton::clicked, this, &LiveWindow::on_chatButton_clicked);
    if (auto *button = bar->findChild<QPushButton *>("streamButton"))
        connect(button, &QPushButton::clicked, this, &LiveWindow::on_streamButton_clicked);
    if (auto *button = bar->findChild<RecordButton *>("recordButton"))
        connect(button, &RecordButton::clicked, this, &LiveWindow::onLiveBarRecordButtonClicked);
    if (auto *button = bar->findChild<QPushButton *>("settingsButton"))
        connect(button, &QPushButton::clicked, this, [this]() {
            auto *settings = new SettingsWindow(liveBar);
            settings->setAttribute(Qt::WA_DeleteOnClose);
            settings->adjustSize();
            settings->show();
        });
}

void LiveWindow::addMonitor(bool) {}

void LiveWindow::changeDesktopRegion(QRect) {}
