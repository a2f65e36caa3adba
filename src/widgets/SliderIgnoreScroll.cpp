/*
 * Lets the wheel change a slider or spin box only while it has focus, and passes the event on
 * otherwise. DoubleSlider keeps its value as an integer position and converts at the edges. Its
 * valueChanged feeds intValChanged, so a drag and setDoubleVal both report through
 * doubleValChanged, and only when the position moves.
 */
#include "SliderIgnoreScroll.h"

#include <QWheelEvent>
#include <algorithm>
#include <climits>
#include <cmath>

SliderIgnoreScroll::SliderIgnoreScroll(QWidget *parent) : QSlider(parent)
{
    setFocusPolicy(Qt::StrongFocus);
}

SliderIgnoreScroll::SliderIgnoreScroll(Qt::Orientation orientation, QWidget *parent)
    : QSlider(orientation, parent)
{
    setFocusPolicy(Qt::StrongFocus);
}

void SliderIgnoreScroll::wheelEvent(QWheelEvent *event)
{
    if (hasFocus())
        QSlider::wheelEvent(event);
    else
        event->ignore();
}

SpinBoxIgnoreScroll::SpinBoxIgnoreScroll(QWidget *parent) : QSpinBox(parent)
{
    // A spin box's default policy lets the wheel itself give focus, which would defeat the test in
    // wheelEvent.
    setFocusPolicy(Qt::StrongFocus);
}

void SpinBoxIgnoreScroll::wheelEvent(QWheelEvent *event)
{
    if (hasFocus())
        QSpinBox::wheelEvent(event);
    else
        event->ignore();
}

DoubleSlider::DoubleSlider(QWidget *parent) : SliderIgnoreScroll(parent)
{
    connect(this, SIGNAL(valueChanged(int)), this, SLOT(intValChanged(int)));
}

int DoubleSlider::stepCount(double min, double max, double step)
{
    if (!(step > 0.0) || !(max > min))
        return 0;
    const double quotient = (max - min) / step;
    if (!std::isfinite(quotient) || quotient >= double(INT_MAX))
        return INT_MAX;
    // (1.0 - 0.0) / 0.1 is 9.999999999999998: truncating it would lose the
    // last step and the slider could never reach its maximum.
    const double nearest = std::round(quotient);
    if (std::fabs(quotient - nearest) <= 1e-9 * std::max(1.0, nearest))
        return int(nearest);
    // A last partial step is dropped: 0 to 1 in steps of 0.3 gives 3, so the highest value is 0.9.
    return int(std::trunc(quotient));
}

void DoubleSlider::setDoubleRange(double min, double max, double step, double value)
{
    // Stored before the limits change, because those calls can move the position and intValChanged
    // then computes with these fields at once.
    minVal = min;
    maxVal = max;
    minStep = step;
    setMinimum(0);
    setMaximum(stepCount(min, max, step));
    setSingleStep(1);
    setDoubleVal(value);
}

void DoubleSlider::intValChanged(int val)
{
    emit doubleValChanged((minVal / minStep + val) * minStep);
}

void DoubleSlider::setDoubleVal(double val)
{
    if (!(minStep > 0.0))
        return;
    const double position = std::round((val - minVal) / minStep);
    setValue(int(std::max(double(INT_MIN), std::min(double(INT_MAX), position))));
}
