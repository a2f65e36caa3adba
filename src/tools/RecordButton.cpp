/*
 * Shows a state icon over a text that doubles as a running clock. A click only reports the present
 * state; the look and the clock change when the owner calls setState. There, 1 starts or resumes
 * the clock, 2 pauses it and 0 ends it.
 */
#include "RecordButton.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QStyle>
#include <QTimer>

namespace {
// A style sheet rule on a dynamic property is not evaluated again when the property changes;
// polishing anew applies it.
void repolish(QWidget *widget)
{
    widget->style()->unpolish(widget);
    widget->style()->polish(widget);
}
} // namespace

RecordButton::RecordButton(QWidget *parent) : QWidget(parent)
{
    setAttribute(Qt::WA_StyledBackground);
    icon = new QCheckBox(this);
    icon->setObjectName("icon");
    icon->setFixedSize(16, 16);
    icon->setFocusPolicy(Qt::NoFocus);
    icon->setProperty("state", 0);
    textLabel = new QLabel(this);
    textLabel->setObjectName("text");

    auto *layout = new QGridLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(icon, 0, 0, 2, 1, Qt::AlignCenter);
    layout->addWidget(textLabel, 2, 0, Qt::AlignCenter);

    // The check box consumes its own mouse events, so its clicks are joined here with those on the
    // rest of the widget.
    connect(icon, &QCheckBox::clicked, this, &RecordButton::click);
}

QString RecordButton::text() const
{
    return textLabel->text();
}

// While the clock runs, the next tick overwrites this text.
void RecordButton::setText(QString text)
{
    textLabel->setText(text);
}

void RecordButton::showElapsed()
{
    textLabel->setText(elapsed.toString("hh:mm:ss"));
}

// The existence of the timer tells a pause from a stop: paused at 00:00:05, state 1 continues to
// 00:00:06, but after state 0 it starts from 00:00:00. Stopping leaves the last text on the label.
void RecordButton::setState(int state)
{
    if (state == currentState)
        return;
    if (state == 0) {
        if (timer) {
            delete timer;
            timer = nullptr;
            elapsed = QTime(0, 0);
        }
    } else if (state == 1) {
        if (!timer) {
            elapsed = QTime(0, 0);
            showElapsed();
            timer = new QTimer(this);
            connect(timer, &QTimer::timeout, this, [this]() {
                // Each tick adds the interval: a resume starts a full second.
                elapsed = elapsed.addMSecs(timer->interval());
                showElapsed();
            });
        }
        timer->start(1000);
    } else if (state == 2) {
        if (timer)
            timer->stop();
    }
    icon->setProperty("state", state);
    repolish(icon);
    currentState = state;
}

// Passes the state from before any reaction, so the receiver can decide what comes next.
void RecordButton::click()
{
    emit clicked(currentState);
}

void RecordButton::mousePressEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton)
        pressed = true;
}

void RecordButton::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton && pressed) {
        pressed = false;
        click();
    }
}
