#pragma once

#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <obs.hpp>

class BaseDropdownButton;
class BaseMenu;
class LiveStatusView;
class QAction;
class QCheckBox;
class QLabel;
class QPushButton;
class QToolButton;
class RecordButton;
class RegionWindow;
class VolumeButton;
class VolumeMenu;

// The floating bar that stands in for the hidden class window while the
// desktop is shared. It decides nothing: it builds its controls, owns the
// private share scene and reports what the teacher does; the class window
// wires the controls and moves the bar.
class LiveBar : public QWidget {
    Q_OBJECT

public:
    explicit LiveBar(QWidget *parent = nullptr);
    ~LiveBar() override;

    LiveStatusView *liveStatusView = nullptr;
    BaseDropdownButton *modeSelectButton = nullptr;
    QToolButton *shareButton = nullptr;
    QToolButton *videoCallButton = nullptr;
    QToolButton *previewButton = nullptr;
    QToolButton *cameraButton = nullptr;
    QToolButton *chatButton = nullptr;
    BaseMenu *recordMenu = nullptr;
    QAction *pauseRecordAction = nullptr;
    QAction *unpauseRecordAction = nullptr;
    QAction *stopRecordAction = nullptr;
    RecordButton *recordButton = nullptr;
    VolumeMenu *microphoneMenu = nullptr;
    VolumeButton *microphoneButton = nullptr;
    VolumeMenu *speakerMenu = nullptr;
    VolumeButton *speakerButton = nullptr;
    QLabel *classTimeLabel = nullptr;
    QPushButton *streamButton = nullptr;
    QCheckBox *pinnedButton = nullptr;
    QCheckBox *settingsButton = nullptr;
    QCheckBox *closeButton = nullptr;
    // The desktop capture being shared (no reference of its own).
    obs_source_t *shareSource = nullptr;
    // "monitor_scene": the program output while the desktop is shared.
    OBSScene shareScene;
    QTimer narrowTimer;
    QPointer<RegionWindow> regionWindow;
    bool regionShare = false;
    bool pinned = false;
    bool reallyClose = false;

signals:
    void requireSelectMode();
    void requireExpand();
    void requireNarrow();
    void requireHide();
    void beforeHide();

protected:
    void enterEvent(QEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
};
