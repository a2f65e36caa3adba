// Scenes, scene items, the scene collection file and the preview of the class
// window.

#include "EngineSetup.h"
#include "LiveWindow.h"
#include "SceneCollection.h"
#include "scene/MainPreview.h"
#include "scene/MediaControlWidget.h"
#include "scene/MonitorPreview.h"
#include "scene/SceneTabBar.h"
#include "scene/SourceList.h"
#include "scene/VexaBasicProperties.h"
#include "tools/LiveBar.h"
#include "tools/PPTControlBarView.h"
#include "tools/RtcSource.h"
#include "tools/VideoCallWindow.h"
#include "tools/WhiteBoardView.h"
#include "widgets/BaseDialog.h"
#include "widgets/BaseMenu.h"
#include "livewindow/LocaleQText.h"
#include "PromptDialog.h"

#include <QCursor>
#include <QPushButton>
#include <QScreen>
#include <QDebug>

#include <graphics/matrix4.h>
#include <graphics/vec3.h>

#include <cmath>
#include <cstring>

namespace {

QString sourceName(obs_source_t *source)
{
    const char *name = source ? obs_source_get_name(source) : nullptr;
    return QString::fromUtf8(name ? name : "");
}

bool isLockedOrGroup(obs_sceneitem_t *item)
{
    return !item || obs_sceneitem_locked(item) || obs_sceneitem_is_group(item);
}

} // namespace

// ---- scenes ---------------------------------------------------------------

OBSScene LiveWindow::activeScene(bool tabBarOnly) const
{
    if (desktopSharing && !tabBarOnly && liveBar)
        return liveBar->shareScene;
    return sceneTabBar ? sceneTabBar->currentScene() : OBSScene();
}

bool LiveWindow::enumSceneItems(obs_scene_t *scene, const std::function<bool(obs_sceneitem_t *)> &func)
{
    // Collected first: the function may remove items.
    for (const OBSSceneItem &item : sceneItems(scene)) {
        if (!func(item))
            return false;
    }
    return true;
}

OBSSource LiveWindow::documentSourceInScene() const
{
    const QString marker = localeQText("SideBar.PPT");
    OBSSource found;
    enumSceneItems(activeScene(false), [&](obs_sceneitem_t *item) {
        obs_source_t *source = obs_sceneitem_get_source(item);
        if (sourceName(source).contains(marker)) {
            found = OBSSource(source);
            return false;
        }
        return true;
    });
    return found;
}

OBSSource LiveWindow::whiteboardCaptureSource() const
{
    OBSScene scene = activeScene(false);
    if (!scene)
        return OBSSource();
    obs_sceneitem_t *item = obs_scene_find_source(scene, "Zenta画板");
    return item ? OBSSource(obs_sceneitem_get_source(item)) : OBSSource();
}

void LiveWindow::addScene(OBSScene scene)
{
    sceneTabBar->addScene(scene);
}

void LiveWindow::removeScene(OBSScene scene)
{
    sceneTabBar->removeScene(scene);
}

void LiveWindow::setCurrentScene(OBSScene scene)
{
    setCurrentScene(OBSSource(obs_scene_get_source(scene)));
}

void LiveWindow::setCurrentScene(OBSSource sceneSource)
{
    obs_scene_t *scene = obs_scene_from_source(sceneSource);
    if (!scene)
        return;
    deselectAllSources();
    obs_set_output_source(0, sceneSource);
    sourceList->sceneChanged(OBSScene(scene));
    if (monitorPreview)
        monitorPreview->setSource(sceneSource);
    sceneTabBar->setCurrentScene(OBSScene(scene));
    QMetaObject::invokeMethod(this, "loadPPT", Qt::DirectConnection, Q_ARG(OBSSource, documentSourceInScene()));
    sceneItemsReordered(OBSScene(scene));
}

void LiveWindow::addSceneItem(OBSScene scene, OBSSceneItem sceneItem)
{
    obs_source_t *source = obs_sceneitem_get_source(sceneItem);
    if (std::strcmp(obs_source_get_unversioned_id(source), "dshow_input") == 0)
        bindRtcSource(sceneItem);
    sourceList->addItem(sceneItem);
    deselectAllSources();
    obs_sceneitem_select(sceneItem, true);
    blog(LOG_INFO, "source \"%s\" added to scene \"%s\"", obs_source_get_name(source),
         obs_source_get_name(obs_scene_get_source(scene)));
    sceneItemsReordered(scene);
}

