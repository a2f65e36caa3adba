#pragma once

#include <obs.hpp>

class IniConfig;
class QString;
class QWidget;

// The class window as the parts it holds (the scene tabs, the source list,
// the properties, the tools) call back into it: calls the compiler checks,
// where a slot looked up by name does nothing once it is renamed.
class IClassWindow {
public:
    virtual ~IClassWindow() = default;
    // The window itself: the parent of dialogs, the window that takes the
    // activation back.
    virtual QWidget *windowWidget() = 0;
    // A short error shown over the window.
    virtual void showErrorPrompt(const QString &text) = 0;
    // The selected item's controls follow a change of the selection.
    virtual void updateControlWidget() = 0;
    // The scene new sources go into (the shared screen's while it is shared).
    virtual OBSScene sceneForNewSources() const = 0;
    // The window's own settings ("basic.ini").
    virtual IniConfig &windowSettings() = 0;
};

// The open class window, or null.
IClassWindow *currentClassWindow();
// Its widget, or null.
QWidget *currentClassWindowWidget();
// Set by the class window when it opens; null when it closes or fails to
// set up.
void setCurrentClassWindow(IClassWindow *window);
