#include "VolumeButton.h"

#include <QProgressBar>
#include <QSignalBlocker>
#include <QStyle>
#include <QVariant>
#include <QVBoxLayout>

VolumeButton::VolumeButton(QWidget *parent) : QPushButton(parent)
{
    QPushButton::setCheckable(true);
    bar = new QProgressBar(this);
    bar->setObjectName("volumeBar");
    bar->setRange(0, 100);
    bar->setTextVisible(false);
    bar->setFixedHeight(3);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(8, 0, 8, 4);
    layout->addStretch();
    layout->addWidget(bar);
    setProperty("muted", false);
}

void VolumeButton::setVolume(int volume)
{
    if (volume < 0 || volume > 100)
        return;
    bar->setValue(volume);
    emit volumeChanged(volume);
}

void VolumeButton::setMuted(bool mute)
{
    setProperty("muted", mute);
    style()->unpolish(this);
    style()->polish(this);
}

void VolumeButton::setChecked(bool check)
{
    QSignalBlocker block(this);
    QPushButton::setChecked(check);
}
