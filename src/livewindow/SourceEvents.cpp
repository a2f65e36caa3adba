/*
 * Connects static callbacks to the libobs core signal handler and turns its signals into Qt
 * signals. Scenes and audio sources travel to this object's thread through invokeMethod with a
 * counted reference, while collectionChanged is emitted straight from the signalling thread. The
 * connections live in signals_, so clearing it ends them.
 */
#include "SourceEvents.h"

#include <QCoreApplication>
#include <QThread>

SourceEvents::SourceEvents(QObject *parent)
    : QObject(parent)
{
}

void SourceEvents::listen()
{
    signal_handler_t *core = obs_get_signal_handler();
    // Drops earlier connections first, so that a second listen() does not make every event arrive
    // twice.
    signals_.clear();
    signals_.emplace_back(core, "source_create", &SourceEvents::onSourceCreate, this);
    signals_.emplace_back(core, "source_remove", &SourceEvents::onSourceRemove, this);
    signals_.emplace_back(core, "source_activate", &SourceEvents::onSourceActivate, this);
    signals_.emplace_back(core, "source_audio_activate", &SourceEvents::onSourceAudioActivate, this);
    // Renames and removals change the collection file as well.
    signals_.emplace_back(core, "source_rename", &SourceEvents::onCollectionChanged, this);
    signals_.emplace_back(core, "source_destroy", &SourceEvents::onCollectionChanged, this);
}

void SourceEvents::stop()
{
    signals_.clear();
}

namespace {

// The scene that a source signal is about, or null for any other source.
OBSScene sceneOf(calldata_t *cd)
{
    return OBSScene(obs_scene_from_source(static_cast<obs_source_t *>(calldata_ptr(cd, "source"))));
}

} // namespace

void SourceEvents::onSourceCreate(void *data, calldata_t *cd)
{
    auto *events = static_cast<SourceEvents *>(data);
    const OBSScene ref = sceneOf(cd);
    if (!ref)
        return;
    // A blocking queued call to the thread that makes it would deadlock, so a scene made on the
    // GUI thread is told directly.
    const bool onGuiThread = QThread::currentThread() == qApp->thread();
    QMetaObject::invokeMethod(
        events, [events, ref]() { emit events->sceneCreated(ref); },
        onGuiThread ? Qt::DirectConnection : Qt::BlockingQueuedConnection);
}

void SourceEvents::onSourceRemove(void *data, calldata_t *cd)
{
    auto *events = static_cast<SourceEvents *>(data);
    const OBSScene ref = sceneOf(cd);
    if (!ref)
        return;
    // The captured reference keeps the scene alive until the queued call runs, which may be after
    // libobs has let go of it.
    QMetaObject::invokeMethod(events, [events, ref]() { emit events->sceneRemoved(ref); });
    emit events->collectionChanged();
}

void SourceEvents::onSourceActivate(void *data, calldata_t *cd)
{
    auto *events = static_cast<SourceEvents *>(data);
    auto *source = static_cast<obs_source_t *>(calldata_ptr(cd, "source"));
    if (!(obs_source_get_output_flags(source) & OBS_SOURCE_AUDIO))
        return;
    OBSSource ref(source);
    QMetaObject::invokeMethod(events, [events, ref]() { emit events->audioSourceActivated(ref); });
}

void SourceEvents::onSourceAudioActivate(void *data, calldata_t *cd)
{
    // A source that raises both activation signals is told twice, so receivers must bear repeats.
    auto *events = static_cast<SourceEvents *>(data);
    OBSSource ref(static_cast<obs_source_t *>(calldata_ptr(cd, "source")));
    QMetaObject::invokeMethod(events, [events, ref]() { emit events->audioSourceActivated(ref); });
}

void SourceEvents::onCollectionChanged(void *data, calldata_t *)
{
    emit static_cast<SourceEvents *>(data)->collectionChanged();
}
