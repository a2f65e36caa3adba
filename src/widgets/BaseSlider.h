#pragma once

#include <QSlider>

// Slider that jumps to the clicked position (7-px margins at both ends of the
// track) and reports the value under the pointer while it moves.
class BaseSlider : public QSlider {
    Q_OBJECT

public:
    explicit BaseSlider(Qt::Orientation orientation, QWidget *parent = nullptr);

    bool ignoreWheel = false;

signals:
    void sliderHovered(int value);

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;
};
