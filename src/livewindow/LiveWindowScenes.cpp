// Scenes, scene items, the scene collection file and the preview of the class
// window.

#include "scene/SourceRoles.h"
#include "EngineSetup.h"
#include "LiveWindow.h"
#include "SceneCollection.h"
#include "MainPreview.h"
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
#include "app/LocaleQText.h"
#include "widgets/PromptDialog.h"
#include "platform/imagesize.h"
#include "platform/localmedia.h"

#include <QCursor>
#include <QDir>
#include <QTimer>
#include <QPushButton>
#include <QToolButton>
#include <QScreen>
#include <QDebug>

#include <graphics/matrix4.h>
#include <graphics/vec3.h>
#include <util/text-lookup.h>

#include <cmath>
#include <cstring>

namespace {

QString sourceName(obs_source_t *source)
{
    const char *name = source ? obs_source_get_name(source) : nullptr;
    return QString::fromUtf8(name ? name : "");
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
    OBSSource found;
    enumSceneItems(activeScene(false), [&](obs_sceneitem_t *item) {
        obs_source_t *source = obs_sceneitem_get_source(item);
        if (sourceroles::isDocument(source)) {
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

bool LiveWindow::inVideoCall() const
{
    return videoCallWindow && videoCallWindow->isInRoom();
}

bool LiveWindow::refuseSceneSwitch(obs_scene_t *to)
{
    OBSSourceAutoRelease shown = obs_weak_source_get_source(shownScene);
    if (!inVideoCall() || !shown || obs_source_removed(shown) || obs_scene_from_source(shown) == to)
        return false;
    showErrorPrompt(localeQText("LiveWindow.Tips.NoSceneSwitchInCall"));
    return true;
}

// Every change of scene ends here: the tab bar's pointer, wheel and keys, a
// new or removed tab, the collection file.
void LiveWindow::setCurrentScene(OBSSource sceneSource)
{
    obs_scene_t *scene = obs_scene_from_source(sceneSource);
    if (!scene)
        return;
    if (refuseSceneSwitch(scene)) {
        OBSSourceAutoRelease shown = obs_weak_source_get_source(shownScene);
        sceneTabBar->restoreCurrentScene(OBSScene(obs_scene_from_source(shown)));
        return;
    }
    OBSWeakSourceAutoRelease weak = obs_source_get_weak_source(sceneSource);
    shownScene = OBSWeakSource(weak.Get());
    deselectAllSources();
    obs_set_output_source(0, sceneSource);
    sourceList->sceneChanged(OBSScene(scene));
    if (monitorPreview)
        monitorPreview->setSource(sceneSource);
    sceneTabBar->setCurrentScene(OBSScene(scene));
    loadPPT(documentSourceInScene());
    sceneItemsReordered(OBSScene(scene));
}

void LiveWindow::addSceneItem(OBSScene scene, OBSSceneItem sceneItem)
{
    obs_source_t *source = obs_sceneitem_get_source(sceneItem);
    if (std::strcmp(obs_source_get_unversioned_id(source), "dshow_input") == 0)
        bindRtcSource(sceneItem);
    // Item by item this would cost the whole list each time (tens of
    // thousands of items would take minutes): the load shows the list once.
    if (loadingCollection)
        return;
    // Only the scene on show has rows; an item of another tab would stand in
    // the wrong list.
    if (scene == activeScene(false))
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
        // The board stays the top item of the scene.
        if (item && position + 1 != index) {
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
    obs_source_t *source = obs_sceneitem_get_source(sceneItem);
    if (!sourceroles::isDocument(source) && !sourceroles::isWhiteboard(sourceName(source)))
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
        showErrorPrompt(localeQText("LiveWindow.Tips.SourceUnavailable"));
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

void LiveWindow::removeSelectedSceneItems()
{
    QList<OBSSceneItem> selected;
    enumSceneItems(activeScene(false), [&](obs_sceneitem_t *item) {
        if (obs_sceneitem_selected(item))
            selected.append(OBSSceneItem(item));
        return true;
    });
    removeSceneItems(selected);
}

void LiveWindow::removeSceneItems(const QList<OBSSceneItem> &candidates)
{
    QList<OBSSceneItem> items;
    for (const OBSSceneItem &item : candidates) {
        // One gone since it was chosen is not asked about.
        if (!obs_sceneitem_get_scene(item))
            continue;
        const QString name = sourceName(obs_sceneitem_get_source(item));
        if (name.contains(QStringLiteral("学生画面")) && inVideoCall())
            showErrorPrompt(localeQText("LiveWindow.Tips.CannotRemoveStudent"));
        else if (name.contains(QStringLiteral("Zenta画板")))
            showErrorPrompt(localeQText("LiveWindow.Tips.CannotRemoveWhiteboard"));
        else
            items.append(item);
    }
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

std::string LiveWindow::buildSceneCollection()
{
    scenecollection::SaveState state;
    OBSScene current = activeScene(false);
    state.currentScene = OBSSource(obs_scene_get_source(current));
    state.sceneOrder = sceneTabBar->scenes();
    for (const OBSSource &source : untabbedScenes)
        state.sceneOrder.emplace_back(obs_scene_from_source(source));
    state.desktopCameraData = desktopCameraData;
    state.kept = &keptCollectionEntries;
    state.keptItems = &keptCollectionItems;
    state.keptSceneOrder = &keptSceneOrder;
    return scenecollection::build(state);
}

namespace {

// The texts of a locale key in every language of the program: files of older
// versions stored the audio devices under them.
std::vector<std::string> textsInEveryLanguage(const char *key)
{
    std::vector<std::string> texts;
    std::string folder;
    try {
        folder = dataPath() + "vexadesk/locale/";
    } catch (const std::exception &) {
        return texts;
    }
    const QStringList files = QDir(QString::fromStdString(folder)).entryList({"*.ini"}, QDir::Files, QDir::Name);
    for (const QString &file : files) {
        lookup_t *lookup = text_lookup_create((folder + file.toStdString()).c_str());
        const char *text = nullptr;
        if (lookup && text_lookup_getstr(lookup, key, &text) && text && *text &&
            std::find(texts.begin(), texts.end(), text) == texts.end())
            texts.emplace_back(text);
        text_lookup_destroy(lookup);
    }
    return texts;
}

// Sources whose file is there but cannot be used (not a regular file, too
// large a picture, or a media file that does not play on its own, such as a
// playlist): their modules show nothing for them.
QStringList sourcesWithUnusableFiles()
{
    QStringList names;
    obs_enum_sources(
        [](void *param, obs_source_t *source) {
            const char *id = obs_source_get_unversioned_id(source);
            OBSDataAutoRelease settings = obs_source_get_settings(source);
            regularfile::Verdict verdict = regularfile::Verdict::Ok;
            if (std::strcmp(id, "image_source") == 0) {
                const char *file = obs_data_get_string(settings, "file");
                if (file && *file)
                    verdict = imagesize::check(file);
            } else if (std::strcmp(id, "ffmpeg_source") == 0) {
                // An input address that names a local path is a local file.
                const bool local = obs_data_get_bool(settings, "is_local_file");
                const char *file = obs_data_get_string(settings, local ? "local_file" : "input");
                std::string path;
                if (file && *file && (local || regularfile::localPathOf(file, path)))
                    verdict = localmedia::check(local ? file : path.c_str());
            }
            if (verdict != regularfile::Verdict::Ok && verdict != regularfile::Verdict::Missing)
                static_cast<QStringList *>(param)->append(sourceName(source));
            return true;
        },
        &names);
    return names;
}

QString nameList(const QStringList &names)
{
    const int shown = 10;
    QString text = QStringList(names.mid(0, shown)).join(localeQText("Scenes.Notice.NameSeparator"));
    if (names.size() > shown)
        text += QStringLiteral(" ") + localeQText("Scenes.Notice.MoreNames").arg(names.size());
    return text;
}

} // namespace

void LiveWindow::load()
{
    const std::string path = sceneConfigDir() + "scenes.json";
    const scenecollection::ReadResult read = scenecollection::readCollection(path);
    collectionWriteBlocked = read.writeBlocked;
    keptCollectionEntries.clear();
    keptCollectionItems.clear();
    keptSceneOrder.clear();
    untabbedScenes.clear();
    QStringList notices;
    if (read.writeBlocked) {
        notices << localeQText("Scenes.Notice.WriteBlocked")
                       .arg(QString::fromStdString(path));
    } else if (read.damaged) {
        const QString where = read.keptAside.join(QStringLiteral("\n"));
        notices << localeQText(read.data ? "Scenes.Notice.FromBackup" : "Scenes.Notice.NewBlank") + QStringLiteral("\n") +
                       where;
    }

    if (read.data) {
        scenecollection::LoadHooks hooks;
        hooks.desktopAudioKeys = textsInEveryLanguage(scenecollection::desktopAudioKey);
        hooks.auxAudioKeys = textsInEveryLanguage(scenecollection::auxAudioKey);
        hooks.reorderScene = [this](const QString &name, int index) { sceneTabBar->reorderSceneByName(name, index); };
        hooks.shownScenes = SceneTabBar::maxTabs;
        // A scene without a tab cannot be shown: the tab bar would point at
        // another scene than the program output.
        hooks.setCurrentScene = [this](OBSSource source) {
            const std::vector<OBSScene> tabbed = sceneTabBar->scenes();
            if (std::find(tabbed.begin(), tabbed.end(), obs_scene_from_source(source)) != tabbed.end())
                setCurrentScene(source);
        };
        loadingCollection = true;
        scenecollection::LoadResult result = scenecollection::apply(read.data, hooks, &read);
        loadingCollection = false;
        sceneItemsReordered(activeScene(false));
        desktopCameraData = result.desktopCameraData;
        keptCollectionEntries = std::move(result.kept);
        keptCollectionItems = std::move(result.keptItems);
        keptSceneOrder = std::move(result.keptSceneOrder);

        const std::vector<OBSScene> tabbed = sceneTabBar->scenes();
        for (const OBSSource &source : result.scenes) {
            obs_scene_t *scene = obs_scene_from_source(source);
            if (std::find(tabbed.begin(), tabbed.end(), scene) == tabbed.end())
                untabbedScenes.push_back(source);
        }
        if (!untabbedScenes.empty())
            blog(LOG_WARNING, "%zu scenes beyond the tab limit are kept in the file only", untabbedScenes.size());
        if (!result.renamed.isEmpty())
            notices << localeQText("Scenes.Notice.Renamed").arg(nameList(result.renamed));
        if (!result.unavailable.isEmpty())
            notices << localeQText("Scenes.Notice.Unavailable").arg(nameList(result.unavailable));
        if (!result.cutNesting.isEmpty())
            notices << localeQText("Scenes.Notice.TooDeep")
                           .arg(scenecollection::maxNestedScenes)
                           .arg(nameList(result.cutNesting));
        if (result.itemsOverBound > 0)
            notices << localeQText("Scenes.Notice.TooMany")
                           .arg(scenecollection::maxLoadedItems)
                           .arg(result.itemsOverBound)
                           .arg(nameList(result.crowdedScenes));
        const QStringList unusable = sourcesWithUnusableFiles();
        if (!unusable.isEmpty())
            notices << localeQText("Scenes.Notice.Unreadable").arg(nameList(unusable));
    }
    if (sceneTabBar->scenes().empty()) {
        OBSSceneAutoRelease scene = obs_scene_create(localeQText("SceneView.DefaultSceneName").toUtf8().constData());
        setCurrentScene(OBSSource(obs_scene_get_source(scene)));
        if (!read.data)
            createDefaultAudioCaptures();
    }
    collectionLoaded = true;

    collectionNotice = notices.join(QStringLiteral("\n\n"));
    if (!collectionNotice.isEmpty()) {
        blog(LOG_WARNING, "Scene collection: %s", collectionNotice.toUtf8().constData());
        // Told once, when the window is up.
        QTimer::singleShot(0, this, [this]() {
            BaseDialog *dialog =
                showPromptDialog(this, collectionNotice, localeQText("General.Prompts.XSWL"), true);
            dialog->setObjectName("sceneCollectionNotice");
        });
    }
}

void LiveWindow::save()
{
    if (!collectionLoaded || collectionWriteBlocked)
        return;
    if (sceneSaver) {
        sceneSaver->saveNow();
        return;
    }
    scenecollection::write(buildSceneCollection(), sceneConfigDir() + "scenes.json");
}

