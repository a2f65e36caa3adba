/*
 * Stops and restarts the capture devices in a set of scenes by pressing property buttons on their
 * sources. A start is watched through two libobs signals: success ends the watch, failure presses
 * the button again. A five second timer or endWatches ends the watches that are left. The
 * callbacks are static and get null data, so they work from the signal's source alone and never
 * touch the watches list.
 */
#include "SceneCameras.h"

#include "widgets/ObsQtTypes.h"

#include <QDebug>
#include <QTimer>

#include <cstring>

SceneCameras::SceneCameras(QObject *parent)
    : QObject(parent)
{
}

SceneCameras::~SceneCameras()
{
    // The connections do not depend on this object, so destroying it would not undo them.
    endWatches();
}

bool SceneCameras::isCamera(obs_source_t *source)
{
    const char *id = source ? obs_source_get_unversioned_id(source) : nullptr;
    return id && std::strcmp(id, "dshow_input") == 0;
}

void SceneCameras::pressButton(obs_source_t *source, const char *name)
{
    obs_properties_t *props = obs_source_properties(source);
    if (obs_property_t *button = props ? obs_properties_get(props, name) : nullptr)
        obs_property_button_clicked(button, source);
    // The property list belongs to the caller and must outlive the click, since the button is part
    // of it.
    obs_properties_destroy(props);
}

void SceneCameras::setActive(const std::vector<OBSScene> &scenes, bool active)
{
    for (const OBSScene &scene : scenes) {
        for (const OBSSceneItem &item : sceneItems(scene)) {
            obs_source_t *source = obs_sceneitem_get_source(item);
            if (!isCamera(source))
                continue;
            if (active) {
                // Connected before the button is pressed below, so that a result signalled during
                // the press is not missed.
                signal_handler_t *handler = obs_source_get_signal_handler(source);
                signal_handler_connect(handler, "dshow_activated", &SceneCameras::activated, nullptr);
                signal_handler_connect(handler, "dshow_activate_failed", &SceneCameras::activateFailed, nullptr);
                // A weak reference, so that a watch does not keep a removed camera alive.
                OBSWeakSourceAutoRelease weak = obs_source_get_weak_source(source);
                OBSWeakSource watched(weak.Get());
                watches.append(watched);
                // With this as context the timer is dropped if the object goes first; the
                // destructor then ends the watch.
                QTimer::singleShot(5000, this, [this, watched]() {
                    endWatch(watched);
                    watches.removeAll(watched);
                });
            }
            pressButton(source, active ? "do_activate" : "do_deactivate");
        }
    }
}

void SceneCameras::endWatches()
{
    for (const OBSWeakSource &watched : qAsConst(watches))
        endWatch(watched);
    watches.clear();
}

// May run for a camera whose activated callback has already disconnected; disconnecting again
// changes nothing.
void SceneCameras::endWatch(OBSWeakSource watched)
{
    OBSSourceAutoRelease source = obs_weak_source_get_source(watched);
    if (!source)
        return;
    signal_handler_t *handler = obs_source_get_signal_handler(source);
    signal_handler_disconnect(handler, "dshow_activated", &SceneCameras::activated, nullptr);
    signal_handler_disconnect(handler, "dshow_activate_failed", &SceneCameras::activateFailed, nullptr);
}

void SceneCameras::activated(void *, calldata_t *cd)
{
    qDebug("SceneCameras: a camera started");
    auto *source = static_cast<obs_source_t *>(calldata_ptr(cd, "source"));
    signal_handler_t *handler = obs_source_get_signal_handler(source);
    signal_handler_disconnect(handler, "dshow_activated", &SceneCameras::activated, nullptr);
    signal_handler_disconnect(handler, "dshow_activate_failed", &SceneCameras::activateFailed, nullptr);
}

// Leaves both signals connected, so the retries go on until a start succeeds or the watch ends.
void SceneCameras::activateFailed(void *, calldata_t *cd)
{
    qDebug("SceneCameras: a camera did not start");
    pressButton(static_cast<obs_source_t *>(calldata_ptr(cd, "source")), "do_activate");
}
