#pragma once

#include <QObject>

#include <obs.hpp>

// The class's stream and recording as the window's controls act on them:
// whether a stream is in progress, still connecting, stopping or
// reconnecting, and whether a recording winds down; and the watch on the
// streaming output's reconnects, told on the GUI thread. The window keeps
// the buttons, the toasts and the class clock that show them.
class LiveOutputState : public QObject {
    Q_OBJECT

public:
    explicit LiveOutputState(QObject *parent = nullptr);
    ~LiveOutputState() override;

    // From a successful stream start until the output reports its stop. The
    // stream buttons act on this rather than on libobs's active state, which
    // is still false while the output connects and still true for a moment
    // after it has reported its stop.
    bool streamInProgress() const { return inProgress; }
    // The same, until the output reports its start.
    bool streamConnecting() const { return connecting; }
    // The output has reported that it stops; a click now forces the stop.
    bool streamStopping() const { return stopping; }
    // The output lost its server and tries again, while in progress.
    bool streamReconnecting() const { return reconnectingNow; }
    // A recording winds down: the record controls neither start nor stop one
    // meanwhile.
    bool recordStopping() const { return recordEnding; }

    // The output took the start and connects.
    void onStreamStartAccepted();
    void onStreamStarted();
    void onStreamStopping();
    // Whether the stream never went live because the connection failed (a
    // failed start); one stopped by the teacher or lost while live is not.
    bool onStreamStopped(int code);
    // Whether the reconnect is shown: only a stream in progress reconnects.
    bool onReconnecting();
    // Whether a reconnect that was shown has ended.
    bool onReconnected();
    void onRecordStarted();
    void onRecordStopping();
    void onRecordStopped();

    // Follows this output's reconnects from now on (the one watched before
    // is let go); the output is held while it is watched.
    void watchReconnects(obs_output_t *output);
    // Nothing of libobs reaches this object afterwards.
    void releaseWatch();

signals:
    // What the watched output tells, on the GUI thread.
    void outputReconnecting();
    void outputReconnected();

private:
    static void onOutputReconnect(void *data, calldata_t *);
    static void onOutputReconnectSuccess(void *data, calldata_t *);

    bool inProgress = false;
    bool connecting = false;
    bool stopping = false;
    bool reconnectingNow = false;
    bool recordEnding = false;
    OBSSignal reconnectSignal;
    OBSSignal reconnectSuccessSignal;
    OBSOutput watched;
};
