/*
 * Connects a libobs source in a scene with Qt code in both directions. setSceneItem binds source
 * and scene and hooks up their signals; receiveVideoFrame then pushes images into the source,
 * while the static callbacks turn libobs signals into Qt ones. setActive presses the source's own
 * property buttons and, for activation, listens for the outcome for up to 5 s. Callbacks carry a
 * raw pointer to this object, so the destructor and release disconnect them before letting go of
 * the source.
 */
#include "RtcSource.h"

#include <QDebug>
#include <QMetaObject>
#include <QPainter>
#include <QTimer>

#include <util/platform.h>

RtcSource::RtcSource(int noLogo, QObject *parent)
    : QObject(parent), noLogo(noLogo), logo(QStringLiteral("images/video_call_logo.png"))
{
    watchTimer.setSingleShot(true);
    watchTimer.setInterval(5000);
    connect(&watchTimer, &QTimer::timeout, this, &RtcSource::endActivationWatch);
}

RtcSource::~RtcSource()
{
    endActivationWatch();
    updateSignal.Disconnect();
    itemVisibleSignal.Disconnect();
    itemRemoveSignal.Disconnect();
    scene = nullptr;
    source = nullptr;
}

void RtcSource::setSceneItem(OBSSceneItem item)
{
    obs_source_t *newSource = item ? obs_sceneitem_get_source(item) : nullptr;
    obs_scene_t *newScene = item ? obs_sceneitem_get_scene(item) : nullptr;
    if (newSource == source.Get() && newScene == scene.Get())
        return;
    // Sent before the members change, so receivers can still read the old source and scene. It
    // goes out even if nothing was bound; afterAttached needs both parts of the new binding.
    emit beforeDetach();
    source = OBSSource(newSource);
    scene = OBSScene(newScene);
    connectSourceSignals();
    if (source && scene)
        emit afterAttached();
}

void RtcSource::release()
{
    endActivationWatch();
    updateSignal.Disconnect();
    itemVisibleSignal.Disconnect();
    itemRemoveSignal.Disconnect();
    scene = nullptr;
    source = nullptr;
}

void RtcSource::connectSourceSignals()
{
    if (!source) {
        updateSignal.Disconnect();
        itemRemoveSignal.Disconnect();
        itemVisibleSignal.Disconnect();
    }
    if (source)
        updateSignal.Connect(obs_source_get_signal_handler(source), "dshow_update", &RtcSource::onUpdate, this);
    if (scene) {
        // Item signals come from the scene's own source, not from the bound one. Connect() drops
        // an earlier connection first, so binding again leaves no old callback behind.
        signal_handler_t *handler = obs_source_get_signal_handler(obs_scene_get_source(scene));
        itemRemoveSignal.Connect(handler, "item_remove", &RtcSource::onItemRemove, this);
        itemVisibleSignal.Connect(handler, "item_visible", &RtcSource::onItemVisible, this);
    } else {
        itemRemoveSignal.Disconnect();
        itemVisibleSignal.Disconnect();
    }
}

QString RtcSource::deviceIdFromSetting(const QString &videoDeviceId)
{
    const int colon = videoDeviceId.indexOf(':');
    if (colon < 0)
        return QString();
    // The first colon ends the device name. The order of the replacements matters: an encoded
    // "#223A" stands for "#3A" and comes out right, but with "#22" replaced first it would turn
    // into ":". For example "Cam:usb#22vid" gives "usb#vid".
    QString id = videoDeviceId.mid(colon + 1);
    id.replace(QStringLiteral("#3A"), QStringLiteral(":"));
    id.replace(QStringLiteral("#22"), QStringLiteral("#"));
    return id;
}

QSize RtcSource::resolutionFromSettings(long long resType, const QString &resolution)
{
    if (resType != 1)
        return QSize();
    const int x = resolution.indexOf('x');
    if (resolution.isEmpty() || x < 0)
        return QSize();
    // "1280x720" gives 1280 x 720; a side that is not a number becomes 0.
    return QSize(resolution.left(x).toInt(), resolution.mid(x + 1).toInt());
}

QString RtcSource::deviceId() const
{
    if (!source)
        return QString();
    // obs_source_get_settings() adds a reference, which the wrapper releases at the end of the
    // method.
    OBSDataAutoRelease settings = obs_source_get_settings(source);
    return deviceIdFromSetting(QString::fromUtf8(obs_data_get_string(settings, "video_device_id")));
}

