#pragma once

#include <QString>

#include <string>

// The per-user configuration folder: libobs's configuration folder followed by
// "zenta-v2/", always ending in "/".
std::string configPath();

// The data folder "../../data/" (against the working directory).
std::string dataPath();

// Creates the folder and every missing parent; an existing folder is no error.
int makeDirectories(const std::string &path);

// The current time as "yyyy-MM-dd hh:mm:ss" in UTC+8, whatever the machine's zone.
QString currentTimeString();

// The translated text of a dotted key, or the key itself when the locale has none.
std::string localeText(const std::string &key);

// The file name offered for the share page's image of a class: the class's
// name with the characters that a file name cannot hold replaced by "_", and
// ".png".
QString shareImageFileName(const QString &className);
