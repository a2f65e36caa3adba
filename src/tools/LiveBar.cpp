/*
 * Builds a frameless tool window with one row of controls and turns pointer movement into requests
 * to expand or narrow. Leaving the bar starts a timer whose ticks emit requireNarrow unless the
 * bar is pinned; entering stops the timer and emits requireExpand. For these requests the bar only
 * emits signals and does not change its own shape. Its width follows its contents, and a close
 * request is ignored until reallyClose is set.
 */
#include "LiveBar.h"

#include "LiveStatusView.h"
#include "RecordButton.h"
#include "VolumeButton.h"
#include "VolumeMenu.h"
#include "app/LocaleQText.h"
#include "widgets/BaseDropdownButton.h"
#include "widgets/BaseMenu.h"

#include <QAction>
#include <QCheckBox>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QResizeEvent>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

// The button is made without a parent; adding it to the row's layout gives it one, and with it an
// owner.
QToolButton *toolButton(const char *name, const char *textKey)
{
    auto *button = new QToolButton;
    button->setObjectName(name);
    // 48 px wide, or as wide as the language's text needs.
    button->setMinimumSize(48, 46);
    button->setFixedHeight(46);
    button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    button->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    button->setCheckable(true);
    button->setText(localeQText(textKey));
    return button;
}

// Without a focus policy, a click on the box leaves the keyboard focus where it was.
QCheckBox *smallCheckBox(QWidget *parent, const char *name)
{
    auto *box = new QCheckBox(parent);
    box->setObjectName(name);
    box->setFixedSize(30, 30);
    box->setFocusPolicy(Qt::NoFocus);
    return box;
}

} // namespace

