// updassa: replaces one file that updora could not overwrite while it ran.
// Usage: updassa PID SOURCE TARGET. Waits (at most a minute) for PID to end,
// then puts SOURCE in place of TARGET. SOURCE must lie in the download folder
// and TARGET in the installation, both beside this program.

#include "fileops.h"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr int waitLimitMs = 60000;

int fail(const std::string &message)
{
    std::fprintf(stderr, "Error occurred: %s\n", message.c_str());
    return -1;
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

    updfile::waitForExit(pid, waitLimitMs);

    const std::string installDir = updfile::canonicalPath(updfile::ownDirectory());
    const std::string downloadDir = updfile::canonicalPath(installDir + "/downloads");
    const std::string sourceArg = argv[2];
    const std::string targetArg = argv[3];

    const std::string source = updfile::canonicalPath(sourceArg);
    if (source.empty())
        return fail("copy_file: No such file or directory [" + sourceArg + "] [" + targetArg + "]");
    if (installDir.empty() || downloadDir.empty() || !updfile::isWithin(downloadDir, source) || source == downloadDir)
        return fail("source \"" + sourceArg + "\" is not in the download folder");

    // The target's folder is resolved, its own name is not: a link there is
    // replaced, not followed.
    auto slash = targetArg.find_last_of('/');
    const std::string targetName = slash == std::string::npos ? targetArg : targetArg.substr(slash + 1);
    const std::string targetDir = updfile::canonicalPath(
        slash == std::string::npos ? std::string(".") : (slash == 0 ? std::string("/") : targetArg.substr(0, slash)));
    if (targetName.empty() || targetName == "." || targetName == ".." || targetDir.empty()
        || !updfile::isWithin(installDir, targetDir) || updfile::isWithin(downloadDir, targetDir))
        return fail("target \"" + targetArg + "\" is not in the installation folder");

    std::string error;
    if (!updfile::replaceFile(source, targetDir + "/" + targetName, error))
        return fail("copy_file: " + error + " [" + sourceArg + "] [" + targetArg + "]");
    return 0;
}
