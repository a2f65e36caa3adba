#include "IClassWindow.h"

#include <QPointer>
#include <QWidget>

namespace {

struct Registered {
    IClassWindow *window = nullptr;
    // Reads null once the window's widget is gone, should it go without
    // saying so.
    QPointer<QWidget> widget;
};

Registered &registered()
{
    static Registered current;
    return current;
}

} // namespace

IClassWindow *currentClassWindow()
{
    const Registered &current = registered();
    return current.widget ? current.window : nullptr;
}

QWidget *currentClassWindowWidget()
{
    return registered().widget;
}

void setCurrentClassWindow(IClassWindow *window)
{
    Registered &current = registered();
    current.window = window;
    current.widget = window ? window->windowWidget() : nullptr;
}
