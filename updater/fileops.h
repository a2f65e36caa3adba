#pragma once

// File and process helpers shared by updora and updassa. Standard library and
// POSIX only: updassa links nothing else.

#include <string>

namespace updfile {

// The folder of the running program (its own file's folder, symbolic links
// resolved). Empty when /proc/self/exe cannot be read.
std::string ownDirectory();

// The canonical form of an existing path, or empty.
std::string canonicalPath(const std::string &path);

// True when `path` is `dir` itself or lies below it. Both must be canonical.
bool isWithin(const std::string &dir, const std::string &path);

// True when the existing file cannot be opened for writing because a process
// runs it (ETXTBSY): it has to be replaced after that process ends.
bool isBusy(const std::string &path);

// Permission bits for a file that is new to the installation: executable when
// the content starts like a program (ELF or "#!"), otherwise 0644.
unsigned modeForNewFile(const std::string &path);

// Copies `source` into a temporary file in the target's folder and renames it
// over `target`, so the target is either the old or the whole new file. An
// existing target keeps its permission bits; a new one gets the source's.
// On failure the target is untouched and `error` says why.
bool replaceFile(const std::string &source, const std::string &target, std::string &error);

// Waits until the process `pid` has ended, at most `timeoutMs`. Returns at once
// when no such process exists. False only on timeout.
bool waitForExit(int pid, int timeoutMs);

} // namespace updfile
