#include "JsonSettings.h"

obs_data_t *jsonSettingsFrom(const std::string &text)
{
    // Like libobs's own reader: a byte-order mark is no part of the text.
    const size_t start = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    return text.find('\0') == std::string::npos ? obs_data_create_from_json(text.c_str() + start) : nullptr;
}
