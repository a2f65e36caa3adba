#pragma once

#include "CallCameraSources.h"
#include "ClassSettingsFile.h"
#include "DesktopShareScene.h"
#include "DocumentFetcher.h"
#include "EngineSetup.h"
#include "LiveOutputState.h"
#include "SceneCameras.h"
#include "SceneCollection.h"
#include "SoundDevice.h"
#include "SourceEvents.h"
#include "app/Http.h"
#include "app/IniConfig.h"
#include "widgets/ObsQtTypes.h"
#include "scene/IClassEngine.h"
#include "scene/OutputEvents.h"
#include "tools/DocumentInfo.h"
#include "widgets/BaseWindow.h"
#include "widgets/IClassWindow.h"
#include "widgets/WindowGuard.h"

#include <QElapsedTimer>
#include <QList>
#include <QRect>
#include <QPointer>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <obs.hpp>

class BaseMenu;
class DeviceCheckWindow;
class DocumentWindow;
class LiveBar;
class LiveStatusPresenter;
class LiveStatusView;
class MainPreview;
class MediaControlWidget;
class MonitorPreview;
class PPTControlBarView;
class QAction;
class QLabel;
class QPushButton;
class QScrollArea;
class ClassOpeningDialog;
class QThread;
class QTimer;
class QToolButton;
class QWebEngineDownloadItem;
class RecordButton;
class RtcPreview;
class SceneCollectionSaver;
class SceneTabBar;
class ShareWindow;
class SourceList;
class VexaBasicProperties;
class VideoCallWindow;
class VolumeButton;
class VolumeMenu;
class WhiteBoardView;
struct BasicOutputHandler;

// The class studio: the one main window of a class. Built once per chosen
// class by the sign-in flow; closing it returns to the sign-in window.
class LiveWindow : public BaseWindow, public IClassWindow, public IClassEngine, public OutputEvents {
    Q_OBJECT

public:
    // opening: the progress shown meanwhile; its cancel aborts the set-up's
    // request for the push address (the set-up then fails with the
    // request's error).
    LiveWindow(const QString &className, qint64 classTime, int classId, bool openClass,
               QWidget *parent = nullptr, ClassOpeningDialog *opening = nullptr);
    ~LiveWindow() override;

    // Whether the engine set-up finished; when it did not, the window holds
    // nothing of libobs and must not be shown (startupError says why).
    bool startedUp() const { return startupOk; }
    QString startupError() const { return startupErrorText; }

    // What the parts it holds call back into (IClassWindow).
    QWidget *windowWidget() override { return this; }
    OBSScene sceneForNewSources() const override { return activeScene(false); }
    IniConfig &windowSettings() override { return classSettings.config(); }
    // What the settings and the live status steer and read (IClassEngine).
    BasicOutputHandler *outputHandler() override { return handler.get(); }

    // The open class window, or null.
    static LiveWindow *open();

    QString className;
    QString classStartText;
    int classId = 0;
    bool openClass = false;
    QString streamName;
    // "basic.ini": a settings failure is told with the window's prompt.
    ClassSettingsFile classSettings{[this](const QString &text) { showErrorPrompt(text); }};
    SourceEvents sourceEvents;
    LiveOutputState liveState;
    std::unique_ptr<BasicOutputHandler> handler;
    OBSService streamService;

