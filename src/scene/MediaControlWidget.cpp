#include "MediaControlWidget.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTime>

MediaControlWidget::MediaControlWidget(OBSSceneItem item, QWidget *parent)
    : BaseControlWidget(parent, true), item(item)
{
    auto *body = new QWidget;
    playButton = new QPushButton(body);
    playButton->setObjectName("playButton");
    playButton->setCheckable(true);
    timeLabel = new QLabel(body);
    timeLabel->setObjectName("timeLabel");
    auto *rotate = new QPushButton(body);
    rotate->setObjectName("rotateButton");
    auto *fit = new QPushButton(body);
    fit->setObjectName("fitButton");
    auto *layout = new QHBoxLayout(body);
    layout->setContentsMargins(8, 0, 8, 0);
    layout->addWidget(playButton);
    layout->addWidget(timeLabel);
    layout->addWidget(rotate);
    layout->addWidget(fit);
    setCentralWidget(body);

    connect(playButton, &QPushButton::clicked, this, [this]() {
        obs_source_t *source = obs_sceneitem_get_source(this->item);
        if (obs_source_media_get_state(source) == OBS_MEDIA_STATE_PLAYING)
            obs_source_media_play_pause(source, true);
        else
            obs_source_media_play_pause(source, false);
        refresh();
    });
    connect(rotate, &QPushButton::clicked, this, [this]() { emit requireRotate90cw(this->item); });
    connect(fit, &QPushButton::clicked, this, [this]() { emit requireFitToScreen(this->item); });
    timer.setInterval(500);
    connect(&timer, &QTimer::timeout, this, &MediaControlWidget::refresh);
    timer.start();
    refresh();
}

void MediaControlWidget::refresh()
{
    obs_source_t *source = obs_sceneitem_get_source(item);
    const int64_t time = obs_source_media_get_time(source);
    const int64_t duration = obs_source_media_get_duration(source);
    auto text = [](int64_t ms) { return QTime(0, 0).addMSecs(int(ms)).toString("hh:mm:ss"); };
    timeLabel->setText(text(time) + " / " + text(duration));
    playButton->setChecked(obs_source_media_get_state(source) == OBS_MEDIA_STATE_PLAYING);
}
