// The class's audio controls: the desktop audio and the microphone bound to
// the volume buttons and menus of the class window and of the live bar, kept
// consistent between both; the call's microphone follows the microphone's
// mute.

#include "EngineSetup.h"
#include "LiveWindow.h"
#include "PopupPlacement.h"
#include "app/LocaleQText.h"
#include "tools/LiveBar.h"
#include "tools/VolumeButton.h"
#include "tools/VolumeMenu.h"
#include "widgets/BaseMenu.h"

#include <QAction>

#include <cstring>

namespace {

struct DeviceItem {
    QString name;
    QByteArray id;
};

// The items of the source's "device_id" list, when it is a list of texts.
QList<DeviceItem> deviceItems(obs_source_t *source)
{
    QList<DeviceItem> items;
    obs_properties_t *props = obs_source_properties(source);
    obs_property_t *list = props ? obs_properties_get(props, "device_id") : nullptr;
    if (list && obs_property_get_type(list) == OBS_PROPERTY_LIST &&
        obs_property_list_format(list) == OBS_COMBO_FORMAT_STRING) {
        for (size_t i = 0; i < obs_property_list_item_count(list); ++i)
            items.append({QString::fromUtf8(obs_property_list_item_name(list, i)),
                          QByteArray(obs_property_list_item_string(list, i))});
    }
    obs_properties_destroy(props);
    return items;
}

bool deviceListUsable(obs_source_t *source)
{
    obs_properties_t *props = obs_source_properties(source);
    obs_property_t *list = props ? obs_properties_get(props, "device_id") : nullptr;
    const bool usable = list && obs_property_get_type(list) == OBS_PROPERTY_LIST &&
                        obs_property_list_format(list) == OBS_COMBO_FORMAT_STRING;
    obs_properties_destroy(props);
    return usable;
}

QByteArray currentDevice(obs_source_t *source)
{
    OBSDataAutoRelease settings = obs_source_get_settings(source);
    return QByteArray(obs_data_get_string(settings, "device_id"));
}

// The one rule for whether a device can be heard in the class: its capture
// records a device (a microphone records a real input, never the monitor
// of the speakers). Sources that cannot tell are taken to record one.
bool capturesDevice(obs_source_t *source)
{
    if (!source)
        return false;
    calldata_t data = {};
    bool capturing = true;
    if (proc_handler_call(obs_source_get_proc_handler(source), "get_capturing", &data))
        capturing = calldata_bool(&data, "capturing");
    calldata_free(&data);
    return capturing;
}

void onMicrophoneFader(void *param, float)
{
    QMetaObject::invokeMethod(static_cast<LiveWindow *>(param), &LiveWindow::updateMicrophoneControls);
}

void onDesktopAudioFader(void *param, float)
{
    QMetaObject::invokeMethod(static_cast<LiveWindow *>(param), &LiveWindow::updateDesktopAudioControls);
}

void onMicrophoneMute(void *param, calldata_t *data)
{
    auto *window = static_cast<LiveWindow *>(param);
    const bool muted = calldata_bool(data, "muted");
    QMetaObject::invokeMethod(window, [window, muted]() { window->setAudioButtonsMuted(true, muted); });
}

void onDesktopAudioMute(void *param, calldata_t *data)
{
    auto *window = static_cast<LiveWindow *>(param);
    const bool muted = calldata_bool(data, "muted");
    QMetaObject::invokeMethod(window, [window, muted]() { window->setAudioButtonsMuted(false, muted); });
}

// A device lost or back during the class, shown and told as at its start.
void showCapturing(LiveWindow *window, bool microphone, calldata_t *data)
{
    const bool capturing = calldata_bool(data, "capturing");
    QMetaObject::invokeMethod(
        window, [window, microphone, capturing]() { window->showSoundDevice(microphone, capturing); },
        Qt::QueuedConnection);
}

void onMicrophoneCapturing(void *param, calldata_t *data)
{
    showCapturing(static_cast<LiveWindow *>(param), true, data);
}

void onDesktopAudioCapturing(void *param, calldata_t *data)
{
    showCapturing(static_cast<LiveWindow *>(param), false, data);
}

} // namespace