    QPushButton *titleBarMenuButton = nullptr;
    BaseMenu *titleBarMenu = nullptr;
    QAction *settingsAction = nullptr;
    QAction *helpAction = nullptr;
    LiveStatusPresenter *statusPresenter = nullptr;
    LiveStatusView *statusView = nullptr;
    MainPreview *mainPreview = nullptr;
    QPointer<WhiteBoardView> whiteBoardView;
    PPTControlBarView *pptControlBar = nullptr;
    QScrollArea *sourceButtonsScrollArea = nullptr;
    QWidget *sourceButtonsView = nullptr;
    QToolButton *addCameraButton = nullptr;
    QToolButton *addPictureButton = nullptr;
    QToolButton *addMonitorButton = nullptr;
    QToolButton *addRegionButton = nullptr;
    QToolButton *addWindowButton = nullptr;
    QToolButton *addTextButton = nullptr;
    QToolButton *addMediaButton = nullptr;
    QToolButton *addPPTButton = nullptr;
    QToolButton *addVideoCallButton = nullptr;
    SceneTabBar *sceneTabBar = nullptr;
    QWidget *sourcesTips = nullptr;
    SourceList *sourceList = nullptr;
    QLabel *classNameLabel = nullptr;
    QLabel *classTimeLabel = nullptr;
    std::unique_ptr<QElapsedTimer> classElapsed;
    QTimer *classTimer = nullptr;
    QPointer<MonitorPreview> monitorPreview;
    QPushButton *previewButton = nullptr;
    QPushButton *chatButton = nullptr;
    QPushButton *streamButton = nullptr;
    WindowGuard<DocumentWindow> documentWindow;
    DocumentFetcher documentFetcher;
    QPointer<ShareWindow> shareWindow;
    QToolButton *shareButton = nullptr;
    QPointer<DeviceCheckWindow> deviceCheckWindow;
    QToolButton *deviceCheckButton = nullptr;
    BaseMenu *recordMenu = nullptr;
    QAction *pauseRecordingAction = nullptr;
    QAction *unpauseRecordingAction = nullptr;
    QAction *stopRecordingAction = nullptr;
    RecordButton *recordButton = nullptr;
    SoundDevice microphoneDevice;
    VolumeMenu *microphoneMenu = nullptr;
    VolumeButton *microphoneButton = nullptr;
    SoundDevice desktopAudioDevice;
    VolumeMenu *speakerMenu = nullptr;
    VolumeButton *speakerButton = nullptr;
    QWidget *liveControlBar = nullptr;
    QPointer<MediaControlWidget> controlWidget;
    QPointer<VideoCallWindow> videoCallWindow;
    CallCameraSources callCamera{*this};
    QPointer<RtcPreview> localRtcPreview;
    QPointer<RtcPreview> remoteRtcPreview;
    QPointer<LiveBar> liveBar;
    DesktopShareScene desktopShare;
    QPointer<VexaBasicProperties> propertiesWindow;
    gs_vertbuffer_t *previewBox = nullptr;
    std::atomic<int> previewLeft{0};
    std::atomic<int> previewTop{0};
    // Written by the draw callback, read by the GUI thread as well.
    std::atomic<int> previewWidth{0};
    std::atomic<int> previewHeight{0};
    std::atomic<float> previewZoom{1.0f};
    bool reallyCloseFlag = false;

    // What "scenes.json" held, kept until the last save.
    ClassSceneCollection collection;
    SceneCollectionSaver *sceneSaver = nullptr;

    // Engine set-up.
    void applyAudioSettings();
    void applyVideoSettings() override;
    void loadPluginModulesOnce();
    void chooseDefaultEncoders();
    void rebuildOutputHandler();
    OBSOutput streamingOutput() const override;
    void createDefaultAudioCaptures();
    void applyAudioDeviceSource(const char *kind, const char *deviceId, const char *name, int channel);
    void fetchPushService();
    QPointer<ClassOpeningDialog> openingDialog;

    // Scenes.
    OBSScene activeScene(bool tabBarOnly) const;
    // The scene that setCurrentScene last put on show.
    OBSWeakSource shownScene;
    bool inVideoCall() const;
    // During a call the scene on show keeps the call camera and the
    // student: a switch away from it is refused, with the toast.
    bool refuseSceneSwitch(obs_scene_t *to);
    OBSSource documentSourceInScene() const;
    OBSSource whiteboardCaptureSource() const;
    static bool enumSceneItems(obs_scene_t *scene, const std::function<bool(obs_sceneitem_t *)> &func);
    VexaBasicProperties *openSourcePropertiesWindow(OBSSource source, OBSSceneItem item);
    VexaBasicProperties *openSourcePropertiesWindow(OBSSource source, std::function<void(OBSSource)> onAccepted);
    VexaBasicProperties *openSourcePropertiesWindow(OBSSource source, bool newSource);

