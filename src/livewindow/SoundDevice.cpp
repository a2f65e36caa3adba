/*
 * Wraps one libobs audio capture source for Qt code: its volume, mute state, device choice and
 * whether it is capturing. bind attaches a fader and two signal handlers to the source; their
 * static callbacks turn libobs notifications into Qt signals on the object's own thread. The
 * device functions work through the source's "device_id" property and setting. release ends the
 * notifications, and the destructor calls it.
 */
#include "SoundDevice.h"

#include "EngineSetup.h"

#include <QtGlobal>

#include <cstring>

namespace {

// The source's "device_id" property when it is a list of texts, or null.
obs_property_t *deviceList(obs_properties_t *props)
{
    // The returned property belongs to props, so callers must finish with it before they destroy
    // props.
    obs_property_t *list = props ? obs_properties_get(props, "device_id") : nullptr;
    if (list && obs_property_get_type(list) == OBS_PROPERTY_LIST &&
        obs_property_list_format(list) == OBS_COMBO_FORMAT_STRING)
        return list;
    return nullptr;
}

} // namespace

SoundDevice::SoundDevice(QObject *parent)
    : QObject(parent)
{
}

SoundDevice::~SoundDevice()
{
    release();
}

// Sets microphone in every case, also when the result is null; a null source counts as an empty id
// and matches neither kind.
const char *SoundDevice::kindOf(obs_source_t *source, bool *microphone)
{
    const char *id = source ? obs_source_get_unversioned_id(source) : "";
    *microphone = std::strcmp(id, "wasapi_input_capture") == 0;
    if (*microphone || std::strcmp(id, "wasapi_output_capture") == 0)
        return id;
    return nullptr;
}

bool SoundDevice::capturesDevice(obs_source_t *source)
{
    if (!source)
        return false;
    calldata_t data = {};
    // Stays true when the source offers no "get_capturing" procedure, so such a source counts as
    // capturing.
    bool capturing = true;
    if (proc_handler_call(obs_source_get_proc_handler(source), "get_capturing", &data))
        capturing = calldata_bool(&data, "capturing");
    calldata_free(&data);
    return capturing;
}

bool SoundDevice::anyDeviceOfKind(const char *kind)
{
    // Asks the type rather than a source, so no capture has to be created to learn whether a
    // device exists.
    obs_properties_t *props = engine::inputTypeExists(kind) ? obs_get_source_properties(kind) : nullptr;
    obs_property_t *devices = props ? obs_properties_get(props, "device_id") : nullptr;
    const bool any = devices && obs_property_get_type(devices) == OBS_PROPERTY_LIST &&
                     obs_property_list_item_count(devices) > 0;
    obs_properties_destroy(props);
    return any;
}

// Can be called again for another source: the old fader is destroyed first, and Connect drops the
// earlier signal connection. The source must not be null, as its signal handler is used directly.
void SoundDevice::bind(OBSSource source)
{
    capture = source;
    if (volumeFader)
        obs_fader_destroy(volumeFader);
    volumeFader = obs_fader_create(OBS_FADER_LOG);
    obs_fader_add_callback(volumeFader, &SoundDevice::onFader, this);
    obs_fader_attach_source(volumeFader, source);
    muteSignal.Connect(obs_source_get_signal_handler(source), "mute", &SoundDevice::onMute, this);
    captureSignal.Connect(obs_source_get_signal_handler(source), "capturing", &SoundDevice::onCapturing, this);
}

// Stops the callbacks, which hold a raw pointer to this object. The source itself stays
// referenced, so muted still answers afterwards while volume returns 0. The null fader makes a
// second call harmless.
void SoundDevice::release()
{
    muteSignal.Disconnect();
    captureSignal.Disconnect();
    if (volumeFader)
        obs_fader_destroy(volumeFader);
    volumeFader = nullptr;
}

int SoundDevice::volume() const
{
    // Rounded: a float deflection of 0.29 reads back as 28.99.
    return volumeFader ? qRound(obs_fader_get_deflection(volumeFader) * 100.0) : 0;
}

bool SoundDevice::muted() const
{
    return capture && obs_source_muted(capture);
}

// Takes 0 to 100: 40 becomes a deflection of 0.4 and unmutes, 0 mutes the source as well.
void SoundDevice::setVolume(int volume)
{
    if (volumeFader)
        obs_fader_set_deflection(volumeFader, float(volume / 100.0));
    if (capture)
        obs_source_set_muted(capture, volume == 0);
}

bool SoundDevice::hasDeviceList() const
{
    if (!capture)
        return false;
    obs_properties_t *props = obs_source_properties(capture);
    const bool usable = deviceList(props) != nullptr;
    obs_properties_destroy(props);
    return usable;
}

QList<SoundDevice::Choice> SoundDevice::devices() const
{
    QList<Choice> items;
    if (!capture)
        return items;
    obs_properties_t *props = obs_source_properties(capture);
    if (obs_property_t *list = deviceList(props)) {
        // Name and id are copied, since libobs's texts go away with the properties destroyed
        // below.
        for (size_t i = 0; i < obs_property_list_item_count(list); ++i)
            items.append({QString::fromUtf8(obs_property_list_item_name(list, i)),
                          QByteArray(obs_property_list_item_string(list, i))});
    }
    obs_properties_destroy(props);
    return items;
}

QByteArray SoundDevice::currentDevice() const
{
    if (!capture)
        return QByteArray();
    OBSDataAutoRelease settings = obs_source_get_settings(capture);
    return QByteArray(obs_data_get_string(settings, "device_id"));
}

// Keeps the stored device if it is still listed; otherwise the first listed one is put into the
// settings and named. With no devices it returns false and leaves name untouched.
bool SoundDevice::deviceInUse(QString *name)
{
    const QByteArray current = currentDevice();
    const QList<Choice> items = devices();
    for (const Choice &item : items) {
        if (item.id == current) {
            *name = item.name;
            return true;
        }
    }
    if (items.isEmpty())
        return false;
    OBSDataAutoRelease settings = obs_source_get_settings(capture);
    obs_data_set_string(settings, "device_id", items.first().id.constData());
    *name = items.first().name;
    return true;
}

void SoundDevice::chooseDevice(const QByteArray &id)
{
    if (!capture)
        return;
    OBSDataAutoRelease settings = obs_source_get_settings(capture);
    obs_data_set_string(settings, "device_id", id.constData());
    obs_source_update(capture, settings);
}

void SoundDevice::onFader(void *param, float)
{
    // libobs may call this from another thread; invokeMethod then queues the signal to the thread
    // of the object.
    auto *device = static_cast<SoundDevice *>(param);
    QMetaObject::invokeMethod(device, &SoundDevice::volumeChanged);
}

void SoundDevice::onMute(void *param, calldata_t *data)
{
    auto *device = static_cast<SoundDevice *>(param);
    // Read out here because the call data is valid only during the callback, while the lambda may
    // run later.
    const bool muted = calldata_bool(data, "muted");
    QMetaObject::invokeMethod(device, [device, muted]() { emit device->muteChanged(muted); });
}

// A device lost or back during the class.
void SoundDevice::onCapturing(void *param, calldata_t *data)
{
    auto *device = static_cast<SoundDevice *>(param);
    const bool capturing = calldata_bool(data, "capturing");
    // Queued even on the same thread, so receivers run after libobs has finished raising its
    // signal; a call still waiting is dropped if the object is destroyed.
    QMetaObject::invokeMethod(
        device, [device, capturing]() { emit device->capturingChanged(capturing); }, Qt::QueuedConnection);
}
