#pragma once

#include <QPushButton>

class QProgressBar;

// Checkable volume button with a small volume bar; "muted" follows setMuted.
class VolumeButton : public QPushButton {
    Q_OBJECT

public:
    explicit VolumeButton(QWidget *parent = nullptr);

public slots:
    void setVolume(int volume);
    void setMuted(bool mute);
    void setChecked(bool check);

signals:
    void volumeChanged(int volume);

private:
    QProgressBar *bar = nullptr;
};
