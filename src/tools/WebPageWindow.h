#pragma once

#include "widgets/BaseWindow.h"

#include <QUrl>

class QWebEngineView;

// A frameless window around one web page of the teaching platform.
class WebPageWindow : public BaseWindow {
    Q_OBJECT

public:
    explicit WebPageWindow(QWidget *parent = nullptr);

    void load(const QString &url);
    QWebEngineView *webView() const { return view; }

private:
    QWebEngineView *view = nullptr;
};
