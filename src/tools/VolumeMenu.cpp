/*
 * Builds a popup with a device button above a volume slider and passes their actions on as
 * signals. A press on the device button becomes requireSelectDevice and a slider move becomes
 * sliderChanged, while setVolume changes the slider silently. The popup keeps no copy of the text
 * or the volume: both are read back from the child widgets.
 */
#include "VolumeMenu.h"
#include "app/LocaleQText.h"

#include "widgets/BaseDropdownButton.h"
#include "widgets/BaseSlider.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QSignalBlocker>
#include <QStyleOption>
#include <QVBoxLayout>

VolumeMenu::VolumeMenu(QWidget *parent)
    : QWidget(parent, Qt::Popup | Qt::FramelessWindowHint | Qt::NoDropShadowWindowHint)
{
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_StyledBackground);

    // The widgets are created without a parent; adding them to the layouts below makes them
    // children of this popup, which then deletes them.
    deviceButton = new BaseDropdownButton(nullptr);
    deviceButton->setObjectName("deviceSelectButton");
    deviceButton->setText(localeQText("VolumeMenu.NoDevice"));
    deviceButton->setIconVisible(false);
    deviceView = new QWidget;
    deviceView->setObjectName("deviceView");
    slider = new BaseSlider(Qt::Horizontal, nullptr);
    slider->setObjectName("slider");
    slider->setRange(0, 100);
    // With both steps at 0, the arrow and page keys have no distance to move the slider.
    slider->setSingleStep(0);
    slider->setPageStep(0);
    sliderView = new QWidget;
    sliderView->setObjectName("sliderView");

    auto *deviceLayout = new QHBoxLayout(deviceView);
    deviceLayout->setContentsMargins(0, 0, 0, 0);
    deviceLayout->setSpacing(10);
    deviceLayout->addWidget(deviceButton);
    deviceLayout->addStretch();
    auto *sliderLayout = new QHBoxLayout(sliderView);
    sliderLayout->setContentsMargins(0, 0, 0, 0);
    sliderLayout->setSpacing(0);
    sliderLayout->addWidget(slider);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 10, 20, 10);
    layout->setSpacing(0);
    layout->addWidget(deviceView, 0, Qt::AlignLeft);
    layout->addWidget(sliderView);

    connect(deviceButton, &BaseDropdownButton::clicked, this, &VolumeMenu::requireSelectDevice);
    connect(slider, &QSlider::valueChanged, this, &VolumeMenu::sliderChanged);
}

QString VolumeMenu::text() const
{
    return deviceButton->label->text();
}

int VolumeMenu::volume() const
{
    return slider->value();
}

void VolumeMenu::setText(QString text)
{
    deviceButton->setText(text);
}

void VolumeMenu::setIconVisible(bool visible)
{
    deviceButton->setIconVisible(visible);
}

// The blocker keeps a value set by code from coming back as sliderChanged, as if the user had
// moved the slider. The slider clamps to its range, so 130 becomes 100.
void VolumeMenu::setVolume(int volume)
{
    QSignalBlocker block(slider);
    slider->setValue(volume);
}

void VolumeMenu::paintEvent(QPaintEvent *event)
{
    // The style sheet's background and border of the popup.
    QStyleOption option;
    option.initFrom(this);
    QPainter painter(this);
    style()->drawPrimitive(QStyle::PE_Widget, &option, &painter, this);
    QWidget::paintEvent(event);
}

// A popup also closes when the user clicks outside it, so this signal is how an owner learns of
// it. It goes out before the base class handles the event.
void VolumeMenu::closeEvent(QCloseEvent *event)
{
    emit closed();
    QWidget::closeEvent(event);
}
