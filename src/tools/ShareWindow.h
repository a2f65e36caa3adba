#pragma once

#include "widgets/BaseWebpage.h"

class QWebEngineDownloadItem;

// The platform's class share page, window-modal, 700x492.
class ShareWindow : public BaseWebpage {
    Q_OBJECT

public:
    ShareWindow(QString url, QWidget *parent = nullptr);

signals:
    // A download that this window's page asked for (the share image). It
    // must be accepted, or changed, by a receiver connected directly.
    void downloadRequested(QWebEngineDownloadItem *item);
};
