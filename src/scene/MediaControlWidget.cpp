/*
 * Shows play, seek, loop and volume controls for one media source and keeps them in step with it.
 * User actions go to libobs, and the source's signals bring the resulting state back. Those
 * signals can come from other threads, so the static callbacks hand their work to the widget's
 * thread through invokeMethod. One timer refreshes the clock during playback, another paces the
 * seeks during a drag. Volume passes through a fader attached to the source, whose callback only
 * updates the display.
 */
#include "MediaControlWidget.h"

#include "widgets/BaseSlider.h"

#include <QCheckBox>
#include <QCursor>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QStyle>
#include <QToolTip>
#include <QVBoxLayout>
#include <QVariant>

MediaControlWidget::MediaControlWidget(OBSSceneItem item, QWidget *parent)
    : BaseControlWidget(parent, true), source(obs_sceneitem_get_source(item))
{
    playButton = new QCheckBox;
    playButton->setObjectName("playButton");
    playButton->setFixedSize(24, 24);
    connect(playButton, &QCheckBox::clicked, this, &MediaControlWidget::onPlayClicked);

    playTimer = new QTimer(this);
    playTimer->setObjectName("playTimer");
    // The interval is only set here; setPlayingState starts the timer.
    playTimer->setInterval(1000);
    connect(playTimer, &QTimer::timeout, this, &MediaControlWidget::updateTime);

    timeLabel = new QLabel;
    timeLabel->setObjectName("timeLabel");
    auto *separator = new QLabel(QStringLiteral("/"));
    separator->setObjectName("timeSeparatorLabel");
    durationLabel = new QLabel;
    durationLabel->setObjectName("durationLabel");
    auto *timeLayout = new QHBoxLayout;
    timeLayout->setContentsMargins(0, 0, 0, 0);
    timeLayout->setSpacing(0);
    timeLayout->addWidget(timeLabel);
    timeLayout->addWidget(separator);
    timeLayout->addWidget(durationLabel);

    seekTimer = new QTimer(this);
    seekTimer->setInterval(100);
    connect(seekTimer, &QTimer::timeout, this, &MediaControlWidget::seekToPending);

    slider = new BaseSlider(Qt::Horizontal);
    slider->setObjectName("slider");
    slider->setFixedWidth(200);
    slider->setRange(0, 100);
    // Zero steps keep arrow keys, page keys and the wheel from moving the handle, since such moves
    // would bypass the press and release that seeking relies on.
    slider->setSingleStep(0);
    slider->setPageStep(0);
    connect(slider, &BaseSlider::sliderHovered, this, [this](int value) {
        const int64_t ms = sliderValueToMs(value, slider->maximum(), obs_source_media_get_duration(source));
        QToolTip::showText(QCursor::pos(), timeText(ms), slider);
    });
    connect(slider, &QSlider::sliderPressed, this, &MediaControlWidget::onSeekPressed);
    connect(slider, &QSlider::sliderReleased, this, &MediaControlWidget::onSeekReleased);
    // A move only notes the wanted value; seekTimer does the seeking, at most ten times a second
    // however fast the mouse moves.
    connect(slider, &QSlider::sliderMoved, this, [this](int value) {
        if (seekTimer->isActive())
            pendingSeekValue = value;
    });

    loopingButton = new QCheckBox;
    loopingButton->setObjectName("loopingButton");
    loopingButton->setFixedSize(24, 24);
    {
        // obs_source_get_settings returns a reference that has to be released, which the wrapper
        // does at the end of the block.
        OBSDataAutoRelease settings = obs_source_get_settings(source);
        loopingButton->setChecked(obs_data_get_bool(settings, "looping"));
    }
    connect(loopingButton, &QCheckBox::clicked, this, [this](bool checked) {
        OBSDataAutoRelease settings = obs_source_get_settings(source);
        obs_data_set_bool(settings, "looping", checked);
        obs_source_update(source, settings);
    });

    volumeSlider = new BaseSlider(Qt::Vertical);
    volumeSlider->setObjectName("volumeSlider");
    volumeSlider->setFixedSize(14, 130);
    volumeSlider->setRange(0, 100);
    volumeSlider->setSingleStep(0);
    volumeSlider->setPageStep(0);
    volumeMenu = new QWidget(this);
    volumeMenu->setObjectName("volumeMenu");
    // As a popup the menu is a window of its own that Qt closes on a click elsewhere. The event
    // filter below notices that.
    volumeMenu->setWindowFlags(Qt::Popup | Qt::FramelessWindowHint | Qt::NoDropShadowWindowHint);
    volumeMenu->setAttribute(Qt::WA_TranslucentBackground);
    auto *menuWidget = new QWidget;
    menuWidget->setObjectName("volumeMenuWidget");
    auto *menuLayout = new QVBoxLayout(volumeMenu);
    menuLayout->setContentsMargins(0, 0, 0, 0);
    menuLayout->setSpacing(0);
    menuLayout->addWidget(menuWidget);
    auto *sliderLayout = new QVBoxLayout(menuWidget);
    sliderLayout->setContentsMargins(10, 10, 10, 10);
    sliderLayout->setSpacing(0);
    sliderLayout->addWidget(volumeSlider);
    volumeMenu->installEventFilter(this);
    volumeButton = new QCheckBox;
    volumeButton->setObjectName("volumeButton");
    volumeButton->setFixedSize(24, 24);
    volumeButton->setProperty("muted", false);
    connect(volumeButton, &QCheckBox::clicked, this, &MediaControlWidget::onVolumeButtonClicked);

    auto *layout = new QHBoxLayout(centralWidget());
    layout->setContentsMargins(12, 0, 12, 0);
    layout->setSpacing(10);
    layout->addWidget(playButton);
    layout->addLayout(timeLayout);
    layout->addWidget(slider);
    layout->addSpacing(2);
    layout->addWidget(loopingButton);
    layout->addWidget(volumeButton);
    updateTime();
    updateDurationLabel();

    signal_handler_t *handler = obs_source_get_signal_handler(source);
    // Play, started and restart all lead to the playing state; stopped and ended both lead to the
    // stopped one.
    mediaSignals.emplace_back(handler, "media_play", &MediaControlWidget::onMediaPlay, this);
    mediaSignals.emplace_back(handler, "media_pause", &MediaControlWidget::onMediaPause, this);
    mediaSignals.emplace_back(handler, "media_started", &MediaControlWidget::onMediaPlay, this);
    mediaSignals.emplace_back(handler, "media_stopped", &MediaControlWidget::onMediaStopped, this);
    mediaSignals.emplace_back(handler, "media_restart", &MediaControlWidget::onMediaPlay, this);
    mediaSignals.emplace_back(handler, "media_ended", &MediaControlWidget::onMediaStopped, this);

    // The state is read after the signals are connected, so a change in between is not missed.
    switch (obs_source_media_get_state(source)) {
    case OBS_MEDIA_STATE_NONE:
    case OBS_MEDIA_STATE_STOPPED:
    case OBS_MEDIA_STATE_ENDED:
        setStoppedState();
        break;
    case OBS_MEDIA_STATE_PLAYING:
        setPlayingState();
        break;
    case OBS_MEDIA_STATE_PAUSED:
        setPausedState();
        break;
    default:
        break;
    }

    // onVolumeChanged uses the fader, so nothing may change the slider's value between this
    // connection and the creation of the fader.
    connect(volumeSlider, &QSlider::valueChanged, this, &MediaControlWidget::onVolumeChanged);
    fader = obs_fader_create(OBS_FADER_LOG);
    obs_fader_add_callback(fader, &MediaControlWidget::onFaderChanged, this);
    obs_fader_attach_source(fader, source);
    muteSignal.Connect(handler, "mute", &MediaControlWidget::onMute, this);
    // Called once by hand so that the slider and the mute mark start from the source's present
    // values.
    onFaderChanged(this, 0.0f);
}

