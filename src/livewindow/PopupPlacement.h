#pragma once

// The placement helpers live with the window framework (the sign-in window
// uses them too); the class window's files include them from here.
#include "widgets/PopupPlacement.h"