void LiveWindow::sceneItemsReordered(OBSScene scene)
{
    if (!scene || scene != activeScene(false))
        return;
    OBSSource board = whiteboardCaptureSource();
    if (board) {
        obs_sceneitem_t *item = obs_scene_find_source(scene, obs_source_get_name(board));
        int position = -1, index = 0;
        enumSceneItems(scene, [&](obs_sceneitem_t *each) {
            if (each == item)
                position = index;
            ++index;
            return true;
        });
        if (item && sourceList->count() != position + 1) {
            obs_sceneitem_set_order(item, OBS_ORDER_MOVE_TOP);
            return;
        }
    }
    sourceList->sceneChanged(scene);
}

void LiveWindow::sceneItemsSelected(OBSScene scene, OBSSceneItem sceneItem)
{
    if (!scene || scene != activeScene(false))
        return;
    const QString name = sourceName(obs_sceneitem_get_source(sceneItem));
    if (!name.contains(localeQText("SideBar.PPT")) && !name.contains(localeQText("Zenta画板")))
        pptControlBar->setPenEnabled(false);
}

void LiveWindow::deselectAllSources()
{
    for (const OBSScene &scene : sceneTabBar->scenes()) {
        enumSceneItems(scene, [](obs_sceneitem_t *item) {
            obs_sceneitem_select(item, false);
            return true;
        });
    }
}

void LiveWindow::addSource(QString id)
{
    const QByteArray kindId = id.toUtf8();
    // Unknown kinds give placeholder sources (or abort inside libobs).
    if (!engine::inputTypeExists(kindId.constData())) {
        blog(LOG_ERROR, "Source type '%s' is not available", kindId.constData());
        showErrorPrompt(QStringLiteral("此类素材不可用"));
        return;
    }
    const char *kind = obs_get_latest_input_type_id(kindId.constData());
    const char *display = obs_source_get_display_name(kind);
    const QString base = QString::fromUtf8(display ? display : kind);
    QString name = base;
    for (int n = 2;; ++n) {
        OBSSourceAutoRelease existing = obs_get_source_by_name(name.toUtf8().constData());
        if (!existing)
            break;
        name = QString("%1 %2").arg(base).arg(n);
    }
    OBSSourceAutoRelease created = obs_source_create(kind, name.toUtf8().constData(), nullptr, nullptr);
    if (!created)
        return;
    OBSSource source(created.Get());
    OBSDataAutoRelease settings = obs_source_get_settings(source);
    OBSDataAutoRelease defaults = obs_data_get_defaults(settings);
    obs_data_apply(settings, defaults);
    obs_data_set_bool(settings, "fitted", false);
    if (id == "ffmpeg_source") {
        obs_properties_t *props = obs_source_properties(source);
        obs_property_t *looping = props ? obs_properties_get(props, "looping") : nullptr;
        if (looping && obs_property_get_type(looping) == OBS_PROPERTY_BOOL) {
            obs_data_set_bool(settings, "clear_on_media_end", false);
            obs_data_set_bool(settings, "restart_on_activate", false);
        }
        obs_properties_destroy(props);
    } else if (id == "window_capture") {
        obs_data_set_int(settings, "priority", 1);
    }
    obs_source_update(source, settings);
    openSourcePropertiesWindow(source, true);
}

namespace {
template<typename... Args> VexaBasicProperties *openProperties(LiveWindow *window, Args &&...args)
{
    if (window->propertiesWindow && !window->propertiesWindow->close())
        return nullptr;
    auto *properties = new VexaBasicProperties(window, std::forward<Args>(args)...);
    window->propertiesWindow = properties;
    properties->setAttribute(Qt::WA_DeleteOnClose);
    QObject::connect(properties, &BaseWindow::closed, window, [window]() { window->updateControlWidget(false); });
    QObject::connect(window, &BaseWindow::closed, properties, &QWidget::close);
    properties->adjustSize();
    properties->show();
    return properties;
}
} // namespace

VexaBasicProperties *LiveWindow::openSourcePropertiesWindow(OBSSource source, OBSSceneItem item)
{
    return openProperties(this, source, item);
}

VexaBasicProperties *LiveWindow::openSourcePropertiesWindow(OBSSource source,
                                                            std::function<void(OBSSource)> onAccepted)
{
    return openProperties(this, source, std::move(onAccepted));
}

