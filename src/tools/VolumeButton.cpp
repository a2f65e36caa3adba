/*
 * Draws a level bar under an icon and keeps the checked state that a click flips. Clicks on the
 * icon and on the rest of the widget both end in click(), which updates the state before it emits
 * clicked. Muted and unavailable live only as properties of the icon, where the style sheet can
 * select on them.
 */
#include "VolumeButton.h"
#include "app/LocaleQText.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QSignalBlocker>
#include <QStyle>
#include <QVariant>

namespace {
// A style sheet's property selectors are not evaluated again when a property changes, so the style
// has to be removed and applied anew.
void repolish(QWidget *widget)
{
    widget->style()->unpolish(widget);
    widget->style()->polish(widget);
}
} // namespace

VolumeButton::VolumeButton(QWidget *parent) : QWidget(parent)
{
    setAttribute(Qt::WA_StyledBackground);
    icon = new QCheckBox(this);
    icon->setObjectName("icon");
    icon->setFixedSize(16, 16);
    icon->setFocusPolicy(Qt::NoFocus);
    icon->setProperty("muted", false);
    icon->setProperty("unavailable", false);
    view = new QWidget(this);
    view->setObjectName("view");
    view->setAttribute(Qt::WA_StyledBackground);
    view->setFixedSize(30, 4);
    fill = new QWidget(view);
    fill->setObjectName("handle");
    fill->setAttribute(Qt::WA_StyledBackground);

    auto *track = new QHBoxLayout(view);
    track->setContentsMargins(0, 0, 0, 0);
    track->setSpacing(0);
    track->addWidget(fill, 0, Qt::AlignLeft);

    auto *layout = new QGridLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(icon, 0, 0, 2, 1, Qt::AlignCenter);
    layout->addWidget(view, 2, 0, Qt::AlignCenter);

    connect(icon, &QCheckBox::clicked, this, &VolumeButton::click);
    setVolume(0);
}

bool VolumeButton::isMuted() const
{
    return icon->property("muted").toBool();
}

bool VolumeButton::isUnavailable() const
{
    return icon->property("unavailable").toBool();
}

// Out-of-range values are dropped without a signal. On the 30-pixel track, 50 gives a width of 15,
// while 3 would round down to 0 and is raised to 1, so that only silence looks empty. A bar one
// pixel wide gets half the height.
void VolumeButton::setVolume(int volume)
{
    if (volume < 0 || volume > 100)
        return;
    int width = volume * view->width() / 100;
    if (width == 0 && volume != 0)
        width = 1;
    const int height = width == 1 ? view->height() / 2 : view->height();
    fill->setFixedSize(width, height);
    repolish(fill);
    currentVolume = volume;
    emit volumeChanged(volume);
}

void VolumeButton::setMuted(bool mute)
{
    icon->setProperty("muted", mute);
    repolish(icon);
}

void VolumeButton::setUnavailable(bool unavailable, const QString &why)
{
    icon->setProperty("unavailable", unavailable);
    repolish(icon);
    setToolTip(unavailable ? why : QString());
}

// Blocking the icon's signals keeps this a silent change of state; only click() reports one.
void VolumeButton::setChecked(bool check)
{
    checked = check;
    QSignalBlocker block(icon);
    icon->setChecked(check);
}

void VolumeButton::click()
{
    // The checkbox has already toggled itself when it was the one clicked, so it is set from
    // `checked`, which decides.
    setChecked(!checked);
    emit clicked(checked);
}

void VolumeButton::mousePressEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton)
        pressed = true;
}

void VolumeButton::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton && pressed) {
        pressed = false;
        click();
    }
}
