/*
 * Runs the class window: builds its widgets, sets up libobs for the class and takes both down
 * again. The constructor builds the parts first, connects them next and runs the set-up last,
 * since the set-up already makes signals arrive at the widgets. A failed set-up does not throw out
 * of the constructor: its text is kept, and openLiveWindow() reads it, deletes the window and
 * brings the sign-in window back. Closing may ask a question first. The destructor silences
 * callbacks before it stops the outputs, and stops the outputs before it releases the scenes,
 * because libobs threads call back and hold references of their own.
 */
#include "LiveWindow.h"

#include "ClassOpeningDialog.h"
#include "widgets/ErrorToast.h"
#include "widgets/PromptDialog.h"
#include "EngineSetup.h"
#include "SceneCollection.h"
#include "app/Settings.h"
#include "app/ZentaApp.h"
#include "scene/BasicOutputHandler.h"
#include "MainPreview.h"
#include "scene/MediaControlWidget.h"
#include "scene/MonitorPreview.h"
#include "scene/SceneTabBar.h"
#include "scene/SourceList.h"
#include "scene/SourceListModel.h"
#include "scene/SourceRoles.h"
#include "scene/VexaBasicProperties.h"
#include "tools/DocumentWindow.h"
#include "tools/LiveBar.h"
#include "tools/LiveStatusPresenter.h"
#include "tools/LiveStatusView.h"
#include "tools/PPTControlBarView.h"
#include "tools/RecordButton.h"
#include "tools/RegionWindow.h"
#include "tools/RtcPreview.h"
#include "tools/RtcSource.h"
#include "tools/VideoCallWindow.h"
#include "tools/VolumeButton.h"
#include "tools/VolumeMenu.h"
#include "tools/WhiteBoardView.h"
#include "widgets/BaseDialog.h"
#include "widgets/BaseMenu.h"
#include "app/LocaleQText.h"

#include "tools/ChatWindow.h"
#include "tools/LoginWindow.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDateTime>
#include <QDesktopServices>
#include <QDesktopWidget>
#include <QEventLoop>
#include <QGridLayout>
#include <QIcon>
#include <QLabel>
#include <QPixmapCache>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QShortcut>
#include <QStyle>
#include <QThread>
#include <QTimer>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>
#include <QWindow>

#include <stdexcept>
#include <utility>

namespace {

// A side-bar button with its picture "images/side_bar_<icon>_0.svg", and the
// "_1" picture while the pointer is over it or it is checked. Each button
// acts on its click and springs back, so none stays lit after its window
// has closed.
QToolButton *sideBarButton(const char *name, const char *textKey, const char *iconName, bool preferred)
{
    auto *button = new QToolButton;
    button->setObjectName(name);
    button->setProperty("buttonType", "SideBarStandard");
    button->setFixedHeight(60);
    button->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    button->setCheckable(true);
    button->setText(localeQText(textKey));
    button->setSizePolicy(preferred ? QSizePolicy::Preferred : QSizePolicy::Expanding, QSizePolicy::Fixed);
    const QString normal = QStringLiteral("./images/side_bar_%1_0.svg").arg(iconName);
    const QString lit = QStringLiteral("./images/side_bar_%1_1.svg").arg(iconName);
    QIcon icon;
    // Off and On follow the checked state, Normal and Active the pointer. Three of the four
    // combinations show the lit picture; only an unchecked button without the pointer over it
    // shows the normal one.
    icon.addFile(normal, QSize(), QIcon::Normal, QIcon::Off);
    icon.addFile(lit, QSize(), QIcon::Active, QIcon::Off);
    icon.addFile(lit, QSize(), QIcon::Normal, QIcon::On);
    icon.addFile(lit, QSize(), QIcon::Active, QIcon::On);
    button->setIcon(icon);
    button->setIconSize(QSize(24, 24));
    // The hover picture (QIcon::Active) is drawn only for raised-on-hover buttons.
    button->setAutoRaise(true);
    QObject::connect(button, &QToolButton::clicked, button, [button]() { button->setChecked(false); });
    return button;
}

QPoint mapToGlobalThroughParent(QWidget *widget)
{
    // pos() is relative to the parent, so the parent has to do the mapping. A widget without a
    // parent has no such frame, and this throws instead of returning a wrong place.
    if (!widget->parentWidget())
        throw std::invalid_argument("fromWidget");
    return widget->parentWidget()->mapToGlobal(widget->pos());
}

} // namespace

// Returns normally even when the set-up failed or was cancelled. The caller has to ask startedUp()
// before it shows the window, and deletes the window itself when the answer is no.
LiveWindow::LiveWindow(const QString &className, qint64 classTime, int classId, bool openClass, QWidget *parent,
                       ClassOpeningDialog *opening)
    : BaseWindow(parent), className(className), classId(classId), openClass(openClass), openingDialog(opening)
{
    // classTime counts seconds since 1970 in UTC and is shown in the computer's time zone: 0 reads
    // "1970-01-01 08:00" on a machine at UTC+8.
    classStartText = QDateTime::fromSecsSinceEpoch(classTime, Qt::LocalTime).toString("yyyy-MM-dd hh:mm");

    registerObsQtTypes();
    qRegisterMetaType<DocumentInfo>("DocumentInfo");

    // Taken before the widgets are built, so that code which runs during the rest of the
    // constructor already finds this window through currentClassWindow().
    holdClassWindowPlace(true);

    setTitle(localeQText("General.AppName"));
    buildTitleBarTools();

    QLayout *previewColumn = nullptr;
    buildPreviewColumn(previewColumn);
    QLayout *sourceColumn = nullptr;
    buildSourceColumn(sourceColumn);
    auto *body = new QHBoxLayout;
    body->setContentsMargins(0, 0, 0, 0);
    body->setSpacing(0);
    body->addLayout(previewColumn);
    body->addLayout(sourceColumn);

    buildControlBar();

    auto *windowLayout = new QVBoxLayout;
    windowLayout->setContentsMargins(0, 0, 0, 0);
    windowLayout->setSpacing(0);
    windowLayout->addLayout(body);
    windowLayout->addWidget(liveControlBar);
    centralWidget()->setLayout(windowLayout);

    createVideoCallWindow();
    buildLiveBar();
    // After every build step, because the connections use the widgets those steps create; before
    // the set-up, because the scenes it loads are announced through these connections.
    connectWidgets();

    runStartupSequence();
}

