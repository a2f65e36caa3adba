// Scenes, scene items, the scene collection file and the preview of the class
// window.

#include "scene/ItemTransform.h"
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

#include <QTimer>
#include <QPushButton>
#include <QToolButton>
#include <QDebug>

#include <algorithm>
#include <cstring>

namespace {

// Gives an empty string both for a null source and for a source without a name, so callers can
// test the result with contains() and need no null check first.
QString sourceName(obs_source_t *source)
{
    const char *name = source ? obs_source_get_name(source) : nullptr;
    return QString::fromUtf8(name ? name : "");
}

} // namespace

// ---- scenes ---------------------------------------------------------------

OBSScene LiveWindow::activeScene(bool tabBarOnly) const
{
    // While the desktop is shared, the scene in use is the live bar's share scene, which has no
    // part in the tab bar's answer. Pass tabBarOnly to get the tab's scene even then. Without a
    // tab bar the result is an empty OBSScene, so callers have to test it.
    if (desktopShare.sharing() && !tabBarOnly && liveBar)
        return liveBar->shareScene;
    return sceneTabBar ? sceneTabBar->currentScene() : OBSScene();
}

// The function returns false to stop the walk, and that false is passed on to the caller. True
// therefore means that every item was visited. Most callers here ignore the result and use the
// early stop alone.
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
    // The walk stops at the first document found, so later ones are ignored. OBSSource holds a
    // reference of its own, which keeps the source valid after the item list of the walk is gone.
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
    // The board is found by its exact source name, so renaming the source would hide it from this
    // lookup and from the ordering in sceneItemsReordered. No match gives an empty OBSSource.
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
    // Goes through the source overload, so a switch asked for with a scene meets the same refusal
    // during a call and the same refresh steps.
    setCurrentScene(OBSSource(obs_scene_get_source(scene)));
}

bool LiveWindow::inVideoCall() const
{
    return videoCallWindow && videoCallWindow->isInRoom();
}

// Tells whether the switch was refused, having shown the prompt if so. With scene A on show during
// a call, a switch to B is refused, while A to A passes. If A has been removed, B passes too,
// because staying on A is no longer possible. Before the first scene is shown there is nothing to
// keep, so that passes as well.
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
    // A source that is not a scene gives null here and is ignored before any state changes.
    obs_scene_t *scene = obs_scene_from_source(sceneSource);
    if (!scene)
        return;
    if (refuseSceneSwitch(scene)) {
        OBSSourceAutoRelease shown = obs_weak_source_get_source(shownScene);
        // The tab bar is handed the scene that is still on show, so that its pointer does not stay
        // on a tab that the program output did not follow.
        sceneTabBar->restoreCurrentScene(OBSScene(obs_scene_from_source(shown)));
        return;
    }
    // libobs returns the weak reference with a count that belongs to the caller. The auto-release
    // drops that one, and shownScene takes its own. Being weak, shownScene does not keep a removed
    // scene alive.
    OBSWeakSourceAutoRelease weak = obs_source_get_weak_source(sceneSource);
    shownScene = OBSWeakSource(weak.Get());
    deselectAllSources();
    obs_set_output_source(0, sceneSource);
    sourceList->sceneChanged(OBSScene(scene));
    if (monitorPreview)
        monitorPreview->setSource(sceneSource);
    // Has to come before the two calls below. Outside desktop sharing both ask activeScene(),
    // which reads the tab bar: with the old tab still current, the document of the previous scene
    // would be loaded and sceneItemsReordered would return without doing anything.
    sceneTabBar->setCurrentScene(OBSScene(scene));
    loadPPT(documentSourceInScene());
    sceneItemsReordered(OBSScene(scene));
}