VexaBasicProperties *LiveWindow::openSourcePropertiesWindow(OBSSource source, bool newSource)
{
    return openProperties(this, source, newSource);
}

void LiveWindow::sourceShowProperties(OBSSceneItem item)
{
    qDebug() << "LiveWindow::sourceShowProperties";
    obs_source_t *source = item ? obs_sceneitem_get_source(item) : nullptr;
    if (!source)
        return;
    const QString name = sourceName(source);
    if (name.contains(localeQText("SideBar.PPT")) || name.contains(QStringLiteral("Zenta画板")) ||
        name.contains(QStringLiteral("学生画面")))
        return;
    VexaBasicProperties *window = openSourcePropertiesWindow(OBSSource(source), item);
    if (window && std::strcmp(obs_source_get_unversioned_id(source), "dshow_input") == 0)
        connect(window, &VexaBasicProperties::accepted, this, [this, item]() { bindRtcSource(item); });
}

void LiveWindow::removeSelectedSceneItems()
{
    QList<OBSSceneItem> items;
    enumSceneItems(activeScene(false), [&](obs_sceneitem_t *item) {
        if (!obs_sceneitem_selected(item))
            return true;
        const QString name = sourceName(obs_sceneitem_get_source(item));
        if (name.contains(QStringLiteral("学生画面")))
            showErrorPrompt(QStringLiteral("连麦过程中无法删除学生画面，请使用隐藏功能替代"));
        else if (!name.contains(QStringLiteral("Zenta画板")))
            items.append(OBSSceneItem(item));
        return true;
    });
    showRemovePrompt(items);
}

void LiveWindow::updateControlWidget()
{
    updateControlWidget(false);
}

void LiveWindow::updateControlWidget(bool moveOnly)
{
    auto place = [this]() {
        if (!controlWidget)
            return;
        const QPoint origin =
            mainPreview->parentWidget() ? mainPreview->parentWidget()->mapToGlobal(mainPreview->pos()) : mainPreview->pos();
        controlWidget->move(origin.x() + (mainPreview->width() - controlWidget->width()) / 2,
                            origin.y() + mainPreview->height() - controlWidget->height() - 18);
    };
    if (moveOnly) {
        place();
        return;
    }
    delete controlWidget.data();
    controlWidget = nullptr;
    OBSSceneItem item = selectedSceneItem();
    obs_source_t *source = item ? obs_sceneitem_get_source(item) : nullptr;
    if (!source || !(obs_source_get_output_flags(source) & OBS_SOURCE_CONTROLLABLE_MEDIA))
        return;
    if (std::strcmp(obs_source_get_unversioned_id(source), "ffmpeg_source") == 0) {
        OBSDataAutoRelease settings = obs_source_get_settings(source);
        if (!obs_data_get_bool(settings, "is_local_file"))
            return;
    }
    auto *strip = new MediaControlWidget(item, this);
    controlWidget = strip;
    connect(strip, &BaseControlWidget::requireRotate90cw, this, [this](OBSSceneItem i) { rotateItem(i, 90); });
    connect(strip, &BaseControlWidget::requireRotate90ccw, this, [this](OBSSceneItem i) { rotateItem(i, -90); });
    connect(strip, &BaseControlWidget::requireRotate180, this, [this](OBSSceneItem i) { rotateItem(i, 180); });
    connect(strip, &BaseControlWidget::requireFitToScreen, this, [this](OBSSceneItem i) { fitItemToScreen(i); });
    connect(strip, &BaseControlWidget::requireUpdate, this, [this]() { updateControlWidget(false); });
    strip->setAttribute(Qt::WA_DeleteOnClose);
    connect(this, &BaseWindow::closed, strip, &QWidget::close);
    strip->adjustSize();
    place();
    strip->show();
}

// ---- scene collection file ------------------------------------------------

void LiveWindow::restoreGlobalAudio(const std::string &key, int channel, obs_data_t *data)
{
    scenecollection::restoreGlobalAudio(key, channel, data);
}

void LiveWindow::storeGlobalAudio(const std::string &key, int channel, obs_data_t *data,
                                  std::vector<OBSSource> &exclusionList)
{
    scenecollection::storeGlobalAudio(key, channel, data, exclusionList);
}

