/*
 * Turns pointer positions into slider values: a left press sets one, while a move reports one
 * through sliderHovered. The handlers then pass the event on to QSlider, except for a wheel event
 * refused through ignoreWheel.
 */
#include "BaseSlider.h"

#include <QMouseEvent>
#include <QWheelEvent>
#include <QtGlobal>
#include <cmath>

BaseSlider::BaseSlider(Qt::Orientation orientation, QWidget *parent) : QSlider(orientation, parent)
{
    setMouseTracking(true);
}

void BaseSlider::mousePressEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton) {
        const double span = double(maximum()) - double(minimum());
        double r = 0.0;
        if (orientation() == Qt::Horizontal) {
            const int x = event->pos().x();
            const int p = x > 7 ? x - 7 : 0;
            // With a width of 114 and a range of 0 to 100 the track is 100, so a press at x = 57
            // gives p = 50 and the value 50.
            const int track = width() - 14;
            r = track > 0 ? span * p / track : 0.0;
        } else {
            const int fromBottom = height() - event->pos().y();
            const int p = fromBottom > 7 ? fromBottom - 7 : 0;
            const int track = height() - 14;
            r = track > 0 ? span * p / track : 0.0;
        }
        // Half away from zero; the slider clamps the result to its range.
        const double value = double(minimum()) + std::round(r);
        setValue(int(qBound(double(INT_MIN), value, double(INT_MAX))));
    }
    QSlider::mousePressEvent(event);
}

void BaseSlider::mouseMoveEvent(QMouseEvent *event)
{
    const int w = width();
    if (w > 0) {
        const qint64 span = qint64(maximum()) - minimum();
        // Spans the full width without margins: at width 200 and range 0 to 100, x = 50 reports
        // 25.
        qint64 value = minimum() + span * event->pos().x() / w;
        value = qBound<qint64>(minimum(), value, maximum());
        emit sliderHovered(int(value));
    }
    QSlider::mouseMoveEvent(event);
}

void BaseSlider::wheelEvent(QWheelEvent *event)
{
    if (ignoreWheel) {
        // An ignored wheel event goes on to the parent, such as a scroll area around the slider.
        event->ignore();
        return;
    }
    const QPoint angle = event->angleDelta();
    const int delta = angle.y() != 0 ? angle.y() : angle.x();
    // Integer division drops partial notches: a delta of 120 adds 2 here, one of 60 adds nothing.
    setValue(value() + (delta / 120) * 2);
    QSlider::wheelEvent(event);
}
