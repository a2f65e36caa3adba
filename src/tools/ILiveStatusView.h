#pragma once

#include <cstdint>

// A live status display: the stream's upload bitrate, the program's
// processor use and libobs's frame rate, and whether the stream is
// reconnecting after a lost connection.
class ILiveStatusView {
public:
    virtual ~ILiveStatusView() = default;
    virtual void setBitrate(uint64_t bitsPerSecond) = 0;
    virtual void setCpuUsage(double percent) = 0;
    virtual void setFps(double fps) = 0;
    virtual void setReconnecting(bool reconnecting) = 0;
};
