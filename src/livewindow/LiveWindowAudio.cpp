// The class's audio controls: the desktop audio and the microphone bound to
// the volume buttons and menus of the class window and of the live bar, kept
// consistent between both; the call's microphone follows the microphone's
// mute.

#include "EngineSetup.h"
#include "LiveWindow.h"
#include "PopupPlacement.h"
#include "SoundDevice.h"
#include "app/LocaleQText.h"
#include "tools/LiveBar.h"
#include "tools/VolumeButton.h"
#include "tools/VolumeMenu.h"
#include "widgets/BaseMenu.h"

#include <QAction>

void LiveWindow::connectSoundDevices()
{
    for (SoundDevice *device : {&microphoneDevice, &desktopAudioDevice}) {
        const bool isMicrophone = device == &microphoneDevice;
        connect(device, &SoundDevice::volumeChanged, this,
                isMicrophone ? &LiveWindow::updateMicrophoneControls : &LiveWindow::updateDesktopAudioControls);
        connect(device, &SoundDevice::muteChanged, this,
                [this, isMicrophone](bool muted) { setAudioButtonsMuted(isMicrophone, muted); });
        // A device lost or back during the class, shown and told as at its start.
        connect(device, &SoundDevice::capturingChanged, this,
                [this, isMicrophone](bool capturing) { showSoundDevice(isMicrophone, capturing); });
    }
}

void LiveWindow::activateAudioSource(OBSSource source)
{
    bool isMicrophone = false;
    if (!SoundDevice::kindOf(source, &isMicrophone))
        return;
    SoundDevice &device = isMicrophone ? microphoneDevice : desktopAudioDevice;
    QList<QMetaObject::Connection> &bindings = isMicrophone ? microphoneBindings : desktopAudioBindings;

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
    QPointer<BaseMenu> &deviceMenu = isMicrophone ? microphoneDeviceMenu : desktopAudioDeviceMenu;
    const Place main{isMicrophone ? microphoneButton : speakerButton, isMicrophone ? microphoneMenu : speakerMenu,
                     &deviceMenu, false};
    QList<Place> places{main};
    if (liveBar)
        places.append({isMicrophone ? liveBar->microphoneButton : liveBar->speakerButton,
                       isMicrophone ? liveBar->microphoneMenu : liveBar->speakerMenu, &deviceMenu, true});

    for (const Place &place : places) {
        VolumeButton *other = nullptr;
        for (const Place &each : places)
            if (each.button != place.button)
                other = each.button;
        VolumeButton *button = place.button;
        VolumeMenu *menu = place.menu;
        const bool below = place.liveBar;

        // The popup: the device's name, then the menu beside its button.
        bindings << connect(button, &VolumeButton::clicked, button, [&device, button, menu, below](bool checked) {
            if (!checked)
                return;
            if (device.hasDeviceList()) {
                QString name;
                if (device.deviceInUse(&name))
                    menu->setText(name);
                menu->setIconVisible(true);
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
        bindings << connect(menu, &VolumeMenu::sliderChanged, menu, [&device, button, other](int volume) {
            if (other)
                other->setVolume(volume);
            {
                QSignalBlocker block(button);
                button->setVolume(volume);
            }
            device.setVolume(volume);
        });
        bindings << connect(menu, &VolumeMenu::requireSelectDevice, menu, [this, isMicrophone, &device, menu, below, place]() {
            delete place.deviceMenu->data();
            const QList<SoundDevice::Choice> items = device.devices();
            if (items.isEmpty())
                return;
            const QByteArray current = device.currentDevice();
            auto *list = new BaseMenu(this);
            list->setObjectName(isMicrophone ? "microphoneDeviceMenu" : "speakerDeviceMenu");
            *place.deviceMenu = list;
            for (const SoundDevice::Choice &item : items) {
                QAction *action = list->addAction(item.name);
                action->setData(item.id);
                if (item.id == current)
                    menu->setText(item.name);
                connect(action, &QAction::triggered, menu, [&device, menu, action]() {
                    if (!device.source())
                        return;
                    device.chooseDevice(action->data().toByteArray());
                    menu->setText(action->text());
                });
            }
            list->adjustSize();
            const int y = below ? menu->y() + menu->height() + 2 : menu->y() - list->height() - 2;
            list->popup(QPoint(menu->x(), y));
        });
        bindings << connect(menu, &VolumeMenu::closed, button, [button]() { button->setChecked(false); });
    }

    device.bind(source);
    showSoundDevice(isMicrophone, SoundDevice::capturesDevice(source));

    if (isMicrophone)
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
        const char *kind = microphone ? "wasapi_input_capture" : "wasapi_output_capture";
        if (!source && SoundDevice::anyDeviceOfKind(kind)) {
            const QString name = localeQText(microphone ? "Basic.AuxDevice1" : "Basic.DesktopDevice1");
            engine::applyAudioDeviceSource(kind, "default", name.toUtf8().constData(), int(channel));
            source = obs_get_output_source(channel);
        }
        showSoundDevice(microphone, SoundDevice::capturesDevice(source));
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
    if (!microphoneDevice.bound())
        return;
    const int volume = microphoneDevice.volume();
    const bool muted = microphoneDevice.muted();
    showLevel(microphoneButton, volume, muted);
    showLevel(liveBar ? liveBar->microphoneButton : nullptr, volume, muted);
    emit microphoneMuteChanged(muted);
}

void LiveWindow::updateDesktopAudioControls()
{
    if (!desktopAudioDevice.bound())
        return;
    const int volume = desktopAudioDevice.volume();
    const bool muted = desktopAudioDevice.muted();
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
    liveState.releaseWatch();
    microphoneDevice.release();
    desktopAudioDevice.release();
}