void LiveWindow::activateAudioSource(OBSSource source)
{
    const char *id = source ? obs_source_get_unversioned_id(source) : "";
    const bool microphone = std::strcmp(id, "wasapi_input_capture") == 0;
    if (!microphone && std::strcmp(id, "wasapi_output_capture") != 0)
        return;

    OBSSource &bound = microphone ? microphoneSource : desktopAudioSource;
    obs_fader_t *&fader = microphone ? microphoneFader : desktopAudioFader;
    QList<QMetaObject::Connection> &bindings = microphone ? microphoneBindings : desktopAudioBindings;
    bound = source;

    // One set of connections per source kind, whatever activated it.
    for (const QMetaObject::Connection &c : qAsConst(bindings))
        disconnect(c);
    bindings.clear();

    struct Place {
        VolumeButton *button;
        VolumeMenu *menu;
        QPointer<BaseMenu> *deviceMenu;
        bool liveBar;
    };
    QPointer<BaseMenu> &deviceMenu = microphone ? microphoneDeviceMenu : desktopAudioDeviceMenu;
    const Place main{microphone ? microphoneButton : speakerButton, microphone ? microphoneMenu : speakerMenu,
                     &deviceMenu, false};
    QList<Place> places{main};
    if (liveBar)
        places.append({microphone ? liveBar->microphoneButton : liveBar->speakerButton,
                       microphone ? liveBar->microphoneMenu : liveBar->speakerMenu, &deviceMenu, true});

    for (const Place &place : places) {
        VolumeButton *other = nullptr;
        for (const Place &each : places)
            if (each.button != place.button)
                other = each.button;
        VolumeButton *button = place.button;
        VolumeMenu *menu = place.menu;
        const bool below = place.liveBar;

        // The popup: the device's name, then the menu beside its button.
        bindings << connect(button, &VolumeButton::clicked, button, [this, microphone, button, menu, below](bool checked) {
            if (!checked)
                return;
            obs_source_t *src = microphone ? microphoneSource : desktopAudioSource;
            if (src && deviceListUsable(src)) {
                const QByteArray current = currentDevice(src);
                const QList<DeviceItem> items = deviceItems(src);
                bool matched = false;
                for (const DeviceItem &item : items) {
                    if (item.id == current) {
                        menu->setText(item.name);
                        matched = true;
                    }
                }
                menu->setIconVisible(true);
                if (!matched && !items.isEmpty()) {
                    // The stored device is gone: the first one stands in.
                    OBSDataAutoRelease settings = obs_source_get_settings(src);
                    obs_data_set_string(settings, "device_id", items.first().id.constData());
                    menu->setText(items.first().name);
                }
            }
            if (below) {
                const QPoint origin = button->parentWidget()->mapToGlobal(button->pos());
                menu->move(origin.x(), origin.y() + button->height() + 4);
            } else {
                menu->move(popupPositionFor(button, menu, 0, 86, -8));
            }
            menu->show();
        });
        bindings << connect(button, &VolumeButton::volumeChanged, menu, &VolumeMenu::setVolume);
        bindings << connect(menu, &VolumeMenu::sliderChanged, menu, [this, microphone, button, other](int volume) {
            if (other)
                other->setVolume(volume);
            {
                QSignalBlocker block(button);
                button->setVolume(volume);
            }
            obs_fader_t *f = microphone ? microphoneFader : desktopAudioFader;
            obs_source_t *src = microphone ? microphoneSource : desktopAudioSource;
            if (f)
                obs_fader_set_deflection(f, float(volume / 100.0));
            if (src)
                obs_source_set_muted(src, volume == 0);
        });
        bindings << connect(menu, &VolumeMenu::requireSelectDevice, menu, [this, microphone, menu, below, place]() {
            delete place.deviceMenu->data();
            obs_source_t *src = microphone ? microphoneSource : desktopAudioSource;
            if (!src)
                return;
            const QList<DeviceItem> items = deviceItems(src);
            if (items.isEmpty())
                return;
            const QByteArray current = currentDevice(src);
            auto *list = new BaseMenu(this);
            list->setObjectName(microphone ? "microphoneDeviceMenu" : "speakerDeviceMenu");
            *place.deviceMenu = list;
            for (const DeviceItem &item : items) {
                QAction *action = list->addAction(item.name);
                action->setData(item.id);
                if (item.id == current)
                    menu->setText(item.name);
                connect(action, &QAction::triggered, menu, [this, microphone, menu, action]() {
                    obs_source_t *chosen = microphone ? microphoneSource : desktopAudioSource;
                    if (!chosen)
                        return;
                    OBSDataAutoRelease settings = obs_source_get_settings(chosen);
                    obs_data_set_string(settings, "device_id", action->data().toByteArray().constData());
                    obs_source_update(chosen, settings);
                    menu->setText(action->text());
                });
            }
            list->adjustSize();
            const int y = below ? menu->y() + menu->height() + 2 : menu->y() - list->height() - 2;
            list->popup(QPoint(menu->x(), y));
        });
        bindings << connect(menu, &VolumeMenu::closed, button, [button]() { button->setChecked(false); });
    }

    if (fader)
        obs_fader_destroy(fader);
    fader = obs_fader_create(OBS_FADER_LOG);
    obs_fader_add_callback(fader, microphone ? onMicrophoneFader : onDesktopAudioFader, this);
    obs_fader_attach_source(fader, source);
    (microphone ? microphoneMuteSignal : desktopAudioMuteSignal)
        .Connect(obs_source_get_signal_handler(source), "mute", microphone ? onMicrophoneMute : onDesktopAudioMute,
                 this);
    (microphone ? microphoneCaptureSignal : desktopAudioCaptureSignal)
        .Connect(obs_source_get_signal_handler(source), "capturing",
                 microphone ? onMicrophoneCapturing : onDesktopAudioCapturing, this);

    showSoundDevice(microphone, capturesDevice(source));

    if (microphone)
        updateMicrophoneControls();
    else
        updateDesktopAudioControls();
}

