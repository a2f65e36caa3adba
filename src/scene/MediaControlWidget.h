#pragma once

#include "widgets/BaseControlWidget.h"

#include <QTimer>

#include <obs.hpp>

#include <vector>

class BaseSlider;
class QCheckBox;
class QLabel;

// Floating strip over the preview for a controllable media item: play, pause
// and restart, elapsed time and duration, a seek slider, looping, and a
// volume popup driving a libobs fader. It follows the source's media signals,
// so it shows the source's state whoever changes it.
class MediaControlWidget : public BaseControlWidget {
    Q_OBJECT

public:
    MediaControlWidget(OBSSceneItem item, QWidget *parent = nullptr);
    ~MediaControlWidget() override;

    // "hh:mm:ss" of whole seconds; hours are not limited to two digits.
    static QString timeText(int64_t ms);
    // The milliseconds of a slider value for a duration (single precision).
    static int64_t sliderValueToMs(int value, int maximum, int64_t duration);

public slots:
    void setPlayingState();
    void setPausedState();
    void setStoppedState();
    void setMuted(bool mute);
    void updateTime();
    void updateDurationLabel();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void onPlayClicked();
    void onSeekPressed();
    void onSeekReleased();
    void seekToPending();
    void onVolumeButtonClicked(bool checked);
    void onVolumeChanged(int value);

    static void onMediaPlay(void *data, calldata_t *cd);
    static void onMediaPause(void *data, calldata_t *cd);
    static void onMediaStopped(void *data, calldata_t *cd);
    static void onMute(void *data, calldata_t *cd);
    static void onFaderChanged(void *data, float db);

    QCheckBox *playButton = nullptr;
    QTimer *playTimer = nullptr;
    QLabel *timeLabel = nullptr;
    QLabel *durationLabel = nullptr;
    BaseSlider *slider = nullptr;
    QCheckBox *loopingButton = nullptr;
    QWidget *volumeMenu = nullptr;
    BaseSlider *volumeSlider = nullptr;
    QCheckBox *volumeButton = nullptr;
    OBSSource source;
    std::vector<OBSSignal> mediaSignals;
    obs_fader_t *fader = nullptr;
    OBSSignal muteSignal;
    QTimer *seekTimer = nullptr;
    int pendingSeekValue = -1;
    bool pausedAtPress = false;
};
