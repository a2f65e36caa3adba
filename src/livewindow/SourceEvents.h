#pragma once

#include <QObject>

#include <vector>

#include <obs.hpp>

// What libobs tells of its sources, from whatever thread, told on the GUI
// thread: scenes made and removed, sources whose sound starts, and changes
// that the scene collection file follows. Connected while the object lives
// between listen() and stop().
class SourceEvents : public QObject {
    Q_OBJECT

public:
    explicit SourceEvents(QObject *parent = nullptr);

    void listen();
    void stop();

signals:
    // Told before libobs goes on: the scene is known once its creation returns.
    void sceneCreated(OBSScene scene);
    void sceneRemoved(OBSScene scene);
    // A source with sound was activated or its sound started.
    void audioSourceActivated(OBSSource source);
    // A source was removed, renamed or destroyed. May come on any thread.
    void collectionChanged();

private:
    static void onSourceCreate(void *data, calldata_t *cd);
    static void onSourceRemove(void *data, calldata_t *cd);
    static void onSourceActivate(void *data, calldata_t *cd);
    static void onSourceAudioActivate(void *data, calldata_t *cd);
    static void onCollectionChanged(void *data, calldata_t *cd);

    std::vector<OBSSignal> signals_;
};
