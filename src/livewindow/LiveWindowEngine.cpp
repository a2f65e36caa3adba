// Engine set-up of the class window: audio, video, core signals, modules,
// encoders, the output handler and the push service ("basic.ini" is
// ClassSettingsFile's).

#include "ClassOpeningDialog.h"
#include "EngineSetup.h"
#include "LiveWindow.h"
#include "SceneCollection.h"
#include "app/Http.h"
#include "app/Paths.h"
#include "app/Settings.h"
#include "app/ZentaApp.h"
#include "scene/AdvancedOutput.h"
#include "scene/BasicOutputHandler.h"
#include "scene/CanvasVideo.h"
#include "app/LocaleQText.h"
#include "widgets/BaseDisplay.h"

#include "tools/ChatWindow.h"
#include "tools/LoginWindow.h"

#include <QDebug>

#include <stdexcept>

void LiveWindow::applyAudioSettings()
{
    // Comes before the handle is used, here and in applyVideoSettings.
    classSettings.config().checkOpen();
    try {
        engine::resetAudio(classSettings.config().handle);
    } catch (const std::runtime_error &error) {
        engine::rethrowForTeacher("ClassOpening.Audio", error);
    }
}

void LiveWindow::applyVideoSettings()
{
    // Video cannot be reset under a running output, so this is treated as a caller's error and
    // thrown before anything is changed.
    if (handler && handler->anyRunning())
        throw std::logic_error("Tried to reset video when already active");
    classSettings.config().checkOpen();
    ZentaApp *app = zentaApp();
    try {
        engine::resetVideo(classSettings.config().handle, app ? app->globalConfig.handle : nullptr);
    } catch (const std::logic_error &) {
        // Caught ahead of std::exception, its base class, so that a programming error passes
        // through unchanged instead of being reworded for the teacher.
        throw;
    } catch (const std::exception &error) {
        engine::rethrowForTeacher("ClassOpening.Video", error);
    }
    // A software renderer draws every preview frame on the CPU: the
    // previews show the class at a lower rate there (the stream keeps its own).
    BaseDisplay::setFrameRateLimit(videopath::softwareRenderer() ? engine::softwarePreviewFps : 0);
    // The reset may have changed the canvas size, from which zoom and offsets are derived.
    fitPreviewToWidget();
}

void LiveWindow::loadPluginModulesOnce()
{
    engine::loadModulesOnce(QCoreApplication::applicationDirPath().toStdString());
}

void LiveWindow::chooseDefaultEncoders()
{
    // Unknown encoders leave the settings first, so the defaults are chosen from what remains.
    classSettings.removeUnknownEncoders();
    engine::chooseDefaultEncoders(classSettings.config().handle);
}

void LiveWindow::rebuildOutputHandler()
{
    const std::string mode = classSettings.config().get<std::string>("Output", "Mode");
    // A running handler is updated in place, since replacing it would destroy the outputs in use.
    // A changed mode therefore takes effect at the next call made with nothing running.
    if (handler && handler->anyRunning()) {
        handler->update();
        return;
    }
    // The old handler is gone before a new one is made. In modes other than Advanced none follows,
    // and streamingOutput then returns an empty output.
    handler.reset();
    if (mode != "Advanced")
        return;

    OutputHandlerHost host;
    host.setWindow(this);
    host.basicConfig = classSettings.config().handle;
    ZentaApp *app = zentaApp();
    host.globalConfig = app ? app->globalConfig.handle : nullptr;
    host.sceneConfigDir = classSettings.folder();
    host.text = localeText;
    // The service is looked up at each call instead of being stored, so one set later by
    // fetchPushService is seen without rebuilding the handler.
    host.streamService = [this]() -> obs_service_t * { return streamService; };
    handler.reset(createAdvancedOutput(std::move(host)));
}

OBSOutput LiveWindow::streamingOutput() const
{
    if (!handler || !handler->streamOut)
        return OBSOutput();
    return OBSOutput(handler->streamOut.Get());
}

void LiveWindow::createDefaultAudioCaptures()
{
    engine::createDefaultAudioCaptures(localeQText("Basic.DesktopDevice1").toStdString(),
                                       localeQText("Basic.AuxDevice1").toStdString());
}

void LiveWindow::applyAudioDeviceSource(const char *kind, const char *deviceId, const char *name, int channel)
{
    engine::applyAudioDeviceSource(kind, deviceId, name, channel);
}

void LiveWindow::fetchPushService()
{
    // Stays -1 in the request when there is no sign-in window to ask.
    long long userId = -1;
    if (LoginWindow *login = LoginWindow::current())
        userId = login->userId;
    const QUrl url = engine::pushAddressUrl(apiBaseUrl(), openClass, userId, classId);
    qDebug().noquote() << "Request URL:" << url.toString();
    QString answer;
    // waitBegins is matched by waitEnds on both ways out: in the catch block before the error is
    // rethrown, and after a successful answer. The dialog is optional, and without it the request
    // has no abort flag.
    if (openingDialog)
        openingDialog->waitBegins();
    try {
        answer = httpGetString(url, maxJsonAnswerBytes, openingDialog ? openingDialog->abort() : nullptr);
    } catch (const std::exception &error) {
        if (openingDialog)
            openingDialog->waitEnds();
        engine::rethrowForTeacher(engine::classInfoFailureKey(error), error);
    }
    if (openingDialog)
        openingDialog->waitEnds();
    // The answer is parsed in full before either member is assigned, so an exception from parsing
    // leaves the previous name and service together.
    engine::PushService push = engine::pushServiceFromAnswer(answer);
    streamName = push.streamName;
    streamService = push.service;
}