obs_data_t *LiveWindow::buildSceneCollection()
{
    scenecollection::SaveState state;
    state.desktopAudioKey = localeQText("DesktopAudioDevice1").toStdString();
    state.auxAudioKey = localeQText("AuxAudioDevice1").toStdString();
    OBSScene current = activeScene(false);
    state.currentScene = OBSSource(obs_scene_get_source(current));
    state.sceneOrder = sceneTabBar->scenes();
    state.desktopCameraData = desktopCameraData;
    return scenecollection::build(state);
}

void LiveWindow::load()
{
    const std::string path = sceneConfigDir() + "scenes.json";
    OBSDataAutoRelease data = scenecollection::read(path);
    if (!data) {
        OBSSceneAutoRelease scene = obs_scene_create(localeQText("SceneView.DefaultSceneName").toUtf8().constData());
        setCurrentScene(OBSSource(obs_scene_get_source(scene)));
        createDefaultAudioCaptures();
        collectionLoaded = true;
        return;
    }
    scenecollection::LoadHooks hooks;
    hooks.desktopAudioKey = localeQText("DesktopAudioDevice1").toStdString();
    hooks.auxAudioKey = localeQText("AuxAudioDevice1").toStdString();
    hooks.reorderScene = [this](const QString &name, int index) { sceneTabBar->reorderSceneByName(name, index); };
    hooks.setCurrentScene = [this](OBSSource scene) { setCurrentScene(scene); };
    scenecollection::LoadResult result = scenecollection::apply(data, hooks);
    desktopCameraData = result.desktopCameraData;

    const std::vector<OBSScene> tabbed = sceneTabBar->scenes();
    untabbedScenes.clear();
    for (const OBSSource &source : result.scenes) {
        obs_scene_t *scene = obs_scene_from_source(source);
        if (std::find(tabbed.begin(), tabbed.end(), scene) == tabbed.end())
            untabbedScenes.push_back(source);
    }
    if (!untabbedScenes.empty())
        blog(LOG_WARNING, "%zu scenes beyond the tab limit are kept in the file only", untabbedScenes.size());
    collectionLoaded = true;
}

void LiveWindow::save()
{
    if (!collectionLoaded)
        return;
    if (sceneSaver) {
        sceneSaver->saveNow();
        return;
    }
    OBSDataAutoRelease data = buildSceneCollection();
    scenecollection::write(data, sceneConfigDir() + "scenes.json");
}

// ---- preview ---------------------------------------------------------------

void LiveWindow::fitPreviewToWidget()
{
    obs_video_info ovi = {};
    if (!obs_get_video_info(&ovi) || !mainPreview)
        return;
    const QSize size = mainPreview->size() * mainPreview->devicePixelRatioF();
    const int roomWidth = size.width() - 20;
    const int roomHeight = size.height() - 20;
    if (roomWidth <= 0 || roomHeight <= 0 || ovi.base_width == 0 || ovi.base_height == 0)
        return;
    const double baseAspect = double(ovi.base_width) / double(ovi.base_height);
    const double roomAspect = double(roomWidth) / double(roomHeight);
    int canvasWidth, canvasHeight;
    float zoom;
    if (roomAspect > baseAspect) {
        canvasHeight = roomHeight;
        canvasWidth = int(roomHeight * baseAspect);
        zoom = float(roomHeight) / float(ovi.base_height);
    } else {
        canvasWidth = roomWidth;
        canvasHeight = int(roomWidth / baseAspect);
        zoom = float(roomWidth) / float(ovi.base_width);
    }
    previewZoom.store(zoom, std::memory_order_relaxed);
    previewLeft.store(roomWidth / 2 - canvasWidth / 2 + 10, std::memory_order_relaxed);
    previewTop.store(roomHeight / 2 - canvasHeight / 2 + 10, std::memory_order_relaxed);
}

