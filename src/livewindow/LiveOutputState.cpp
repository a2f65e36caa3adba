/*
 * Keeps the flags that tell how far a stream and a recording have come, and passes the watched
 * output's reconnect signals on to the GUI. The event methods move the flags; a stop clears the
 * stream's flags together, so the next start begins fresh.
 */
#include "LiveOutputState.h"

LiveOutputState::LiveOutputState(QObject *parent)
    : QObject(parent)
{
}

LiveOutputState::~LiveOutputState()
{
    releaseWatch();
}

void LiveOutputState::onStreamStartAccepted()
{
    inProgress = true;
    connecting = true;
}

void LiveOutputState::onStreamStarted()
{
    connecting = false;
    stopping = false;
}

void LiveOutputState::onStreamStopping()
{
    stopping = true;
}

bool LiveOutputState::onStreamStopped(int code)
{
    // Read before the flags are cleared: OBS_OUTPUT_CONNECT_FAILED before onStreamStarted() gives
    // true, the same code after it gives false.
    const bool connectFailed = connecting && code != OBS_OUTPUT_SUCCESS;
    inProgress = false;
    connecting = false;
    reconnectingNow = false;
    stopping = false;
    return connectFailed;
}

bool LiveOutputState::onReconnecting()
{
    // A queued reconnect can arrive after the stop.
    if (!inProgress)
        return false;
    reconnectingNow = true;
    return true;
}

bool LiveOutputState::onReconnected()
{
    if (!reconnectingNow)
        return false;
    reconnectingNow = false;
    return true;
}

void LiveOutputState::onRecordStarted()
{
    recordEnding = false;
}

void LiveOutputState::onRecordStopping()
{
    recordEnding = true;
}

void LiveOutputState::onRecordStopped()
{
    recordEnding = false;
}

void LiveOutputState::watchReconnects(obs_output_t *output)
{
    // The same output is not connected twice; a null output leaves the present watch as it is.
    if (!output || watched == output)
        return;
    reconnectSignal.Disconnect();
    reconnectSuccessSignal.Disconnect();
    watched = output;
    signal_handler_t *outputSignals = obs_output_get_signal_handler(output);
    reconnectSignal.Connect(outputSignals, "reconnect", &LiveOutputState::onOutputReconnect, this);
    reconnectSuccessSignal.Connect(outputSignals, "reconnect_success", &LiveOutputState::onOutputReconnectSuccess,
                                   this);
}

void LiveOutputState::releaseWatch()
{
    reconnectSignal.Disconnect();
    reconnectSuccessSignal.Disconnect();
    watched = nullptr;
}

void LiveOutputState::onOutputReconnect(void *data, calldata_t *)
{
    // libobs signals from its own threads; invokeMethod then queues the call to this object's
    // thread.
    QMetaObject::invokeMethod(static_cast<LiveOutputState *>(data), &LiveOutputState::outputReconnecting);
}

void LiveOutputState::onOutputReconnectSuccess(void *data, calldata_t *)
{
    QMetaObject::invokeMethod(static_cast<LiveOutputState *>(data), &LiveOutputState::outputReconnected);
}
