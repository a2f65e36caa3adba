#pragma once

#include <QSlider>
#include <QSpinBox>

// Slider that takes the wheel only while focused, so that a scrolling page
// does not change it by accident.
class SliderIgnoreScroll : public QSlider {
    Q_OBJECT

public:
    explicit SliderIgnoreScroll(QWidget *parent = nullptr);
    SliderIgnoreScroll(Qt::Orientation orientation, QWidget *parent = nullptr);

protected:
    void wheelEvent(QWheelEvent *event) override;
};

class SpinBoxIgnoreScroll : public QSpinBox {
    Q_OBJECT

public:
    explicit SpinBoxIgnoreScroll(QWidget *parent = nullptr);

protected:
    void wheelEvent(QWheelEvent *event) override;
};

// Integer slider carrying a double range: positions 0..n stand for
// min, min + step, ..., min + n * step.
class DoubleSlider : public SliderIgnoreScroll {
    Q_OBJECT

public:
    explicit DoubleSlider(QWidget *parent = nullptr);

    void setDoubleRange(double min, double max, double step, double value);

    // Number of whole steps in [min, max]; a quotient that falls short of an
    // integer only by rounding error counts as that integer.
    static int stepCount(double min, double max, double step);

signals:
    void doubleValChanged(double val);

public slots:
    void intValChanged(int val);
    void setDoubleVal(double val);

private:
    double minVal = 0.0;
    double maxVal = 0.0;
    double minStep = 1.0;
};
