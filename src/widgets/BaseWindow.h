#pragma once

#include <QByteArray>
#include <QObject>
#include <QPoint>
#include <QRect>
#include <QWidget>

class QHBoxLayout;
class QLabel;
class QPushButton;
class QVBoxLayout;

// The edges of a frame rectangle under a global position: an 8-px band inside
// each border, plain edges tested before corners.
Qt::Edges hitTestWindowEdges(QPoint globalPos, QRect frame);

// Frameless top-level window with its own 32-px title bar (title, optional
// centre widget, extra widgets, pin / minimise / maximise / close buttons).
// "Maximised" is the state of the maximise button, never Qt's own state.
class BaseWindow : public QWidget {
    Q_OBJECT

public:
    explicit BaseWindow(QWidget *parent = nullptr, Qt::WindowFlags flags = {});

    virtual void setPinnedButtonVisible(bool visible);
    virtual void setMinimizeButtonVisible(bool visible);
    virtual void setMaximizeButtonVisible(bool visible);
    virtual void setCloseButtonVisible(bool visible);
    virtual void insertTitleBarWidget(int index, QWidget *widget);
    virtual void removeTitleBarWidget(QWidget *widget);
    virtual QWidget *titleBarCenterWidget();
    virtual void setTitleBarCenterWidget(QWidget *widget);
    virtual QWidget *centralWidget();
    virtual void setCentralWidget(QWidget *widget);

    void setStayOnTop(bool on);
    bool isMaximizeChecked() const { return maximizeChecked; }

    QWidget *titleBar = nullptr;
    QLabel *titleLabel = nullptr;
    QPushButton *pinButton = nullptr;
    QPushButton *minimizeButton = nullptr;
    QPushButton *maximizeButton = nullptr;
    QPushButton *closeButton = nullptr;

public slots:
    virtual void setTitle(QString text);
    virtual void setResizeable(bool resizeable);
    virtual bool resizeable();

signals:
    void maximized(bool maximize);
    void closed();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private:
    void setStandardButtonVisible(int which, bool visible);
    void onMaximizeClicked(bool checked);

    QWidget *centerWidget = nullptr;
    QHBoxLayout *buttonRow = nullptr;
    QHBoxLayout *insertArea = nullptr;
    QHBoxLayout *titleBarRow = nullptr;
    bool buttonVisible[4] = {true, true, true, true};
    QWidget *central = nullptr;
    QVBoxLayout *windowLayout = nullptr;
    bool maximizeChecked = false;
    bool resizeableFlag = true;
    QByteArray savedGeometry;
};

// Application-wide filter that resizes BaseWindows from their edges and shows
// the matching resize cursors.
class ResizeableWindowEventFilter : public QObject {
    Q_OBJECT

public:
    explicit ResizeableWindowEventFilter(QObject *parent = nullptr);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
};