// Both places' buttons of a device show whether it can be heard; when one
// cannot, the teacher is told (once both have been looked at), again after
// every device could be heard once more.
void LiveWindow::showSoundDevice(bool microphone, bool available)
{
    VolumeButton *main = microphone ? microphoneButton : speakerButton;
    VolumeButton *bar = liveBar ? (microphone ? liveBar->microphoneButton : liveBar->speakerButton) : nullptr;
    // Each button names its own device: the other one may well be heard.
    const QString why = localeQText(microphone ? "VolumeButton.NoMicrophone" : "VolumeButton.NoDesktopAudio");
    for (VolumeButton *button : {main, bar})
        if (button)
            button->setUnavailable(!available, why);
    if (!available && soundDevicesChecked)
        tellMissingSound();
    const bool allHeard = !(microphoneButton && microphoneButton->isUnavailable()) &&
                          !(speakerButton && speakerButton->isUnavailable());
    if (allHeard && soundDevicesChecked)
        soundServerWarningShown = false;
}

// One notice for what cannot be heard, naming the device.
void LiveWindow::tellMissingSound()
{
    const bool microphone = microphoneButton && microphoneButton->isUnavailable();
    const bool desktop = speakerButton && speakerButton->isUnavailable();
    if (soundServerWarningShown || (!microphone && !desktop))
        return;
    soundServerWarningShown = true;
    if (microphone && desktop) {
        blog(LOG_WARNING, "No sound device can be reached: the class is silent");
        showErrorPrompt(localeQText("LiveWindow.Tips.NoSound"));
    } else if (microphone) {
        blog(LOG_WARNING, "No microphone can be captured");
        showErrorPrompt(localeQText("LiveWindow.Tips.NoMicrophone"));
    } else {
        blog(LOG_WARNING, "The desktop audio cannot be captured");
        showErrorPrompt(localeQText("LiveWindow.Tips.NoDesktopAudio"));
    }
}