LiveWindow::~LiveWindow()
{
    // Delivers what is still queued for the application object while the window's members are all
    // there.
    QCoreApplication::sendPostedEvents(qApp, 0);
    // Downloads run on this window; none may outlive it.
    documentFetcher.stopAll();
    // The saver writes by calling buildSceneCollection() on this window, so it stops while the
    // scenes still exist. The last state is then saved directly, and only for a class that opened
    // and whose collection was loaded; this has to come before releaseScenes().
    if (sceneSaver)
        sceneSaver->stop();
    if (startupOk && collection.loaded())
        save();
    // No libobs callback may reach the window from here on.
    sourceEvents.stop();
    releaseAudioControls();
    if (handler)
        handler->stopOutputsAndWait(5000);
    // libobs has 64 output channels, 0 to 63, and each holds a reference to its source. A scene
    // left in one would stay alive, and releaseScenes() would wait for it in vain.
    for (uint32_t channel = 0; channel < 64; ++channel)
        obs_set_output_source(channel, nullptr);
    // Moved to a local first, so that the member is already null while the handler is being
    // destroyed. Code that runs meanwhile and tests handler sees none instead of one half taken
    // down.
    std::unique_ptr<BasicOutputHandler> oldHandler = std::move(handler);
    oldHandler.reset();
    // Function and data pointer must be the pair given in connectPreview(), or libobs finds no
    // match and its graphics thread goes on drawing for a deleted window. Without a display handle
    // no callback was added.
    if (mainPreview && mainPreview->displayHandle)
        obs_display_remove_draw_callback(mainPreview->displayHandle, &LiveWindow::drawPreview, this);
    if (previewBox) {
        // Graphics objects may be destroyed only while this thread holds the graphics context.
        obs_enter_graphics();
        gs_vertexbuffer_destroy(previewBox);
        obs_leave_graphics();
        previewBox = nullptr;
    }
    // The class's windows without a parent go with it now, also when it is
    // deleted without being closed (at the program's exit), where a later
    // deletion would never run: the bar holds a scene of libobs, the call
    // window feeds the call sources. The whiteboard goes once its capture
    // has gone with the scenes.
    delete videoCallWindow.data();
    // The presenter lets go of the bar's status view before the bar is deleted, or it would keep a
    // pointer to a deleted view. The region window is reached through the bar and therefore goes
    // first.
    if (liveBar) {
        if (statusPresenter)
            statusPresenter->removeView(liveBar->liveStatusView);
        delete liveBar->regionWindow.data();
        delete liveBar.data();
    }
    // The preview's hover and drag references go before the scenes.
    if (mainPreview)
        mainPreview->releaseItems();
    releaseScenes();
    delete whiteBoardView.data();
    callCamera.destroy();
    // Qt's styles cache the pictures they draw under each widget's palette,
    // and the style sheet gives every widget of a class palettes of its own:
    // nothing can hit the class's pictures again (about 0.2 MB a class, kept
    // up to the 10 MB the cache allows).
    QPixmapCache::clear();
    holdClassWindowPlace(false);
}

// Empties the window of its scenes and returns when libobs has destroyed them, or after a limited
// wait. The destructor calls it once the channels are empty and the outputs are gone, since those
// hold references too.
void LiveWindow::releaseScenes()
{
    // The next class window loads the same scene names: the scenes of this
    // one must be gone from libobs first, not merely released.
    std::vector<OBSWeakSourceAutoRelease> weak;
    // Collected before anything is removed, as the tab bar and the collection no longer list the
    // scenes afterwards. A weak reference does not keep its source alive, yet still tells whether
    // it is.
    for (const OBSScene &scene : sceneTabBar->scenes())
        weak.emplace_back(obs_source_get_weak_source(obs_scene_get_source(scene)));
    for (const OBSSource &source : collection.untabbedScenes())
        weak.emplace_back(obs_source_get_weak_source(source));

    // data() is null for a window that has already closed and gone, and deleting null does
    // nothing, so none of the three has to be open here.
    delete propertiesWindow.data();
    delete monitorPreview.data();
    delete controlWidget.data();
    callCamera.release();
    sourceList->clear();
    // Nothing may make a scene current again while the tabs go.
    sceneTabBar->disconnect();
    for (const OBSScene &scene : sceneTabBar->scenes())
        sceneTabBar->removeScene(scene);
    collection.releaseUntabbedScenes();
    // Queued calls from libobs threads carry scene references of their own.
    QCoreApplication::removePostedEvents(this, QEvent::MetaCall);

    // The graphics thread may still hold the last program scene for a frame.
    if (!engine::waitUntilSourcesGone(weak, 2000))
        blog(LOG_WARNING, "Scenes of the closed class are still referenced");
}

void LiveWindow::buildTitleBarTools()
{
    titleBarMenu = new BaseMenu(this);
    titleBarMenu->setObjectName("titleBarMenu");
    settingsAction = titleBarMenu->addAction(localeQText("LiveWindow.MainMenu.Settings"));
    helpAction = titleBarMenu->addAction(localeQText("LiveWindow.MainMenu.Help"));

    titleBarMenuButton = new QPushButton;
    titleBarMenuButton->setObjectName("titleBarMenuButton");
    titleBarMenuButton->setProperty("buttonType", "TitleBarStandard");
    titleBarMenuButton->setFixedSize(32, 32);
    titleBarMenuButton->setCheckable(true);
    // Each tool is inserted at index 0, ahead of those inserted before it. The finished order is
    // therefore the reverse of the code: status view, device check, share, menu.
    insertTitleBarWidget(0, titleBarMenuButton);

    shareButton = new QToolButton;
    shareButton->setObjectName("shareButton");
    shareButton->setStyleSheet("padding: 0px; padding-right: 6px; border: none; background: transparent; color: #FFFFFF");
    shareButton->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    shareButton->setIconSize(QSize(14, 14));
    shareButton->setText(localeQText("ControlBar.Share"));
    insertTitleBarWidget(0, shareButton);

    deviceCheckButton = new QToolButton;
    deviceCheckButton->setObjectName("deviceCheckButton");
    deviceCheckButton->setStyleSheet("padding: 0px; padding-right: 12px; border: none; background: transparent; color: #FFFFFF");
    deviceCheckButton->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    deviceCheckButton->setIconSize(QSize(14, 14));
    deviceCheckButton->setText(localeQText("ControlBar.DeviceCheck"));
    insertTitleBarWidget(0, deviceCheckButton);

    statusView = new LiveStatusView(this);
    statusView->setObjectName("liveStatusView");
    statusView->layout()->setContentsMargins(0, 0, 26, 0);
    insertTitleBarWidget(0, statusView);

    // The title bar is dark (style sheet): the standard buttons keep light
    // icons when they change state.
    connect(this, &BaseWindow::maximized, this, [this](bool on) {
        maximizeButton->setStyleSheet(QString("qproperty-icon: url(./images/maximize_%1_light.svg)").arg(on ? 1 : 0));
    });
    connect(pinButton, &QPushButton::clicked, this, [this](bool on) {
        pinButton->setStyleSheet(on ? "qproperty-icon: url(./images/pinned_1.svg)"
                                    : "qproperty-icon: url(./images/pinned_0_light.svg)");
    });
}

