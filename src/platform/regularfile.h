#pragma once

// The one way to open a file of the teacher's folder or a file a source
// names: only a regular file of a sane size for its kind is opened, opening
// never blocks, and what is read comes through the descriptor that was
// checked (never the path again: the entry may be replaced meanwhile). A
// FIFO would block open() until a writer comes, a device or /proc file
// never ends, a directory or a huge sparse file makes a whole-file read take
// all memory. And the one way to write such a file: whole or not at all,
// never through a link. Header-only: the program and the libobs modules
// share it.

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include <fcntl.h>
#include <stdio.h>
#include <strings.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace regularfile {

enum class Verdict { Ok, Missing, NotRegular, TooLarge, Unreadable };

// For logs.
inline const char *describe(Verdict verdict)
{
    switch (verdict) {
    case Verdict::Ok:
        return "a regular file";
    case Verdict::Missing:
        return "missing";
    case Verdict::NotRegular:
        return "not a regular file";
    case Verdict::TooLarge:
        return "too large";
    case Verdict::Unreadable:
        return "unreadable";
    }
    return "unreadable";
}

// Opens path for reading when it is a regular file (links followed) of at
// most maxBytes (negative: any size). Returns the descriptor (close-on-exec,
// blocking reads) or -1, with the verdict in *verdict and the size in *size.
inline int open(const char *path, int64_t maxBytes, Verdict *verdict, int64_t *size = nullptr)
{
    Verdict ignored;
    Verdict &v = verdict ? *verdict : ignored;
    struct stat st {};
    if (!path || !*path || ::stat(path, &st) != 0) {
        v = errno == ENOENT || errno == ENOTDIR || !path || !*path ? Verdict::Missing : Verdict::Unreadable;
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        v = Verdict::NotRegular;
        return -1;
    }
    // Non-blocking, and checked again on what was opened: the entry may
    // have been replaced since the stat.
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        v = Verdict::Unreadable;
        return -1;
    }
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        v = Verdict::NotRegular;
        return -1;
    }
    if (size)
        *size = int64_t(st.st_size);
    if (maxBytes >= 0 && int64_t(st.st_size) > maxBytes) {
        ::close(fd);
        v = Verdict::TooLarge;
        return -1;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0)
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    v = Verdict::Ok;
    return fd;
}

// Whether path is usable, for telling the teacher: never to be followed by
// opening the path again (use File or read()).
inline Verdict check(const char *path, int64_t maxBytes = -1)
{
    Verdict verdict;
    const int fd = open(path, maxBytes, &verdict);
    if (fd >= 0)
        ::close(fd);
    return verdict;
}

// Reads up to `limit` bytes from the descriptor's current position.
inline bool readUpTo(int fd, std::string &out, size_t limit)
{
    out.clear();
    char buffer[65536];
    while (out.size() < limit) {
        const size_t want = std::min(sizeof buffer, limit - out.size());
        const ssize_t got = ::read(fd, buffer, want);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return false;
        if (got == 0)
            break;
        out.append(buffer, size_t(got));
    }
    return true;
}

// The whole file when it is a regular file of at most maxBytes.
inline Verdict read(const char *path, int64_t maxBytes, std::string &out)
{
    Verdict verdict;
    const int fd = open(path, maxBytes, &verdict);
    out.clear();
    if (fd < 0)
        return verdict;
    // The file may grow while it is read: never more than the bound.
    const bool ok = readUpTo(fd, out, maxBytes < 0 ? std::numeric_limits<size_t>::max() : size_t(maxBytes) + 1);
    ::close(fd);
    if (!ok)
        return Verdict::Unreadable;
    return maxBytes >= 0 && int64_t(out.size()) > maxBytes ? Verdict::TooLarge : Verdict::Ok;
}

