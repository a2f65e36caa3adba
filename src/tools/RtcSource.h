#pragma once

#include "widgets/ObsQtTypes.h"

#include <QImage>
#include <QObject>
#include <QSize>
#include <QTimer>

#include <obs.hpp>

// Binds one scene item's source to the call: pushes call frames into it and
// relays its removal, visibility, settings and activation signals.
class RtcSource : public QObject {
    Q_OBJECT

public:
    explicit RtcSource(int noLogo, QObject *parent = nullptr);
    ~RtcSource() override;

    OBSSource source;
    OBSScene scene;

    void setSceneItem(OBSSceneItem item);
    // Drops the bound item without a word (the window that owns the call is
    // going away).
    void release();
    QString deviceId() const;
    QSize resolution() const;

    // The id of a camera device in a "video_device_id" setting, and the size
    // of a "res_type"/"resolution" pair (invalid unless custom and "WxH").
    static QString deviceIdFromSetting(const QString &videoDeviceId);
    static QSize resolutionFromSettings(long long resType, const QString &resolution);

public slots:
    void setActive(bool active);
    void receiveVideoFrame(QImage image);

signals:
    void afterAttached();
    void beforeDetach();
    void removedFromScene();
    void visibilityChanged(bool visible);
    void settingsChanged();
    void activateFailed(OBSSource source);

private:
    static void onItemRemove(void *data, calldata_t *cd);
    static void onItemVisible(void *data, calldata_t *cd);
    static void onUpdate(void *data, calldata_t *cd);
    static void onActivated(void *data, calldata_t *cd);
    static void onActivateFailed(void *data, calldata_t *cd);
    void connectSourceSignals();
    void endActivationWatch();

    OBSSignal itemRemoveSignal;
    OBSSignal itemVisibleSignal;
    OBSSignal updateSignal;
    int noLogo;
    QImage logo;
    // The activation watch: disconnected here when the object goes, so no
    // libobs thread reaches it afterwards.
    OBSSignal activatedSignal;
    OBSSignal activateFailedSignal;
    // Ends the watch 5 s after the last activation; it goes with the object,
    // keeping nothing of the camera alive past it.
    QTimer watchTimer;
};