void LiveWindow::buildPreviewColumn(QLayout *&column)
{
    mainPreview = new MainPreview(this);
    mainPreview->setObjectName("mainPreview");
    mainPreview->setMinimumSize(768, 550);
    mainPreview->setFocusPolicy(Qt::ClickFocus);
    mainPreview->setContextMenuPolicy(Qt::CustomContextMenu);
    // The layout can move the preview inside the window without the window itself moving.
    // eventFilter() catches those moves and places the whiteboard again.
    mainPreview->installEventFilter(this);

    // A window of its own, not a child: it lies over the preview and has to be moved, hidden and
    // deleted by hand. Closing deletes it, which can happen before this window goes, so later uses
    // test the pointer first.
    whiteBoardView = new WhiteBoardView(nullptr);
    whiteBoardView->setAttribute(Qt::WA_DeleteOnClose);

    pptControlBar = new PPTControlBarView(nullptr);
    // Stays hidden until slides are shown. Its visibility also decides whether the arrow keys turn
    // pages.
    pptControlBar->hide();

    auto *layout = new QVBoxLayout;
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(mainPreview);
    layout->addWidget(pptControlBar);
    column = layout;
}

void LiveWindow::buildSourceColumn(QLayout *&column)
{
    sourceButtonsView = new QWidget;
    sourceButtonsView->setObjectName("availableSourcesView");
    addMonitorButton = sideBarButton("addMonitorButton", "SideBar.Monitor", "monitor", true);
    addRegionButton = sideBarButton("addRegionButton", "SideBar.Region", "region", true);
    addVideoCallButton = sideBarButton("addVideoCallButton", "SideBar.VideoCall", "video_call", false);
    addCameraButton = sideBarButton("addCameraButton", "SideBar.Camera", "camera", false);
    addWindowButton = sideBarButton("addWindowButton", "SideBar.Window", "window", false);
    addTextButton = sideBarButton("addTextButton", "SideBar.Text", "text", false);
    addMediaButton = sideBarButton("addMediaButton", "SideBar.Media", "media", false);
    addPPTButton = sideBarButton("addPPTButton", "SideBar.PPT", "ppt", false);
    addPictureButton = sideBarButton("addPictureButton", "SideBar.Picture", "picture", false);

    auto *grid = new QGridLayout;
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setSpacing(0);
    grid->addWidget(addMonitorButton, 0, 0, Qt::AlignTop);
    grid->addWidget(addRegionButton, 0, 1, Qt::AlignTop);
    grid->addWidget(addVideoCallButton, 0, 2, Qt::AlignTop);
    auto *separator = new QWidget;
    separator->setFixedHeight(21);
    separator->setStyleSheet("background: #141414");
    auto *line = new QWidget;
    line->setFixedHeight(1);
    line->setStyleSheet("background: #2F2F2F");
    auto *separatorLayout = new QVBoxLayout(separator);
    separatorLayout->addWidget(line, 0, Qt::AlignVCenter);
    // Spans the four columns, 0 to 3, of row 1. Row 2 stays empty and takes no height, since the
    // grid has no spacing.
    grid->addWidget(separator, 1, 0, 1, 4);
    grid->addWidget(addCameraButton, 3, 0, Qt::AlignTop);
    grid->addWidget(addWindowButton, 3, 1, Qt::AlignTop);
    grid->addWidget(addTextButton, 3, 2, Qt::AlignTop);
    grid->addWidget(addMediaButton, 3, 3, Qt::AlignTop);
    grid->addWidget(addPPTButton, 4, 0, Qt::AlignTop);
    grid->addWidget(addPictureButton, 4, 1, Qt::AlignTop);

    auto *viewLayout = new QVBoxLayout(sourceButtonsView);
    viewLayout->setContentsMargins(0, 14, 0, 14);
    viewLayout->setSpacing(0);
    viewLayout->addLayout(grid);
    viewLayout->addStretch();

    sourceButtonsScrollArea = new QScrollArea;
    sourceButtonsScrollArea->setObjectName("availableSourcesScrollArea");
    // The button rows and the separator need 60 + 21 + 60 + 60 px and the margins 14 + 14 px, 229
    // px together, just inside the 230 px given. One more row of buttons would have to be scrolled
    // to.
    sourceButtonsScrollArea->setFixedSize(290, 230);
    sourceButtonsScrollArea->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    sourceButtonsScrollArea->setWidgetResizable(true);
    sourceButtonsScrollArea->setWidget(sourceButtonsView);

    sceneTabBar = new SceneTabBar(nullptr);
    sceneTabBar->setObjectName("sceneTabBar_");

    sourcesTips = new QWidget;
    sourcesTips->setObjectName("sourcesTips");
    auto *header = new QWidget;
    header->setObjectName("sourcesTipsHeader");
    auto *tipsSeparator = new QWidget;
    tipsSeparator->setObjectName("sourcesTipsSeparator");
    tipsSeparator->setFixedHeight(1);
    auto *tipsLayout = new QVBoxLayout(sourcesTips);
    tipsLayout->setContentsMargins(15, 20, 15, 10);
    tipsLayout->setSpacing(15);
    tipsLayout->addWidget(header);
    tipsLayout->addWidget(tipsSeparator);
    auto *tipsLabel = new QLabel(localeQText("SourceList.Added"));
    tipsLabel->setObjectName("sourcesTipsLabel");
    auto *clearButton = new QPushButton(localeQText("SourceList.Clear"));
    clearButton->setObjectName("clearSourcesButton");
    clearButton->setCursor(Qt::PointingHandCursor);
    auto *headerLayout = new QHBoxLayout(header);
    headerLayout->setContentsMargins(0, 0, 0, 0);
    headerLayout->setSpacing(0);
    headerLayout->addWidget(tipsLabel, 0, Qt::AlignLeft);
    headerLayout->addWidget(clearButton, 0, Qt::AlignRight);

    sourceList = new SourceList(nullptr);
    sourceList->setObjectName("sourceList");
    // Gives the list its empty look from the start. Both the header and the list must exist by
    // now, as the call shows or hides the one and styles the other.
    setEmptyListLook(0);

    auto *layout = new QVBoxLayout;
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(sourceButtonsScrollArea);
    layout->addSpacing(4);
    layout->addWidget(sceneTabBar);
    layout->addWidget(sourcesTips);
    layout->addWidget(sourceList);
    column = layout;
}

