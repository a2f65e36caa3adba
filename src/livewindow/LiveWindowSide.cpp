// The class window's side windows: the class chat, the device check, the
// share page, the course-document page and the settings window.

#include "LiveWindow.h"
#include "app/LocaleQText.h"
#include "PopupPlacement.h"
#include "app/Http.h"
#include "app/Paths.h"
#include "app/Settings.h"
#include "app/ZentaApp.h"
#include "tools/ChatWindow.h"
#include "tools/DeviceCheckWindow.h"
#include "tools/DocumentWindow.h"
#include "tools/LiveBar.h"
#include "tools/SettingsWindow.h"
#include "tools/ShareWindow.h"
#include "tools/VideoCallWindow.h"
#include "tools/LoginWindow.h"
#include "widgets/QtWrappers.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPushButton>
#include <QToolButton>
#include <QScreen>
#include <QStandardPaths>
#include <QStyle>
#include <QWebEngineDownloadItem>

#include <memory>
#include <stdexcept>

namespace {

// A side window that exists comes back instead of a second one.
void reuseWindow(QWidget *window)
{
    // Takes away just the minimized flag, so a window that was maximized before it was minimized
    // comes back maximized.
    if (window->windowState() & Qt::WindowMinimized)
        window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
    if (window->isHidden())
        window->show();
    window->raise();
    window->activateWindow();
}

QToolButton *liveBarChatButton(LiveWindow *window)
{
    // Null when there is no live bar, which setChatButtonShown takes as nothing to update.
    return window->liveBar ? window->liveBar->chatButton : nullptr;
}

void setChatButtonShown(LiveWindow *window, bool shown)
{
    if (QToolButton *button = liveBarChatButton(window)) {
        button->setChecked(shown);
        button->setIcon(QIcon(QStringLiteral("images/live_bar_chat_%1.svg").arg(shown ? 1 : 0)));
    }
}

} // namespace

// Brings back the chat window remembered by the login window, or opens a new one. For a window
// that comes back, switchMenu has no effect, as it is passed to the constructor alone.
void showChatWindow(LiveWindow *window, int switchMenu)
{
    LoginWindow *login = LoginWindow::current();
    if (login && login->chatWindow) {
        setChatButtonShown(window, true);
        reuseWindow(login->chatWindow);
        return;
    }

    ChatWindow *chat = nullptr;
    // The constructor can throw. In that case nothing has been stored or connected yet, and the
    // chat button has not been marked as shown.
    try {
        chat = new ChatWindow(window->classId, switchMenu, window->openClass, nullptr);
    } catch (const std::exception &error) {
        qWarning("Cannot open the chat window: %s", error.what());
        window->showErrorPrompt(localeQText("LiveWindow.Tips.ChatFailed"));
        return;
    }
    if (login)
        login->chatWindow = chat;
    chat->setAttribute(Qt::WA_DeleteOnClose);
    chat->installEventFilter(window);
    // The chat has no parent, so closing the class window would leave it open without this
    // connection.
    QObject::connect(window, &BaseWindow::closed, chat, &QWidget::close);
    // The class window is the context object, so the lambda is not called once that window has
    // been destroyed.
    QObject::connect(chat, &BaseWindow::closed, window, [window]() { setChatButtonShown(window, false); });
    setChatButtonShown(window, true);

    moveToScreenCorner(chat);
    chat->show();
}

void LiveWindow::on_chatButton_clicked(bool)
{
    showChatWindow(this, 7);
}

// Refused during a call. A window already open is reused before the cameras are hidden, so each
// hiding is matched by one release when the window closes.
void LiveWindow::on_deviceCheckButton_clicked(bool)
{
    if (videoCallWindow && videoCallWindow->isInRoom()) {
        showErrorPrompt(localeQText("LiveWindow.Tips.NoDeviceCheckInCall"));
        return;
    }
    if (deviceCheckWindow) {
        reuseWindow(deviceCheckWindow);
        return;
    }
    // The page opens the cameras itself.
    hideAllCameras(true);
    auto *window = new DeviceCheckWindow(teacherWebBase() + QStringLiteral("testingDevice"), this);
    window->setAttribute(Qt::WA_DeleteOnClose);
    deviceCheckWindow = window;
    // Tied to closed and not to accepted, so the cameras come back however the check ends.
    connect(window, &BaseWindow::closed, this, [this]() { hideAllCameras(false); });
    connect(window, &DeviceCheckWindow::accepted, this, []() { qInfo("Device check finished"); });
    connect(this, &BaseWindow::closed, window, &QWidget::close);
    centreWindowOn(window, this);
    window->show();
}

void LiveWindow::on_shareButton_clicked(bool)
{
    if (shareWindow) {
        reuseWindow(shareWindow);
        return;
    }
    // Builds the page address from the class and its type. Class 42 as an open class gives
    // "liveShare?id=42&course_type=2"; another class gets type 1.
    const QString route = QStringLiteral("liveShare?id=%1&course_type=%2").arg(classId).arg(openClass ? 2 : 1);
    auto *window = new ShareWindow(teacherWebBase() + route, this);
    window->setAttribute(Qt::WA_DeleteOnClose);
    shareWindow = window;
    // Direct: the download must be accepted while it is being requested.
    connect(window, &ShareWindow::downloadRequested, this, &LiveWindow::saveShareImage, Qt::DirectConnection);
    connect(this, &BaseWindow::closed, window, &QWidget::close);
    centreWindowOn(window, this);
    window->show();
}

