#include "BaseWebpage.h"

#include "app/WebBridge.h"
#include "app/ZentaApp.h"

#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>
#include <QWebChannel>
#include <QWebEngineView>

BaseWebpage::BaseWebpage(QWidget *parent) : BaseWindow(parent)
{
    refreshButton = new QPushButton(this);
    refreshButton->setObjectName(QStringLiteral("refreshButton"));
    refreshButton->setProperty("buttonType", QStringLiteral("TitleBarStandard"));
    refreshButton->setFixedSize(32, 32);
    refreshButton->setFocusPolicy(Qt::NoFocus);
    insertTitleBarWidget(0, refreshButton);

    // The application's page type: on the shared profile, and given the
    // application's web channel only while it shows the platform's own pages.
    page = new ZentaWebPage(this);
    connect(page, &QWebEnginePage::loadFinished, this, [this](bool) { emit loadFinished(); });

    webView = new QWebEngineView(centralWidget());
    webView->setContextMenuPolicy(Qt::PreventContextMenu);
    webView->setPage(page);
    connect(refreshButton, &QPushButton::clicked, webView, &QWebEngineView::reload);

    auto *layout = new QVBoxLayout(centralWidget());
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(webView);
}

BaseWebpage::BaseWebpage(const QString &url, QWidget *parent) : BaseWebpage(parent)
{
    load(url);
}

BaseWebpage::~BaseWebpage()
{
    ZentaApp *app = zentaApp();
    QWebChannel *channel = app ? app->webChannel : nullptr;
    if (!channel)
        return;
    // Only our own objects: a newer window may have taken the name since.
    for (const auto &[name, bridge] : bridges) {
        if (bridge && channel->registeredObjects().value(name) == bridge.data())
            channel->deregisterObject(bridge);
    }
}

void BaseWebpage::registerBridge(const QString &name, QObject *bridge)
{
    ZentaApp *app = zentaApp();
    QWebChannel *channel = app ? app->webChannel : nullptr;
    if (!channel || !bridge)
        return;
    // The channel files objects by name and by object; the one that had the
    // name must leave properly, or its later destruction would take the new
    // object's name with it.
    if (QObject *previous = channel->registeredObjects().value(name); previous && previous != bridge)
        channel->deregisterObject(previous);
    channel->registerObject(name, bridge);
    bridges.emplace_back(name, QPointer<QObject>(bridge));
}

bool BaseWebpage::isPlatformOrigin(const QUrl &origin)
{
    return isTrustedPageUrl(origin);
}

void BaseWebpage::makeToolPage(const QSize &size, bool fixedSize)
{
    setWindowModality(Qt::WindowModal);
    if (fixedSize) {
        setFixedSize(size);
        setResizeable(false);
    } else {
        resize(size);
    }
    setPinnedButtonVisible(false);
    setMinimizeButtonVisible(false);
    setMaximizeButtonVisible(false);
    connect(page, &QWebEnginePage::titleChanged, this, &BaseWindow::setTitle);
}

void BaseWebpage::load(QString url)
{
    page->load(QUrl(url, QUrl::TolerantMode));
}

void BaseWebpage::setRefreshButtonEnabled(bool enable)
{
    refreshButton->setVisible(enable);
}
