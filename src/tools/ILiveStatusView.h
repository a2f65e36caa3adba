#pragma once

// A live status display fed with the stream's bit rate (bits per second), the
// processor use (percent) and the frame rate.
class ILiveStatusView {
public:
    virtual ~ILiveStatusView() = default;
    virtual void setBitrate(double bitsPerSecond) = 0;
    virtual void setCpuUsage(double percent) = 0;
    virtual void setFrameRate(double fps) = 0;
};