void LiveWindow::buildControlBar()
{
    liveControlBar = new QWidget;
    liveControlBar->setObjectName("liveControlBar");
    liveControlBar->setFixedHeight(68);

    classNameLabel = new QLabel(liveControlBar);
    classNameLabel->setObjectName("classNameLabel");
    classNameLabel->setMaximumWidth(300);
    classNameLabel->setFixedHeight(12);
    const QString elided =
        classNameLabel->fontMetrics().elidedText(className, Qt::ElideRight, classNameLabel->maximumWidth());
    classNameLabel->setText(elided);
    if (elided != className)
        classNameLabel->setToolTip(className);

    classTimeLabel = new QLabel(classStartText, liveControlBar);
    classTimeLabel->setObjectName("classTimeLabel");
    classTimeLabel->setFixedHeight(12);
    classTimer = new QTimer(this);

    auto *classLayout = new QVBoxLayout;
    classLayout->setContentsMargins(0, 0, 0, 0);
    classLayout->setSpacing(10);
    classLayout->addWidget(classNameLabel, 0, Qt::AlignBottom);
    classLayout->addWidget(classTimeLabel, 0, Qt::AlignTop);

    // Before connectControlBar(), which ties the chat window found here to this window's closing.
    takeOverChatWindow();

    previewButton = new QPushButton(localeQText("ControlBar.Preview"), liveControlBar);
    previewButton->setObjectName("previewButton");
    previewButton->setCheckable(true);
    chatButton = new QPushButton(localeQText("ControlBar.Chat"), liveControlBar);
    chatButton->setObjectName("chatButton");
    streamButton = new QPushButton(localeQText("ControlBar.StartStreaming"), liveControlBar);
    streamButton->setObjectName("streamButton");
    streamButton->setCheckable(true);
    // At least 120 px, wider where a language's text needs it.
    for (QPushButton *button : {previewButton, chatButton, streamButton}) {
        button->setFixedHeight(36);
        button->setMinimumWidth(120);
        button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    }
    auto *buttonLayout = new QHBoxLayout;
    buttonLayout->setContentsMargins(0, 0, 0, 0);
    buttonLayout->setSpacing(10);
    buttonLayout->addWidget(previewButton);
    buttonLayout->addWidget(chatButton);
    buttonLayout->addWidget(streamButton);

    pauseRecordingAction = new QAction(localeQText("ControlBar.PauseRecording"), nullptr);
    unpauseRecordingAction = new QAction(localeQText("ControlBar.UnpauseRecording"), nullptr);
    stopRecordingAction = new QAction(localeQText("ControlBar.StopRecording"), nullptr);
    // The actions have no parent; they go with the window.
    for (QAction *action : {pauseRecordingAction, unpauseRecordingAction, stopRecordingAction})
        connect(this, &QObject::destroyed, action, &QObject::deleteLater);
    recordMenu = new BaseMenu(this);
    recordMenu->setObjectName("recordMenu");
    recordMenu->addAction(stopRecordingAction);

    recordButton = new RecordButton(liveControlBar);
    recordButton->setObjectName("recordButton");
    // As wide as its text needs in any language.
    recordButton->setFixedHeight(40);
    recordButton->setMinimumWidth(56);
    recordButton->setText(localeQText("ControlBar.StartRecording"));

    microphoneMenu = new VolumeMenu(this);
    microphoneMenu->setObjectName("microphoneMenu");
    microphoneMenu->setFixedSize(240, 86);
    speakerMenu = new VolumeMenu(this);
    speakerMenu->setObjectName("speakerMenu");
    speakerMenu->setFixedSize(240, 86);
    microphoneButton = new VolumeButton(liveControlBar);
    microphoneButton->setObjectName("microphoneButton");
    microphoneButton->setFixedSize(40, 40);
    speakerButton = new VolumeButton(liveControlBar);
    speakerButton->setObjectName("speakerButton");
    speakerButton->setFixedSize(40, 40);

    auto *recordLayout = new QHBoxLayout;
    recordLayout->setContentsMargins(0, 0, 0, 0);
    recordLayout->setSpacing(0);
    recordLayout->addWidget(recordButton);
    recordLayout->addSpacing(12);
    recordLayout->addWidget(speakerButton);
    recordLayout->addSpacing(14);
    recordLayout->addWidget(microphoneButton);

    auto *barLayout = new QHBoxLayout(liveControlBar);
    barLayout->setContentsMargins(20, 0, 20, 0);
    barLayout->setSpacing(0);
    barLayout->addLayout(classLayout);
    barLayout->addStretch();
    barLayout->addLayout(recordLayout);
    barLayout->addSpacing(30);
    barLayout->addLayout(buttonLayout);
}

// Reuses the chat window that the sign-in window already holds, by switching it to this class.
// Without a sign-in window, a chat window or the mark on it, handedOverChatWindow is not set and
// no chat is tied to this window here.
void LiveWindow::takeOverChatWindow()
{
    LoginWindow *login = LoginWindow::current();
    QWidget *chat = login ? login->chatWindow.data() : nullptr;
    // A property that was not set reads as an invalid QVariant, which toBool() turns into false: a
    // chat window without the mark is left alone.
    if (!chat || !chat->property("createdByLoginWindow").toBool())
        return;
    // Called by name, so the argument types must match the slot's exactly. The direct connection
    // makes the switch complete before the window is recorded as taken over.
    QMetaObject::invokeMethod(chat, "switchClass", Qt::DirectConnection, Q_ARG(int, classId),
                              Q_ARG(bool, openClass));
    handedOverChatWindow = chat;
}

void LiveWindow::setEmptyListLook(int count)
{
    // Styled only when the list turns empty or filled: a style sheet restyles
    // every row.
    if (listLookFilled == int(count != 0))
        return;
    listLookFilled = int(count != 0);
    if (count != 0) {
        sourcesTips->show();
        sourceList->setStyleSheet("SourceList#sourceList { background: #1F1F20; }");
    } else {
        sourcesTips->hide();
        sourceList->setStyleSheet("background-image: url(./images/no_source_0.png); background-repeat: "
                                  "no-repeat; background-position: center;");
    }
}

void LiveWindow::connectWidgets()
{
    // Connected before runStartupSequence() calls listen(), so the scenes created while the
    // collection loads are not missed.
    connect(&sourceEvents, &SourceEvents::sceneCreated, this, &LiveWindow::addScene);
    connect(&sourceEvents, &SourceEvents::sceneRemoved, this, &LiveWindow::removeScene);
    connect(&sourceEvents, &SourceEvents::audioSourceActivated, this, &LiveWindow::activateAudioSource);
    connectTitleBar();
    connectPreview();
    connectBoardAndSlides();
    connectSideBar();
    connectScenesAndSources();
    connectControlBar();
    connectLiveBar();
}

