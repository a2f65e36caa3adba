#pragma once

#include "WebPageWindow.h"

class QWebEngineDownloadItem;

// The platform's class share page, window-modal, 700x492.
class ShareWindow : public WebPageWindow {
    Q_OBJECT

public:
    ShareWindow(QString url, QWidget *parent = nullptr);

signals:
    void downloadRequested(QWebEngineDownloadItem *item);
};
