/*
 * Registers libobs reference types by name so queued connections can carry them.
 */
#include "ObsQtTypes.h"

void registerObsQtTypes()
{
    qRegisterMetaType<OBSSource>("OBSSource");
    qRegisterMetaType<OBSScene>("OBSScene");
    qRegisterMetaType<OBSSceneItem>("OBSSceneItem");
}
