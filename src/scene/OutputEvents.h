#pragma once

class QString;

// What the output handler tells the class window of its outputs, on the
// window's thread: calls the compiler checks rather than slots named in
// strings. code: libobs's OBS_OUTPUT_* result; lastError: the output's own
// text (the stream key masked).
class OutputEvents {
public:
    virtual ~OutputEvents() = default;
    virtual void streamStarted() = 0;
    virtual void streamStopping() = 0;
    virtual void streamStopped(int code, const QString &lastError) = 0;
    virtual void recordStarted() = 0;
    virtual void recordStopping() = 0;
    virtual void recordStopped(int code, const QString &lastError) = 0;
};