// The title bar's menu and buttons.
void LiveWindow::connectTitleBar()
{
    // The menu can close without a click on its button, by Escape or a click elsewhere. The button
    // is unchecked here, so that its next click opens the menu again.
    connect(titleBarMenu, &QMenu::aboutToHide, titleBarMenuButton, [this]() { titleBarMenuButton->setChecked(false); });
    connect(settingsAction, &QAction::triggered, this, [this]() { openSettingsWindow(this, false); });
    connect(helpAction, &QAction::triggered, this, []() { QDesktopServices::openUrl(QUrl(helpPageUrl())); });
    connect(titleBarMenuButton, &QPushButton::clicked, this, [this](bool checked) {
        if (!checked)
            return;
        titleBarMenu->adjustSize();
        const QPoint origin = mapToGlobalThroughParent(titleBarMenuButton);
        // Slightly left of the button and 4 px under it: a button 32 px high at (100, 8) on the
        // screen opens the menu at (86, 44).
        titleBarMenu->popup(QPoint(origin.x() - 14, origin.y() + titleBarMenuButton->height() + 4));
    });
    // On toggled, not clicked: the setChecked(false) made when the menu hides emits only toggled,
    // and the icon has to change back then as well.
    connect(titleBarMenuButton, &QPushButton::toggled, this, [this](bool checked) {
        titleBarMenuButton->setStyleSheet(checked ? "qproperty-icon: url(./images/menu_1.svg)"
                                                   : "qproperty-icon: url(./images/menu_0_light.svg)");
    });
    connect(shareButton, &QToolButton::clicked, this, &LiveWindow::on_shareButton_clicked);
    connect(deviceCheckButton, &QToolButton::clicked, this, &LiveWindow::on_deviceCheckButton_clicked);
}

// The main preview follows its display's size and screen.
void LiveWindow::connectPreview()
{
    connect(mainPreview, &QWidget::customContextMenuRequested, this,
            &LiveWindow::on_mainPreview_customContextMenuRequested);
    // The display handle exists only from this signal on, so the draw callback cannot be added
    // when the preview is built. The preview is then fitted and the whiteboard laid over it for
    // the first time.
    connect(mainPreview, &BaseDisplay::DisplayCreated, this, [this]() {
        blog(LOG_INFO, "Main preview created");
        obs_display_add_draw_callback(mainPreview->displayHandle, &LiveWindow::drawPreview, this);
        fitPreviewToWidget();
        adjustWhiteBoardGeometry();
    });
    connect(mainPreview, &BaseDisplay::DisplayResized, this, [this]() {
        blog(LOG_INFO, "Main preview resized");
        fitPreviewToWidget();
        adjustWhiteBoardGeometry();
        updateControlWidget(true);
    });
    // Asking for the id makes Qt create the native window now. Before that windowHandle() is null,
    // and the screen change could not be connected until the window had been shown.
    winId();
    if (QWindow *window = windowHandle()) {
        connect(window, &QWindow::screenChanged, this, [this](QScreen *) {
            blog(LOG_INFO, "Main preview screen changed");
            resize(size());
            fitPreviewToWidget();
            adjustWhiteBoardGeometry();
        });
    }
}

// The whiteboard, the slide bar and the arrow keys that turn pages.
void LiveWindow::connectBoardAndSlides()
{
    WhiteBoardView *board = whiteBoardView;
    connect(board, &WhiteBoardView::requireShowWhiteBoard, this, &LiveWindow::showWhiteBoard);
    connect(board, &WhiteBoardView::currentCanvasChanged, this, &LiveWindow::followWhiteBoardCanvas);
    connect(board, &WhiteBoardView::mousePressed, this, [this](Qt::MouseButton) { deselectAllSources(); });
    // The board is a separate window, so the arrow shortcuts made below do not act while it has
    // the focus. It passes its keys on, and page turning works the same from either window, again
    // only while the slide bar is visible.
    connect(board, &WhiteBoardView::keyPressed, this, [this](int key) {
        if (key == Qt::Key_Escape)
            pptControlBar->setPenEnabled(false);
        else if (key == Qt::Key_Left && pptControlBar->isVisible())
            pptControlBar->pagePrev();
        else if (key == Qt::Key_Right && pptControlBar->isVisible())
            pptControlBar->pageNext();
    });
    connect(this, &BaseWindow::closed, board, &WhiteBoardView::reallyClose);
    connect(pptControlBar, &PPTControlBarView::notifyChangedPicture, this, &LiveWindow::showDocumentPage);
    connect(pptControlBar, &PPTControlBarView::requireShowWhiteBoard, this, [this](bool show) {
        deselectAllSources();
        showWhiteBoard(show);
        followWhiteBoardPointer();
    });
    connect(pptControlBar, &PPTControlBarView::requireChangeWhiteBoardPenType, this, &LiveWindow::setWhiteBoardPenType);
    connect(pptControlBar, &PPTControlBarView::requireChangeWhiteBoardPenWidth, this, [this](int width) {
        // The board deletes itself when it closes, while the slide bar can still send its signals;
        // the pointer is then null and the request is dropped.
        if (whiteBoardView)
            whiteBoardView->setCurrentCanvasPenWidth(PenWidth(width));
    });
    connect(pptControlBar, &PPTControlBarView::requireChangeWhiteBoardPenColor, this, [this](QColor color) {
        if (whiteBoardView)
            whiteBoardView->setCurrentCanvasPenColor(color);
    });
    connect(pptControlBar, &PPTControlBarView::requireClearWhiteBoard, this, [this]() {
        if (whiteBoardView)
            whiteBoardView->clearCurrentCanvas();
    });
    connect(pptControlBar, &PPTControlBarView::requireRemovePPTInSource, this, &LiveWindow::removePPTInSource);
    // The slide bar has no parent of its own; it goes with the window.
    connect(this, &QObject::destroyed, pptControlBar, &QObject::deleteLater);
    auto *left = new QShortcut(QKeySequence(Qt::Key_Left), this);
    auto *right = new QShortcut(QKeySequence(Qt::Key_Right), this);
    connect(left, &QShortcut::activated, this, [this]() {
        if (pptControlBar && pptControlBar->isVisible())
            pptControlBar->pagePrev();
    });
    connect(right, &QShortcut::activated, this, [this]() {
        if (pptControlBar && pptControlBar->isVisible())
            pptControlBar->pageNext();
    });
    board->show();
}

// The side bar's buttons that add sources.
void LiveWindow::connectSideBar()
{
    connect(addCameraButton, &QToolButton::clicked, this, [this]() { addSource("dshow_input"); });
    connect(addPictureButton, &QToolButton::clicked, this, [this]() { addSource("image_source"); });
    connect(addMonitorButton, &QToolButton::clicked, this, [this]() { addMonitor(false); });
    connect(addRegionButton, &QToolButton::clicked, this, [this]() { addMonitor(true); });
    connect(addWindowButton, &QToolButton::clicked, this, [this]() { addSource("window_capture"); });
    connect(addTextButton, &QToolButton::clicked, this, [this]() { addSource("text_gdiplus"); });
    connect(addMediaButton, &QToolButton::clicked, this, [this]() { addSource("ffmpeg_source"); });
    connect(addPPTButton, &QToolButton::clicked, this, &LiveWindow::openDocumentWindow);
    connect(&documentFetcher, &DocumentFetcher::finished, this, &LiveWindow::addPPT);
    connect(&documentFetcher, &DocumentFetcher::failed, this, &LiveWindow::showErrorPrompt);
    connect(addVideoCallButton, &QToolButton::clicked, this, [this]() { openVideoCallWindow(true); });
    // The side-bar buttons act like plain buttons; they only look checkable.
    for (QToolButton *button : sourceButtonsView->findChildren<QToolButton *>())
        connect(button, &QToolButton::clicked, button, [button]() { button->setChecked(false); });
}

