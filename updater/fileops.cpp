/*
 * Wraps POSIX file and process calls into steps that replace files whole and walk folders without
 * following links. The file operations report failure by their return value, with the cause in
 * `error`, in errno or in both. replaceFileFrom fills and syncs a temporary file beside the target
 * and renames it over the target; moveFile tries a plain rename first and falls back on that copy.
 * openBelow, ownFolderAt and removeAt go down from an open folder one component at a time.
 * BackgroundSync shares its queue and flags between the caller and one worker thread under a
 * mutex.
 */
#include "fileops.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include <openssl/evp.h>

namespace updfile {
namespace {

// `err` is passed in rather than read from errno here, because building the strings may change
// errno.
std::string errnoText(const char *what, const std::string &path, int err)
{
    return std::string(what) + " \"" + path + "\": " + std::strerror(err);
}

// Repeats write because one call may take only part: with 60 of 100 bytes written, the next call
// starts at byte 60 with 40 left. On failure errno is that of the write.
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

// Works on the text alone: "a/b" gives "a", "/a" gives "/", and "a" gives ".", so the result can
// be opened or joined with a name.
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

// Keeps empty components, on which isPlainRelative relies to refuse doubled and trailing slashes:
// "a//b" gives "a", "", "b", and "a/" gives "a", "". The `<=` in the loop is what yields an empty
// last part.
std::vector<std::string> componentsOf(const std::string &relative)
{
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= relative.size()) {
        size_t slash = relative.find('/', start);
        if (slash == std::string::npos)
            slash = relative.size();
        parts.push_back(relative.substr(start, slash - start));
        start = slash + 1;
    }
    return parts;
}

// The mode a replacement of `target` gets: the existing file's, or `mode`
// for a new one. False when the target is a folder.
bool keepTargetMode(const std::string &target, mode_t &mode, std::string &error)
{
    struct stat targetStat {};
    if (::lstat(target.c_str(), &targetStat) != 0)
        return true;
    if (S_ISDIR(targetStat.st_mode)) {
        error = "Target is a folder \"" + target + "\"";
        errno = EISDIR;
        return false;
    }
    // Here stat follows a link, unlike the lstat above: a link to a regular file passes on that
    // file's mode, while a dangling link leaves `mode` alone. A source of 0644 over a target of
    // 0755 gives 0755.
    struct stat followed {};
    if (::stat(target.c_str(), &followed) == 0 && S_ISREG(followed.st_mode))
        mode = followed.st_mode & 07777;
    return true;
}

int openFolderNoFollow(int dirFd, const std::string &name)
{
    return ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

} // namespace

// Throws when the context or the algorithm cannot be had, so an object that exists is ready for
// add; digestOf passes the exception on.
Sha1::Sha1() : context_(EVP_MD_CTX_new(), EVP_MD_CTX_free)
{
    if (!context_ || EVP_DigestInit_ex(context_.get(), EVP_sha1(), nullptr) != 1)
        throw std::runtime_error("SHA-1 is not available");
}

void Sha1::add(const char *data, size_t size)
{
    EVP_DigestUpdate(context_.get(), data, size);
}

// Turns each byte into two digits, high half first: 0xa7 becomes "a7". The 20 bytes of SHA-1 give
// 40 characters, the length that parseRecord in handoff.cpp asks for.
std::string Sha1::hex()
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context_.get(), digest, &length);
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        text += digits[digest[i] >> 4];
        text += digits[digest[i] & 15];
    }
    return text;
}

// The flag is set under the mutex so that the worker cannot miss it between testing its condition
// and going to sleep. The join must come before the members are destroyed, because run uses them.
BackgroundSync::~BackgroundSync()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

// Call add, finish and the destructor from one thread: `thread_` is read and set outside the
// mutex. The worker starts with the first file queued.
void BackgroundSync::add(size_t index, Fd fd)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (waiting_.size() >= maxWaiting)
            return;
        waiting_.emplace_back(index, std::move(fd));
    }
    changed_.notify_all();
    if (!thread_.joinable())
        thread_ = std::thread([this] { run(); });
}

// Closing lets the worker drain the queue, whereas stopping abandons it. `failed_` is read without
// the mutex because the worker has ended by then.
std::vector<std::pair<size_t, int>> BackgroundSync::finish()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closing_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable())
        thread_.join();
    return failed_;
}

