#pragma once

#include <QList>
#include <QObject>

#include <vector>

#include <obs.hpp>

// The cameras of the class's scenes: they let go of their devices while
// another window uses them (the device check, a desktop share) and start
// again after. A camera started again is watched for a few seconds, and asked
// once more each time its start fails.
class SceneCameras : public QObject {
    Q_OBJECT

public:
    explicit SceneCameras(QObject *parent = nullptr);
    ~SceneCameras() override;

    static bool isCamera(obs_source_t *source);
    // Presses a button property of the source ("do_activate", "do_deactivate").
    static void pressButton(obs_source_t *source, const char *name);

    void setActive(const std::vector<OBSScene> &scenes, bool active);
    // No watch reaches a camera from now on.
    void endWatches();

private:
    static void endWatch(OBSWeakSource watched);
    static void activated(void *data, calldata_t *cd);
    static void activateFailed(void *data, calldata_t *cd);

    QList<OBSWeakSource> watches;
};
