#pragma once

class QObject;

// The open class window, or null; for widgets that call back into it by slot
// name without depending on its class.
QObject *mainWindowObject();
