#include "WebBridge.h"

#include "Settings.h"
#include "ZentaApp.h"

#include <QWebChannel>
#include <QWebEngineProfile>

bool isWebAddress(const QUrl &url)
{
    const QString scheme = url.scheme().toLower();
    return url.isValid() && !url.host().isEmpty() &&
           (scheme == QLatin1String("http") || scheme == QLatin1String("https"));
}

bool isTrustedPageUrl(const QUrl &url)
{
    const QUrl home(teacherWebBase(), QUrl::TolerantMode);
    if (!isWebAddress(url) || !isWebAddress(home))
        return false;
    const int defaultPort = url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0 ? 443 : 80;
    const int homeDefaultPort =
        home.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0 ? 443 : 80;
    return url.host().compare(home.host(), Qt::CaseInsensitive) == 0 &&
           url.port(defaultPort) == home.port(homeDefaultPort) &&
           // no downgrade from an https home to plain http
           (home.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) != 0 ||
            url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0);
}

namespace {
QWebEngineProfile *applicationProfile()
{
    ZentaApp *app = zentaApp();
    return app && app->webProfile ? app->webProfile : QWebEngineProfile::defaultProfile();
}
} // namespace

ZentaWebPage::ZentaWebPage(QObject *parent) : QWebEnginePage(applicationProfile(), parent)
{
    // A navigation that was refused or cancelled leaves the old page: look again.
    connect(this, &QWebEnginePage::urlChanged, this, &ZentaWebPage::updateBridge);
    connect(this, &QWebEnginePage::loadFinished, this, [this] { updateBridge(url()); });
}

bool ZentaWebPage::acceptNavigationRequest(const QUrl &url, NavigationType type, bool isMainFrame)
{
    if (isMainFrame) {
        // Away from home: drop the bridge before the other page can run. Towards
        // home: attach early only when nothing foreign is shown now, otherwise
        // wait until the new page has replaced it (urlChanged).
        const QUrl current = this->url();
        const bool blank = current.isEmpty() || current.scheme() == QLatin1String("about");
        if (!isTrustedPageUrl(url) || blank || isTrustedPageUrl(current))
            updateBridge(url);
    }
    return QWebEnginePage::acceptNavigationRequest(url, type, isMainFrame);
}

void ZentaWebPage::updateBridge(const QUrl &url)
{
    ZentaApp *app = zentaApp();
    QWebChannel *wanted = app && isTrustedPageUrl(url) ? app->webChannel : nullptr;
    if (webChannel() != wanted)
        setWebChannel(wanted);
}