// The callbacks carry a pointer to this widget, so they are removed before it goes. Calls still
// queued for it are dropped by Qt when the object is destroyed. The signal handler belongs to the
// source, which is therefore let go last.
MediaControlWidget::~MediaControlWidget()
{
    obs_fader_remove_callback(fader, &MediaControlWidget::onFaderChanged, this);
    obs_fader_detach_source(fader);
    obs_fader_destroy(fader);
    muteSignal.Disconnect();
    mediaSignals.clear();
    source = nullptr;
}

// Part seconds are cut off, not rounded: 59999 ms shows 00:00:59, and 3725000 ms shows 01:02:05.
QString MediaControlWidget::timeText(int64_t ms)
{
    const long long seconds = (long long)(float(ms) / 1000.0f);
    return QString::asprintf("%02lld:%02lld:%02lld", seconds / 3600, (seconds / 60) % 60, seconds % 60);
}

// Value 25 of 100 in a source of 80000 ms gives 20000 ms. The check on the maximum prevents a
// division by zero.
int64_t MediaControlWidget::sliderValueToMs(int value, int maximum, int64_t duration)
{
    if (maximum <= 0)
        return 0;
    return int64_t((float(value) / float(maximum)) * float(duration));
}

// Enables the slider again, as setStoppedState may have disabled it.
void MediaControlWidget::setPlayingState()
{
    playTimer->start();
    playButton->setChecked(true);
    slider->setEnabled(true);
}

