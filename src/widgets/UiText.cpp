/*
 * Asks the application for a text, or returns the key without a lookup.
 */
#include "UiText.h"

#include "app/Paths.h"
#include "app/ZentaApp.h"

QString uiText(const char *key)
{
    ZentaApp *app = zentaApp();
    if (!app || !app->textLookup)
        return QString::fromUtf8(key);
    return QString::fromStdString(localeText(key));
}
