#include "UiText.h"

QString uiText(const char *key)
{
    return QString::fromUtf8(key);
}
