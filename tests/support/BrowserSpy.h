#pragma once

#include <QDesktopServices>
#include <QList>
#include <QObject>
#include <QStringList>
#include <QUrl>

// Stands in for the system's browser while it lives: records the addresses
// the program hands over (QDesktopServices::openUrl) for the given schemes.
class BrowserSpy : public QObject {
    Q_OBJECT
public:
    explicit BrowserSpy(const QStringList &schemes = {"http", "https"}) : schemes(schemes)
    {
        for (const QString &scheme : schemes)
            QDesktopServices::setUrlHandler(scheme, this, "open");
    }
    ~BrowserSpy() override
    {
        for (const QString &scheme : schemes)
            QDesktopServices::unsetUrlHandler(scheme);
    }

    QList<QUrl> opened;

public slots:
    void open(const QUrl &url) { opened << url; }

private:
    QStringList schemes;
};
