/*
 * Shows a web page in a tool window and decides which browser features it may use. The constructor
 * registers the bridge object and the permission handler before it loads the address, so both are
 * in place when the page starts running.
 */
#include "DeviceCheckWindow.h"

#include <QWebEnginePage>

DeviceCheckWindowDelegate::DeviceCheckWindowDelegate(DeviceCheckWindow *window) : QObject(window), window(window) {}

void DeviceCheckWindowDelegate::accepted()
{
    // Closing comes first, so receivers of the signal find the window already closed.
    window->close();
    emit window->accepted();
}

// A feature outside the three capture kinds, such as geolocation, is refused even to the
// platform's own origin.
bool DeviceCheckWindow::permits(const QUrl &origin, int feature)
{
    switch (feature) {
    case QWebEnginePage::MediaAudioCapture:
    case QWebEnginePage::MediaVideoCapture:
    case QWebEnginePage::MediaAudioVideoCapture:
        return isPlatformOrigin(origin);
    default:
        return false;
    }
}

DeviceCheckWindow::DeviceCheckWindow(QString url, QWidget *parent) : BaseWebpage(parent)
{
    makeToolPage(QSize(700, 492), true);
    registerBridge(QStringLiteral("deviceCheckWindow"), new DeviceCheckWindowDelegate(this));

    connect(page, &QWebEnginePage::featurePermissionRequested, this,
            [this](const QUrl &origin, QWebEnginePage::Feature feature) {
                qDebug("---------- Begin featurePermissionRequested: %d", int(feature));
                const bool granted = permits(origin, feature);
                // A refusal has to be sent as well: a request without an answer stays pending in
                // the page.
                page->setFeaturePermission(origin, feature,
                                           granted ? QWebEnginePage::PermissionGrantedByUser
                                                   : QWebEnginePage::PermissionDeniedByUser);
                qDebug("---------- %s featurePermissionRequested: %d (%s)", granted ? "Granted" : "Denied",
                       int(feature), qUtf8Printable(origin.toDisplayString()));
                qDebug("---------- End featurePermissionRequested: %d", int(feature));
            },
            Qt::DirectConnection);

    load(url);
}