// After the class is loaded: a device without a capture, or whose capture
// reaches no server. A class saved while no sound server ran has no
// captures: they are made now when devices can be had again.
void LiveWindow::checkSoundDevices()
{
    for (const bool microphone : {true, false}) {
        const uint32_t channel = microphone ? 3 : 1;
        OBSSourceAutoRelease source = obs_get_output_source(channel);
        if (!source) {
            const char *kind = microphone ? "wasapi_input_capture" : "wasapi_output_capture";
            obs_properties_t *props = engine::inputTypeExists(kind) ? obs_get_source_properties(kind) : nullptr;
            obs_property_t *devices = props ? obs_properties_get(props, "device_id") : nullptr;
            const bool any = devices && obs_property_get_type(devices) == OBS_PROPERTY_LIST &&
                             obs_property_list_item_count(devices) > 0;
            obs_properties_destroy(props);
            if (any) {
                const QString name = localeQText(microphone ? "Basic.AuxDevice1" : "Basic.DesktopDevice1");
                applyAudioDeviceSource(kind, "default", name.toUtf8().constData(), int(channel));
                source = obs_get_output_source(channel);
            }
        }
        showSoundDevice(microphone, capturesDevice(source));
    }
    soundDevicesChecked = true;
    tellMissingSound();
}

namespace {
void showLevel(VolumeButton *button, int volume, bool muted)
{
    if (!button)
        return;
    button->setVolume(volume);
    button->setMuted(muted);
}
} // namespace

// The fader's volume and the mute state on both buttons of the device (the
// menus follow their buttons), and the microphone's mute on the call.
void LiveWindow::updateMicrophoneControls()
{
    if (!microphoneSource || !microphoneFader)
        return;
    // Rounded: a float deflection of 0.29 reads back as 28.99.
    const int volume = qRound(obs_fader_get_deflection(microphoneFader) * 100.0);
    const bool muted = obs_source_muted(microphoneSource);
    showLevel(microphoneButton, volume, muted);
    showLevel(liveBar ? liveBar->microphoneButton : nullptr, volume, muted);
    emit microphoneMuteChanged(muted);
}

void LiveWindow::updateDesktopAudioControls()
{
    if (!desktopAudioSource || !desktopAudioFader)
        return;
    const int volume = qRound(obs_fader_get_deflection(desktopAudioFader) * 100.0);
    const bool muted = obs_source_muted(desktopAudioSource);
    showLevel(speakerButton, volume, muted);
    showLevel(liveBar ? liveBar->speakerButton : nullptr, volume, muted);
}

void LiveWindow::setAudioButtonsMuted(bool microphone, bool muted)
{
    VolumeButton *main = microphone ? microphoneButton : speakerButton;
    VolumeButton *bar = liveBar ? (microphone ? liveBar->microphoneButton : liveBar->speakerButton) : nullptr;
    for (VolumeButton *button : {main, bar})
        if (button)
            button->setMuted(muted);
    if (microphone)
        emit microphoneMuteChanged(muted);
}

// Also the stream watch: nothing of libobs may call the window from here on.
void LiveWindow::releaseAudioControls()
{
    streamReconnectSignal.Disconnect();
    streamReconnectSuccessSignal.Disconnect();
    reconnectWatchedOutput = nullptr;
    microphoneMuteSignal.Disconnect();
    desktopAudioMuteSignal.Disconnect();
    microphoneCaptureSignal.Disconnect();
    desktopAudioCaptureSignal.Disconnect();
    for (obs_fader_t **fader : {&microphoneFader, &desktopAudioFader}) {
        if (*fader)
            obs_fader_destroy(*fader);
        *fader = nullptr;
    }
}
