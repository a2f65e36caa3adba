#pragma once

// What outlives one updora process: the record of a step whose last files are
// handed to updassa, updassa's error log, and the leftovers of earlier runs.
// Standard library and POSIX only (updassa uses it too).

#include <string>
#include <vector>

namespace updfile {

// One file still to install, both paths relative to the installation; the
// staged copy lies in the download folder.
struct PendingFile {
    std::string staged;
    std::string target;
};

// Name of the record in the download folder, and of updassa's log beside the
// programs.
extern const char *const pendingRecordName;
extern const char *const assistantLogName;

// Writes the record of step `version`: its files are installed in this order
// and the last one carries the version, so the step counts as installed only
// once every file is in place. Replaces an earlier record.
bool writePendingInstall(const std::string &installDir, const std::string &version,
                         const std::vector<PendingFile> &files, std::string &error);

bool hasPendingInstall(const std::string &installDir);

enum class Completion {
    Nothing,   // no record
    Completed, // every file of the record installed, record removed
    Dropped,   // the record was unusable (staged copies gone): removed; the step has to run again
    Failed,    // a file could not be installed: the record stays for the next try
};

// Installs what the record lists (several processes may try at once: one does
// it, the others find it done). `version` is the step's version when known.
Completion completePendingInstall(const std::string &installDir, std::string &error, std::string *version = nullptr);

// updassa's failures go to a log beside the programs that the next updora
// reads, reports and removes.
void appendAssistantLog(const std::string &installDir, const std::string &message);
std::string takeAssistantLog(const std::string &installDir);

// Removes what earlier steps left in the download folder, unless a record
// still needs it. A link in place of the folder is removed.
void removeFinishedDownloads(const std::string &installDir);

// Removes temporary files of an interrupted replacement (".NAME.new-XXXXXX")
// in the installation that are older than `minimumAgeSeconds`. Returns how many.
int removeStaleTemporaries(const std::string &installDir, long minimumAgeSeconds);

} // namespace updfile