void BackgroundSync::run()
{
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return stopping_ || closing_ || !waiting_.empty(); });
        if (stopping_ || waiting_.empty())
            return;
        auto file = std::move(waiting_.front());
        waiting_.pop_front();
        lock.unlock();
        int err = 0;
        // When fdatasync fails, close is not reached and the descriptor stays in `file`, whose
        // destructor closes it. Otherwise release gives it up before close, so it is closed once
        // even if close reports an error.
        if (::fdatasync(file.second.get()) != 0 || ::close(file.second.release()) != 0)
            err = errno;
        lock.lock();
        if (err != 0)
            failed_.emplace_back(file.first, err);
    }
}

// Reads with pread at an offset of its own, so the file position of `fd` is neither used nor
// moved. On a read error `sha1` is left as it was.
bool digestOf(int fd, long long &size, std::string &sha1)
{
    Sha1 hash;
    size = 0;
    std::vector<char> buffer(1 << 16);
    for (off_t at = 0;;) {
        const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            break;
        hash.add(buffer.data(), size_t(n));
        at += n;
        size += n;
    }
    sha1 = hash.hex();
    return true;
}

bool isDiskFull(int err)
{
    return err == ENOSPC || err == EDQUOT;
}

// Closes the descriptor held so far before taking the other's. The path walks below depend on
// this: each `current = std::move(next)` lets go of the parent folder.
Fd &Fd::operator=(Fd &&other) noexcept
{
    if (this != &other) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = other.release();
    }
    return *this;
}

Fd::~Fd()
{
    if (fd_ >= 0)
        ::close(fd_);
}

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
    // The character after the prefix must be a slash, so that "/opt/app2" is not taken to lie in
    // "/opt/app": its character at index 8 is "2".
    return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/';
}

bool isPlainRelative(const std::string &relative)
{
    // A zero byte is refused because c_str() would end the path there, and the name opened would
    // not be the one checked.
    if (relative.empty() || relative[0] == '/' || relative.find('\0') != std::string::npos)
        return false;
    for (const std::string &part : componentsOf(relative))
        if (part.empty() || part == "." || part == "..")
            return false;
    return true;
}

bool isBusy(const std::string &path)
{
    // Without O_CREAT or O_TRUNC this probe leaves the content alone. An open that fails for
    // another reason, such as a missing path, counts as not busy.
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
    if (fd >= 0) {
        ::close(fd);
        return false;
    }
    return errno == ETXTBSY;
}

unsigned modeForNewContent(const char *head, size_t size)
{
    // The literal is in two pieces because "E" is a hex digit and would otherwise be read as part
    // of the \x escape.
    if (size >= 4 && std::memcmp(head, "\x7f" "ELF", 4) == 0)
        return 0755;
    if (size >= 2 && head[0] == '#' && head[1] == '!')
        return 0755;
    return 0644;
}

unsigned modeForNewFile(const std::string &path)
{
    char head[4] = {};
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ssize_t n = fd >= 0 ? ::read(fd, head, sizeof head) : -1;
    if (fd >= 0)
        ::close(fd);
    return modeForNewContent(head, n > 0 ? size_t(n) : 0);
}

Fd ownFolderAt(int dirFd, const std::string &relative, std::string &error)
{
    if (!isPlainRelative(relative)) {
        error = "Invalid folder \"" + relative + "\"";
        return Fd();
    }
    Fd current(::fcntl(dirFd, F_DUPFD_CLOEXEC, 0));
    const uid_t self = ::geteuid();
    for (const std::string &name : componentsOf(relative)) {
        Fd next;
        // Each round tries to open the name and, on failure, creates or clears it for the next.
        // For a missing folder, round one gets ENOENT and makes it, and round two opens it. The
        // limit ends the loop when another process keeps changing the entry.
        for (int attempt = 0; attempt < 4 && !next.valid(); ++attempt) {
            next = Fd(openFolderNoFollow(current.get(), name));
            if (next.valid())
                break;
            const int err = errno;
            if (err == ENOENT) {
                if (::mkdirat(current.get(), name.c_str(), 0700) != 0 && errno != EEXIST) {
                    error = errnoText("Cannot create the folder", name, errno);
                    return Fd();
                }
            } else if (err == ELOOP || err == ENOTDIR) {
                // A link or a file where our folder belongs: never follow it,
                // put a folder of our own in its place.
                if (!removeAt(current.get(), name)) {
                    error = errnoText("Cannot remove", name, errno);
                    return Fd();
                }
            } else {
                error = errnoText("Cannot open the folder", name, err);
                return Fd();
            }
        }
        if (!next.valid()) {
            error = "Cannot create the folder \"" + name + "\"";
            return Fd();
        }
        struct stat st {};
        if (::fstat(next.get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != self) {
            error = "The folder \"" + name + "\" is not ours";
            return Fd();
        }
        // Covers a folder that existed with other bits, and one whose bits the umask cut down when
        // it was made.
        if ((st.st_mode & 07777) != 0700 && ::fchmod(next.get(), 0700) != 0) {
            error = errnoText("Cannot set the mode of", name, errno);
            return Fd();
        }
        current = std::move(next);
    }
    return current;
}

// "/a/b" tries "/a" and then "/a/b". After a failure `made` still lists the folders made up to
// then, so the caller can hand it to removeMadeFolders.
bool makeFolders(const std::string &path, std::vector<std::string> &made)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return true;
    if (path.empty() || path[0] != '/') {
        errno = EINVAL;
        return false;
    }
    for (size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
        const std::string folder = path.substr(0, end);
        if (!folder.empty() && folder.back() != '/') {
            if (::mkdir(folder.c_str(), 0777) == 0) {
                made.push_back(folder);
            } else {
                const int err = errno;
                if (err != EEXIST)
                    return false;
                if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
                    errno = ENOTDIR;
                    return false;
                }
            }
        }
        if (end == std::string::npos)
            return true;
    }
}

