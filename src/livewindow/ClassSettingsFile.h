#pragma once

#include "EngineSetup.h"
#include "app/IniConfig.h"

#include <QString>

#include <exception>
#include <functional>
#include <string>

// The class's settings file, "basic.ini" in the class's settings folder:
// opening it (a damaged file, or record encoder settings that cannot be
// read, put aside first), the values the set-up puts back to their defaults,
// and saving it. What was repaired is told once after opening
// (correctionNotice); a save that fails is told once in a run, through the
// window's prompt.
class ClassSettingsFile {
public:
    // tell: shows the teacher a settings failure.
    explicit ClassSettingsFile(std::function<void(const QString &)> tell);

    // The class's settings folder ("basic.ini", "record_encoder.json",
    // "scenes.json").
    static std::string folder();

    IniConfig &config() { return ini; }
    const IniConfig &config() const { return ini; }

    // Opens "basic.ini" and puts its defaults in, then saves it. A folder
    // that cannot be written lets the class go on with what could be read;
    // one that is no folder throws the teacher's text.
    void open();
    // Saves "basic.ini"; a failure leaves the settings in memory and is
    // told once in a run (tellNotSaved).
    void save();
    void tellNotSaved(const std::exception &error);
    // Drops encoder names no encoder here has (the modules loaded), counted
    // with the corrections and saved.
    void removeUnknownEncoders();

    // What the set-up repaired, for the teacher; empty when nothing was.
    QString correctionNotice() const;

private:
    std::function<void(const QString &)> tell;
    IniConfig ini;
    // The values put back to their defaults and where a damaged file was kept.
    engine::Corrections corrections;
    std::string aside;
};
