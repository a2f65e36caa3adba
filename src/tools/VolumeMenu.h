#pragma once

#include <QWidget>

class BaseDropdownButton;
class QSlider;

// Popup with the device drop-down and a 0-100 volume slider.
class VolumeMenu : public QWidget {
    Q_OBJECT

public:
    explicit VolumeMenu(QWidget *parent = nullptr);

public slots:
    void setVolume(int volume);
    void setText(QString text);
    void setIconVisible(bool visible);

signals:
    void sliderChanged(int volume);
    void requireSelectDevice();
    void closed();

protected:
    void hideEvent(QHideEvent *event) override;

private:
    BaseDropdownButton *deviceButton = nullptr;
    QSlider *slider = nullptr;
};
