#include "ClassSettingsFile.h"

#include "app/LocaleQText.h"
#include "app/Paths.h"
#include "scene/JsonSettings.h"

#include <obs.h>

#include <QGuiApplication>
#include <QStandardPaths>

#include <stdexcept>
#include <utility>

namespace {

[[noreturn]] void rethrowForTeacher(const FileError &error)
{
    blog(LOG_WARNING, "The class cannot be opened: %s", error.what());
    throw std::runtime_error(teacherText(error));
}

} // namespace

ClassSettingsFile::ClassSettingsFile(std::function<void(const QString &)> tell) : tell(std::move(tell)) {}

std::string ClassSettingsFile::folder()
{
    return configPath() + "basic/";
}

void ClassSettingsFile::open()
{
    const std::string dir = folder();
    const std::string path = dir + "basic.ini";
    try {
        makeDirectories(dir);
        // Lines libobs cannot read are dropped at the next save: keep the file.
        aside = openIniKeepingDamageAside(ini, path);
        // The record encoder's settings: what cannot be read goes aside,
        // told with the class settings.
        const std::string encoderAside = keepUnreadableJsonAside(dir + "record_encoder.json", maxJsonSettingsBytes);
        if (!encoderAside.empty())
            aside += (aside.empty() ? "" : "\n") + encoderAside;
    } catch (const FileError &error) {
        // A folder that cannot be written: the class goes on with what
        // could be read; one that is no folder cannot be used.
        if (!canGoOnWithout(error))
            rethrowForTeacher(error);
        tellNotSaved(error);
        if (!ini.handle)
            ini.open(path, CONFIG_OPEN_ALWAYS);
    }
    const QStringList movies = QStandardPaths::standardLocations(QStandardPaths::MoviesLocation);
    const std::string moviesFolder = movies.isEmpty() ? std::string() : movies.first().toStdString();
    corrections = engine::applyBasicDefaults(
        ini.handle, path, moviesFolder,
        localeQText("Basic.Settings.Advanced.Audio.MonitoringDevice.Default").toStdString(),
        QGuiApplication::screens().size());
    save();
}

void ClassSettingsFile::save()
{
    try {
        ini.save("tmp", "");
    } catch (const std::exception &error) {
        tellNotSaved(error);
    }
}

void ClassSettingsFile::tellNotSaved(const std::exception &error)
{
    const std::string text = saveFailureToTell(error);
    if (!text.empty() && tell)
        tell(QString::fromStdString(text));
}

void ClassSettingsFile::removeUnknownEncoders()
{
    const engine::Corrections unknown = engine::removeUnknownEncoders(ini.handle);
    if (!unknown.empty()) {
        corrections.insert(corrections.end(), unknown.begin(), unknown.end());
        save();
    }
}

QString ClassSettingsFile::correctionNotice() const
{
    return engine::correctionNotice(corrections, aside);
}