void removeMadeFolders(const std::vector<std::string> &made)
{
    for (auto it = made.rbegin(); it != made.rend(); ++it)
        ::rmdir(it->c_str());
}

Fd openBelow(int dirFd, const std::string &relative, int flags, std::string &error)
{
    if (!isPlainRelative(relative)) {
        error = "Invalid path \"" + relative + "\"";
        return Fd();
    }
    const std::vector<std::string> parts = componentsOf(relative);
    Fd current(::fcntl(dirFd, F_DUPFD_CLOEXEC, 0));
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        Fd next(openFolderNoFollow(current.get(), parts[i]));
        if (!next.valid()) {
            error = errnoText("Cannot open", relative, errno);
            return Fd();
        }
        current = std::move(next);
    }
    Fd last(::openat(current.get(), parts.back().c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!last.valid())
        error = errnoText("Cannot open", relative, errno);
    return last;
}

bool removeAt(int dirFd, const std::string &name)
{
    if (::unlinkat(dirFd, name.c_str(), 0) == 0 || errno == ENOENT)
        return true;
    if (errno != EISDIR && errno != EPERM)
        return false;
    Fd folder(openFolderNoFollow(dirFd, name));
    if (!folder.valid())
        return false;
    DIR *listing = ::fdopendir(folder.get());
    if (!listing)
        return false;
    folder.release(); // closed with the listing
    // Names are gathered first, since removing entries while reading the listing could make
    // readdir skip some.
    std::vector<std::string> names;
    while (dirent *entry = ::readdir(listing)) {
        const std::string child = entry->d_name;
        if (child != "." && child != "..")
            names.push_back(child);
    }
    bool ok = true;
    // The call stands before `&& ok` so that the remaining entries are still tried after one
    // fails.
    for (const std::string &child : names)
        ok = removeAt(::dirfd(listing), child) && ok;
    ::closedir(listing);
    return (::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) && ok;
}

bool replaceFileFrom(int in, const std::string &source, const std::string &target, std::string &error)
{
    struct stat sourceStat {};
    if (::fstat(in, &sourceStat) != 0 || !S_ISREG(sourceStat.st_mode)) {
        error = "Not a regular file \"" + source + "\"";
        errno = EINVAL;
        return false;
    }
    mode_t mode = sourceStat.st_mode & 07777;
    if (!keepTargetMode(target, mode, error))
        return false;

    std::string temp;
    int out = -1;
    for (int attempt = 0; attempt < 4 && out < 0; ++attempt) {
        // Built anew in each round because mkostemp overwrites the X characters. It lies in the
        // target's own folder so that the rename stays within one file system.
        // isStaleTemporaryName in handoff.cpp matches this pattern, so the two must change
        // together.
        temp = parentOf(target) + "/." + baseOf(target) + ".new-XXXXXX";
        out = ::mkostemp(temp.data(), O_CLOEXEC);
        if (out < 0) {
            const int err = errno;
            error = errnoText("Cannot create a temporary file for", target, err);
            errno = err;
            return false;
        }
        if (!lockAsOwner(out)) {
            ::close(out);
            out = -1;
        }
    }
    if (out < 0) {
        error = "Cannot create a temporary file for \"" + target + "\"";
        errno = EAGAIN;
        return false;
    }

    bool ok = true;
    bool byHand = false;
    bool copied = false;
    ::lseek(in, 0, SEEK_SET);
    // In the kernel where it can (no copy through this process); read and
    // write where it cannot.
    for (;;) {
        ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, size_t(1) << 30, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            // Falling back is allowed only while nothing has been copied: the loop below goes on
            // from the current positions and expects both files at their start.
            if (!copied && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
                byHand = true;
            } else {
                error = errnoText("Cannot copy to", temp, errno);
                ok = false;
            }
            break;
        }
        if (n == 0)
            break;
        copied = true;
    }
    if (ok && byHand) {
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
    }
    if (ok && ::fchmod(out, mode) != 0) {
        error = errnoText("Cannot set the mode of", temp, errno);
        ok = false;
    }
    // The data must reach the disk before the rename, or a crash could leave the target's name
    // with incomplete content.
    if (ok && ::fsync(out) != 0) {
        error = errnoText("Cannot write", temp, errno);
        ok = false;
    }
    // close may change errno, so the cause of an earlier failure is kept across it for the caller.
    const int beforeClose = errno;
    if (::close(out) != 0 && ok) {
        error = errnoText("Cannot write", temp, errno);
        ok = false;
    } else if (!ok) {
        errno = beforeClose;
    }
    if (ok && ::rename(temp.c_str(), target.c_str()) != 0) {
        error = errnoText("Cannot replace", target, errno);
        ok = false;
    }
    if (!ok) {
        const int err = errno;
        ::unlink(temp.c_str());
        errno = err;
    }
    return ok;
}