// The scene tab bar, the source list and its clear button.
void LiveWindow::connectScenesAndSources()
{
    connect(sceneTabBar, &SceneTabBar::currentSceneChanged, this, qOverload<OBSScene>(&LiveWindow::setCurrentScene));
    connect(sceneTabBar, &SceneTabBar::requestRemoveScene, this, [this](OBSScene scene) {
        // Deleting the scene on show would put another one on show.
        auto refused = [this, scene]() {
            OBSSourceAutoRelease shown = obs_weak_source_get_source(shownScene);
            return obs_scene_get_source(scene) == shown.Get() && refuseSceneSwitch(nullptr);
        };
        if (refused())
            return;
        const QString name = QString::fromUtf8(obs_source_get_name(obs_scene_get_source(scene)));
        BaseDialog *prompt = showPromptDialog(this, localeQText("SceneView.DeleteScenePrompt").arg(name),
                                              localeQText("General.Prompts.XSWL"), false);
        // Asked a second time on acceptance: the prompt does not block, so the scene may have come
        // on show since it opened. The captured scene is a counted reference and stays valid until
        // the answer.
        connect(prompt, &BaseDialog::accepted, this, [scene, refused]() {
            if (!refused())
                obs_source_remove(obs_scene_get_source(scene));
        });
    });
    connect(sceneTabBar, &SceneTabBar::sceneItemAdded, this, &LiveWindow::addSceneItem);
    connect(sceneTabBar, &SceneTabBar::sceneItemSelected, this, &LiveWindow::sceneItemsSelected);
    // A locked item is deselected in libobs at once, so that it does not stay the target of
    // actions on the selection. Unlocking does not select it again.
    connect(sceneTabBar, &SceneTabBar::sceneItemLocked, this, [](OBSScene, OBSSceneItem item, bool locked) {
        if (locked)
            obs_sceneitem_select(item, false);
    });
    connect(sceneTabBar, &SceneTabBar::sceneItemsReordered, this, &LiveWindow::sceneItemsReordered);
    // The tab bar and the source list have no parent until the layout takes
    // them; make sure they go with the window either way.
    auto *clearButton = sourcesTips->findChild<QPushButton *>("clearSourcesButton");
    connect(clearButton, &QPushButton::clicked, this, [this]() {
        // The scene is fixed at the click. If another scene becomes current while the prompt is
        // open, accepting still clears the one the question was asked about.
        OBSScene scene = activeScene(true);
        BaseDialog *prompt = showPromptDialog(this, localeQText("SourceToolbar.RemoveAllPrompt"),
                                              localeQText("General.Prompts.XSWL"), false);
        connect(prompt, &BaseDialog::accepted, this, [scene]() {
            enumSceneItems(scene, [](obs_sceneitem_t *item) {
                removeSceneItem(item);
                return true;
            });
        });
    });
    connect(sourceList, &SourceList::itemCountChanged, this, &LiveWindow::setEmptyListLook);
    connect(sourceList, &SourceList::itemRemoved, this, [this](OBSSource source) {
        // The properties window would otherwise go on editing a source that is no longer in the
        // list. One open for a different source stays.
        if (propertiesWindow && propertiesWindow->source() == source)
            propertiesWindow->close();
        documentSourceRemoved(source);
    });
    // A strip never outlives its item, however the item went.
    connect(sourceList->listModel(), &QAbstractItemModel::rowsRemoved, this,
            [this]() { updateControlWidget(false); }, Qt::QueuedConnection);
    connect(sourceList, &SourceList::requireShowProperties, this, &LiveWindow::sourceShowProperties);
    connect(sourceList, &SourceList::requireRemoveItem, this,
            [this](OBSSceneItem item) { removeSceneItems({item}); });
}

// The control bar: class time, chat, preview, stream and recording.
void LiveWindow::connectControlBar()
{
    connect(classTimer, &QTimer::timeout, this, &LiveWindow::updateElapsedClassTime);
    if (QWidget *chat = handedOverChatWindow) {
        // A failed opening emits closed() too, from abandonStartup(), but with startupOk false:
        // the chat window then stays open for the sign-in window it came from. After a successful
        // opening it closes with the class.
        connect(this, &BaseWindow::closed, chat, [this, chat]() {
            if (startupOk)
                chat->close();
        });
        if (auto *chatWindow = qobject_cast<BaseWindow *>(chat)) {
            // The chat window can be closed on its own; the live bar's chat button then has to
            // lose its lit state. The bar may already have gone by that time.
            connect(chatWindow, &BaseWindow::closed, this, [this]() {
                if (!liveBar)
                    return;
                liveBar->chatButton->setChecked(false);
                liveBar->chatButton->setIcon(QIcon("images/live_bar_chat_0.svg"));
            });
        }
    }
    connect(previewButton, &QPushButton::clicked, this, &LiveWindow::on_previewButton_clicked);
    connect(chatButton, &QPushButton::clicked, this, &LiveWindow::on_chatButton_clicked);
    connect(streamButton, &QPushButton::clicked, this, &LiveWindow::on_streamButton_clicked);
    connect(&liveState, &LiveOutputState::outputReconnecting, this, &LiveWindow::streamReconnecting);
    connect(&liveState, &LiveOutputState::outputReconnected, this, &LiveWindow::streamReconnected);
    connect(pauseRecordingAction, &QAction::triggered, this, [this]() { pauseRecord(true); });
    connect(unpauseRecordingAction, &QAction::triggered, this, [this]() { pauseRecord(false); });
    connect(stopRecordingAction, &QAction::triggered, this, &LiveWindow::stopRecord);
    connect(recordButton, &RecordButton::clicked, this, &LiveWindow::onRecordButtonClicked);
    connectSoundDevices();
}

