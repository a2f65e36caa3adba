// updassa: replaces one file that updora could not overwrite while it ran.
// Usage: updassa PID SOURCE TARGET. Waits (at most a minute) for PID to end,
// then finishes the step that handed the file over: the record in the
// download folder must list SOURCE (in the download folder beside this
// program) with TARGET; every file of the record is installed once each is
// checked against its size and digest, and the record's copy of vexa (its last
// file) against the step's version, newer than the installed vexa's, so that
// the version advances only with every file in place and never goes back. The step's downloads go once nothing else uses them. Failures go to stderr and to
// a log beside the program that the next updora reports.

#include "fileops.h"
#include "handoff.h"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

constexpr int waitLimitMs = 60000;
// The whole run, waiting included: a source or target that hangs (a slow or
// stuck file system) must not keep the assistant forever.
constexpr int runLimitMs = waitLimitMs + 120000;

std::string installDir;

int fail(const std::string &message)
{
    std::fprintf(stderr, "Error occurred: %s\n", message.c_str());
    if (!installDir.empty())
        updfile::appendAssistantLog(installDir, "Error occurred: " + message);
    return -1;
}

// The part of `path` below `dir`, or empty when it is not below it.
std::string relativeTo(const std::string &dir, const std::string &path)
{
    if (dir.empty() || path.size() <= dir.size() + 1 || path.compare(0, dir.size(), dir) != 0 || path[dir.size()] != '/')
        return {};
    return path.substr(dir.size() + 1);
}

// The step is finished: its downloads go unless another process still holds
// them. Every descriptor is closed first, an inherited hold included.
int finish(updfile::Fd &hold)
{
    hold = updfile::Fd();
    ::close_range(3, ~0U, 0);
    updfile::removeFinishedDownloads(installDir);
    return 0;
}

// True when the target holds what the staged copy holds (neither a link on
// the way nor anything but a regular file).
bool alreadyInPlace(const std::string &sourceRelative, const std::string &targetRelative)
{
    const updfile::Fd install(::open(installDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!install.valid() || !updfile::isPlainRelative(targetRelative))
        return false;
    std::string error;
    const updfile::Fd source = updfile::openBelow(install.get(), sourceRelative, O_RDONLY, error);
    const updfile::Fd target = updfile::openBelow(install.get(), targetRelative, O_RDONLY, error);
    struct stat sourceStat {};
    struct stat targetStat {};
    long long sourceSize = 0;
    long long targetSize = 0;
    std::string sourceSha1;
    std::string targetSha1;
    return source.valid() && target.valid() && ::fstat(source.get(), &sourceStat) == 0
           && ::fstat(target.get(), &targetStat) == 0 && S_ISREG(sourceStat.st_mode) && S_ISREG(targetStat.st_mode)
           && updfile::digestOf(source.get(), sourceSize, sourceSha1)
           && updfile::digestOf(target.get(), targetSize, targetSha1) && sourceSize == targetSize
           && sourceSha1 == targetSha1;
}

// Completes the record of the step, if there is one (another assistant of
// the step may have done it already), and ends.
int completeStep(updfile::Fd &hold)
{
    std::string error;
    switch (updfile::completePendingInstall(installDir, error)) {
    case updfile::Completion::Nothing:
    case updfile::Completion::Completed:
        return finish(hold);
    case updfile::Completion::Dropped:
    case updfile::Completion::Failed:
        break;
    }
    return fail("the update could not be completed: " + error);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 4)
        return -1;

    // A leading number is the id; what follows it is ignored. Out of range
    // leaves 0, which waits for nothing.
    int pid = 0;
    const char *first = argv[1];
    auto parsed = std::from_chars(first, first + std::strlen(first), pid, 10);
    if (parsed.ptr == first)
        return -1;
    if (parsed.ec == std::errc::result_out_of_range)
        pid = 0;

    installDir = updfile::canonicalPath(updfile::ownDirectory());
    // The staged copies stay while this runs (updora's hold, inherited, and
    // this one for an assistant started otherwise).
    updfile::Fd hold = installDir.empty() ? updfile::Fd() : updfile::holdDownloads(installDir);
    std::thread([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(runLimitMs));
        fail("gave up after " + std::to_string(runLimitMs / 1000) + " s");
        std::_Exit(255);
    }).detach();

    updfile::waitForExit(pid, waitLimitMs);

    const std::string sourceArg = argv[2];
    const std::string targetArg = argv[3];
    if (installDir.empty())
        return fail("cannot find the installation folder");

    const std::string sourceRelative = relativeTo(installDir, sourceArg);
    if (sourceRelative.rfind("downloads/", 0) != 0 || !updfile::isPlainRelative(sourceRelative))
        return fail("source \"" + sourceArg + "\" is not in the download folder");
    const std::string targetRelative = relativeTo(installDir, targetArg);
    // Only a step's record says what may be installed, each file checked
    // against what was downloaded: a file no valid record lists (an older
    // record, a copy of anything else) is never copied.
    std::string listedTarget;
    if (!updfile::pendingInstallLists(installDir, sourceRelative, &listedTarget)) {
        // Another assistant of the step may have completed it already.
        if (alreadyInPlace(sourceRelative, targetRelative))
            return finish(hold);
        return fail("\"" + sourceArg + "\" is listed by no record of an update: nothing is copied");
    }
    if (listedTarget != targetRelative)
        return fail("the record of the update installs \"" + sourceArg + "\" as \"" + listedTarget + "\", not as \""
                    + targetArg + "\"");
    return completeStep(hold);
}
