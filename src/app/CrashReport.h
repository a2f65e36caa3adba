#pragma once

#include <QString>

#include <cstdarg>

// Installs the crash handling of vexa: signal handlers that write a report into
// the configuration folder's "crashes", and libobs's crash handler (its fatal
// errors) writing the same way. Runs before the application object exists.
void installCrashReporting();

// libobs's crash callback: writes the text as a report and ends the process (-1).
[[noreturn]] void crashHandler(const char *format, va_list args, void *param);

// Nothing to adjust on Linux; kept so start-up reads the same everywhere.
void setProcessPrivileges();

// At start-up: when a report was written since the last start, tells the user
// and offers to copy it to the clipboard. The list of such reports is cleared.
void offerPendingCrashReport();

// The report that offerPendingCrashReport would offer (the newest listed one
// that still exists), or empty.
QString pendingCrashReportPath();
