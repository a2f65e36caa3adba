#pragma once

// File and process helpers shared by updora, updassa and vexa: the standard
// library, POSIX and libcrypto's SHA-1.

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace updfile {

// An open file descriptor, closed with the object.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd &&other) noexcept : fd_(other.release()) {}
    Fd &operator=(Fd &&other) noexcept;
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd();

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release()
    {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_ = -1;
};

// SHA-1 of data fed piece by piece.
class Sha1 {
public:
    Sha1();
    void add(const char *data, size_t size);
    // The digest in lower-case hex; ends the computation.
    std::string hex();

private:
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX *)> context_;
};

// Puts the data of finished files on the disk (fdatasync) on a thread of its
// own and closes them, so that waiting for the disk overlaps with whatever the
// caller does next instead of coming after it.
class BackgroundSync {
public:
    BackgroundSync() = default;
    // Waits for the file being synced; the others are closed unsynced.
    ~BackgroundSync();
    BackgroundSync(const BackgroundSync &) = delete;
    BackgroundSync &operator=(const BackgroundSync &) = delete;

    // Hands over the open file number `index`. When many wait already it is
    // closed at once, unsynced: the caller syncs it again anyway before
    // relying on it, this only takes the wait out of its way.
    void add(size_t index, Fd fd);
    // Waits until every file handed over is synced and closed. The files that
    // failed, each with the errno of its failure.
    std::vector<std::pair<size_t, int>> finish();

private:
    static constexpr size_t maxWaiting = 32;
    void run();

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::pair<size_t, Fd>> waiting_;
    std::vector<std::pair<size_t, int>> failed_;
    bool closing_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

// Size and SHA-1 (lower-case hex) of the open file, read from its start.
// False when it cannot be read.
bool digestOf(int fd, long long &size, std::string &sha1);

// A full disk or an exhausted quota: a cause of its own for the user.
bool isDiskFull(int err);

// The folder of the running program (its own file's folder, symbolic links
// resolved). Empty when /proc/self/exe cannot be read.
std::string ownDirectory();

// The canonical form of an existing path, or empty.
std::string canonicalPath(const std::string &path);

// True when `path` is `dir` itself or lies below it. Both must be canonical.
bool isWithin(const std::string &dir, const std::string &path);

// True when `relative` is a plain relative path: not empty, not absolute, no
// empty, "." or ".." component.
bool isPlainRelative(const std::string &relative);

// True when the existing file cannot be opened for writing because a process
// runs it (ETXTBSY): it has to be replaced after that process ends. A link is
// not followed (it is replaced, never written through).
bool isBusy(const std::string &path);

// Permission bits for a file that is new to the installation: executable when
// the content starts like a program (ELF or "#!"), otherwise 0644.
unsigned modeForNewFile(const std::string &path);
unsigned modeForNewContent(const char *head, size_t size);

// Opens the folder `relative` (one or more components) below `dirFd` as a
// real folder of this user with mode 0700, creating what is missing. A link,
// file or anything else in the way of a component is removed and replaced by
// a folder; a folder of another user is refused. Never follows a link.
Fd ownFolderAt(int dirFd, const std::string &relative, std::string &error);

// Makes the folder `path` (absolute) with whatever is missing above it, as
// "mkdir -p" does, and appends each folder it made to `made`, outermost
// first. False with errno set when one cannot be made.
bool makeFolders(const std::string &path, std::vector<std::string> &made);
// Removes the folders of `made` (as makeFolders filled it) that are empty,
// innermost first.
void removeMadeFolders(const std::vector<std::string> &made);

// Opens the existing entry `relative` below `dirFd` with `flags`, refusing a
// link in any component. Never blocks in the open (a FIFO or device is
// opened non-blocking): callers check what they got.
Fd openBelow(int dirFd, const std::string &relative, int flags, std::string &error);

// Removes the entry `name` of the folder `dirFd`, whatever it is: a folder
// with everything in it, a link itself (never what it points to). True when
// nothing of that name is left.
bool removeAt(int dirFd, const std::string &name);

// Copies the open file `sourceFd` into a temporary file in the target's folder
// and renames it over `target`, so the target is either the old or the whole
// new file. An existing target keeps its permission bits; a new one gets the
// source's. On failure the target is untouched, `error` says why and errno
// holds the cause.
//
// The temporary file (".NAME.new-XXXXXX") is locked by its writer for as long
// as it exists under that name: one whose lock is free has no owner left
// (removeStaleTemporaries).
bool replaceFileFrom(int sourceFd, const std::string &sourceName, const std::string &target, std::string &error);

// Moves the file `name` of the folder `dirFd` over `target` (rename; a copy
// when they lie on different file systems). The target keeps its permission
// bits when it exists. With `durable` its data is on the disk before it is
// renamed. On failure errno holds the cause.
bool moveFile(int dirFd, const std::string &name, const std::string &target, std::string &error,
              bool durable = false);

// The target `relative` of the installation as an absolute path whose folder
// exists and lies inside the installation (outside the download folder). The
// last component is not resolved: a link there is replaced, not followed.
bool resolveTarget(const std::string &installDir, const std::string &relative, std::string &target,
                   std::string &error);

// Locks the temporary file just created as `fd` as its owner's. False when
// it is gone already (removed as ownerless before the lock was taken): the
// caller makes another.
bool lockAsOwner(int fd);

// Waits until the process `pid` has ended, at most `timeoutMs`. Returns at once
// when no such process exists. False only on timeout.
bool waitForExit(int pid, int timeoutMs);

} // namespace updfile
