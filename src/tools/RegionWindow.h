#pragma once

#include <QRect>
#include <QWidget>

// The frame around the shared region of the desktop. Reports the region
// inside its 10-px border in device pixels whenever it is shown, moved or
// resized, and an empty rectangle when hidden; remembers its geometry in
// "basic.ini" ("Region"/"Geometry").
class RegionWindow : public QWidget {
    Q_OBJECT

public:
    explicit RegionWindow(QWidget *parent = nullptr);

    QRect region() const;

signals:
    void regionMoved(QRect geometry);

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;
    void moveEvent(QMoveEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
};
