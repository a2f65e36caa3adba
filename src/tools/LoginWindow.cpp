#include "LoginWindow.h"

#include "widgets/PopupPlacement.h"
#include "widgets/UiText.h"
#include "app/Settings.h"
#include "app/WebBridge.h"
#include "app/ZentaApp.h"
#include "app/LocaleQText.h"
#include "tools/ChatWindow.h"

#include <QCloseEvent>
#include <QDesktopServices>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QUrl>
#include <QWebChannel>
#include <QWebEnginePage>

#include <climits>
#include <cmath>
#include <optional>

namespace {

// A class id as the page sent it: a JSON number that is a whole number, or
// a text of decimal digits, from 1 to INT_MAX.
std::optional<int> classIdFrom(const QJsonValue &value)
{
    if (value.isDouble()) {
        const double number = value.toDouble();
        if (number >= 1 && number <= INT_MAX && std::floor(number) == number)
            return int(number);
        return std::nullopt;
    }
    if (value.isString()) {
        const QString text = value.toString();
        if (text.isEmpty() || text.size() > 10)
            return std::nullopt;
        for (const QChar c : text)
            if (c < QLatin1Char('0') || c > QLatin1Char('9'))
                return std::nullopt;
        const qlonglong number = text.toLongLong();
        if (number >= 1 && number <= INT_MAX)
            return int(number);
    }
    return std::nullopt;
}

// The value as the page wrote it, for the log and the message.
QString shownValue(const QJsonValue &value)
{
    const QByteArray json = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    return QString::fromUtf8(json.mid(1, json.size() - 2)).left(40);
}

} // namespace

LoginWindowDelegate::LoginWindowDelegate(LoginWindow *window) : QObject(window), window(window) {}

void LoginWindowDelegate::resize(int width, int height)
{
    // The page grows the window after signing in: it stays centred.
    if (window->isMaximizeChecked())
        window->resize(width, height);
    else
        resizeAboutCentre(window, QSize(width, height));
}

void LoginWindowDelegate::setJiGouId(int jid)
{
    window->setJiGouId(jid);
}

void LoginWindowDelegate::setUserId(int uid)
{
    window->setUserId(uid);
}

void LoginWindowDelegate::openLiveWindow(QString className, qlonglong classTime, QJsonValue classId, bool openClass)
{
    const std::optional<int> id = classIdFrom(classId);
    if (!id) {
        qWarning("openLiveWindow: not a class id: %s", qUtf8Printable(shownValue(classId)));
        LoginWindow::showClassOpeningFailure(window, localeQText("ClassOpening.BadId").arg(shownValue(classId)));
        return;
    }
    emit window->openLiveWindow(className, classTime, *id, openClass);
}

void LoginWindowDelegate::openChatWindow(QJsonValue classId)
{
    const std::optional<int> id = classIdFrom(classId);
    if (!id) {
        qWarning("openChatWindow: not a class id: %s", qUtf8Printable(shownValue(classId)));
        return;
    }
    window->openChatWindow(*id);
}

LoginWindow::LoginWindow(QWidget *parent) : BaseWebpage(parent)
{
    const QString site = teacherWebBase();

    QScreen *s = screen() ? screen() : QGuiApplication::primaryScreen();
    if (s && s->availableGeometry().width() < 860)
        maximizeButton->click();

    setTitle(uiText("General.AppName"));
    setResizeable(true);
    setMinimumSize(860, 600);
    resize(860, 600);
    // In the middle of its screen (not shown yet, it has no window to centre
    // on); maximised on a narrow screen it keeps the screen's corner.
    if (!isMaximizeChecked())
        centreWindowOn(this, this);
    setPinnedButtonVisible(false);

    homePageButton = new QPushButton(uiText("LoginWindow.Homepage"), this);
    homePageButton->setObjectName(QStringLiteral("homePageButton"));
    homePageButton->setProperty("buttonType", QStringLiteral("TitleBarText"));
    homePageButton->setFixedHeight(32);
    homePageButton->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    homePageButton->setFocusPolicy(Qt::NoFocus);
    connect(homePageButton, &QPushButton::clicked, this, [site]() {
        QDesktopServices::openUrl(QUrl(site + QStringLiteral("switchSchool"), QUrl::TolerantMode));
    });
    insertTitleBarWidget(0, homePageButton);

    // The page reaches this and every other bridge object through the
    // application's channel (the page type attaches it for the platform's pages).
    registerBridge(QStringLiteral("loginWindow"), new LoginWindowDelegate(this));

    load(site);
}

