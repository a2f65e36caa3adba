#pragma once

#include <QPoint>
#include <QRect>
#include <QWidget>

// The frame the teacher drags and resizes over the screen to choose the
// shared region. Reports the rectangle inside its 10-px border, in device
// pixels, whenever it is shown, moved or resized, and a null rectangle when
// hidden; remembers its place in "basic.ini" ("Region"/"Geometry"). Only
// the border and handles are part of the window: the inside lets the screen
// and the pointer through.
class RegionWindow : public QWidget {
    Q_OBJECT

public:
    explicit RegionWindow(QWidget *parent = nullptr);

    virtual QRect region();

    // The inside of a frame at `frame` (logical pixels) in device pixels, on
    // a screen whose top-left corner is `screenOrigin` (Qt keeps a screen's
    // own device position as its logical one): the pixels its border leaves
    // open, as the window system shows them.
    static QRect regionFor(const QRect &frame, double ratio, const QPoint &screenOrigin = QPoint());

signals:
    void regionMoved(QRect geometry);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void moveEvent(QMoveEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    void updateMask();

    QWidget *moveWidget = nullptr;
    QWidget *topLeftWidget = nullptr;
    QWidget *topRightWidget = nullptr;
    QWidget *bottomLeftWidget = nullptr;
    QWidget *bottomRightWidget = nullptr;
    QWidget *topLeftLine = nullptr;
    QWidget *topRightLine = nullptr;
    QWidget *bottomLine = nullptr;
    QWidget *leftLine = nullptr;
    QWidget *rightLine = nullptr;

    // A drag that the window system did not take over (no window manager):
    // the handle, where the press was and the frame then.
    QWidget *dragHandle = nullptr;
    QPoint dragStart;
    QRect dragFrame;
};
