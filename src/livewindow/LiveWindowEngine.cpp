// Engine set-up of the class window: "basic.ini", audio, video, core signals,
// modules, encoders, the output handler and the push service.

#include "ClassOpeningDialog.h"
#include "EngineSetup.h"
#include "LiveWindow.h"
#include "SceneCollection.h"
#include "app/IniConfig.h"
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
#include <QGuiApplication>
#include <QStandardPaths>

#include <stdexcept>

std::string LiveWindow::sceneConfigDir() const
{
    return configPath() + "basic/";
}

namespace {

[[noreturn]] void rethrowForTeacher(const FileError &error)
{
    blog(LOG_WARNING, "The class cannot be opened: %s", error.what());
    throw std::runtime_error(teacherText(error));
}

} // namespace

void LiveWindow::applyConfigDefaults()
{
    const std::string dir = sceneConfigDir();
    const std::string path = dir + "basic.ini";
    try {
        makeDirectories(dir);
        // Lines libobs cannot read are dropped at the next save: keep the file.
        basicIniAside = openIniKeepingDamageAside(windowConfig, path);
        // The record encoder's settings: what cannot be read goes aside,
        // told with the class settings.
        const std::string encoderAside = keepUnreadableJsonAside(dir + "record_encoder.json", maxJsonSettingsBytes);
        if (!encoderAside.empty())
            basicIniAside += (basicIniAside.empty() ? "" : "\n") + encoderAside;
    } catch (const FileError &error) {
        // A folder that cannot be written: the class goes on with what
        // could be read; one that is no folder cannot be used.
        if (!canGoOnWithout(error))
            rethrowForTeacher(error);
        tellSettingsNotSaved(error);
        if (!windowConfig.handle)
            windowConfig.open(path, CONFIG_OPEN_ALWAYS);
    }
    const QStringList movies = QStandardPaths::standardLocations(QStandardPaths::MoviesLocation);
    const std::string moviesFolder = movies.isEmpty() ? std::string() : movies.first().toStdString();
    basicCorrections = engine::applyBasicDefaults(
        windowConfig.handle, path, moviesFolder,
        localeQText("Basic.Settings.Advanced.Audio.MonitoringDevice.Default").toStdString(),
        QGuiApplication::screens().size());
    saveClassSettings();
}

void LiveWindow::saveClassSettings()
{
    try {
        windowConfig.save("tmp", "");
    } catch (const std::exception &error) {
        tellSettingsNotSaved(error);
    }
}

void LiveWindow::tellSettingsNotSaved(const std::exception &error)
{
    const std::string text = saveFailureToTell(error);
    if (!text.empty())
        showErrorPrompt(QString::fromStdString(text));
}

void LiveWindow::applyAudioSettings()
{
    windowConfig.checkOpen();
    try {
        engine::resetAudio(windowConfig.handle);
    } catch (const std::runtime_error &error) {
        engine::rethrowForTeacher("ClassOpening.Audio", error);
    }
}

void LiveWindow::applyVideoSettings()
{
    if (handler && handler->anyRunning())
        throw std::logic_error("Tried to reset video when already active");
    windowConfig.checkOpen();
    ZentaApp *app = zentaApp();
    try {
        engine::resetVideo(windowConfig.handle, app ? app->globalConfig.handle : nullptr);
    } catch (const std::logic_error &) {
        throw;
    } catch (const std::exception &error) {
        engine::rethrowForTeacher("ClassOpening.Video", error);
    }
    // A software renderer draws every preview frame on the CPU: the
    // previews show the class at a lower rate there (the stream keeps its own).
    BaseDisplay::setFrameRateLimit(videopath::softwareRenderer() ? engine::softwarePreviewFps : 0);
    fitPreviewToWidget();
}

void LiveWindow::loadPluginModulesOnce()
{
    engine::loadModulesOnce(QCoreApplication::applicationDirPath().toStdString());
}

void LiveWindow::chooseDefaultEncoders()
{
    const engine::Corrections unknown = engine::removeUnknownEncoders(windowConfig.handle);
    if (!unknown.empty()) {
        basicCorrections.insert(basicCorrections.end(), unknown.begin(), unknown.end());
        saveClassSettings();
    }
    engine::chooseDefaultEncoders(windowConfig.handle);
}

void LiveWindow::rebuildOutputHandler()
{
    const std::string mode = windowConfig.get<std::string>("Output", "Mode");
    if (handler && handler->anyRunning()) {
        handler->update();
        return;
    }
    handler.reset();
    if (mode != "Advanced")
        return;

    OutputHandlerHost host;
    host.setWindow(this);
    host.basicConfig = windowConfig.handle;
    ZentaApp *app = zentaApp();
    host.globalConfig = app ? app->globalConfig.handle : nullptr;
    host.sceneConfigDir = sceneConfigDir();
    host.text = localeText;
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
    long long userId = -1;
    if (LoginWindow *login = LoginWindow::current())
        userId = login->userId;
    const QUrl url = engine::pushAddressUrl(apiBaseUrl(), openClass, userId, classId);
    qDebug().noquote() << "Request URL:" << url.toString();
    QString answer;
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
    engine::PushService push = engine::pushServiceFromAnswer(answer);
    streamName = push.streamName;
    streamService = push.service;
}