// Asks where to store the image and accepts the download, with the size checked before and during
// the transfer. Qt drops a request that has not been accepted when its handler returns, so the
// choice of file has to be made within this call.
void LiveWindow::saveShareImage(QWebEngineDownloadItem *item)
{
    if (!item || item->state() != QWebEngineDownloadItem::DownloadRequested)
        return;
    // The share image is a picture: one that is larger than any picture the
    // studio takes is refused (before the teacher is asked where to put it,
    // when its size is known), and stopped once it grows past that.
    const QString tooLarge =
        localeQText("Share.ImageTooLarge").arg(maxImageAnswerBytes >> 20);
    // Qt reports -1 when the size is not known. That passes here, and the progress handler below
    // has to enforce the limit.
    if (item->totalBytes() > maxImageAnswerBytes) {
        item->cancel();
        showErrorPrompt(tooLarge);
        return;
    }
    const QStringList desktops = QStandardPaths::standardLocations(QStandardPaths::DesktopLocation);
    // The desktop, or the home folder where there is no desktop folder.
    const QString folder =
        !desktops.isEmpty() && QDir(desktops.first()).exists() ? desktops.first() : QDir::homePath();
    const QString suggested = QDir(folder).filePath(shareImageFileName(className));
    // The dialog belongs to the share page if that is still open, otherwise to the class window.
    QWidget *parent = shareWindow ? static_cast<QWidget *>(shareWindow.data()) : this;
    const QString path =
        saveFileDialog(parent, localeQText("ShareImage.SaveTitle"), suggested, QStringLiteral("PNG (*.png)"));
    if (path.isEmpty()) {
        item->cancel();
        return;
    }
    const QFileInfo target(path);
    // Folder and name are separate settings in Qt and can be changed just until the download is
    // accepted.
    item->setDownloadDirectory(target.absolutePath());
    item->setDownloadFileName(target.fileName());
    QPointer<LiveWindow> self(this);
    // Shared by the two handlers below, which outlive this method. It records that the size limit
    // caused the stop, and it keeps cancel() from being called again on later progress.
    auto overBound = std::make_shared<bool>(false);
    connect(item, &QWebEngineDownloadItem::downloadProgress, this, [item, overBound](qint64 received, qint64 total) {
        if (!*overBound && (received > maxImageAnswerBytes || total > maxImageAnswerBytes)) {
            *overBound = true;
            item->cancel();
        }
    });
    // finished also comes after a cancel or an interruption, so the state decides what is
    // reported. The size limit is checked first; otherwise a stop made for that reason would be
    // shown as an ordinary cancelled download.
    connect(item, &QWebEngineDownloadItem::finished, this, [self, item, path, overBound, tooLarge]() {
        if (!self)
            return;
        if (*overBound) {
            // Done before the stop reached it: what arrived goes too.
            if (item->state() == QWebEngineDownloadItem::DownloadCompleted)
                QFile::remove(path);
            self->showErrorPrompt(tooLarge);
            return;
        }
        if (item->state() == QWebEngineDownloadItem::DownloadCompleted) {
            qInfo("Share image saved to %s", qUtf8Printable(path));
            return;
        }
        // Qt supplies a text for an interruption. For the remaining case a text of our own says
        // that the download was cancelled.
        const QString reason = item->state() == QWebEngineDownloadItem::DownloadInterrupted
                                   ? item->interruptReasonString()
                                   : localeQText("ShareImage.Cancelled");
        self->showErrorPrompt(localeQText("ShareImage.SaveFailed").arg(reason));
    });
    // Comes last, after the target is set and both handlers are connected, so the transfer starts
    // with the size check in place.
    item->accept();
}

void LiveWindow::openDocumentWindow()
{
    // The window is built and connected once and then reused while it exists, so its connections
    // are not doubled on later calls.
    if (!documentWindow) {
        auto *window = new DocumentWindow(this);
        window->setAttribute(Qt::WA_DeleteOnClose);
        documentWindow = window;
        window->installEventFilter(this);
        connect(
            window, &DocumentWindow::documentApplied, window,
            [this](DocumentInfo info) { documentFetcher.start(info); }, Qt::DirectConnection);
        connect(&documentFetcher, &DocumentFetcher::progressChanged, window, &DocumentWindow::progressChanged);
        // The flag is set before close(), so the window's close handling can tell the end of the
        // class from an ordinary close.
        connect(this, &BaseWindow::closed, window, [window]() {
            window->setReallyClosing(true);
            window->close();
        });
        centreWindowOn(window, this);
    }
    // Serves the new window as well: it is still hidden at this point, and reuseWindow shows it.
    reuseWindow(documentWindow);
}

void LiveWindow::openSettingsWindow(QWidget *parent, bool centred)
{
    auto *settings = new SettingsWindow(parent);
    settings->setAttribute(Qt::WA_DeleteOnClose);
    // The size has to be settled first, because both placements below centre by it.
    settings->adjustSize();
    if (centred) {
        // On the screen of the live bar, which is all the teacher sees while
        // sharing the desktop.
        QWidget *bar = liveBar ? static_cast<QWidget *>(liveBar.data()) : parent;
        settings->setGeometry(
            QStyle::alignedRect(Qt::LeftToRight, Qt::AlignCenter, settings->size(), availableScreenArea(bar)));
    } else {
        // Placed over the parent when it is opened from an ordinary window and not from the live
        // bar.
        centreWindowOn(settings, parent);
    }
    settings->show();
}
