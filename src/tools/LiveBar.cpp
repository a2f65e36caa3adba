#include "LiveBar.h"

#include "LiveStatusView.h"
#include "RecordButton.h"
#include "RegionWindow.h"
#include "VolumeButton.h"
#include "VolumeMenu.h"
#include "widgets/BaseDropdownButton.h"
#include "widgets/BaseMenu.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace {
QPushButton *toolButton(QWidget *parent, const char *name, bool checkable)
{
    auto *button = new QPushButton(parent);
    button->setObjectName(name);
    button->setCheckable(checkable);
    button->setFixedSize(40, 40);
    return button;
}
} // namespace

LiveBar::LiveBar(QWidget *parent)
    : QWidget(parent, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint)
{
    OBSSceneAutoRelease scene = obs_scene_create_private("monitor_scene");
    shareScene = OBSScene(scene.Get());

    auto *mode = new BaseDropdownButton(this);
    mode->setObjectName("modeSelectButton");
    mode->setFixedHeight(12);
    mode->setText(QStringLiteral("正在共享："));
    auto *status = new LiveStatusView(this);
    status->setObjectName("liveStatusView");
    auto *pin = toolButton(this, "pinnedButton", true);
    auto *close = toolButton(this, "closeButton", false);

    auto *share = toolButton(this, "shareButton", false);
    auto *videoCall = toolButton(this, "videoCallButton", true);
    auto *preview = toolButton(this, "previewButton", true);
    auto *camera = toolButton(this, "cameraButton", true);
    auto *chat = toolButton(this, "chatButton", true);
    auto *stream = new QPushButton(this);
    stream->setObjectName("streamButton");
    stream->setCheckable(true);
    stream->setFixedHeight(36);
    auto *settings = toolButton(this, "settingsButton", false);

    auto *recordMenu = new BaseMenu(this);
    recordMenu->setObjectName("recordMenu");
    auto *record = new RecordButton(this);
    record->setObjectName("recordButton");
    record->setFixedSize(56, 40);
    auto *classTime = new QLabel(this);
    classTime->setObjectName("classTimeLabel");

    auto *micButton = new VolumeButton(this);
    micButton->setObjectName("microphoneButton");
    micButton->setFixedSize(40, 40);
    auto *micMenu = new VolumeMenu(this);
    micMenu->setObjectName("microphoneMenu");
    micMenu->setFixedSize(240, 86);
    auto *speakerButton = new VolumeButton(this);
    speakerButton->setObjectName("speakerButton");
    speakerButton->setFixedSize(40, 40);
    auto *speakerMenu = new VolumeMenu(this);
    speakerMenu->setObjectName("speakerMenu");
    speakerMenu->setFixedSize(240, 86);

    auto *top = new QHBoxLayout;
    top->addWidget(mode);
    top->addStretch();
    top->addWidget(status);
    top->addWidget(pin);
    top->addWidget(close);
    auto *controls = new QHBoxLayout;
    for (QWidget *w : std::initializer_list<QWidget *>{share, videoCall, preview, camera, chat, record,
                                                       speakerButton, micButton, classTime, stream, settings})
        controls->addWidget(w);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(10, 4, 10, 4);
    layout->addLayout(top);
    layout->addLayout(controls);

    narrowTimer.setInterval(1000);
    narrowTimer.setSingleShot(true);
    connect(&narrowTimer, &QTimer::timeout, this, [this]() {
        if (!pinned)
            emit requireNarrow();
    });
    connect(mode, &BaseDropdownButton::clicked, this, &LiveBar::requireSelectMode);
    connect(close, &QPushButton::clicked, this, &LiveBar::requireHide);
    connect(pin, &QPushButton::toggled, this, [this](bool on) { pinned = on; });
}

LiveBar::~LiveBar() = default;

void LiveBar::closeEvent(QCloseEvent *event)
{
    if (!reallyClosing) {
        event->ignore();
        return;
    }
    QWidget::closeEvent(event);
}

void LiveBar::enterEvent(QEvent *event)
{
    narrowTimer.stop();
    emit requireExpand();
    QWidget::enterEvent(event);
}

void LiveBar::leaveEvent(QEvent *event)
{
    narrowTimer.start();
    QWidget::leaveEvent(event);
}
