#pragma once

#include <QUrl>
#include <QWebEnginePage>

// An http or https address with a host.
bool isWebAddress(const QUrl &url);

// A page that may talk to the bridge objects: http(s) on the host (and port)
// of teacherWebBase().
bool isTrustedPageUrl(const QUrl &url);

// A page on the application's web profile that is given the application's web
// channel only while its main frame shows a trusted page: the channel is taken
// away before a navigation to any other host and given back on the way home.
class ZentaWebPage : public QWebEnginePage {
    Q_OBJECT

public:
    explicit ZentaWebPage(QObject *parent = nullptr);

    // Whether the bridge objects are reachable from the page right now.
    bool bridgeAttached() const { return webChannel() != nullptr; }

protected:
    bool acceptNavigationRequest(const QUrl &url, NavigationType type, bool isMainFrame) override;

private:
    void updateBridge(const QUrl &url);
};
