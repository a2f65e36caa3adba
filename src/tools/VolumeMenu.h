#pragma once

#include <QWidget>

class BaseDropdownButton;
class BaseSlider;

// The popup of a volume button: the capture device's name (a drop-down that
// asks for the device list) and a 0-100 volume slider.
class VolumeMenu : public QWidget {
    Q_OBJECT

public:
    explicit VolumeMenu(QWidget *parent = nullptr);

    QString text() const;
    int volume() const;
    BaseDropdownButton *deviceSelectButton() const { return deviceButton; }
    BaseSlider *volumeSlider() const { return slider; }

signals:
    void requireSelectDevice();
    void sliderChanged(int volume);
    void closed();

public slots:
    void setText(QString text);
    void setIconVisible(bool visible);
    void setVolume(int volume);

protected:
    void paintEvent(QPaintEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private:
    BaseDropdownButton *deviceButton = nullptr;
    QWidget *deviceView = nullptr;
    BaseSlider *slider = nullptr;
    QWidget *sliderView = nullptr;
};