QSize RtcSource::resolution() const
{
    if (!source)
        return QSize();
    OBSDataAutoRelease settings = obs_source_get_settings(source);
    return resolutionFromSettings(obs_data_get_int(settings, "res_type"),
                                  QString::fromUtf8(obs_data_get_string(settings, "resolution")));
}

void RtcSource::setActive(bool active)
{
    if (!source)
        return;
    if (active) {
        // The callbacks are connected before the button is pressed, so an answer given during the
        // press is not missed.
        signal_handler_t *handler = obs_source_get_signal_handler(source);
        activatedSignal.Connect(handler, "dshow_activated", &RtcSource::onActivated, this);
        activateFailedSignal.Connect(handler, "dshow_activate_failed", &RtcSource::onActivateFailed, this);
        // A later watch is not cut short by an older one's end.
        watchTimer.start();
    }
    // The property list belongs to the caller and is destroyed below. A source without the wanted
    // button is left as it is.
    obs_properties_t *props = obs_source_properties(source);
    if (obs_property_t *button = props ? obs_properties_get(props, active ? "do_activate" : "do_deactivate") : nullptr)
        obs_property_button_clicked(button, source);
    obs_properties_destroy(props);
}

void RtcSource::endActivationWatch()
{
    // Stopping and disconnecting twice does no harm, so the timer, the queued success call,
    // release and the destructor can all end the watch.
    watchTimer.stop();
    activatedSignal.Disconnect();
    activateFailedSignal.Disconnect();
}

void RtcSource::receiveVideoFrame(QImage image)
{
    if (!source || image.isNull())
        return;
    if (image.format() != QImage::Format_RGBA8888)
        image = image.convertToFormat(QImage::Format_RGBA8888);
    // The logo goes 20 px from the top and right edges: a 100 px wide logo on a 640 px image
    // starts at x 520. The painter has to end before bits() is taken, hence its own block.
    if (!noLogo && !logo.isNull()) {
        QPainter painter(&image);
        painter.drawImage(QPoint(image.width() - logo.width() - 20, 20), logo);
    }
    obs_source_frame frame = {};
    // bits() detaches the image, so the caller's copy keeps its pixels. The frame only points into
    // this image, which is enough because libobs copies the picture before the call returns.
    frame.data[0] = image.bits();
    frame.linesize[0] = uint32_t(image.bytesPerLine());
    frame.width = uint32_t(image.width());
    frame.height = uint32_t(image.height());
    frame.format = VIDEO_FORMAT_RGBA;
    frame.timestamp = os_gettime_ns();
    obs_source_output_video(source, &frame);
}

// libobs threads: these only emit signals, whose receivers run queued on
// the GUI thread.
void RtcSource::onItemRemove(void *data, calldata_t *cd)
{
    auto *self = static_cast<RtcSource *>(data);
    auto *item = static_cast<obs_sceneitem_t *>(calldata_ptr(cd, "item"));
    // The scene reports every item it loses, so those showing another source are filtered out.
    if (item && obs_sceneitem_get_source(item) == self->source.Get())
        emit self->removedFromScene();
}

void RtcSource::onItemVisible(void *data, calldata_t *cd)
{
    auto *self = static_cast<RtcSource *>(data);
    auto *item = static_cast<obs_sceneitem_t *>(calldata_ptr(cd, "item"));
    if (item && obs_sceneitem_get_source(item) == self->source.Get())
        emit self->visibilityChanged(calldata_bool(cd, "visible"));
}

void RtcSource::onUpdate(void *data, calldata_t *)
{
    emit static_cast<RtcSource *>(data)->settingsChanged();
}

void RtcSource::onActivated(void *data, calldata_t *)
{
    qDebug("RtcSource::sourceActivated");
    // The handlers are members of the object: they are dropped on its thread.
    QMetaObject::invokeMethod(static_cast<RtcSource *>(data), &RtcSource::endActivationWatch, Qt::QueuedConnection);
}

void RtcSource::onActivateFailed(void *data, calldata_t *cd)
{
    qDebug("RtcSource::sourceActivateFailed");
    auto *self = static_cast<RtcSource *>(data);
    // The OBSSource holds a reference while the signal waits in the queue. The watch goes on after
    // a failure until its time is over or the source reports success.
    emit self->activateFailed(OBSSource(static_cast<obs_source_t *>(calldata_ptr(cd, "source"))));
}
