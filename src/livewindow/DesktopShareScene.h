#pragma once

#include <QRect>
#include <QString>

#include <obs.hpp>

// The scene a desktop share puts on the program: whether a share is on, the
// screen capture it adds (the kept one, from its defaults), the capture's
// place and cut in the scene, whether any display shows the scene, and the
// share's camera settings that the collection file keeps. The scene and the
// capture being shared are the live bar's; they are handed in.
class DesktopShareScene {
public:
    // Whether the desktop is shared: the share scene is the program.
    bool sharing() const { return on; }

    // "desktop_camera_trtc" of the collection file, written back as read.
    OBSData cameraData() const { return camera; }
    void setCameraData(OBSData data) { camera = std::move(data); }

    // The screen capture for a new share, at its defaults; null when none
    // can be made.
    static OBSSource newCapture();
    // The capture's item added to the scene, shown and fitted to the canvas.
    static void addCapture(obs_scene_t *scene, obs_source_t *capture);
    // The name of the monitor the capture shows (empty when unknown).
    static QString monitorName(obs_source_t *capture);
    // The capture cut to the region of the desktop (device pixels; null:
    // the whole screen), the capture showing the screen at `screen` (its
    // logical place) with `ratio` device pixels a pixel.
    static void cutToRegion(obs_scene_t *scene, obs_source_t *capture, const QRect &region, const QRect &screen,
                            double ratio);

    // The share is on: the scene becomes the program, unseen before it does
    // unless a display shows it.
    void start(obs_scene_t *scene, bool shown);
    // The share is off and no scene is unseen; the program is the caller's
    // to set again.
    void stop();
    // Tells the encoders' video whether any display shows the share scene:
    // while none does, the encoders may take the screen straight from the
    // capture.
    void updateSeen(obs_scene_t *scene, bool shown) const;
    // The capture's item leaves the scene.
    static void removeCapture(obs_scene_t *scene, obs_source_t *capture);

private:
    bool on = false;
    OBSData camera;
};
