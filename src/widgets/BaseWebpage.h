#pragma once

#include "BaseWindow.h"

#include <QPointer>

#include <utility>
#include <vector>

class QPushButton;
class QUrl;
class QWebEnginePage;
class QWebEngineView;

// A BaseWindow showing one page of the teaching platform in a web view on the
// application's shared, persistent web profile, with a refresh button. The
// page reaches the application's web channel, and so every bridge object on
// it, only while it shows the platform's own site.
class BaseWebpage : public BaseWindow {
    Q_OBJECT

public:
    explicit BaseWebpage(QWidget *parent = nullptr);
    BaseWebpage(const QString &url, QWidget *parent = nullptr);
    ~BaseWebpage() override;

    QWebEnginePage *page = nullptr;
    QWebEngineView *webView = nullptr;
    QPushButton *refreshButton = nullptr;

    // Puts `bridge` on the application's web channel under `name`, in place
    // of any object of that name; it leaves the channel with this window.
    void registerBridge(const QString &name, QObject *bridge);

    // Whether an address or security origin belongs to the platform's own
    // site (scheme, host and port of teacherWebBase).
    static bool isPlatformOrigin(const QUrl &origin);

public slots:
    void load(QString url);
    void setRefreshButtonEnabled(bool enable);

signals:
    // Each finished load, successful or not.
    void loadFinished();

protected:
    // A fixed-size dialog-like page: window-modal, not resizeable, with only
    // the close and refresh buttons in its title bar, titled as its page.
    void makeToolPage(const QSize &size, bool fixedSize);

private:
    std::vector<std::pair<QString, QPointer<QObject>>> bridges;
};
