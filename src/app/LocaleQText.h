#pragma once

#include "app/Paths.h"

#include <QString>

// The translated text of a dotted key as a QString (the key when missing).
inline QString localeQText(const char *key)
{
    return QString::fromStdString(localeText(key));
}