LoginWindow *LoginWindow::current()
{
    ZentaApp *app = zentaApp();
    return app ? qobject_cast<LoginWindow *>(app->loginWindow()) : nullptr;
}

LoginWindow::~LoginWindow()
{
    *alive = false;
}

void LoginWindow::setJiGouId(int jid)
{
    jiGouId = jid;
    ZentaApp *app = zentaApp();
    if (!app)
        return;
    const int uid = userId;
    // The application aborts the report at exit instead of waiting for it.
    app->runInBackground([app, jid, uid](const RequestAbort &abort) { app->reportMachineInfo(jid, uid, QString(), &abort); });
}

void LoginWindow::setUserId(int uid)
{
    userId = uid;
}

void LoginWindow::openChatWindow(int classId)
{
    if (chatWindow) {
        chatWindow->switchClass(classId, true);
        return;
    }
    ChatWindow *chat = nullptr;
    try {
        chat = new ChatWindow(classId, 7, true, nullptr);
    } catch (const std::exception &e) {
        qWarning("Cannot open the chat window: %s", e.what());
        return;
    }
    chatWindow = chat;
    chat->setAttribute(Qt::WA_DeleteOnClose);
    chat->setProperty("createdByLoginWindow", true);
    connect(this, &BaseWindow::closed, chat, &QWidget::close);

    chat->resize(300, 600);
    moveToScreenCorner(chat);
    chat->show();
}

void LoginWindow::showClassOpeningFailure(QWidget *parent, const QString &reason)
{
    auto *box = new QMessageBox(QMessageBox::Critical, uiText("General.AppName"),
                                localeQText("ClassOpening.Failed").arg(reason), QMessageBox::Ok, parent);
    box->setObjectName("classWindowErrorBox");
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}

void LoginWindow::confirmClose()
{
    if (closeConfirmed)
        return;
    closeConfirmed = true;
    close();
}

namespace {
const QString removeReportLogScript = QStringLiteral("localStorage.removeItem('zt_reportLog');");
}

void LoginWindow::closeEvent(QCloseEvent *event)
{
    if (closeConfirmed) {
        BaseWebpage::closeEvent(event);
        return;
    }
    event->ignore();

    // The page keeps a report log in its local storage that must not survive
    // the session. A page that never answers (hung, or not loaded) must not
    // keep the window open: past the bound the log is removed without it.
    // The page answers even while the window is being destroyed (the page
    // goes with it): only a window still alive takes the answer.
    page->runJavaScript(removeReportLogScript, [this, alive = alive](const QVariant &) {
        if (*alive)
            confirmClose();
    });
    QTimer::singleShot(closeScriptTimeoutMs, this, &LoginWindow::removeReportLogWithoutThePage);
}

void LoginWindow::removeReportLogWithoutThePage()
{
    if (closeConfirmed || logRemover)
        return;
    // The storage belongs to the page's origin: an empty document of that
    // origin in a page of its own (a renderer other than the hung one)
    // reaches it.
    const QUrl origin = page->url().adjusted(QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment |
                                             QUrl::RemoveUserInfo);
    if (!isWebAddress(origin)) {
        confirmClose();
        return;
    }
    logRemover = new QWebEnginePage(page->profile(), this);
    connect(logRemover, &QWebEnginePage::loadFinished, this, [this, alive = alive](bool ok) {
        if (!ok) {
            confirmClose();
            return;
        }
        logRemover->runJavaScript(removeReportLogScript, [this, alive](const QVariant &) {
            if (*alive)
                confirmClose();
        });
    });
    logRemover->setHtml(QString(), origin.resolved(QUrl(QStringLiteral("/"))));
    QTimer::singleShot(closeScriptTimeoutMs, this, &LoginWindow::confirmClose);
}