bool moveFile(int dirFd, const std::string &name, const std::string &target, std::string &error, bool durable)
{
    Fd in(::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat sourceStat {};
    if (!in.valid() || ::fstat(in.get(), &sourceStat) != 0 || !S_ISREG(sourceStat.st_mode)) {
        error = "Not a regular file \"" + name + "\"";
        errno = EINVAL;
        return false;
    }
    mode_t mode = sourceStat.st_mode & 07777;
    if (!keepTargetMode(target, mode, error))
        return false;
    // A rename keeps the source's inode, so the target's bits are put on the source beforehand.
    if (::fchmod(in.get(), mode) != 0) {
        error = errnoText("Cannot set the mode of", name, errno);
        return false;
    }
    if (durable && ::fdatasync(in.get()) != 0) {
        error = errnoText("Cannot write", name, errno);
        return false;
    }
    if (::renameat(dirFd, name.c_str(), AT_FDCWD, target.c_str()) == 0)
        return true;
    // EXDEV means two file systems, where rename cannot work. The copy then leaves `name` in its
    // folder.
    if (errno != EXDEV) {
        error = errnoText("Cannot replace", target, errno);
        return false;
    }
    return replaceFileFrom(in.get(), name, target, error);
}

bool resolveTarget(const std::string &installDir, const std::string &relative, std::string &target,
                   std::string &error)
{
    if (!isPlainRelative(relative) || relative == "downloads" || relative.rfind("downloads/", 0) == 0) {
        error = "target \"" + relative + "\" is not in the installation folder";
        return false;
    }
    // Only the parent is resolved, so the checks see where its links really lead. With "/opt/app"
    // and "bin/tool" the folder is "/opt/app/bin". `installDir` must be canonical for the
    // comparisons to match.
    const std::string folder = canonicalPath(installDir + "/" + parentOf(relative));
    const std::string downloads = installDir + "/downloads";
    if (folder.empty() || !isWithin(installDir, folder) || isWithin(downloads, folder)) {
        error = "target \"" + relative + "\" is not in the installation folder";
        return false;
    }
    target = folder + "/" + baseOf(relative);
    return true;
}

bool lockAsOwner(int fd)
{
    while (::flock(fd, LOCK_EX) != 0)
        if (errno != EINTR)
            return false;
    // removeOwnerless can lock and unlink the file between its creation and this lock. The link
    // count is then 0, and there would be no name left to rename.
    struct stat st {};
    return ::fstat(fd, &st) == 0 && st.st_nlink > 0;
}

bool waitForExit(int pid, int timeoutMs)
{
    if (pid <= 0)
        return true;
    // A pidfd keeps referring to this process even if its number is reused, works for processes
    // that are not children, and becomes readable when the process ends.
    int fd = int(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0)
        return true; // already gone, or no such process
    timespec start {};
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    bool ended = false;
    for (;;) {
        timespec now {};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        // The monotonic clock ignores changes of the wall clock. From 10.9 s to 12.1 s this is
        // 2000 - 800 = 1200 ms.
        long elapsed = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
        if (elapsed >= timeoutMs)
            break;
        pollfd p { fd, POLLIN, 0 };
        // Asks only for the time left, so signals do not stretch the wait: 1200 ms into 5000, the
        // next poll gets 3800.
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
