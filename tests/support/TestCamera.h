#pragma once

// A camera of the built-in test pattern device in a scene, and what befell
// it since: each activation (its "dshow_activated" signal) and each release
// (the module's log line, read from the test's libobs log).

#include "LibobsLog.h"

#include <QAtomicInt>
#include <QString>

#include <obs.hpp>

class TestCamera {
public:
    TestCamera(obs_scene_t *scene, const QString &name, const LibobsLog &log) : name(name), log(log)
    {
        OBSDataAutoRelease settings = obs_data_create();
        obs_data_set_string(settings, "video_device_id", "Test Pattern:zenta-test-pattern");
        source = obs_source_create("dshow_input", name.toUtf8().constData(), settings, nullptr);
        activatedSignal.Connect(obs_source_get_signal_handler(source), "dshow_activated", onActivated, this);
        obs_scene_add(scene, source);
    }

    int activations() const { return activated.loadRelaxed(); }
    int releases() const { return log.mentioning(QStringLiteral("'%1': camera released").arg(name)).size(); }

private:
    static void onActivated(void *data, calldata_t *) { static_cast<TestCamera *>(data)->activated.ref(); }

    const QString name;
    const LibobsLog &log;
    QAtomicInt activated;
    OBSSourceAutoRelease source;
    // Declared last: disconnected before the source goes.
    OBSSignal activatedSignal;
};