void LiveWindow::addSceneItem(OBSScene scene, OBSSceneItem sceneItem)
{
    obs_source_t *source = obs_sceneitem_get_source(sceneItem);
    // The unversioned id is compared, so a later version of the camera type still matches. The
    // binding stands before the loading check, so cameras that come from the collection file are
    // bound too.
    if (std::strcmp(obs_source_get_unversioned_id(source), "dshow_input") == 0)
        callCamera.bind(sceneItem);
    // Item by item this would cost the whole list each time (tens of
    // thousands of items would take minutes): the load shows the list once.
    if (loadingCollection)
        return;
    // Only the scene on show has rows; an item of another tab would stand in
    // the wrong list.
    if (scene == activeScene(false))
        sourceList->addItem(sceneItem);
    // Clears the selection in the tab scenes first, so that the new item ends up as the one
    // selected there.
    deselectAllSources();
    obs_sceneitem_select(sceneItem, true);
    blog(LOG_INFO, "source \"%s\" added to scene \"%s\"", obs_source_get_name(source),
         obs_source_get_name(obs_scene_get_source(scene)));
    // A new item can land above the whiteboard. This call puts the board back on top.
    sceneItemsReordered(scene);
}

// Keeps the whiteboard on top and brings the source list in line with the order of the scene.
// Scenes that are not on show are skipped, as the list has no rows for them.
void LiveWindow::sceneItemsReordered(OBSScene scene)
{
    if (!scene || scene != activeScene(false))
        return;
    OBSSource board = whiteboardCaptureSource();
    if (board) {
        obs_sceneitem_t *item = obs_scene_find_source(scene, obs_source_get_name(board));
        // Items are counted from the bottom up, so the top item has position + 1 equal to the
        // count. With three items and the board at position 1, 2 differs from 3 and the board is
        // moved. At position 2, 3 equals 3 and it stays. The lambda returns true throughout
        // because the full count is needed.
        int position = -1, index = 0;
        enumSceneItems(scene, [&](obs_sceneitem_t *each) {
            if (each == item)
                position = index;
            ++index;
            return true;
        });
        // The board stays the top item of the scene.
        if (item && position + 1 != index) {
            // libobs emits its reorder signal for this move. The list is not refreshed in this
            // pass, since the order it would show has just changed.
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
    // The pen stays on while a document or the whiteboard is selected. Selecting another kind of
    // item in the scene on show turns it off.
    if (!sourceroles::isDocument(source) && !sourceroles::isWhiteboard(sourceName(source)))
        pptControlBar->setPenEnabled(false);
}

void LiveWindow::deselectAllSources()
{
    // Covers the scenes of the tabs, not just the current one, so that a selection left behind in
    // another tab is cleared as well. The share scene of the live bar is not among them.
    for (const OBSScene &scene : sceneTabBar->scenes()) {
        enumSceneItems(scene, [](obs_sceneitem_t *item) {
            obs_sceneitem_select(item, false);
            return true;
        });
    }
}

// Creates a source of the given kind with a free name and prepared settings, then hands it to the
// properties window. This method itself puts the source into no scene.
void LiveWindow::addSource(QString id)
{
    const QByteArray kindId = id.toUtf8();
    // Unknown kinds give placeholder sources (or abort inside libobs).
    if (!engine::inputTypeExists(kindId.constData())) {
        blog(LOG_ERROR, "Source type '%s' is not available", kindId.constData());
        showErrorPrompt(localeQText("LiveWindow.Tips.SourceUnavailable"));
        return;
    }
    // The caller's id has no version. libobs maps it to the newest registered version of that
    // type, and the source is created from that one.
    const char *kind = obs_get_latest_input_type_id(kindId.constData());
    const char *display = obs_source_get_display_name(kind);
    const QString base = QString::fromUtf8(display ? display : kind);
    QString name = base;
    // The first free name wins. If "Image" and "Image 2" are taken, the loop tries "Image", "Image
    // 2" and then "Image 3", and stops there. The reference from each lookup is released at the
    // end of its round.
    for (int n = 2;; ++n) {
        OBSSourceAutoRelease existing = obs_get_source_by_name(name.toUtf8().constData());
        if (!existing)
            break;
        name = QString("%1 %2").arg(base).arg(n);
    }
    OBSSourceAutoRelease created = obs_source_create(kind, name.toUtf8().constData(), nullptr, nullptr);
    if (!created)
        return;
    // Takes a second reference. The one from obs_source_create is dropped by the auto-release when
    // the method ends.
    OBSSource source(created.Get());
    OBSDataAutoRelease settings = obs_source_get_settings(source);
    // Copies the defaults in as set values. Until then they are fallbacks that libobs uses where
    // no value is set.
    OBSDataAutoRelease defaults = obs_data_get_defaults(settings);
    obs_data_apply(settings, defaults);
    obs_data_set_bool(settings, "fitted", false);
    if (id == "ffmpeg_source") {
        obs_properties_t *props = obs_source_properties(source);
        // The property is looked up first, so the two media settings are written just for a source
        // that really has a boolean "looping" option. obs_properties_destroy accepts null, which
        // is why props needs no check there.
        obs_property_t *looping = props ? obs_properties_get(props, "looping") : nullptr;
        if (looping && obs_property_get_type(looping) == OBS_PROPERTY_BOOL) {
            obs_data_set_bool(settings, "clear_on_media_end", false);
            obs_data_set_bool(settings, "restart_on_activate", false);
        }
        obs_properties_destroy(props);
    } else if (id == "window_capture") {
        obs_data_set_int(settings, "priority", 1);
    }
    // The settings were changed behind the source's back. The update makes the source read them
    // before its properties are shown.
    obs_source_update(source, settings);
    openSourcePropertiesWindow(source, true);
}

void LiveWindow::removeSelectedSceneItems()
{
    // Collects the selection before anything is removed, then leaves the decision on protected
    // items to removeSceneItems.
    QList<OBSSceneItem> selected;
    enumSceneItems(activeScene(false), [&](obs_sceneitem_t *item) {
        if (obs_sceneitem_selected(item))
            selected.append(OBSSceneItem(item));
        return true;
    });
    removeSceneItems(selected);
}

// Sorts out the items that must stay and asks about the rest. Each protected item gives a prompt
// of its own, while the others can still be removed in the same call.
void LiveWindow::removeSceneItems(const QList<OBSSceneItem> &candidates)
{
    QList<OBSSceneItem> items;
    for (const OBSSceneItem &item : candidates) {
        // One gone since it was chosen is not asked about.
        if (!obs_sceneitem_get_scene(item))
            continue;
        // Protection goes by a part of the name, so a name with a number added is covered too. An
        // item with the student name is protected during a call; outside a call it falls through
        // to the whiteboard test and can be removed. The whiteboard is protected in both cases.
        const QString name = sourceName(obs_sceneitem_get_source(item));
        if (name.contains(QStringLiteral("学生画面")) && inVideoCall())
            showErrorPrompt(localeQText("LiveWindow.Tips.CannotRemoveStudent"));
        else if (name.contains(QStringLiteral("Zenta画板")))
            showErrorPrompt(localeQText("LiveWindow.Tips.CannotRemoveWhiteboard"));
        else
            items.append(item);
    }
    // The list can be empty here, when the candidates were gone or protected.
    showRemovePrompt(items);
}

void LiveWindow::updateControlWidget()
{
    updateControlWidget(false);
}

// With moveOnly the existing strip just follows the preview. Otherwise the strip is thrown away
// and built again for the selected item, or left out if that item has no media to control.
void LiveWindow::updateControlWidget(bool moveOnly)
{
    auto place = [this]() {
        if (!controlWidget)
            return;
        // pos() is relative to the parent, while the strip is placed in screen coordinates, hence
        // the mapping through the parent. With the preview at (100, 50) and 800 by 450 in size, a
        // strip of 300 by 40 goes to x = 100 + 250 = 350 and y = 50 + 450 - 40 - 18 = 442.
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
    // A media source that plays something other than a local file gets no strip.
    if (std::strcmp(obs_source_get_unversioned_id(source), "ffmpeg_source") == 0) {
        OBSDataAutoRelease settings = obs_source_get_settings(source);
        if (!obs_data_get_bool(settings, "is_local_file"))
            return;
    }
    auto *strip = new MediaControlWidget(item, this);
    controlWidget = strip;
    connect(strip, &BaseControlWidget::requireRotate90cw, this, [](OBSSceneItem i) { itemtransform::rotate(i, 90); });
    connect(strip, &BaseControlWidget::requireRotate90ccw, this, [](OBSSceneItem i) { itemtransform::rotate(i, -90); });
    connect(strip, &BaseControlWidget::requireRotate180, this, [](OBSSceneItem i) { itemtransform::rotate(i, 180); });
    connect(strip, &BaseControlWidget::requireFitToScreen, this, [](OBSSceneItem i) { itemtransform::fitToCanvas(i); });
    connect(strip, &BaseControlWidget::requireUpdate, this, [this]() { updateControlWidget(false); });
    strip->setAttribute(Qt::WA_DeleteOnClose);
    connect(this, &BaseWindow::closed, strip, &QWidget::close);
    strip->adjustSize();
    // Needs the final size from adjustSize() for the centring, and runs before show() so that the
    // strip does not appear elsewhere first.
    place();
    strip->show();
}

// ---- scene collection file ------------------------------------------------

std::string LiveWindow::buildSceneCollection()
{
    return collection.build(OBSSource(obs_scene_get_source(activeScene(false))), sceneTabBar->scenes(),
                            desktopShare.cameraData());
}

void LiveWindow::load()
{
    scenecollection::LoadHooks hooks;
    hooks.reorderScene = [this](const QString &name, int index) { sceneTabBar->reorderSceneByName(name, index); };
    hooks.shownScenes = SceneTabBar::maxTabs;
    // A scene without a tab cannot be shown: the tab bar would point at
    // another scene than the program output.
    hooks.setCurrentScene = [this](OBSSource source) {
        const std::vector<OBSScene> tabbed = sceneTabBar->scenes();
        if (std::find(tabbed.begin(), tabbed.end(), obs_scene_from_source(source)) != tabbed.end())
            setCurrentScene(source);
    };
    // Makes addSceneItem stop after the camera binding for as long as the file is read. The flag
    // has to be cleared again after the load, or items added later would get no row and no
    // selection.
    loadingCollection = true;
    const ClassSceneCollection::Loaded loaded =
        collection.load(classSettings.folder() + "scenes.json", hooks, [this]() { return sceneTabBar->scenes(); });
    loadingCollection = false;
    if (loaded.read) {
        sceneItemsReordered(activeScene(false));
        desktopShare.setCameraData(loaded.desktopCameraData);
    }
    // True after a first start as well as after a file without scenes. Both get a default scene.
    // The default audio captures are made just when no file was read, so a collection that was
    // read does not get extra ones.
    if (sceneTabBar->scenes().empty()) {
        OBSSceneAutoRelease scene = obs_scene_create(localeQText("SceneView.DefaultSceneName").toUtf8().constData());
        setCurrentScene(OBSSource(obs_scene_get_source(scene)));
        if (!loaded.read)
            createDefaultAudioCaptures();
    }

    if (!loaded.notice.isEmpty()) {
        blog(LOG_WARNING, "Scene collection: %s", loaded.notice.toUtf8().constData());
        // Told once, when the window is up.
        QTimer::singleShot(0, this, [this, notice = loaded.notice]() {
            BaseDialog *dialog = showPromptDialog(this, notice, localeQText("General.Prompts.XSWL"), true);
            dialog->setObjectName("sceneCollectionNotice");
        });
    }
}

void LiveWindow::save()
{
    // Without a finished load the scenes in memory do not stand for the file, and writing them
    // would replace the saved collection. A blocked collection is left alone in the same way.
    if (!collection.loaded() || collection.writeBlocked())
        return;
    if (sceneSaver) {
        sceneSaver->saveNow();
        return;
    }
    scenecollection::write(buildSceneCollection(), classSettings.folder() + "scenes.json");
}
