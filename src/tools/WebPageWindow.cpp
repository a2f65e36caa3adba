/*
 * Wraps one web view that fills the window's central area without margins.
 */
#include "WebPageWindow.h"

#include <QVBoxLayout>
#include <QWebEngineView>

WebPageWindow::WebPageWindow(QWidget *parent) : BaseWindow(parent)
{
    view = new QWebEngineView(centralWidget());
    view->setContextMenuPolicy(Qt::NoContextMenu);
    auto *layout = new QVBoxLayout(centralWidget());
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(view);
}

void WebPageWindow::load(const QString &url)
{
    // A bare host name works too: fromUserInput adds the scheme.
    view->load(QUrl::fromUserInput(url));
}