// Each step relies on earlier ones, so the order is fixed. The settings come first as audio and
// video are reset from them; the modules come before the encoders, the output handler and the push
// service, which need types that modules register. The preview shapes need the graphics that the
// video reset started, and loading the scenes comes last. The first exception skips the remaining
// steps.
void LiveWindow::runStartupSequence()
{
    try {
        classSettings.open();
        applyAudioSettings();
        applyVideoSettings();
        sourceEvents.listen();
        loadPluginModulesOnce();
        chooseDefaultEncoders();
        rebuildOutputHandler();
        // Waits for the platform in an event loop, so timers, clicks and queued signals can reach
        // the window here although its constructor has not returned.
        fetchPushService();
        buildPreviewShapes();
        statusPresenter = new LiveStatusPresenter(this, this);
        statusPresenter->addView(statusView);
        load();
    } catch (const std::exception &error) {
        // The text is copied here because the exception ends with this block, while
        // openLiveWindow() shows the reason only after the constructor has returned.
        abandonStartup(QString::fromUtf8(error.what()));
        return;
    }
    // Set only when every step succeeded. Later it decides whether the destructor saves, whether
    // closing may ask a question and whether the chat window closes along.
    startupOk = true;

    const std::string path = classSettings.folder() + "scenes.json";
    // While writing is blocked no saver is made and sceneSaver is left unset, so changes are not
    // written in the background; the destructor tests the pointer for this reason. Connecting
    // after load() also means that the scenes created by loading do not count as changes.
    if (!collection.writeBlocked()) {
        sceneSaver = new SceneCollectionSaver(path, [this]() { return buildSceneCollection(); }, this);
        // Told on libobs's threads as well: marking is safe from any thread.
        connect(&sourceEvents, &SourceEvents::collectionChanged, sceneSaver, &SceneCollectionSaver::markDirty,
                Qt::DirectConnection);
        connect(sceneTabBar, &SceneTabBar::sceneItemAdded, sceneSaver, &SceneCollectionSaver::markDirty);
        connect(sceneTabBar, &SceneTabBar::sceneItemsReordered, sceneSaver, &SceneCollectionSaver::markDirty);
        connect(sceneTabBar, &SceneTabBar::currentSceneChanged, sceneSaver, &SceneCollectionSaver::markDirty);
        connect(sceneSaver, &SceneCollectionSaver::writeFailed, this, [this, path](int cause) {
            classSettings.tellNotSaved(FileError("Could not save \"" + path + "\"", path, cause));
        });
        sceneSaver->start();
    }

    // Runs when control is back in the event loop, after the constructor. With this window as
    // context, the call is dropped if the window is deleted first, as after a cancelled opening.
    QTimer::singleShot(0, this, &LiveWindow::checkSoundDevices);

    // The class chat opens with the class.
    showChatWindow(this, 7);

    // Delayed until openLiveWindow() has given the window its size and shown it, as centring needs
    // the final size. A window of 1200 x 800 on 1920 x 1040 of free screen goes to (360, 120). An
    // invalid screen area leaves the window where it is.
    QTimer::singleShot(0, [window = QPointer<LiveWindow>(this)]() {
        if (!window)
            return;
        const QRect available = window->screen() ? window->screen()->availableGeometry() : QRect();
        if (available.isValid())
            window->setGeometry(QStyle::alignedRect(Qt::LeftToRight, Qt::AlignCenter, window->size(), available));
    });
}

// Undoes what the set-up may have done, from whichever step it stopped at: resetting an empty
// handler or clearing an unused channel does nothing. The events are stopped first, so that no
// callback arrives meanwhile. The window object itself lives on, since the caller still reads the
// error from it.
void LiveWindow::abandonStartup(const QString &reason)
{
    blog(LOG_ERROR, "Class window set-up failed: %s", reason.toUtf8().constData());
    startupErrorText = reason;
    startupOk = false;
    sourceEvents.stop();
    handler.reset();
    streamService = nullptr;
    for (uint32_t channel = 0; channel < 64; ++channel)
        obs_set_output_source(channel, nullptr);
    // The companion windows close with this one.
    emit closed();
    holdClassWindowPlace(false);
}

// Asks before removing and returns at once; the removal happens only if the prompt is accepted.
// The list is copied into the connection, and its counted references keep the items valid until
// then. Later changes of the selection have no effect on what is removed.
void LiveWindow::showRemovePrompt(const QList<OBSSceneItem> &items)
{
    if (items.isEmpty())
        return;
    // One source is named: the highlighted row may be another one.
    const QString text = items.size() == 1
                             ? localeQText("SourceToolbar.RemoveItemPrompt")
                                   .arg(sourceroles::shownName(obs_sceneitem_get_source(items.first())))
                             : localeQText("SourceToolbar.RemovePrompt");
    BaseDialog *prompt = showPromptDialog(this, text, localeQText("General.Prompts.XSWL"), false);
    connect(prompt, &BaseDialog::accepted, this, [items]() {
        for (const OBSSceneItem &item : items)
            removeSceneItem(item);
    });
}

// Where the program and the parts below find the open class window.
void LiveWindow::holdClassWindowPlace(bool hold)
{
    if (hold) {
        setCurrentClassWindow(this);
        return;
    }
    // The place may already belong to a newer window, or have been given up by abandonStartup()
    // before the destructor calls this again. Only the window that holds it may clear it.
    if (currentClassWindow() == this)
        setCurrentClassWindow(nullptr);
}

LiveWindow *LiveWindow::open()
{
    // Null when no class window is open, and also when the registered widget is of another type.
    return qobject_cast<LiveWindow *>(currentClassWindowWidget());
}

void LiveWindow::showErrorPrompt(const QString &text)
{
    // A toast's 3 s run from its call: told while the class opens (a long
    // document), they would run out before a slow machine shows the window.
    if (!shownOnce) {
        toastsBeforeShown << text;
        return;
    }
    showErrorToast(this, text);
}

void LiveWindow::showEvent(QShowEvent *event)
{
    BaseWindow::showEvent(event);
    // Show events come again whenever the window is hidden and shown; the waiting texts belong to
    // the first one only.
    if (shownOnce)
        return;
    shownOnce = true;
    // After the window has taken its place.
    QTimer::singleShot(0, this, [this]() {
        // exchange() empties the member before the loop starts, so the loop walks a list of its
        // own and a text is not shown twice.
        for (const QString &text : std::exchange(toastsBeforeShown, {}))
            showErrorToast(this, text);
    });
}

void LiveWindow::reallyClose()
{
    // The flag makes closeEvent() skip its question. It is not reset, as a window closed this way
    // is not used again.
    reallyCloseFlag = true;
    close();
}

