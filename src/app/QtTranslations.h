#pragma once

#include <string>

// Installs Qt's own translations (standard dialog buttons, file and message
// dialogs) for a program language such as "zh-CN", in place of any installed
// before, and makes its locale Qt's default (dates, sizes). False when Qt
// has no translations for it (English texts stay).
bool installQtTranslations(const std::string &language);
