// The class window's side windows: the class chat, the device check, the
// share page, the course-document page and the settings window.

#include "LiveWindow.h"
#include "app/Settings.h"
#include "app/ZentaApp.h"
#include "tools/ChatWindow.h"
#include "tools/DeviceCheckWindow.h"
#include "tools/DocumentWindow.h"
#include "tools/SettingsWindow.h"
#include "tools/ShareWindow.h"
#include "tools/VideoCallWindow.h"
#include "widgets/LoginWindow.h"

void LiveWindow::openDocumentWindow()
{
    if (documentWindow) {
        documentWindow->showNormal();
        documentWindow->activateWindow();
        return;
    }
    auto *window = new DocumentWindow(nullptr);
    window->setAttribute(Qt::WA_DeleteOnClose);
    documentWindow = window;
    window->installEventFilter(this);
    connect(window, &DocumentWindow::documentApplied, this, &LiveWindow::fetchDocumentImages);
    connect(this, &BaseWindow::closed, window, [window]() {
        window->setReallyClosing(true);
        window->close();
    });
    window->load(teacherWebBase() + "courseware");
    window->show();
}

void LiveWindow::on_chatButton_clicked(bool)
{
    ZentaApp *app = zentaApp();
    LoginWindow *login = app ? app->loginWindow() : nullptr;
    if (QWidget *chat = login ? login->chatWindow.data() : nullptr) {
        chat->showNormal();
        chat->raise();
        chat->activateWindow();
    }
}

void LiveWindow::on_shareButton_clicked(bool)
{
    if (shareWindow) {
        shareWindow->showNormal();
        shareWindow->activateWindow();
        return;
    }
    const QString route = openClass ? QString("OpenClass_share/%1").arg(classId) : QString("share/%1").arg(classId);
    auto *window = new ShareWindow(teacherWebBase() + route, this);
    window->setAttribute(Qt::WA_DeleteOnClose);
    shareWindow = window;
    connect(this, &BaseWindow::closed, window, &QWidget::close);
    window->show();
}

void LiveWindow::on_deviceCheckButton_clicked(bool)
{
    if (videoCallWindow && videoCallWindow->isInRoom()) {
        showErrorPrompt(QStringLiteral("连麦过程中无法进行设备检测"));
        return;
    }
    if (deviceCheckWindow) {
        deviceCheckWindow->showNormal();
        deviceCheckWindow->activateWindow();
        return;
    }
    auto *window = new DeviceCheckWindow(teacherWebBase() + "deviceCheck", this);
    window->setAttribute(Qt::WA_DeleteOnClose);
    deviceCheckWindow = window;
    connect(this, &BaseWindow::closed, window, &QWidget::close);
    window->show();
}

void LiveWindow::openSettingsWindow(QWidget *parent, bool)
{
    auto *settings = new SettingsWindow(parent);
    settings->setAttribute(Qt::WA_DeleteOnClose);
    settings->adjustSize();
    settings->show();
}
