#pragma once

// The one way to open a file of the teacher's folder or a file a source
// names: only a regular file of a sane size for its kind is opened, opening
// never blocks, and what is read comes through the descriptor that was
// checked (never the path again: the entry may be replaced meanwhile). A
// FIFO would block open() until a writer comes, a device or /proc file
// never ends, a directory or a huge sparse file makes a whole-file read take
// all memory. Header-only: the program and the libobs modules share it.

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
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
