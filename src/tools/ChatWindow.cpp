/*
 * Shows the chat page of one class and moves it to another class on request. Addresses go through
 * navigate(), which either queues them while a load is running, lets the page change its own hash,
 * or starts a full load. Each finished load injects the web channel scripts again and then follows
 * the queued address, so pageLoading and pendingUrl together decide when a switch takes effect.
 */
#include "ChatWindow.h"
#include "app/LocaleQText.h"

#include "app/Settings.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QWebEnginePage>
#include <stdexcept>
#include <utility>

namespace {

// Runs after every load: connects the page to its bridge and wraps
// window.resizeBy so that the page's own resizing also resizes this window.
const char bindingScript[] = R"JS(
(function () {
    if (typeof qt === 'undefined' || !qt.webChannelTransport || typeof QWebChannel === 'undefined')
        return;
    window.webChannel = new QWebChannel(qt.webChannelTransport, function (channel) {
        window.qtsideSelf = channel.objects.chatWindow;
        if (!window.realResizeBy)
            window.realResizeBy = window.resizeBy;
        window.resizeBy = function (xDelta, yDelta) {
            if (window.qtsideSelf)
                window.qtsideSelf.resizeBy(xDelta, yDelta);
            window.realResizeBy(xDelta, yDelta);
        };
    });
})();
)JS";

} // namespace

ChatWindowDelegate::ChatWindowDelegate(ChatWindow *window) : QObject(window), window(window) {}

void ChatWindowDelegate::resizeBy(int width, int height)
{
    // The arguments are differences, not sizes: (0, 50) takes a 300x674 window to 300x724. The
    // minimum size still holds, so (0, -500) stops at a height of 270.
    window->resize(window->width() + width, window->height() + height);
}

QString ChatWindow::chatUrl(int id, int switchMenu, bool openClass)
{
    const QString route = openClass
                              ? QStringLiteral("OpenClass_openClassLive/%1?switchMenu=%2").arg(id).arg(switchMenu)
                              : QStringLiteral("charRoom?correlation_id=%1&switchMenu=%2").arg(id).arg(switchMenu);
    return teacherWebBase() + route;
}

ChatWindow::ChatWindow(int id, int switchMenu, bool openClass, QWidget *parent)
    : BaseWebpage(parent), id(id), openClass(openClass)
{
    setTitle(localeQText("ChatWindow.Title"));
    resize(300, 674);
    setMinimumSize(300, 270);

    const QString url = chatUrl(id, switchMenu, openClass);
    qDebug("chatUrl: %s", qUtf8Printable(url));

    QFile script(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
    if (!script.open(QIODevice::ReadOnly))
        throw std::runtime_error("Couldn't load Qt's QWebChannel API!");
    webChannelScript = QString::fromLatin1(script.readAll());

    registerBridge(QStringLiteral("chatWindow"), new ChatWindowDelegate(this));

    connect(page, &QWebEnginePage::loadStarted, this, [this]() { pageLoading = true; });
    // The load's result is ignored, so a failed load also ends the wait. The queued address is
    // emptied as it is taken, or the next finished load would follow it again.
    connect(page, &QWebEnginePage::loadFinished, this, [this](bool) {
        pageLoading = false;
        injectScripts();
        if (!pendingUrl.isEmpty())
            navigate(std::exchange(pendingUrl, QString()));
    }, Qt::DirectConnection);
    // Set by hand so that a switch arriving before loadStarted is queued too.
    pageLoading = true;
    load(url);
}

void ChatWindow::injectScripts()
{
    // Must run first: the binding script returns at once while QWebChannel is undefined.
    page->runJavaScript(webChannelScript);
    page->runJavaScript(QString::fromUtf8(bindingScript));
}

void ChatWindow::switchClass(int newId, bool newOpenClass)
{
    // Compares with the class last asked for, which may still be queued, so switching back during
    // a load replaces the queued address.
    if (newId == id && newOpenClass == openClass)
        return;
    id = newId;
    openClass = newOpenClass;
    const QString url = chatUrl(id, 7, openClass);
    qDebug("chatUrl: %s", qUtf8Printable(url));
    navigate(url);
}

void ChatWindow::navigate(const QString &url)
{
    // The chat routes are hash routes of one page. The web engine drops a load
    // that only changes the hash, and one made while another is pending: wait
    // for the page, then let it change its own hash.
    if (pageLoading) {
        // Only the newest address is kept.
        pendingUrl = url;
        return;
    }
    const QUrl target(url, QUrl::TolerantMode);
    const QUrl current = page->url();
    if (!current.isEmpty() && target.adjusted(QUrl::RemoveFragment) == current.adjusted(QUrl::RemoveFragment)) {
        // JSON quoting makes the address a valid script string; the array is just its wrapper,
        // hence the [0] below.
        const QString quoted = QString::fromUtf8(QJsonDocument(QJsonArray{url}).toJson(QJsonDocument::Compact));
        page->runJavaScript(QStringLiteral("location.href = %1[0];").arg(quoted));
        return;
    }
    pageLoading = true;
    load(url);
}
