/*
 * Lays out a label and an icon in one row and turns mouse input on either into a single click
 * signal. A left press sets a flag that the release consumes; click() emits the same signal
 * without touching that flag.
 */
#include "BaseDropdownButton.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>

BaseDropdownButton::BaseDropdownButton(QWidget *parent) : QWidget(parent)
{
    setAttribute(Qt::WA_StyledBackground);

    label = new QLabel(this);
    label->setObjectName(QStringLiteral("text"));
    // A line of its font high, descenders included.
    label->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);

    icon = new QCheckBox(this);
    icon->setObjectName(QStringLiteral("icon"));
    // The check box would otherwise take presses itself; this way they reach the button.
    icon->setAttribute(Qt::WA_TransparentForMouseEvents);
    icon->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    icon->setFocusPolicy(Qt::NoFocus);

    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    layout->addWidget(label);
    layout->addWidget(icon);

    QSizePolicy policy = sizePolicy();
    policy.setHorizontalPolicy(QSizePolicy::Fixed);
    setSizePolicy(policy);
}

void BaseDropdownButton::setText(QString text)
{
    label->setText(text);
    label->adjustSize();
}

void BaseDropdownButton::setIconVisible(bool visible)
{
    icon->setVisible(visible);
}

void BaseDropdownButton::click()
{
    emit clicked(false);
}

// The base handler is not called, so the press stays accepted and Qt sends the release here too,
// even outside the widget.
void BaseDropdownButton::mousePressEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton)
        pressed = true;
}

void BaseDropdownButton::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton && pressed) {
        // Cleared first, so a slot that runs its own event loop finds no press pending.
        pressed = false;
        emit clicked(false);
    }
}
