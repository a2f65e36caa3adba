#pragma once

#include "BaseWindow.h"

class QPushButton;
class QWebEnginePage;
class QWebEngineView;

// A BaseWindow showing one page of the teaching platform in a web view on the
// application's shared, persistent web profile, with a refresh button.
class BaseWebpage : public BaseWindow {
    Q_OBJECT

public:
    explicit BaseWebpage(QWidget *parent = nullptr);
    BaseWebpage(const QString &url, QWidget *parent = nullptr);

    QWebEnginePage *page = nullptr;
    QWebEngineView *webView = nullptr;
    QPushButton *refreshButton = nullptr;

public slots:
    void load(QString url);
    void setRefreshButtonEnabled(bool enable);

signals:
    // Each finished load, successful or not.
    void loadFinished();
};
