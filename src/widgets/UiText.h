#pragma once

#include <QString>

// The translated text of a dotted key, or the key itself when the locale has
// none (or when no application text lookup exists, as in widget tests).
QString uiText(const char *key);
