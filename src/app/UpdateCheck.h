#pragma once

#include <semver/semver.h>

#include <QString>

#include <string>

// The installed version: the ".zenta_version" section of the running program.
// Throws std::system_error when the section cannot be read and
// std::invalid_argument when it holds no version.
semver::version ownProductVersion();

// The same for a given program file (vexa's own file is "/proc/self/exe").
semver::version productVersionOf(const std::string &file);

// The start-up update check: asks the service for the latest version and, when
// it is newer than the installed one, starts updora beside vexa and ends the
// process with 0, unless updora recorded that it failed on that update a
// short while ago. Returns when no update is due (after removing what
// finished or interrupted update steps left behind). Throws QNetworkError (request
// failed), std::invalid_argument (the answer is no JSON object naming a
// version, or a version text is not a version),
// std::system_error (installed version unreadable) or std::runtime_error
// (the updater could not be started).
void checkForUpdate();

// The latest version that the update service names (no update started).
semver::version fetchLatestVersion();

// Starts updora from the folder of the running program, in the current working
// directory, without arguments. Throws std::runtime_error when it cannot start.
void startUpdater();

// Critical boxes for a failed update check; both end the process with 1.
[[noreturn]] void showUpdateNetworkErrorAndExit(const QString &headline, const QString &errorText);
[[noreturn]] void showUpdateErrorAndExit(const QString &errorText);
