#pragma once

#include "widgets/BaseControlWidget.h"

#include <QTimer>

#include <obs.hpp>

class QLabel;
class QPushButton;

// Floating strip for a controllable media item: play and pause, time,
// looping; rotations and fitting are requested from the main window.
class MediaControlWidget : public BaseControlWidget {
    Q_OBJECT

public:
    MediaControlWidget(OBSSceneItem item, QWidget *parent = nullptr);

private:
    void refresh();

    OBSSceneItem item;
    QPushButton *playButton = nullptr;
    QLabel *timeLabel = nullptr;
    QTimer timer;
};
