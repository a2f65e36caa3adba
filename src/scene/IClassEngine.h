#pragma once

#include <obs.hpp>

struct BasicOutputHandler;

// The class window's engine as the settings and the live status steer and
// read it, without knowing the window.
class IClassEngine {
public:
    virtual ~IClassEngine() = default;
    // The outputs, or null before the engine is set up.
    virtual BasicOutputHandler *outputHandler() = 0;
    // The stream's output, or null.
    virtual OBSOutput streamingOutput() const = 0;
    // The video settings of "basic.ini" applied to libobs.
    virtual void applyVideoSettings() = 0;
};