namespace detail {

inline std::string folderOf(const std::string &path)
{
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

inline bool writeAll(int fd, const char *data, size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        data += n;
        size -= size_t(n);
    }
    return true;
}

// A name beside path that nothing has: ".<name>.<tag>-<12 hex digits>".
inline std::string newNameBeside(const std::string &path, const char *tag)
{
    unsigned char random[6] = {};
    if (::getrandom(random, sizeof random, GRND_NONBLOCK) != ssize_t(sizeof random)) {
        timespec now {};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        const uint64_t mixed = uint64_t(now.tv_nsec) ^ (uint64_t(now.tv_sec) << 20) ^ (uint64_t(::getpid()) << 40);
        for (size_t i = 0; i < sizeof random; ++i)
            random[i] = static_cast<unsigned char>(mixed >> (8 * i));
    }
    char hex[2 * sizeof random + 1];
    for (size_t i = 0; i < sizeof random; ++i)
        ::snprintf(hex + 2 * i, 3, "%02x", random[i]);
    const size_t slash = path.find_last_of('/');
    const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    return folder + "." + name + "." + tag + "-" + hex;
}

// Creates a file of a new name beside path for writing. Made anew (never a
// link or an older file of that name), with the mode a new file gets.
inline int createBeside(const std::string &path, const char *tag, std::string &name)
{
    for (int attempt = 0; attempt < 16; ++attempt) {
        name = newNameBeside(path, tag);
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
}

// Puts a rename in the folder on the disk; a folder that cannot be synced
// (some file systems refuse) keeps the rename all the same.
inline void syncFolderOf(const std::string &path)
{
    const int folder = ::open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
        ::fsync(folder);
        ::close(folder);
    }
}

// The file at path also under the name backup, path itself present
// throughout. A backup that cannot be made does not stop the write.
inline void keepAsBackup(const std::string &path, const std::string &backup, const char *tag)
{
    std::string link;
    bool linked = false;
    for (int attempt = 0; attempt < 16 && !linked; ++attempt) {
        link = newNameBeside(backup, tag);
        linked = ::link(path.c_str(), link.c_str()) == 0;
        if (!linked && errno != EEXIST)
            break;
    }
    if (linked && ::rename(link.c_str(), backup.c_str()) == 0)
        return;
    if (linked)
        ::unlink(link.c_str());
    else
        // A file system without hard links: the old file moves.
        ::rename(path.c_str(), backup.c_str());
}

} // namespace detail

// Renames the entry from (whatever it is, never followed) to `to`, never
// over another one (EEXIST).
inline bool renameWithoutReplacing(const std::string &from, const std::string &to)
{
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS)
        return false;
    // A file system without RENAME_NOREPLACE.
    struct stat st {};
    if (::lstat(to.c_str(), &st) == 0) {
        errno = EEXIST;
        return false;
    }
    return ::rename(from.c_str(), to.c_str()) == 0;
}

enum class Replace { Always, Never };

// Writes data as the whole content of path: into a new file beside it, put
// on the disk, then renamed to path. On failure (errno says why: ENOSPC for
// a full disk) what was at path stays as it was and nothing is left beside
// it. Never writes through a link: one at path is replaced itself. An
// existing file keeps its permission bits. With Replace::Never an entry at
// path is never replaced (EEXIST). With `backup`, the file that was at path
// is kept under that name as well.
inline bool writeWhole(const std::string &path, const std::string &data, Replace replace = Replace::Always,
                       const std::string &backup = std::string(), const char *tag = "tmp")
{
    std::string temp;
    const int fd = detail::createBeside(path, tag, temp);
    if (fd < 0)
        return false;
    struct stat old {};
    const bool oldFile = ::lstat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode);
    bool ok = detail::writeAll(fd, data.data(), data.size()) &&
              (!oldFile || replace == Replace::Never || ::fchmod(fd, old.st_mode & 07777) == 0) && ::fsync(fd) == 0;
    int err = errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok && replace == Replace::Never && !renameWithoutReplacing(temp, path)) {
        ok = false;
        err = errno;
    }
    if (ok && oldFile && !backup.empty())
        detail::keepAsBackup(path, backup, tag);
    if (ok && replace == Replace::Always && ::rename(temp.c_str(), path.c_str()) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok)
        ::unlink(temp.c_str());
    else
        detail::syncFolderOf(path);
    errno = err;
    return ok;
}

// Whether a media input address names a local path the way FFmpeg takes
// it: no scheme at all, or "file:". Such an address is a local file and
// goes through this door; the path goes to `path`.
inline bool localPathOf(const std::string &address, std::string &path)
{
    const size_t scheme =
        address.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.");
    if (scheme == std::string::npos || scheme == 0 || address[scheme] != ':') {
        path = address;
        return !address.empty();
    }
    if (strncasecmp(address.c_str(), "file:", 5) == 0) {
        path = address.substr(5);
        return !path.empty();
    }
    return false;
}

// A checked file, open for reading; closed with the object.
class File {
public:
    File() = default;
    File(const char *path, int64_t maxBytes) { fd_ = regularfile::open(path, maxBytes, &verdict_, &size_); }
    File(const File &) = delete;
    File &operator=(const File &) = delete;
    File(File &&other) noexcept { *this = std::move(other); }
    File &operator=(File &&other) noexcept
    {
        if (this != &other) {
            close();
            fd_ = std::exchange(other.fd_, -1);
            verdict_ = other.verdict_;
            size_ = other.size_;
        }
        return *this;
    }
    ~File() { close(); }

    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    Verdict verdict() const { return verdict_; }
    int64_t size() const { return size_; }

    // A name for code that only takes a path (libobs, FFmpeg): opening it
    // opens the checked file itself, whatever the teacher's path names now.
    std::string procPath() const { return fd_ >= 0 ? "/proc/self/fd/" + std::to_string(fd_) : std::string(); }

    void close()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
    Verdict verdict_ = Verdict::Missing;
    int64_t size_ = 0;
};

} // namespace regularfile