void LiveWindow::closeEvent(QCloseEvent *event)
{
    if (reallyCloseFlag || !startupOk) {
        BaseWindow::closeEvent(event);
        return;
    }
    // Four cases: a call with or without a running output has its own text each, an output without
    // a call has a third, and with neither the window closes without a question. A missing handler
    // counts as nothing running.
    const bool inCall = videoCallWindow && videoCallWindow->isInRoom();
    QString text;
    if (inCall) {
        // Both end: the teacher is told of both.
        text = localeQText(handler && handler->anyRunning() ? "LiveWindow.Tips.VideoAndLivingClose"
                                                            : "LiveWindow.Tips.VideoClose");
        videoCallWindow->setStayOnTop(true);
        videoCallWindow->activateWindow();
    } else if (!handler || !handler->anyRunning()) {
        BaseWindow::closeEvent(event);
        return;
    } else {
        text = localeQText("LiveWindow.Tips.LivingClose");
    }
    BaseDialog *prompt = showPromptDialog(this, text, localeQText("General.Prompts.XSWL"), false);
    connect(prompt, &BaseDialog::accepted, this, [this]() {
        // All states are read again, because the call, the stream or the recording may have ended
        // while the prompt was open. The stops are only requested here; the destructor later waits
        // for the outputs.
        if (videoCallWindow && videoCallWindow->isInRoom())
            videoCallWindow->notifyClose();
        if (handler) {
            if (handler->streamRunning)
                handler->stopStream(false);
            if (handler->recordRunning)
                handler->stopRecord(false);
        }
        reallyClose();
    });
    // The prompt does not block, so this close is refused right away. When the teacher accepts,
    // reallyClose() starts a second one that goes through; when they decline, nothing more has to
    // be done.
    event->ignore();
}

void LiveWindow::changeEvent(QEvent *event)
{
    // As a window of its own the whiteboard would stay on the screen when this one is minimised.
    // The state has already changed when the event arrives, so isMinimized() gives the new one.
    if (event->type() == QEvent::WindowStateChange && whiteBoardView)
        whiteBoardView->setVisible(!isMinimized());
    BaseWindow::changeEvent(event);
}

void LiveWindow::moveEvent(QMoveEvent *event)
{
    adjustWhiteBoardGeometry();
    // The media strip floats over the preview: it goes where the window goes.
    updateControlWidget(true);
    BaseWindow::moveEvent(event);
}

// Only observes: every branch falls through to the base class, so no watched window loses an
// event.
bool LiveWindow::eventFilter(QObject *watched, QEvent *event)
{
    LoginWindow *login = LoginWindow::current();
    QWidget *chat = login ? login->chatWindow.data() : nullptr;
    // Keeps the live bar's chat button in step with a chat window that is minimised or restored by
    // other means than that button.
    if (chat && watched == chat && event->type() == QEvent::WindowStateChange && liveBar) {
        const bool shown = !chat->isMinimized();
        liveBar->chatButton->setChecked(shown);
        liveBar->chatButton->setIcon(QIcon(QString("images/live_bar_chat_%1.svg").arg(shown ? 1 : 0)));
    }
    if (watched == mainPreview && event->type() == QEvent::Move)
        adjustWhiteBoardGeometry();
    // A close request that is not final leaves running downloads alone; only the final one stops
    // them. The pointer is tested first, as the document window exists only after it was opened.
    if (documentWindow && watched == documentWindow && event->type() == QEvent::Close &&
        documentWindow->isReallyClosing())
        documentFetcher.stopAll();
    return BaseWindow::eventFilter(watched, event);
}

bool LiveWindow::nativeEvent(const QByteArray &eventType, void *message, long *result)
{
    // Activation and move-size messages of the original system have no X11
    // form; focus changes reach the whiteboard through activation events,
    // and the media strip follows every move (moveEvent).
    return BaseWindow::nativeEvent(eventType, message, result);
}

// Opens a class and returns its window, or null when the opening was cancelled, failed, or is
// already under way. A caller must not take null for an error: what went wrong has been shown
// here. While the class is open the sign-in window stays hidden.
LiveWindow *openLiveWindow(QWidget *loginWindow, const QString &className, qint64 classTime, int classId,
                           bool openClass)
{
    // The set-up waits for the platform in an event loop: a second choice
    // meanwhile only brings the progress forward.
    static QPointer<ClassOpeningDialog> opening;
    if (opening) {
        opening->raise();
        opening->activateWindow();
        return nullptr;
    }
    // Only one class is open at a time. The name, time and id of this call are ignored, and the
    // window returned belongs to the class opened before.
    if (LiveWindow *open = LiveWindow::open()) {
        open->showNormal();
        open->raise();
        open->activateWindow();
        return open;
    }
    if (loginWindow)
        loginWindow->hide();
    QPointer<QWidget> login = loginWindow;

    // Shows itself while the set-up waits for the platform.
    auto *progress = new ClassOpeningDialog(className);
    opening = progress;
    // The whole set-up runs inside this call, including the wait for the platform; everything
    // below works on its result.
    auto *window = new LiveWindow(className, classTime, classId, openClass, nullptr, progress);
    // Read before the dialog is deleted. The dialog has to live until the constructor returns,
    // since the window keeps a pointer to it while the set-up waits.
    const bool cancelled = progress->cancelled();
    delete progress;

    // Set only now: a close that arrived while the set-up was waiting could otherwise have deleted
    // the window under its own constructor.
    window->setAttribute(Qt::WA_DeleteOnClose);
    // Covers every way the window can go, including the two deletions below, so no path has to
    // show the sign-in window itself. The QPointer guards against a sign-in window that went
    // first.
    QObject::connect(window, &QObject::destroyed, [login]() {
        if (login)
            login->show();
    });
    // What the set-up repaired in the class settings is told once, whether
    // or not the class opens: the file holds the defaults from now on.
    const QString notice = window->classSettings.correctionNotice();
    if (!notice.isEmpty())
        blog(LOG_WARNING, "%s", notice.toUtf8().constData());
    // Takes the notice by reference, which is sound because it is called only within this
    // function. The delayed call inside captures just the prompt and its parent.
    auto showNotice = [&notice](QWidget *parent) {
        if (notice.isEmpty())
            return;
        BaseDialog *prompt = showPromptDialog(parent, notice, localeQText("General.Prompts.XSWL"), true);
        prompt->setObjectName("classSettingsNotice");
        // Over the middle of its window, once that window has taken its place.
        QTimer::singleShot(0, prompt, [prompt, parent = QPointer<QWidget>(parent)]() {
            // move() sets the top left corner, so half the prompt is subtracted: a prompt of 400 x
            // 200, centre (199, 99), over a window centred at (960, 540) goes to (761, 441).
            if (parent)
                prompt->move(parent->geometry().center() - prompt->rect().center());
        });
    };
    if (cancelled) {
        // The teacher changed their mind: back to sign-in without an error.
        delete window;
        showNotice(login.data());
        return nullptr;
    }
    if (!window->startedUp()) {
        // Copied before the window that holds it is deleted.
        const QString reason = window->startupError();
        delete window;
        // A failure and a notice share one message, parted by a blank line, so that the teacher
        // does not have to answer two dialogs in a row.
        LoginWindow::showClassOpeningFailure(login.data(),
                                             notice.isEmpty() ? reason : reason + QStringLiteral("\n\n") + notice);
        return nullptr;
    }
    window->adjustSize();
    window->show();
    showNotice(window);
    return window;
}
