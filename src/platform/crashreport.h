#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Crash reports: "Crash YYYY-MM-DD HH-MM-SS.txt" files in the configuration
// folder's "crashes". Everything that runs while crashing is async-signal-safe:
// no allocation, no stdio, no locks.
namespace zenta {

// Reports kept: when more than this many exist, the oldest goes first.
constexpr int crashReportLimit = 20;

// The report number of a file name: the digits of "[Word ]YYYY-MM-DD HH-MM-SS"
// joined (20240301180509); 0 when the name has another form. What follows the
// seconds is not looked at.
std::uint64_t parseTimestampedFileName(bool namesBeginWithWord, const char *name);

// "YYYY-MM-DD HH-MM-SS.ext" (or with '_' between date and time) for the local
// time given as seconds since 1970 plus the zone offset. Returns the length
// written (without the terminating zero), 0 when the buffer is too small.
std::size_t formatTimestampedFileName(char *buffer, std::size_t size, std::int64_t localSeconds,
                                      const char *extension, bool underscore);

// The same for the current local time.
std::string timestampedFileName(const char *extension, bool underscore);

// Deletes the report with the smallest number when more than crashReportLimit
// reports are in the folder. Folders, names beginning with "." and names of
// another form are neither counted nor deleted.
void deleteOldestCrashReport(const char *folder, bool namesBeginWithWord);

// Sets the folder reports go to and the program line that heads them, and
// installs handlers for SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT on an
// alternate stack. A handled signal writes a report and ends the process with
// exit code 255 (-1).
bool installCrashHandler(const std::string &crashFolder, const std::string &programLine);

// Writes one report (rotation first, a fresh name that never replaces an
// earlier report) and notes its name in the folder's ".pending" list, from
// which the next start offers it. Async-signal-safe. False when the file could
// not be written. The written path is copied into pathOut when given.
bool writeCrashReport(const char *text, std::size_t length, bool withBacktrace, char *pathOut = nullptr,
                      std::size_t pathSize = 0);

// The name of the list of reports not yet offered to the user.
constexpr const char *pendingCrashListName = ".pending";

} // namespace zenta
