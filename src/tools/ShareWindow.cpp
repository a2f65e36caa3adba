#include "ShareWindow.h"

#include <QWebEngineDownloadItem>
#include <QWebEnginePage>
#include <QWebEngineProfile>

ShareWindow::ShareWindow(QString url, QWidget *parent) : BaseWebpage(parent)
{
    makeToolPage(QSize(700, 492), true);
    // The profile is the application's: downloads of other windows' pages
    // are not the share image and stay theirs.
    connect(page->profile(), &QWebEngineProfile::downloadRequested, this, [this](QWebEngineDownloadItem *item) {
        if (item && item->page() == page)
            emit downloadRequested(item);
    });
    load(url);
}