// Leaves the slider enabled, so a paused source can still be moved to another place.
void MediaControlWidget::setPausedState()
{
    playTimer->stop();
    playButton->setChecked(false);
}

void MediaControlWidget::setStoppedState()
{
    setPausedState();
    // The timer is stopped by now, so the last position has to be fetched by hand.
    updateTime();
    slider->setEnabled(false);
}

void MediaControlWidget::setMuted(bool mute)
{
    // A style sheet rule on a property is not evaluated again when the property changes; unpolish
    // and polish make the style look at it anew.
    volumeButton->setProperty("muted", mute);
    volumeButton->style()->unpolish(volumeButton);
    volumeButton->style()->polish(volumeButton);
}

void MediaControlWidget::updateTime()
{
    const int64_t time = obs_source_media_get_time(source);
    const int64_t duration = obs_source_media_get_duration(source);
    // A source without a duration stands at the start.
    const float position = duration > 0 ? float(time) / float(duration) : 0.0f;
    // At 20000 of 80000 ms the position is 0.25 and the handle goes to 25. This class connects
    // nothing to this slider's valueChanged, so following playback does not seek.
    slider->setValue(int(float(slider->maximum()) * position));
    timeLabel->setText(timeText(time));
}

void MediaControlWidget::updateDurationLabel()
{
    durationLabel->setText(timeText(obs_source_media_get_duration(source)));
}

// Clears the button however the menu was closed, so that the next click checks it and opens the
// menu again. The event is passed on, not consumed.
bool MediaControlWidget::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == volumeMenu && event->type() == QEvent::Hide)
        volumeButton->setChecked(false);
    return BaseControlWidget::eventFilter(watched, event);
}

void MediaControlWidget::onPlayClicked()
{
    // The source's state decides, not the check mark that the click has just toggled. In other
    // states, such as opening or buffering, the click does nothing to the source.
    switch (obs_source_media_get_state(source)) {
    case OBS_MEDIA_STATE_NONE:
    case OBS_MEDIA_STATE_STOPPED:
    case OBS_MEDIA_STATE_ENDED:
        obs_source_media_restart(source);
        break;
    case OBS_MEDIA_STATE_PLAYING:
        obs_source_media_play_pause(source, true);
        break;
    case OBS_MEDIA_STATE_PAUSED:
        obs_source_media_play_pause(source, false);
        break;
    default:
        break;
    }
}

void MediaControlWidget::onSeekPressed()
{
    const obs_media_state state = obs_source_media_get_state(source);
    if (state == OBS_MEDIA_STATE_PAUSED) {
        pausedAtPress = true;
    } else if (state == OBS_MEDIA_STATE_PLAYING) {
        // A playing source is held during the drag, and the clock timer stops at once so that
        // updateTime does not pull the handle away from the mouse. pausedAtPress tells the release
        // whether to resume.
        obs_source_media_play_pause(source, true);
        playTimer->stop();
        pausedAtPress = false;
    }
    // Starting from the present value gives the timer a valid target even if the handle is never
    // moved.
    pendingSeekValue = slider->value();
    seekTimer->start();
}

