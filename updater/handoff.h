#pragma once

// What outlives one updora process: the record of a step whose last files are
// handed to updassa, updassa's error log, the record of a failed update that
// vexa reads, and the leftovers of earlier runs.

#include <string>
#include <vector>

#include "fileops.h"

namespace updfile {

// One file still to install, both paths relative to the installation; the
// staged copy lies in the download folder and must still hold what was
// downloaded: `size` bytes with the SHA-1 `sha1`.
struct PendingFile {
    std::string staged;
    std::string target;
    long long size = -1;
    std::string sha1;
};

// Name of the record in the download folder, of updassa's log beside the
// programs, and of the failed update's record in the download folder.
extern const char *const pendingRecordName;
extern const char *const assistantLogName;
extern const char *const failedUpdateName;
extern const char *const handOverName;

// Names a step may not install: they belong to the updater.
bool isReservedName(const std::string &name);

// Writes the record of step `version`: its files are installed in this order
// and the last one carries the version, so the step counts as installed only
// once every file is in place. Replaces an earlier record.
bool writePendingInstall(const std::string &installDir, const std::string &version,
                         const std::vector<PendingFile> &files, std::string &error);

// True when a record (a regular file) waits in the download folder.
bool hasPendingInstall(const std::string &installDir);

// True when a valid record lists the staged copy `staged` (relative to the
// installation); `target` is then its target.
bool pendingInstallLists(const std::string &installDir, const std::string &staged, std::string *target = nullptr);

enum class Completion {
    Nothing,   // no record
    Completed, // every file of the record installed, record removed
    Dropped,   // the record cannot be completed safely (unreadable, a step not newer than the installed
               // version, no copy of vexa last or one carrying another version than the step's, a
               // staged copy gone or changed, a target that is no file): removed and nothing
               // installed; the step has to run again if it is still due
    Failed,    // a file could not be installed: the record is removed too (the version has not
               // advanced, so the step runs again whole); `cause` holds the errno
};

// Installs what the record lists, once every staged copy is checked against
// its size and digest and the copy of vexa, which comes last, carries the
// step's version, newer than the one the installed vexa carries (several
// processes may try at once: one does it, the others find it done). Holds
// one staged copy open at a time. `version` is the step's version when known.
Completion completePendingInstall(const std::string &installDir, std::string &error, std::string *version = nullptr,
                                  int *cause = nullptr);

// Removes a record whose step is not newer than the installed version, or
// whose copy of vexa does not carry the step's version (it would take the
// installation back); its staged copies go with the next cleaning. True when
// it was removed.
bool dropOutdatedPendingInstall(const std::string &installDir);

// The file of the installation that carries its version.
extern const char *const versionCarrierName;

// updassa's failures go to a log beside the programs that the next updora
// reads, reports and removes.
void appendAssistantLog(const std::string &installDir, const std::string &message);
std::string takeAssistantLog(const std::string &installDir);

// A process that stages or installs files holds the download folder (a
// shared lock for as long as the descriptor is open, also in the processes
// that inherit it); what lies there is removed only by one that finds it
// unheld. Invalid when there is no download folder.
Fd holdDownloads(const std::string &installDir);

// Removes what earlier steps left in the download folder, unless a record
// still needs it or another process holds the folder; the failed update's
// and hand-over records stay. A link or file in place of the folder is removed, a
// record that is no file too. True when the folder was cleaned.
bool removeFinishedDownloads(const std::string &installDir);

// Removes temporary files of an interrupted replacement (".NAME.new-XXXXXX")
// in the installation whose writer is gone (their lock is free). Returns how
// many.
int removeStaleTemporaries(const std::string &installDir);

// The update to `latest` failed with `installed` in place: vexa starts
// without handing over to updora for it until `until` (seconds since the
// epoch). "*" stands for an installed version updora could not read; the
// latest must be a version (a record that names none would hold off every
// release): otherwise nothing is written.
bool recordFailedUpdate(const std::string &installDir, const std::string &installed, const std::string &latest,
                        long long until, std::string &error);
void removeFailedUpdate(const std::string &installDir);

// vexa hands over to updora for the update from `installed` to `latest`.
// Until updora has shown its window (and removed the record) an end of
// updora counts as a failure on that update, until `until`.
bool recordHandOver(const std::string &installDir, const std::string &installed, const std::string &latest,
                    long long until, std::string &error);
constexpr long long handOverHoldOffSeconds = 3600;
// The installed and latest version of the hand-over record, when it names
// `installed` (any installed version when empty).
bool handedOverFor(const std::string &installDir, std::string &installed, std::string &latest);
void removeHandOver(const std::string &installDir);

// True while a failure or hand-over record holds for this installed and latest version. A
// record further ahead than the longest hold-off (the clock was put back) is
// not followed; one that names no latest version is removed.
bool updateHeldOff(const std::string &installDir, const std::string &installed, const std::string &latest,
                   long long now);
extern const long long longestHoldOffSeconds;

} // namespace updfile
