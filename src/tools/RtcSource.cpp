#include "RtcSource.h"

#include <QMetaObject>
#include <QTimer>

RtcSource::RtcSource(int noLogo, QObject *parent) : QObject(parent), noLogo(noLogo) {}

RtcSource::~RtcSource()
{
    disconnectActivation();
    removeSignal.Disconnect();
    visibleSignal.Disconnect();
    updateSignal.Disconnect();
}

void RtcSource::setSceneItem(OBSSceneItem newItem)
{
    obs_source_t *newSource = newItem ? obs_sceneitem_get_source(newItem) : nullptr;
    obs_scene_t *newScene = newItem ? obs_sceneitem_get_scene(newItem) : nullptr;
    if (newSource == source.Get() && newScene == scene.Get() && newItem.Get() == item.Get())
        return;
    emit beforeDetach();
    disconnectActivation();
    removeSignal.Disconnect();
    visibleSignal.Disconnect();
    updateSignal.Disconnect();
    source = OBSSource(newSource);
    scene = OBSScene(newScene);
    item = newItem;
    if (scene) {
        signal_handler_t *sceneHandler = obs_source_get_signal_handler(obs_scene_get_source(scene));
        removeSignal.Connect(sceneHandler, "item_remove", &RtcSource::onItemRemove, this);
        visibleSignal.Connect(sceneHandler, "item_visible", &RtcSource::onItemVisible, this);
    }
    if (source)
        updateSignal.Connect(obs_source_get_signal_handler(source), "dshow_update", &RtcSource::onUpdate, this);
    if (source && scene)
        emit afterAttached();
}

void RtcSource::release()
{
    disconnectActivation();
    removeSignal.Disconnect();
    visibleSignal.Disconnect();
    updateSignal.Disconnect();
    item = nullptr;
    scene = nullptr;
    source = nullptr;
}

QString RtcSource::deviceId() const
{
    if (!source)
        return QString();
    OBSDataAutoRelease settings = obs_source_get_settings(source);
    const QString id = QString::fromUtf8(obs_data_get_string(settings, "video_device_id"));
    const int colon = id.indexOf(':');
    if (colon == -1)
        return QString();
    QString device = id.mid(colon + 1);
    device.replace("#3A", ":");
    device.replace("#22", "#");
    return device;
}

QSize RtcSource::resolution() const
{
    if (!source)
        return QSize();
    OBSDataAutoRelease settings = obs_source_get_settings(source);
    if (obs_data_get_int(settings, "res_type") != 1)
        return QSize();
    const QStringList parts = QString::fromUtf8(obs_data_get_string(settings, "resolution")).split('x');
    if (parts.size() != 2)
        return QSize();
    bool okW = false, okH = false;
    const int w = parts[0].toInt(&okW), h = parts[1].toInt(&okH);
    return okW && okH ? QSize(w, h) : QSize();
}

void RtcSource::setActive(bool active)
{
    if (!source)
        return;
    obs_properties_t *props = obs_source_properties(source);
    if (!props)
        return;
    if (active) {
        signal_handler_t *handler = obs_source_get_signal_handler(source);
        activatedSignal.Connect(handler, "dshow_activated", &RtcSource::onActivated, this);
        activateFailedSignal.Connect(handler, "dshow_activate_failed", &RtcSource::onActivateFailed, this);
        QTimer::singleShot(5000, this, &RtcSource::disconnectActivation);
    }
    obs_property_t *button = obs_properties_get(props, active ? "do_activate" : "do_deactivate");
    if (button)
        obs_property_button_clicked(button, source);
    obs_properties_destroy(props);
}

void RtcSource::receiveVideoFrame(QImage image)
{
    if (!source || image.isNull())
        return;
    QImage frame = image.convertToFormat(QImage::Format_RGBA8888);
    (void)noLogo;
    obs_source_frame out = {};
    out.data[0] = frame.bits();
    out.linesize[0] = uint32_t(frame.bytesPerLine());
    out.width = uint32_t(frame.width());
    out.height = uint32_t(frame.height());
    out.format = VIDEO_FORMAT_RGBA;
    out.timestamp = 0;
    obs_source_output_video(source, &out);
}

void RtcSource::disconnectActivation()
{
    activatedSignal.Disconnect();
    activateFailedSignal.Disconnect();
}

void RtcSource::onItemRemove(void *data, calldata_t *cd)
{
    auto *self = static_cast<RtcSource *>(data);
    if (calldata_ptr(cd, "item") == self->item.Get())
        emit self->removedFromScene();
}

void RtcSource::onItemVisible(void *data, calldata_t *cd)
{
    auto *self = static_cast<RtcSource *>(data);
    if (calldata_ptr(cd, "item") == self->item.Get())
        emit self->visibilityChanged(calldata_bool(cd, "visible"));
}

void RtcSource::onUpdate(void *data, calldata_t *)
{
    emit static_cast<RtcSource *>(data)->settingsChanged();
}

void RtcSource::onActivated(void *data, calldata_t *)
{
    auto *self = static_cast<RtcSource *>(data);
    QMetaObject::invokeMethod(self, &RtcSource::disconnectActivation, Qt::QueuedConnection);
}

void RtcSource::onActivateFailed(void *data, calldata_t *cd)
{
    auto *self = static_cast<RtcSource *>(data);
    OBSSource failed = static_cast<obs_source_t *>(calldata_ptr(cd, "source"));
    emit self->activateFailed(failed);
}