void LiveWindow::drawPreview(void *param, uint32_t, uint32_t)
{
    auto *window = static_cast<LiveWindow *>(param);
    obs_video_info ovi = {};
    if (!obs_get_video_info(&ovi))
        return;
    const float zoom = window->previewZoom.load(std::memory_order_relaxed);
    const int left = window->previewLeft.load(std::memory_order_relaxed);
    const int top = window->previewTop.load(std::memory_order_relaxed);
    window->previewWidth = int(ovi.base_width * zoom);
    window->previewHeight = int(ovi.base_height * zoom);

    gs_viewport_push();
    gs_projection_push();
    uint32_t displayWidth = 0, displayHeight = 0;
    obs_display_size(window->mainPreview->displayHandle, &displayWidth, &displayHeight);
    gs_ortho(float(-left), float(int(displayWidth) - left), float(-top), float(int(displayHeight) - top), -100.0f,
             100.0f);
    window->mainPreview->drawOverflow();
    gs_ortho(0.0f, float(ovi.base_width), 0.0f, float(ovi.base_height), -100.0f, 100.0f);
    gs_set_viewport(left, top, window->previewWidth, window->previewHeight);
    obs_render_main_texture_src_color_only();
    gs_load_vertexbuffer(nullptr);
    gs_ortho(float(-left), float(int(displayWidth) - left), float(-top), float(int(displayHeight) - top), -100.0f,
             100.0f);
    gs_reset_viewport();
    window->mainPreview->drawEditing();
    gs_projection_pop();
    gs_viewport_pop();
}

void LiveWindow::buildPreviewShapes()
{
    obs_enter_graphics();
    gs_render_start(true);
    gs_vertex2f(0.0f, 0.0f);
    gs_vertex2f(0.0f, 1.0f);
    gs_vertex2f(1.0f, 0.0f);
    gs_vertex2f(1.0f, 1.0f);
    previewBox = gs_render_save();
    obs_leave_graphics();
}

OBSSceneItem LiveWindow::selectedSceneItem() const
{
    const QList<QListWidgetItem *> selected = sourceList->selectedItems();
    if (selected.isEmpty())
        return OBSSceneItem();
    int first = sourceList->count();
    for (QListWidgetItem *row : selected)
        first = std::min(first, sourceList->row(row));
    return sourceList->itemAt(first);
}

void LiveWindow::fitItemToScreen(OBSSceneItem item)
{
    if (isLockedOrGroup(item))
        return;
    obs_video_info ovi = {};
    obs_get_video_info(&ovi);
    obs_transform_info info = {};
    vec2_set(&info.pos, 0.0f, 0.0f);
    info.rot = 0.0f;
    vec2_set(&info.scale, 1.0f, 1.0f);
    info.alignment = OBS_ALIGN_LEFT | OBS_ALIGN_TOP;
    info.bounds_type = OBS_BOUNDS_SCALE_INNER;
    info.bounds_alignment = OBS_ALIGN_CENTER;
    vec2_set(&info.bounds, float(ovi.base_width), float(ovi.base_height));
    obs_sceneitem_set_info(item, &info);
}

void LiveWindow::rotateItem(OBSSceneItem item, float degrees)
{
    if (isLockedOrGroup(item))
        return;
    float rotation = obs_sceneitem_get_rot(item) + degrees;
    if (rotation >= 360.0f)
        rotation -= 360.0f;
    else if (rotation <= -360.0f)
        rotation += 360.0f;
    obs_sceneitem_set_rot(item, rotation);
    obs_sceneitem_force_update_transform(item);
}

void LiveWindow::on_mainPreview_customContextMenuRequested(QPoint)
{
    auto *menu = new BaseMenu(nullptr);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    OBSSceneItem item = selectedSceneItem();
    if (!item) {
        menu->addAction(QStringLiteral("请先选中要操作的素材"))->setEnabled(false);
    } else {
        connect(menu->addAction(QStringLiteral("铺满屏幕")), &QAction::triggered, this,
                [this, item]() { fitItemToScreen(item); });
        connect(menu->addAction(QStringLiteral("设置")), &QAction::triggered, this,
                [this, item]() { sourceShowProperties(item); });
        connect(menu->addAction(QStringLiteral("删除")), &QAction::triggered, this,
                &LiveWindow::removeSelectedSceneItems);
    }
    menu->popup(QCursor::pos());
}

// ---- video call: the parts the window needs at start ---------------------

