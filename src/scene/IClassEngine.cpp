/*
 * Reaches the engine by casting the current class window, with null for no window or one without
 * this interface.
 */
#include "IClassEngine.h"

#include "widgets/IClassWindow.h"

IClassEngine *currentClassEngine()
{
    return dynamic_cast<IClassEngine *>(currentClassWindow());
}