void MediaControlWidget::seekToPending()
{
    const int64_t duration = obs_source_media_get_duration(source);
    obs_source_media_set_time(source, sliderValueToMs(pendingSeekValue, slider->maximum(), duration));
}

void MediaControlWidget::onSeekReleased()
{
    if (seekTimer->isActive()) {
        // The last move may be up to 100 ms old and not yet applied, so the final value is sought
        // here, before playback resumes.
        seekTimer->stop();
        seekToPending();
        pendingSeekValue = -1;
    }
    if (!pausedAtPress) {
        obs_source_media_play_pause(source, false);
        playTimer->start();
    }
}

void MediaControlWidget::onVolumeButtonClicked(bool checked)
{
    if (!checked)
        return;
    // The menu's size is needed for its place, so it is laid out before it is shown.
    volumeMenu->adjustSize();
    const QPoint global = volumeButton->mapToGlobal(QPoint(0, 0));
    // Centres the menu on the button: a menu 34 wide over a button 24 wide starts 5 to its left.
    const int x = global.x() + (volumeButton->width() - volumeMenu->width()) / 2;
    // Subtracting the button's own y gives the top edge of its parent, and the menu ends 4 above
    // that. With the button at global y 500 and 8 inside its parent, a menu 150 high starts at
    // 338.
    const int y = global.y() - volumeButton->y() - volumeMenu->height() - 4;
    volumeMenu->move(x, y);
    volumeMenu->show();
}

// A value of 40 sets a deflection of 0.4. Zero also mutes the source, and any other value unmutes
// it.
void MediaControlWidget::onVolumeChanged(int value)
{
    obs_fader_set_deflection(fader, float(value) / 100.0f);
    obs_source_set_muted(source, value == 0);
}

void MediaControlWidget::onMediaPlay(void *data, calldata_t *)
{
    auto *strip = static_cast<MediaControlWidget *>(data);
    // The method is found by name at run time: if it is renamed without this string, the code
    // still compiles but the call fails.
    QMetaObject::invokeMethod(strip, "setPlayingState");
    // A strip made while the file was still opening knew no duration yet.
    QMetaObject::invokeMethod(strip, "updateDurationLabel");
}

void MediaControlWidget::onMediaPause(void *data, calldata_t *)
{
    QMetaObject::invokeMethod(static_cast<MediaControlWidget *>(data), "setPausedState");
}

void MediaControlWidget::onMediaStopped(void *data, calldata_t *)
{
    QMetaObject::invokeMethod(static_cast<MediaControlWidget *>(data), "setStoppedState");
}

void MediaControlWidget::onMute(void *data, calldata_t *cd)
{
    // The call data is only valid during the signal, so the flag is copied out before the call is
    // passed on.
    const bool muted = calldata_bool(cd, "muted");
    QMetaObject::invokeMethod(static_cast<MediaControlWidget *>(data), "setMuted", Q_ARG(bool, muted));
}

void MediaControlWidget::onFaderChanged(void *data, float)
{
    auto *strip = static_cast<MediaControlWidget *>(data);
    // Read in the calling thread and captured by value; the decibel argument is not used. A
    // deflection of 0.5 gives 50, and fractions are cut off.
    const int value = int(obs_fader_get_deflection(strip->fader) * 100.0f);
    // Only shown: a mirrored level is not applied back to the source (that
    // would unmute a muted source whose volume is above 0).
    QMetaObject::invokeMethod(strip, [strip, value]() {
        // Holds back valueChanged, and with it onVolumeChanged, until the lambda ends.
        QSignalBlocker block(strip->volumeSlider);
        strip->volumeSlider->setValue(value);
    });
    // The level says nothing about muting, so the flag is asked from the source.
    QMetaObject::invokeMethod(strip, "setMuted", Q_ARG(bool, obs_source_muted(strip->source)));
}