void LiveWindow::createVideoCallWindow()
{
    if (videoCallWindow)
        return;
    auto *call = new VideoCallWindow(classId, QString(), QSize(), nullptr);
    call->setAttribute(Qt::WA_DeleteOnClose);
    videoCallWindow = call;
    connect(this, &BaseWindow::closed, call, &VideoCallWindow::reallyClose);
    connect(call, &VideoCallWindow::visibilityChanged, this, [this](bool visible) {
        if (!liveBar)
            return;
        if (auto *button = liveBar->findChild<QPushButton *>("videoCallButton"))
            button->setChecked(visible);
    });

    auto *local = new RtcSource(0, nullptr);
    localRtcSource = local;
    connect(this, &BaseWindow::closed, local, &QObject::deleteLater);
    connect(this, &QObject::destroyed, local, &QObject::deleteLater);
    connect(local, &RtcSource::beforeDetach, this, [this]() {
        if (videoCallWindow)
            videoCallWindow->notifyLocalVideoMuted(true);
        if (localRtcSource && localRtcSource->source) {
            OBSDataAutoRelease settings = obs_source_get_settings(localRtcSource->source);
            obs_data_set_bool(settings, "rtc_source", false);
        }
    });
    connect(local, &RtcSource::afterAttached, this, [this]() {
        if (videoCallWindow)
            videoCallWindow->notifyLocalVideoMuted(false);
        updateVideoCallDevice();
    });
    connect(local, &RtcSource::removedFromScene, this, [this]() {
        if (localRtcSource)
            localRtcSource->setSceneItem(OBSSceneItem());
    });
    connect(local, &RtcSource::settingsChanged, this, &LiveWindow::updateVideoCallDevice);
    connect(local, &RtcSource::activateFailed, this, [this](OBSSource source) {
        QTimer::singleShot(200, this, [source]() {
            obs_properties_t *props = obs_source_properties(source);
            if (obs_property_t *button = props ? obs_properties_get(props, "do_activate") : nullptr)
                obs_property_button_clicked(button, source);
            obs_properties_destroy(props);
        });
    });

    auto *remote = new RtcSource(1, nullptr);
    remoteRtcSource = remote;
    connect(this, &QObject::destroyed, remote, &QObject::deleteLater);
    connect(this, &BaseWindow::closed, remote, [this, remote]() {
        remote->deleteLater();
        if (videoCallWindow)
            videoCallWindow->setRemoteVideoReceiver(nullptr);
    });
    connect(remote, &RtcSource::removedFromScene, this, [this]() {
        if (remoteRtcSource)
            remoteRtcSource->setSceneItem(OBSSceneItem());
    });
}

void LiveWindow::bindRtcSource(OBSSceneItem item)
{
    if (!localRtcSource || !item)
        return;
    OBSDataAutoRelease settings = obs_source_get_settings(obs_sceneitem_get_source(item));
    if (obs_data_get_bool(settings, "rtc_source")) {
        localRtcSource->setSceneItem(item);
        return;
    }
    bool flagged = false;
    enumSceneItems(activeScene(false), [&](obs_sceneitem_t *each) {
        obs_source_t *source = obs_sceneitem_get_source(each);
        if (std::strcmp(obs_source_get_unversioned_id(source), "dshow_input") != 0)
            return true;
        OBSDataAutoRelease s = obs_source_get_settings(source);
        flagged = flagged || obs_data_get_bool(s, "rtc_source");
        return !flagged;
    });
    if (!flagged)
        localRtcSource->setSceneItem(OBSSceneItem());
}

void LiveWindow::updateVideoCallDevice()
{
    if (!localRtcSource || !videoCallWindow)
        return;
    const QString id = localRtcSource->deviceId();
    if (id.isEmpty())
        return;
    videoCallWindow->setCurrentDevice(id);
    if (!videoCallWindow->setCurrentResolution(localRtcSource->resolution()))
        videoCallWindow->setCurrentResolution(QSize(1280, 720));
}

void LiveWindow::openVideoCallWindow(bool open)
{
    if (!videoCallWindow)
        return;
    if (open) {
        const QRect area = videoCallWindow->screen() ? videoCallWindow->screen()->availableGeometry() : QRect();
        videoCallWindow->move(area.right() - videoCallWindow->width() - 2, area.top() + 2);
        videoCallWindow->show();
    } else {
        videoCallWindow->hide();
    }
}

void LiveWindow::hideAllCameras(bool hide)
{
    for (const OBSScene &scene : sceneTabBar->scenes()) {
        enumSceneItems(scene, [hide](obs_sceneitem_t *item) {
            obs_source_t *source = obs_sceneitem_get_source(item);
            if (std::strcmp(obs_source_get_unversioned_id(source), "dshow_input") != 0)
                return true;
            obs_properties_t *props = obs_source_properties(source);
            if (obs_property_t *button = props ? obs_properties_get(props, hide ? "do_deactivate" : "do_activate")
                                               : nullptr)
                obs_property_button_clicked(button, source);
            obs_properties_destroy(props);
            return true;
        });
    }
}