LiveBar::LiveBar(QWidget *parent) : QWidget(parent, Qt::Tool | Qt::FramelessWindowHint)
{
    setAttribute(Qt::WA_NativeWindow);
    setAttribute(Qt::WA_TranslucentBackground);
    // Showing the bar must not take activation from the window the teacher is working in.
    setAttribute(Qt::WA_ShowWithoutActivating);

    liveStatusView = new LiveStatusView(this);
    liveStatusView->setObjectName("liveStatusView");
    modeSelectButton = new BaseDropdownButton(this);
    modeSelectButton->setObjectName("modeSelectButton");
    modeSelectButton->setText(localeQText("LiveBar.Sharing"));
    shareButton = toolButton("shareButton", "LiveBar.Share");
    videoCallButton = toolButton("videoCallButton", "LiveBar.VideoCall");
    previewButton = toolButton("previewButton", "LiveBar.Preview");
    cameraButton = toolButton("cameraButton", "LiveBar.Camera");
    chatButton = toolButton("chatButton", "LiveBar.Chat");
    recordMenu = new BaseMenu(this);
    recordMenu->setObjectName("recordMenu");
    // The actions start bare: no text, no handler, and not yet part of recordMenu.
    pauseRecordAction = new QAction(this);
    unpauseRecordAction = new QAction(this);
    stopRecordAction = new QAction(this);
    recordButton = new RecordButton(this);
    recordButton->setObjectName("recordButton");
    // As wide as its text needs in any language.
    recordButton->setFixedHeight(40);
    recordButton->setMinimumWidth(56);
    microphoneMenu = new VolumeMenu(this);
    microphoneMenu->setObjectName("microphoneMenu");
    microphoneMenu->setFixedSize(240, 86);
    microphoneButton = new VolumeButton(this);
    microphoneButton->setObjectName("microphoneButton");
    microphoneButton->setFixedSize(40, 40);
    speakerMenu = new VolumeMenu(this);
    speakerMenu->setObjectName("speakerMenu");
    speakerMenu->setFixedSize(240, 86);
    speakerButton = new VolumeButton(this);
    speakerButton->setObjectName("speakerButton");
    speakerButton->setFixedSize(40, 40);
    classTimeLabel = new QLabel(this);
    classTimeLabel->setObjectName("classTimeLabel");
    classTimeLabel->setFixedHeight(12);
    streamButton = new QPushButton(this);
    streamButton->setObjectName("streamButton");
    streamButton->setFixedHeight(34);
    streamButton->setMinimumWidth(80);
    // With a fixed policy the button takes exactly the width its text asks for, but not less than
    // the 80 px minimum.
    streamButton->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    streamButton->setCheckable(true);
    pinnedButton = smallCheckBox(this, "pinnedButton");
    settingsButton = smallCheckBox(this, "settingsButton");
    closeButton = smallCheckBox(this, "closeButton");

    auto *status = new QVBoxLayout;
    status->setContentsMargins(0, 0, 0, 0);
    status->setSpacing(6);
    // Bottom and top alignment draw the figures and the mode button together around the middle of
    // the bar.
    status->addWidget(liveStatusView, 0, Qt::AlignLeft | Qt::AlignBottom);
    status->addWidget(modeSelectButton, 0, Qt::AlignLeft | Qt::AlignTop);

    // The window itself is translucent, so the visible background has to come from this inner
    // widget, painted by the style sheet.
    auto *central = new QWidget(this);
    central->setObjectName("liveBarCentralWidget");
    central->setAttribute(Qt::WA_StyledBackground);
    // Wider when a language's texts or the figures need it, never cut.
    central->setMinimumWidth(1100);
    central->setFixedHeight(60);
    auto *separator = new QWidget;
    separator->setObjectName("liveBarSeparator");
    separator->setFixedSize(1, 40);
    auto *row = new QHBoxLayout(central);
    row->setContentsMargins(18, 0, 18, 0);
    row->setSpacing(10);
    row->addLayout(status);
    // The casts give the list a single element type, without which the loop does not compile. The
    // order here is the order on screen, from left to right.
    for (QWidget *button : {static_cast<QWidget *>(previewButton), static_cast<QWidget *>(shareButton),
                            static_cast<QWidget *>(chatButton), static_cast<QWidget *>(cameraButton),
                            static_cast<QWidget *>(videoCallButton), static_cast<QWidget *>(recordButton)})
        row->addWidget(button);
    row->addSpacing(4);
    row->addWidget(separator);
    row->addSpacing(12);
    row->addWidget(microphoneButton);
    row->addWidget(speakerButton);
    row->addSpacing(8);
    row->addWidget(classTimeLabel);
    row->addSpacing(12);
    row->addWidget(streamButton);
    row->addSpacing(12);
    row->addWidget(pinnedButton);
    row->addWidget(settingsButton);
    row->addWidget(closeButton);

    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(central);
    // Ties the window's size to the layout's size hint: a longer text widens the bar at once,
    // which leads to resizeEvent, and the user cannot resize it.
    layout->setSizeConstraint(QLayout::SetFixedSize);

    // The timer repeats. It also runs while the bar is pinned, so unpinning with the pointer
    // outside takes effect at the next tick, within a second.
    narrowTimer.setInterval(1000);
    connect(modeSelectButton, &BaseDropdownButton::clicked, this, &LiveBar::requireSelectMode);
    // This connection must precede the setChecked(true) below: that call's toggled signal is what
    // sets pinned, which starts out false.
    connect(pinnedButton, &QCheckBox::toggled, this, [this](bool checked) { pinned = checked; });
    // Uses clicked rather than toggled, so setting the check state from code does not ask to hide
    // the bar.
    connect(closeButton, &QCheckBox::clicked, this, &LiveBar::requireHide);
    connect(&narrowTimer, &QTimer::timeout, this, [this]() {
        if (!pinned)
            emit requireNarrow();
    });

    // The local holder drops the creation reference when the constructor ends; shareScene takes a
    // reference of its own, which keeps the scene alive as long as the bar.
    OBSSceneAutoRelease scene = obs_scene_create_private("monitor_scene");
    shareScene = scene.Get();
    // A new bar never narrows until the teacher unpins it.
    pinnedButton->setChecked(true);
    // Its width known before it is first placed.
    adjustSize();
}

LiveBar::~LiveBar()
{
    narrowTimer.stop();
}

void LiveBar::enterEvent(QEvent *event)
{
    // Stopping first cancels a pending narrow request, so none follows the expand request while
    // the pointer stays inside.
    narrowTimer.stop();
    emit requireExpand();
    QWidget::enterEvent(event);
}

void LiveBar::leaveEvent(QEvent *event)
{
    // Starting again restarts the full interval, so a short visit to the bar puts narrowing off by
    // another second.
    narrowTimer.start();
    QWidget::leaveEvent(event);
}

// Grown or shrunk with its texts, it stays centred where it was placed.
void LiveBar::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // The old width is not positive at the first resize, when there is no earlier place to keep.
    // Growing from 1100 to 1160 moves x by (1100 - 1160) / 2 = -30, so both sides gain 30 px.
    // While hidden, the bar is left where it is.
    const int before = event->oldSize().width();
    if (isVisible() && before > 0 && before != width())
        move(x() + (before - width()) / 2, y());
}

// An ignored event leaves the bar open, so code that means to end it must set reallyClose before
// calling close().
void LiveBar::closeEvent(QCloseEvent *event)
{
    if (!reallyClose)
        event->ignore();
}
