#include "RecordButton.h"

#include <QLabel>
#include <QMouseEvent>
#include <QStyle>
#include <QVBoxLayout>

RecordButton::RecordButton(QWidget *parent) : QWidget(parent)
{
    label = new QLabel(this);
    label->setObjectName("recordLabel");
    label->setAlignment(Qt::AlignCenter);
    timeLabel = new QLabel(this);
    timeLabel->setObjectName("recordTimeLabel");
    timeLabel->setAlignment(Qt::AlignCenter);
    timeLabel->hide();
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(label);
    layout->addWidget(timeLabel);
    setCursor(Qt::PointingHandCursor);
    setProperty("state", 0);
    timer.setInterval(1000);
    connect(&timer, &QTimer::timeout, this, &RecordButton::tick);
}

void RecordButton::setState(int state)
{
    if (state == currentState)
        return;
    if (state == 0) {
        timer.stop();
        seconds = 0;
        timeLabel->hide();
    } else if (state == 1) {
        if (currentState == 0) {
            seconds = 0;
            timeLabel->setText("00:00:00");
            timeLabel->show();
        }
        timer.start();
    } else if (state == 2) {
        timer.stop();
    }
    currentState = state;
    setProperty("state", state);
    style()->unpolish(this);
    style()->polish(this);
}

void RecordButton::setText(QString text)
{
    label->setText(text);
}

void RecordButton::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton && rect().contains(event->pos()))
        emit clicked(currentState);
    QWidget::mouseReleaseEvent(event);
}

void RecordButton::tick()
{
    ++seconds;
    timeLabel->setText(QTime(0, 0).addSecs(seconds).toString("hh:mm:ss"));
}
