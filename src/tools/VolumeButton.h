#pragma once

#include <QWidget>

class QCheckBox;

// The mute toggle of one audio source: an icon whose look follows its
// "muted" property above a thin level track filled from 0 to 100. "Checked"
// means that its volume menu is open.
class VolumeButton : public QWidget {
    Q_OBJECT

public:
    explicit VolumeButton(QWidget *parent = nullptr);

    int volume() const { return currentVolume; }
    bool isChecked() const { return checked; }
    bool isMuted() const;
    bool isUnavailable() const;
    QWidget *handle() const { return fill; }

signals:
    void volumeChanged(int volume);
    void clicked(bool checked);

public slots:
    void setVolume(int volume);
    void setMuted(bool mute);
    void setChecked(bool check);
    void click();
    // The button's device cannot be heard in the class: the icon shows it
    // and the tooltip says why (`why`).
    void setUnavailable(bool unavailable, const QString &why = QString());

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    QCheckBox *icon = nullptr;
    QWidget *view = nullptr;
    QWidget *fill = nullptr;
    int currentVolume = 0;
    bool checked = false;
    bool pressed = false;
};
