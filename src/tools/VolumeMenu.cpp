#include "VolumeMenu.h"

#include "widgets/BaseDropdownButton.h"
#include "widgets/BaseSlider.h"

#include <QSignalBlocker>
#include <QVBoxLayout>

VolumeMenu::VolumeMenu(QWidget *parent) : QWidget(parent, Qt::Popup | Qt::FramelessWindowHint)
{
    setAttribute(Qt::WA_TranslucentBackground);
    deviceButton = new BaseDropdownButton(this);
    deviceButton->setObjectName("deviceSelectButton");
    slider = new BaseSlider(Qt::Horizontal, this);
    slider->setObjectName("volumeSlider");
    slider->setRange(0, 100);
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(deviceButton);
    layout->addWidget(slider);
    connect(slider, &QSlider::valueChanged, this, &VolumeMenu::sliderChanged);
    connect(deviceButton, &BaseDropdownButton::clicked, this, &VolumeMenu::requireSelectDevice);
}

void VolumeMenu::setVolume(int volume)
{
    QSignalBlocker block(slider);
    slider->setValue(volume);
}

void VolumeMenu::setText(QString text)
{
    deviceButton->setText(text);
}

void VolumeMenu::setIconVisible(bool visible)
{
    deviceButton->setIconVisible(visible);
}

void VolumeMenu::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    emit closed();
}