    // Preview.
    void fitPreviewToWidget();
    static void drawPreview(void *param, uint32_t cx, uint32_t cy);
    void buildPreviewShapes();
    OBSSceneItem selectedSceneItem() const;

    // Scene collection file.
    std::string buildSceneCollection();

    // Video call (LiveWindowCall.cpp): the teacher preview after the camera
    // choice, and the scenes' cameras that give way to other windows.
    void startLocalCameraPreview(OBSSource picker);
    SceneCameras sceneCameras;

    // Documents, slides and the whiteboard (LiveWindowDocuments.cpp).
    // The slide bar announced a page: the slide source and the whiteboard follow.
    void showDocumentPage(int id, int index);
    void setWhiteBoardPenType(int type);
    // The slide bar takes the pen of the whiteboard's current canvas.
    void followWhiteBoardCanvas();
    // The whiteboard capture shows the pointer (for the laser pointer).
    void captureWhiteBoardCursor(bool on);
    void followWhiteBoardPointer();
    // A source left the scene: a slide source takes the whiteboard capture
    // and the slide bar's documents with it.
    void documentSourceRemoved(OBSSource source);

    // Desktop sharing and the audio controls.
    QPointer<BaseMenu> shareModeMenu;
    QPointer<BaseMenu> microphoneDeviceMenu;
    QPointer<BaseMenu> desktopAudioDeviceMenu;
    QList<QMetaObject::Connection> microphoneBindings;
    QList<QMetaObject::Connection> desktopAudioBindings;
    bool soundServerWarningShown = false;
    // Set once the class has looked at both sound devices.
    bool soundDevicesChecked = false;
    void connectSoundDevices();
    void releaseAudioControls();
    void showSoundDevice(bool microphone, bool available);
    void checkSoundDevices();
    void tellMissingSound();
    void startDesktopShare(OBSSource capture, bool region);
    void stopDesktopShare();
    void confirmStopDesktopShare();
    void showShareModeMenu();
    void switchShareToScreen();
    void switchShareToRegion();
    void placeLiveBar(bool narrow);
    // Tells the encoders' video whether any display shows the share scene
    // (the class window, the monitor preview): while none does, the
    // encoders may take the screen straight from the capture.
    void updateShareSceneSeen();

signals:
    // The microphone's mute state, for the call's own microphone.
    void microphoneMuteChanged(bool muted);

public slots:
    void setCurrentScene(OBSSource sceneSource);
    void setCurrentScene(OBSScene scene);
    void showErrorPrompt(const QString &text) override;
    void reallyClose();
    void addSource(QString id);
    void addScene(OBSScene scene);
    void removeScene(OBSScene scene);
    void addSceneItem(OBSScene scene, OBSSceneItem sceneItem);
    void sceneItemsReordered(OBSScene scene);
    void sceneItemsSelected(OBSScene scene, OBSSceneItem sceneItem);
    void showStreamStartFailed();
    void streamStarted() override;
    void streamStopping() override;
    void streamStopped(int code, const QString &lastError) override;
    void startRecord();
    void pauseRecord(bool pause);
    void stopRecord();
    void recordStarted() override;
    void recordStopping() override;
    void recordStopped(int code, const QString &lastError) override;
    void onRecordButtonClicked(int state);
    void onLiveBarRecordButtonClicked(int state);
    void deselectAllSources();
    void hideAllCameras(bool hide);
    void activateAudioSource(OBSSource source);
    void addMonitor(bool region);
    void openDocumentWindow();
    void addPPT(int documentId);
    void loadPPT(OBSSource source);
    void captureWhiteBoard();
    void generateWhiteImages();
    void removePPTInSource(int documentId);
    void resetClassTimeLabelText();
    void updateElapsedClassTime();
    void updateControlWidget(bool moveOnly);
    void updateControlWidget() override;
    void load();
    void save();
    void on_mainPreview_customContextMenuRequested(QPoint pos);
    void on_chatButton_clicked(bool checked);
    void on_streamButton_clicked(bool checked);
    void on_previewButton_clicked(bool checked);
    void updateMonitorPreviewTitle();
    void on_shareButton_clicked(bool checked);
    void on_deviceCheckButton_clicked(bool checked);
    void openSettingsWindow(QWidget *parent, bool centred);
    // Saves the share page's image where the teacher chooses.
    void saveShareImage(QWebEngineDownloadItem *item);
    void changeDesktopRegion(QRect geometry);
    void updateMicrophoneControls();
    void updateDesktopAudioControls();
    void setAudioButtonsMuted(bool microphone, bool muted);
    void streamReconnecting();
    void streamReconnected();
    void showWhiteBoard(bool show);
    void adjustWhiteBoardGeometry();
    void createVideoCallWindow();
    void openVideoCallWindow(bool open);
    void openLocalCameraPreview(bool open);
    void openRemoteCameraPreview(bool open);
    void sourceShowProperties(OBSSceneItem item);
    void removeSelectedSceneItems();
    // The remove prompt for these items, less the protected ones.
    void removeSceneItems(const QList<OBSSceneItem> &candidates);

protected:
    void closeEvent(QCloseEvent *event) override;
    void changeEvent(QEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;
    void moveEvent(QMoveEvent *event) override;
    void showEvent(QShowEvent *event) override;
    bool nativeEvent(const QByteArray &eventType, void *message, long *result) override;

private:
    void holdClassWindowPlace(bool hold);
    void buildTitleBarTools();
    void buildPreviewColumn(QLayout *&column);
    void buildSourceColumn(QLayout *&column);
    void buildControlBar();
    void takeOverChatWindow();
    void buildLiveBar();
    void connectLiveBar();
    void connectWidgets();
    void connectTitleBar();
    void connectPreview();
    void connectBoardAndSlides();
    void connectSideBar();
    void connectScenesAndSources();
    void connectControlBar();
    void connectCallRoom(VideoCallWindow *call);
    void connectCallCameraRequests(VideoCallWindow *call);
    void runStartupSequence();
    void abandonStartup(const QString &reason);
    void releaseScenes();
    void setEmptyListLook(int count);
    void showRemovePrompt(const QList<OBSSceneItem> &items);
    void showStreamStartFailed(int code, const std::string &error);
    void showRecordMenu(int state, RecordButton *button, BaseMenu *menu, bool below);
    void showRecordingFailed(int code, const QString &lastError);

    bool startupOk = false;
    QString startupErrorText;
    // Toasts asked for while the class opens, shown once the window is up.
    bool shownOnce = false;
    QStringList toastsBeforeShown;
    // The collection's sources are being made: the list is filled once, at
    // the end, not item by item.
    bool loadingCollection = false;
    // Whether the source list shows its rows (-1: not styled yet).
    int listLookFilled = -1;
    QPointer<QWidget> handedOverChatWindow;
};

// Shows the class chat: the one the sign-in window holds, or a new one for
// the window's class at the bottom right of its screen.
void showChatWindow(LiveWindow *window, int switchMenu);

// Opens the class window for the sign-in window's chosen class. When the
// window cannot be set up, the sign-in window comes back with a message box
// that says why, and nothing of the class window stays. Returns the shown
// window or null.
LiveWindow *openLiveWindow(QWidget *loginWindow, const QString &className, qint64 classTime, int classId,
                           bool openClass);
