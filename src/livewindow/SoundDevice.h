#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>

#include <obs.hpp>

// One of the class's two sound devices (the microphone or the desktop audio):
// its capture, the fader that sets its volume, and what libobs tells about it
// (its mute, whether the capture hears its device), told on the GUI thread.
class SoundDevice : public QObject {
    Q_OBJECT

public:
    struct Choice {
        QString name;
        QByteArray id;
    };

    explicit SoundDevice(QObject *parent = nullptr);
    ~SoundDevice() override;

    // The capture's kind: the microphone records an input, the desktop audio
    // the speakers. Null when the source is neither.
    static const char *kindOf(obs_source_t *source, bool *microphone);
    // The one rule for whether a device can be heard in the class: its
    // capture records a device (a microphone records a real input, never the
    // monitor of the speakers). Sources that cannot tell are taken to record
    // one.
    static bool capturesDevice(obs_source_t *source);
    // Whether libobs offers any device of the kind (the sound server answers).
    static bool anyDeviceOfKind(const char *kind);

    // Follows this capture from now on; nothing is told of the one before.
    void bind(OBSSource capture);
    // Nothing of libobs reaches this object afterwards.
    void release();

    obs_source_t *source() const { return capture; }
    obs_fader_t *fader() const { return volumeFader; }
    bool bound() const { return capture && volumeFader; }
    // 0 to 100, as the volume buttons show it.
    int volume() const;
    bool muted() const;
    // Sets the fader; 0 mutes the capture, any other volume unmutes it.
    void setVolume(int volume);

    // The capture's devices, when it offers a list of them.
    bool hasDeviceList() const;
    QList<Choice> devices() const;
    QByteArray currentDevice() const;
    // The name of the device in use; a stored device that is gone gives way
    // to the first one. False when none is listed.
    bool deviceInUse(QString *name);
    void chooseDevice(const QByteArray &id);

signals:
    void volumeChanged();
    void muteChanged(bool muted);
    void capturingChanged(bool capturing);

private:
    static void onFader(void *param, float);
    static void onMute(void *param, calldata_t *data);
    static void onCapturing(void *param, calldata_t *data);

    OBSSource capture;
    obs_fader_t *volumeFader = nullptr;
    OBSSignal muteSignal;
    OBSSignal captureSignal;
};
