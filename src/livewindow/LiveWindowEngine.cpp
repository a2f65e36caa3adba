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
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QSemaphore>
#include <QStandardPaths>
#include <QThread>

#include <stdexcept>

std::string LiveWindow::sceneConfigDir() const
{
    return configPath() + "basic/";
}

namespace {

// The teacher reads what failed and what to do about it, in the language of
// the interface; the library's own words go to the log only.
[[noreturn]] void rethrowForTeacher(const char *what, const std::exception &error)
{
    blog(LOG_WARNING, "The class cannot be opened (%s): %s", what, error.what());
    throw std::runtime_error(localeQText(what).toStdString());
}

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
        rethrowForTeacher("ClassOpening.Audio", error);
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
        rethrowForTeacher("ClassOpening.Video", error);
    }
    // A software renderer draws every preview frame on the CPU: the
    // previews show the class at a lower rate there (the stream keeps its own).
    BaseDisplay::setFrameRateLimit(videopath::softwareRenderer() ? engine::softwarePreviewFps : 0);
    fitPreviewToWidget();
}

void LiveWindow::connectCoreSignals()
{
    signal_handler_t *core = obs_get_signal_handler();
    coreSignals.clear();
    coreSignals.emplace_back(core, "source_create", &LiveWindow::onSourceCreate, this);
    coreSignals.emplace_back(core, "source_remove", &LiveWindow::onSourceRemove, this);
    coreSignals.emplace_back(core, "source_activate", &LiveWindow::onSourceActivate, this);
    coreSignals.emplace_back(core, "source_audio_activate", &LiveWindow::onSourceAudioActivate, this);
    // Renames and removals change the collection file as well.
    coreSignals.emplace_back(core, "source_rename", &LiveWindow::onCollectionChanged, this);
    coreSignals.emplace_back(core, "source_destroy", &LiveWindow::onCollectionChanged, this);
}

void LiveWindow::onSourceCreate(void *data, calldata_t *cd)
{
    auto *window = static_cast<LiveWindow *>(data);
    auto *source = static_cast<obs_source_t *>(calldata_ptr(cd, "source"));
    obs_scene_t *scene = obs_scene_from_source(source);
    if (!scene)
        return;
    OBSScene ref(scene);
    const bool onGuiThread = QThread::currentThread() == qApp->thread();
    QMetaObject::invokeMethod(
        window, [window, ref]() { window->addScene(ref); },
        onGuiThread ? Qt::DirectConnection : Qt::BlockingQueuedConnection);
}

void LiveWindow::onSourceRemove(void *data, calldata_t *cd)
{
    auto *window = static_cast<LiveWindow *>(data);
    auto *source = static_cast<obs_source_t *>(calldata_ptr(cd, "source"));
    obs_scene_t *scene = obs_scene_from_source(source);
    if (!scene)
        return;
    OBSScene ref(scene);
    QMetaObject::invokeMethod(window, [window, ref]() { window->removeScene(ref); });
    if (window->sceneSaver)
        window->sceneSaver->markDirty();
}

void LiveWindow::onSourceActivate(void *data, calldata_t *cd)
{
    auto *window = static_cast<LiveWindow *>(data);
    auto *source = static_cast<obs_source_t *>(calldata_ptr(cd, "source"));
    if (!(obs_source_get_output_flags(source) & OBS_SOURCE_AUDIO))
        return;
    OBSSource ref(source);
    QMetaObject::invokeMethod(window, [window, ref]() { window->activateAudioSource(ref); });
}

void LiveWindow::onSourceAudioActivate(void *data, calldata_t *cd)
{
    auto *window = static_cast<LiveWindow *>(data);
    auto *source = static_cast<obs_source_t *>(calldata_ptr(cd, "source"));
    OBSSource ref(source);
    QMetaObject::invokeMethod(window, [window, ref]() { window->activateAudioSource(ref); });
}

void LiveWindow::onCollectionChanged(void *data, calldata_t *)
{
    auto *window = static_cast<LiveWindow *>(data);
    if (window->sceneSaver)
        window->sceneSaver->markDirty();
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
        rethrowForTeacher(engine::classInfoFailureKey(error), error);
    }
    if (openingDialog)
        openingDialog->waitEnds();
    engine::PushAddress address;
    try {
        address = engine::parsePushAnswer(answer.toUtf8());
    } catch (const std::exception &error) {
        rethrowForTeacher("ClassOpening.BadPushAddress", error);
    }
    // Refused now rather than at the first press of the stream button.
    if (!engine::pushServerSendable(address.server)) {
        const QString scheme = QUrl(address.server).scheme();
        throw std::runtime_error(
            localeQText("ClassOpening.PushScheme")
                .arg(scheme.isEmpty() ? localeQText("ClassOpening.NoScheme") : scheme + QStringLiteral("://"))
                .toStdString());
    }
    try {
        streamName = address.streamName;
        streamService = engine::makeRtmpService(address);
    } catch (const std::exception &error) {
        rethrowForTeacher("ClassOpening.StreamService", error);
    }
}

void LiveWindow::waitForOutputsToStop(int timeoutMs)
{
    if (!handler)
        return;
    // The handler holds the outputs for the whole wait.
    obs_output_t *outputs[] = {handler->streamOut, handler->recordOut, handler->replayOut};
    QSemaphore ended;
    auto onEnd = [](void *data, calldata_t *) { static_cast<QSemaphore *>(data)->release(); };
    std::vector<OBSSignal> endSignals;
    bool any = false;
    for (obs_output_t *output : outputs) {
        if (output && obs_output_active(output)) {
            signal_handler_t *handlerSignals = obs_output_get_signal_handler(output);
            endSignals.emplace_back(handlerSignals, "deactivate", onEnd, &ended);
            endSignals.emplace_back(handlerSignals, "stop", onEnd, &ended);
            obs_output_stop(output);
            any = true;
        }
    }
    if (!any)
        return;
    // A recording is only whole once its muxer has written the end of the
    // file: wake on each output's end, for a bounded time.
    QElapsedTimer waited;
    waited.start();
    for (;;) {
        bool active = false;
        for (obs_output_t *output : outputs)
            active = active || (output && obs_output_active(output));
        if (!active)
            return;
        const qint64 left = timeoutMs - waited.elapsed();
        if (left <= 0) {
            blog(LOG_WARNING, "Outputs still active after %d ms; closing anyway", timeoutMs);
            return;
        }
        // The active flag drops just after the signal: look again soon.
        ended.tryAcquire(1, int(qMin<qint64>(left, 100)));
    }
}
