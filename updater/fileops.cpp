#include "fileops.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>
#include <fcntl.h>

namespace updfile {
namespace {

std::string errnoText(const char *what, const std::string &path, int err)
{
    return std::string(what) + " \"" + path + "\": " + std::strerror(err);
}

bool writeAll(int fd, const char *data, size_t size)
{
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        size -= size_t(n);
    }
    return true;
}

std::string parentOf(const std::string &path)
{
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

std::string baseOf(const std::string &path)
{
    auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

} // namespace

std::string ownDirectory()
{
    char buffer[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0)
        return {};
    // The folder part is valid even when the file itself was replaced
    // (the link then ends in " (deleted)").
    return parentOf(std::string(buffer, size_t(n)));
}

std::string canonicalPath(const std::string &path)
{
    char *resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved)
        return {};
    std::string result(resolved);
    std::free(resolved);
    return result;
}

bool isWithin(const std::string &dir, const std::string &path)
{
    if (dir.empty() || path.empty())
        return false;
    if (path == dir)
        return true;
    if (dir == "/")
        return path[0] == '/';
    return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/';
}

bool isBusy(const std::string &path)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd >= 0) {
        ::close(fd);
        return false;
    }
    return errno == ETXTBSY;
}

unsigned modeForNewFile(const std::string &path)
{
    char head[4] = {};
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ssize_t n = fd >= 0 ? ::read(fd, head, sizeof head) : -1;
    if (fd >= 0)
        ::close(fd);
    if (n >= 4 && std::memcmp(head, "\x7f" "ELF", 4) == 0)
        return 0755;
    if (n >= 2 && head[0] == '#' && head[1] == '!')
        return 0755;
    return 0644;
}

bool replaceFile(const std::string &source, const std::string &target, std::string &error)
{
    int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        error = errnoText("Cannot open", source, errno);
        return false;
    }
    struct stat sourceStat {};
    if (::fstat(in, &sourceStat) != 0 || !S_ISREG(sourceStat.st_mode)) {
        error = "Not a regular file \"" + source + "\"";
        ::close(in);
        return false;
    }
    mode_t mode = sourceStat.st_mode & 07777;
    struct stat targetStat {};
    if (::lstat(target.c_str(), &targetStat) == 0) {
        if (S_ISDIR(targetStat.st_mode)) {
            error = "Target is a folder \"" + target + "\"";
            ::close(in);
            return false;
        }
        struct stat followed {};
        if (::stat(target.c_str(), &followed) == 0 && S_ISREG(followed.st_mode))
            mode = followed.st_mode & 07777;
    }

    std::string temp = parentOf(target) + "/." + baseOf(target) + ".new-XXXXXX";
    int out = ::mkstemp(temp.data());
    if (out < 0) {
        error = errnoText("Cannot create a temporary file for", target, errno);
        ::close(in);
        return false;
    }
    ::fcntl(out, F_SETFD, FD_CLOEXEC);

    bool ok = true;
    char buffer[1 << 16];
    for (;;) {
        ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            error = errnoText("Cannot read", source, errno);
            ok = false;
            break;
        }
        if (n == 0)
            break;
        if (!writeAll(out, buffer, size_t(n))) {
            error = errnoText("Cannot write", temp, errno);
            ok = false;
            break;
        }
    }
    ::close(in);
    if (ok && ::fchmod(out, mode) != 0) {
        error = errnoText("Cannot set the mode of", temp, errno);
        ok = false;
    }
    if (ok && ::fsync(out) != 0) {
        error = errnoText("Cannot write", temp, errno);
        ok = false;
    }
    if (::close(out) != 0 && ok) {
        error = errnoText("Cannot write", temp, errno);
        ok = false;
    }
    if (ok && ::rename(temp.c_str(), target.c_str()) != 0) {
        error = errnoText("Cannot replace", target, errno);
        ok = false;
    }
    if (!ok)
        ::unlink(temp.c_str());
    return ok;
}

bool waitForExit(int pid, int timeoutMs)
{
    if (pid <= 0)
        return true;
    int fd = int(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0)
        return true; // already gone, or no such process
    timespec start {};
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    bool ended = false;
    for (;;) {
        timespec now {};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        long elapsed = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
        if (elapsed >= timeoutMs)
            break;
        pollfd p { fd, POLLIN, 0 };
        int r = ::poll(&p, 1, int(timeoutMs - elapsed));
        if (r > 0) {
            ended = true;
            break;
        }
        if (r < 0 && errno != EINTR)
            break;
    }
    ::close(fd);
    return ended;
}

} // namespace updfile
