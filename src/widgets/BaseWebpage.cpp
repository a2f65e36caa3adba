#include "BaseWebpage.h"

#include "app/WebBridge.h"

#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>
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

void BaseWebpage::load(QString url)
{
    page->load(QUrl(url, QUrl::TolerantMode));
}

void BaseWebpage::setRefreshButtonEnabled(bool enable)
{
    refreshButton->setVisible(enable);
}
