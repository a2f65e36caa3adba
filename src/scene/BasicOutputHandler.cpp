#include "BasicOutputHandler.h"

BasicOutputHandler::BasicOutputHandler(OutputHandlerHost host_) : host(std::move(host_)) {}

BasicOutputHandler::~BasicOutputHandler()
{
    blog(LOG_INFO, "~BasicOutputHandler");
    disconnectSignals();
    replayOut = nullptr;
    streamOut = nullptr;
    recordOut = nullptr;
}

bool BasicOutputHandler::pauseRecord(bool pause)
{
    return recordOut && obs_output_can_pause(recordOut) && obs_output_pause(recordOut, pause);
}

void BasicOutputHandler::disconnectSignals()
{
    replaySavedSignal.Disconnect();
    replayStoppingSignal.Disconnect();
    recordStoppingSignal.Disconnect();
    streamStoppingSignal.Disconnect();
    streamStartingSignal.Disconnect();
    streamStopSignal.Disconnect();
    streamStartSignal.Disconnect();
    replayStopSignal.Disconnect();
    replayStartSignal.Disconnect();
    recordStopSignal.Disconnect();
    recordStartSignal.Disconnect();
}

void BasicOutputHandler::rememberStreamKey(const char *key)
{
    std::lock_guard<std::mutex> lock(keyMutex);
    streamKey = key ? key : "";
}

std::string BasicOutputHandler::maskStreamKey(const std::string &text) const
{
    std::lock_guard<std::mutex> lock(keyMutex);
    if (streamKey.empty())
        return text;
    std::string masked = text;
    // The key with its query, and the bare key before it.
    const std::string keys[] = {streamKey, streamKey.substr(0, streamKey.find('?'))};
    for (const std::string &key : keys) {
        if (key.empty())
            continue;
        for (size_t at = masked.find(key); at != std::string::npos; at = masked.find(key, at + 4))
            masked.replace(at, key.size(), "****");
    }
    return masked;
}
