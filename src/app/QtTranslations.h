#pragma once

#include <string>

// Installs Qt's own translations (standard dialog buttons, file and message
// dialogs) for a program language such as "zh-CN", in place of any installed
// before. False when Qt has none for it (English texts stay).
bool installQtTranslations(const std::string &language);
