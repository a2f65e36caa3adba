/*
 * Keeps the state that passes between the programs of an update as small text records in the
 * "downloads" folder, and finishes an installation that was interrupted. writePendingInstall lists
 * staged files with sizes and digests; completePendingInstall locks that record, checks the
 * version step and every staged file, and only then copies them over their targets and removes the
 * record. Two further records tell updateHeldOff which step not to try for a while. Locks order
 * the processes: an exclusive one on the record for installing, a shared one on the folder against
 * cleaning.
 */
#include "handoff.h"

#include "fileops.h"
#include "elfsection.h"
#include "semver/semver.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace updfile {

const char *const pendingRecordName = "pending-install";
const char *const assistantLogName = "updassa.log";
const char *const failedUpdateName = "failed-update";
const char *const handOverName = "handed-over";
const char *const versionCarrierName = "vexa";
// holds ignores a record while its end lies further ahead than these 86400 seconds, as it may
// after the clock was set back.
const long long longestHoldOffSeconds = 24 * 3600;

namespace {

// Version 1 records carried no digests: they cannot be checked and are dropped.
const char recordHeader[] = "zenta-pending-install 2";
// The first line of a record must equal its header exactly, which keeps one kind of record from
// being read as another.
const char failedHeader[] = "zenta-failed-update 1";
const char handOverHeader[] = "zenta-hand-over 1";
constexpr size_t recordLimit = 1 << 20;
constexpr size_t logLimit = 64 * 1024;

// Tabs separate fields and newlines separate lines in the records, so neither may appear raw in a
// value. The backslash is escaped too, which lets unescaped tell a tab from a backslash followed
// by "t".
std::string escaped(const std::string &text)
{
    std::string out;
    for (char c : text) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\t')
            out += "\\t";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

// Returns false for a backslash at the end or before an unknown character; `out` then holds the
// part decoded so far. `out` must not be `text` itself, since it is cleared first.
bool unescaped(const std::string &text, std::string &out)
{
    out.clear();
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out += text[i];
            continue;
        }
        if (++i == text.size())
            return false;
        if (text[i] == '\\')
            out += '\\';
        else if (text[i] == 't')
            out += '\t';
        else if (text[i] == 'n')
            out += '\n';
        else
            return false;
    }
    return true;
}

// Gives at least one part and keeps empty ones: "a\n" split at the newline gives "a" and "", which
// is why parseRecord drops an empty last line.
std::vector<std::string> split(const std::string &text, char separator)
{
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t at = text.find(separator, start);
        parts.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos)
            return parts;
        start = at + 1;
    }
}

bool writeAll(int fd, const std::string &data)
{
    const char *p = data.data();
    size_t left = data.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        p += n;
        left -= size_t(n);
    }
    return true;
}

// Reads from the current position; a read error ends it like the end of the file. Without
// `keepTail` it stops after the buffer that passes `limit`, so the result can be up to 8192 bytes
// longer than `limit`. With it the last `limit` bytes stay: of 70000 bytes and a limit of 65536,
// the first 4464 go.
std::string readAll(int fd, size_t limit, bool keepTail)
{
    std::string data;
    char buffer[8192];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        data.append(buffer, size_t(n));
        if (data.size() > limit) {
            if (!keepTail)
                break;
            data.erase(0, data.size() - limit);
        }
    }
    return data;
}

Fd openInstall(const std::string &installDir)
{
    return Fd(::open(installDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// One line that does not fit rejects the whole record, so a damaged list is not installed in part.
// `files` is appended to, and `version` keeps its value when no version line exists, so callers
// pass both empty. Targets are not checked here; completePendingInstall runs them through
// resolveTarget.
bool parseRecord(const std::string &text, std::string &version, std::vector<PendingFile> &files)
{
    std::vector<std::string> lines = split(text, '\n');
    if (lines.empty() || lines[0] != recordHeader)
        return false;
    if (!lines.empty() && lines.back().empty())
        lines.pop_back();
    for (size_t i = 1; i < lines.size(); ++i) {
        const std::vector<std::string> fields = split(lines[i], '\t');
        if (fields.size() == 2 && fields[0] == "version") {
            if (!unescaped(fields[1], version))
                return false;
        } else if (fields.size() == 5 && fields[0] == "file") {
            PendingFile file;
            if (!unescaped(fields[1], file.staged) || !unescaped(fields[2], file.target))
                return false;
            if (!isPlainRelative(file.staged) || file.staged.rfind("downloads/", 0) != 0)
                return false;
            // errno is cleared because strtoll reports overflow through it, and `*end` catches
            // trailing text such as "12x". The digest must have the form that Sha1::hex gives,
            // since the two are later compared as text.
            char *end = nullptr;
            errno = 0;
            file.size = std::strtoll(fields[3].c_str(), &end, 10);
            if (fields[3].empty() || *end || errno || file.size < 0 || fields[4].size() != 40
                || fields[4].find_first_not_of("0123456789abcdef") != std::string::npos)
                return false;
            file.sha1 = fields[4];
            files.push_back(file);
        } else {
            return false;
        }
    }
    return !files.empty();
}

// Matches the names that replaceFileFrom makes. In ".vexa.new-Ab12Cd", 16 characters long, the
// suffix starts at index 5. NAME needs at least one character, hence the minimum length of 13.
bool isStaleTemporaryName(const char *name)
{
    const size_t length = std::strlen(name);
    // "." + NAME + ".new-" + six characters of mkstemp
    if (length < 1 + 1 + 5 + 6 || name[0] != '.')
        return false;
    const char *suffix = name + length - 11;
    if (std::strncmp(suffix, ".new-", 5) != 0)
        return false;
    for (int i = 5; i < 11; ++i)
        if (!std::isalnum(static_cast<unsigned char>(suffix[i])))
            return false;
    return true;
}

// Removes the temporary file `name` of `dirFd` when no writer holds it.
bool removeOwnerless(int dirFd, const char *name)
{
    // The lock attempt does not wait: a held lock means that a writer is still at work. If this
    // side gets the lock before the creator does, lockAsOwner finds a link count of 0 and the
    // creator makes another file.
    Fd file(::openat(dirFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat opened {};
    if (!file.valid() || ::fstat(file.get(), &opened) != 0 || !S_ISREG(opened.st_mode)
        || ::flock(file.get(), LOCK_EX | LOCK_NB) != 0)
        return false;
    // Still the file that was locked under that name (not renamed away and
    // replaced meanwhile).
    struct stat named {};
    if (::fstatat(dirFd, name, &named, AT_SYMLINK_NOFOLLOW) != 0 || named.st_ino != opened.st_ino
        || named.st_dev != opened.st_dev)
        return false;
    return ::unlinkat(dirFd, name, 0) == 0;
}

// Goes through the folder tree without following links, at most 64 levels below the start, and
// returns how many files it removed. Names are collected before anything is removed, so readdir
// does not see the folder change under it. "downloads" is skipped at the top only.
int removeStaleIn(int dirFd, bool top, int depth)
{
    if (depth > 64)
        return 0;
    // fdopendir takes over its descriptor, so it gets a duplicate and `dirFd` stays usable for the
    // calls below. Both share one read position, which is why the listing is rewound.
    Fd copy(::fcntl(dirFd, F_DUPFD_CLOEXEC, 0));
    DIR *listing = copy.valid() ? ::fdopendir(copy.get()) : nullptr;
    if (!listing)
        return 0;
    copy.release();
    ::rewinddir(listing);
    std::vector<std::string> folders;
    std::vector<std::string> stale;
    while (dirent *entry = ::readdir(listing)) {
        const char *name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
            continue;
        if (top && std::strcmp(name, "downloads") == 0)
            continue;
        struct stat st {};
        if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (S_ISDIR(st.st_mode))
            folders.push_back(name);
        else if (S_ISREG(st.st_mode) && isStaleTemporaryName(name))
            stale.push_back(name);
    }
    int removed = 0;
    for (const std::string &name : stale)
        if (removeOwnerless(dirFd, name.c_str()))
            ++removed;
    for (const std::string &name : folders) {
        Fd folder(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (folder.valid())
            removed += removeStaleIn(folder.get(), false, depth + 1);
    }
    ::closedir(listing);
    return removed;
}

// The version a copy of the studio carries (its embedded version), read
// through the open file `fd`; false when it carries none.
bool carriedVersion(int fd, semver::version &version)
{
    // Going through /proc/self/fd reads the very file that is open, whatever its name stands for
    // by now.
    const auto text = zenta::readProductVersionText("/proc/self/fd/" + std::to_string(fd));
    return text && version.try_parse(*text);
}

// True when the staged copy of the version carrier, open as `fd`, carries
// the step's version `version`.
bool carriesStep(int fd, const std::string &version, std::string &why)
{
    semver::version step;
    semver::version carried;
    if (!step.try_parse(version) || !carriedVersion(fd, carried)) {
        why = "The downloaded copy of \"" + std::string(versionCarrierName) + "\" carries no version";
        return false;
    }
    if (carried != step) {
        why = "The interrupted update to " + version + " carries " + versionCarrierName + " " + carried.to_string();
        return false;
    }
    return true;
}

// True when the step `version` of a record may still be completed: its last
// file is the version carrier, whose staged copy carries that version, and
// it is newer than the version the installed program itself carries (never
// what a record says). Completing any other would take the installation
// back or repeat a step. An installed version that cannot be read does not
// stop the step (which brings a readable one).
bool stepIsAhead(int installFd, const std::string &installDir, const std::string &version,
                 const std::vector<PendingFile> &files, std::string &why)
{
    semver::version step;
    if (!step.try_parse(version)) {
        why = "The record of the interrupted update names no version";
        return false;
    }
    // Because the carrier is copied last, a process that dies midway leaves the old version
    // readable. The step then still counts as ahead, and the next run can go through the whole
    // list again.
    if (files.empty() || files.back().target != versionCarrierName) {
        why = "The record of the interrupted update to " + version + " does not end with " + versionCarrierName;
        return false;
    }
    const Fd carrier = openBelow(installFd, files.back().staged, O_RDONLY, why);
    if (!carrier.valid() || !carriesStep(carrier.get(), version, why))
        return false;
    semver::version installed;
    const auto text = zenta::readProductVersionText(installDir + "/" + versionCarrierName);
    // An equal version is refused as well: with 2.5.0 installed, a step to 2.5.0 is turned down
    // and one to 2.6.0 goes on.
    if (text && installed.try_parse(*text) && !(installed < step)) {
        why = "The interrupted update to " + version + " is not newer than the installed " + installed.to_string();
        return false;
    }
    return true;
}

// The identity of a staged copy as it was checked: the same file, unchanged
// since (a change of its data or of its inode changes ctime).
struct Checked {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    struct timespec changed {};
};

Checked identityOf(const struct stat &st)
{
    return Checked{st.st_dev, st.st_ino, st.st_size, st.st_ctim};
}

// Stands in for hashing a second time just before the copy, which would read every staged file
// twice more than needed for spotting a change.
bool sameAs(const Checked &a, const struct stat &st)
{
    return a.device == st.st_dev && a.inode == st.st_ino && a.size == st.st_size
           && a.changed.tv_sec == st.st_ctim.tv_sec && a.changed.tv_nsec == st.st_ctim.tv_nsec;
}

// On failure errno is left for the caller: removeFinishedDownloads uses it to recognize a link or
// a file in place of the folder.
Fd openDownloads(int installFd)
{
    return Fd(::openat(installFd, "downloads", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// The record of the download folder `downloads` as an open regular file, or
// invalid. Anything else of that name is removed (`removed` set): a folder or
// FIFO there must not block cleaning or completion.
Fd openRecord(int downloads, bool &removed)
{
    removed = false;
    Fd record(::openat(downloads, pendingRecordName, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    // A regular file is returned open, and a missing one gives an invalid Fd with `removed` false.
    // Other results lead to the removal, and `removed` says whether that worked.
    if (record.valid() ? ::fstat(record.get(), &st) == 0 && S_ISREG(st.st_mode) : errno == ENOENT)
        return record;
    removed = removeAt(downloads, pendingRecordName);
    return Fd();
}

// The download folder as a folder of ours, made when missing.
Fd ownDownloads(const std::string &installDir, std::string &error)
{
    Fd install = openInstall(installDir);
    if (!install.valid()) {
        error = "Cannot open the installation folder \"" + installDir + "\": " + std::strerror(errno);
        return Fd();
    }
    return ownFolderAt(install.get(), "downloads", error);
}

std::string readSmallFile(int dirFd, const char *name, size_t limit)
{
    Fd file(::openat(dirFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!file.valid() || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return {};
    return readAll(file.get(), limit, false);
}

// Readers see the old record or the whole new one: the text goes to NAME.part, is synced, and is
// then renamed over `name`. A leftover .part is removed first, because O_EXCL would fail on it.
// The sync of the folder is there to put the rename itself on the disk.
bool writeFileAt(int dirFd, const char *name, const std::string &text, std::string &error)
{
    const std::string temp = std::string(name) + ".part";
    removeAt(dirFd, temp);
    Fd out(::openat(dirFd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out.valid() || !writeAll(out.get(), text) || ::fsync(out.get()) != 0
        || ::renameat(dirFd, temp.c_str(), dirFd, name) != 0) {
        const int err = errno;
        error = std::string("Cannot write \"") + name + "\": " + std::strerror(err);
        ::unlinkat(dirFd, temp.c_str(), 0);
        errno = err;
        return false;
    }
    ::fsync(dirFd);
    return true;
}

} // namespace

bool isReservedName(const std::string &name)
{
    return name == assistantLogName || name == "downloads" || name == pendingRecordName;
}

// `files` must end with the version carrier and name the staged copies as paths below
// "downloads/", or the record is dropped when it is completed. The order of `files` is also the
// order in which they are installed.
bool writePendingInstall(const std::string &installDir, const std::string &version,
                         const std::vector<PendingFile> &files, std::string &error)
{
    Fd downloads = ownDownloads(installDir, error);
    if (!downloads.valid())
        return false;
    std::string text = std::string(recordHeader) + "\nversion\t" + escaped(version) + "\n";
    for (const PendingFile &file : files)
        text += "file\t" + escaped(file.staged) + "\t" + escaped(file.target) + "\t" + std::to_string(file.size)
                + "\t" + file.sha1 + "\n";
    if (!writeFileAt(downloads.get(), pendingRecordName, text, error)) {
        error = "Cannot write the record of the update: " + error;
        return false;
    }
    return true;
}

// Looks only for a regular file of that name; the record may still turn out unreadable or outdated
// when completePendingInstall opens it.
bool hasPendingInstall(const std::string &installDir)
{
    Fd install = openInstall(installDir);
    Fd downloads = install.valid() ? openDownloads(install.get()) : Fd();
    struct stat st {};
    return downloads.valid() && ::fstatat(downloads.get(), pendingRecordName, &st, AT_SYMLINK_NOFOLLOW) == 0
           && S_ISREG(st.st_mode);
}

// `staged` is compared as text and has to include "downloads/". `target` may be null, and is set
// only when the result is true.
bool pendingInstallLists(const std::string &installDir, const std::string &staged, std::string *target)
{
    Fd install = openInstall(installDir);
    Fd downloads = install.valid() ? openDownloads(install.get()) : Fd();
    if (!downloads.valid())
        return false;
    std::string version;
    std::vector<PendingFile> files;
    if (!parseRecord(readSmallFile(downloads.get(), pendingRecordName, recordLimit), version, files))
        return false;
    for (const PendingFile &file : files) {
        if (file.staged == staged) {
            if (target)
                *target = file.target;
            return true;
        }
    }
    return false;
}

// Works in two passes: the first checks every file without changing a target, the second copies.
// Nothing is returned when no record could be opened and locked, Dropped when the record was
// refused before a copy began, Failed when the copying broke off. `version` is set once the record
// has been parsed, `cause` only with Failed.
Completion completePendingInstall(const std::string &installDir, std::string &error, std::string *version,
                                  int *cause)
{
    Fd install = openInstall(installDir);
    if (!install.valid())
        return Completion::Nothing;
    Fd downloads = openDownloads(install.get());
    if (!downloads.valid())
        return Completion::Nothing;
    bool removed = false;
    Fd record = openRecord(downloads.get(), removed);
    if (removed) {
        error = "The record of the interrupted update is no file";
        return Completion::Dropped;
    }
    if (!record.valid())
        return Completion::Nothing;
    // One process installs; the others wait here and then find the record gone.
    while (::flock(record.get(), LOCK_EX) != 0) {
        if (errno != EINTR) {
            error = std::string("Cannot lock the record of the update: ") + std::strerror(errno);
            return Completion::Nothing;
        }
    }
    struct stat st {};
    // A link count of 0 means that the process that held the lock has dealt with the record and
    // unlinked it.
    if (::fstat(record.get(), &st) != 0 || st.st_nlink == 0)
        return Completion::Nothing;

    // The returns below go through here, and the record goes even on failure, so the same one is
    // not tried again. The lock is still held during the unlink; a process waiting for it then
    // sees the link count of 0.
    auto finish = [&](Completion result, const std::string &why) {
        error = why;
        ::unlinkat(downloads.get(), pendingRecordName, 0);
        ::fsync(downloads.get());
        return result;
    };

    std::string stepVersion;
    std::vector<PendingFile> files;
    if (!parseRecord(readAll(record.get(), recordLimit, false), stepVersion, files))
        return finish(Completion::Dropped, "The record of the interrupted update is unreadable");
    if (version)
        *version = stepVersion;
    std::string why;
    if (!stepIsAhead(install.get(), installDir, stepVersion, files, why))
        return finish(Completion::Dropped, why);

    // Everything must still be there, as it was downloaded, before anything
    // is installed; the copy of the version carrier must carry the step's
    // version. One file is open at a time, however many the record lists.
    std::vector<Checked> checked;
    std::vector<std::string> targets;
    for (const PendingFile &file : files) {
        std::string why;
        Fd source = openBelow(install.get(), file.staged, O_RDONLY, why);
        if (!source.valid())
            return finish(Completion::Dropped, "The downloaded copy of \"" + file.target + "\" is gone: " + why);
        long long size = 0;
        std::string sha1;
        struct stat sourceStat {};
        // `sourceStat` is taken before the hashing, so a change made while the file is being read
        // also shows up in the later comparison by sameAs.
        if (::fstat(source.get(), &sourceStat) != 0 || !S_ISREG(sourceStat.st_mode)
            || !digestOf(source.get(), size, sha1) || size != file.size || sha1 != file.sha1)
            return finish(Completion::Dropped,
                          "The downloaded copy of \"" + file.target + "\" is not what was downloaded");
        // Comparing addresses picks out the last entry, which stepIsAhead has found to be the
        // version carrier. It is tested again because the file has been opened anew since.
        if (&file == &files.back() && !carriesStep(source.get(), stepVersion, why))
            return finish(Completion::Dropped, why);
        std::string target;
        if (!resolveTarget(installDir, file.target, target, why))
            return finish(Completion::Dropped, why);
        struct stat targetStat {};
        // replaceFileFrom refuses a folder too, but by then earlier files in the list would have
        // been replaced.
        if (::lstat(target.c_str(), &targetStat) == 0 && S_ISDIR(targetStat.st_mode))
            return finish(Completion::Dropped, "The target \"" + file.target + "\" is a folder");
        checked.push_back(identityOf(sourceStat));
        targets.push_back(target);
    }
    for (size_t i = 0; i < files.size(); ++i) {
        std::string why;
        Fd source = openBelow(install.get(), files[i].staged, O_RDONLY, why);
        struct stat sourceStat {};
        // Time has passed since the check, so each copy is opened again and must be the same
        // unchanged file. ESTALE marks a changed copy, as opposed to one that could not be opened.
        // Files before this one stay replaced.
        if (!source.valid() || ::fstat(source.get(), &sourceStat) != 0 || !sameAs(checked[i], sourceStat)) {
            if (cause)
                *cause = source.valid() ? ESTALE : errno;
            return finish(Completion::Failed,
                          "The downloaded copy of \"" + files[i].target + "\" changed while it was installed");
        }
        if (!replaceFileFrom(source.get(), files[i].staged, targets[i], why)) {
            if (cause)
                *cause = errno;
            return finish(Completion::Failed, "Cannot copy \"" + files[i].target + "\": " + why);
        }
    }
    return finish(Completion::Completed, std::string());
}

// True only when a readable record was turned down by stepIsAhead and its removal was attempted. A
// record that cannot be parsed is left for completePendingInstall, which drops it with a message.
// Waiting for the lock keeps a record from being pulled away while another process installs from
// it.
bool dropOutdatedPendingInstall(const std::string &installDir)
{
    Fd install = openInstall(installDir);
    Fd downloads = install.valid() ? openDownloads(install.get()) : Fd();
    if (!downloads.valid())
        return false;
    bool removed = false;
    Fd record = openRecord(downloads.get(), removed);
    if (!record.valid())
        return false;
    while (::flock(record.get(), LOCK_EX) != 0)
        if (errno != EINTR)
            return false;
    struct stat st {};
    if (::fstat(record.get(), &st) != 0 || st.st_nlink == 0)
        return false;
    std::string stepVersion;
    std::vector<PendingFile> files;
    std::string why;
    if (!parseRecord(readAll(record.get(), recordLimit, false), stepVersion, files)
        || stepIsAhead(install.get(), installDir, stepVersion, files, why))
        return false;
    ::unlinkat(downloads.get(), pendingRecordName, 0);
    ::fsync(downloads.get());
    return true;
}

// A log that cannot be opened or is no regular file is skipped without telling the caller.
// O_NONBLOCK makes the open of a FIFO without a reader fail instead of hanging.
void appendAssistantLog(const std::string &installDir, const std::string &message)
{
    Fd log(::open((installDir + "/" + assistantLogName).c_str(),
                  O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
    struct stat st {};
    if (!log.valid() || ::fstat(log.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return;
    char stamp[32] = {};
    const time_t now = ::time(nullptr);
    struct tm local {};
    ::localtime_r(&now, &local);
    ::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    writeAll(log.get(), std::string(stamp) + " updassa: " + message + "\n");
}

// Reads the log and then deletes it, so a second call gives an empty text unless more was
// appended. At most the last 65536 bytes are returned.
std::string takeAssistantLog(const std::string &installDir)
{
    const std::string path = installDir + "/" + assistantLogName;
    Fd log(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    // Kept at once, before later calls change errno. A link gives ELOOP and a socket ENXIO: such
    // an entry is not read but is still unlinked, so that appendAssistantLog can create a log
    // there.
    const int openError = errno;
    std::string text;
    struct stat st {};
    if (log.valid() && ::fstat(log.get(), &st) == 0 && S_ISREG(st.st_mode))
        text = readAll(log.get(), logLimit, true);
    if (log.valid() || openError == ELOOP || openError == ENXIO)
        ::unlink(path.c_str());
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return text;
}

// The shared lock lasts as long as the returned Fd is open, and several processes may hold it
// together. Meanwhile removeFinishedDownloads fails to get its exclusive lock and leaves the
// folder alone. The result is invalid when the folder does not exist.
Fd holdDownloads(const std::string &installDir)
{
    Fd install = openInstall(installDir);
    Fd downloads = install.valid() ? openDownloads(install.get()) : Fd();
    if (downloads.valid())
        while (::flock(downloads.get(), LOCK_SH) != 0)
            if (errno != EINTR)
                return Fd();
    return downloads;
}

// The order matters: first the lock, which shows that no holder is left, then the record, whose
// staged files are needed while it exists, and only then the removal. The folder itself remains.
bool removeFinishedDownloads(const std::string &installDir)
{
    Fd install = openInstall(installDir);
    if (!install.valid())
        return false;
    Fd downloads = openDownloads(install.get());
    if (!downloads.valid()) {
        if (errno == ELOOP || errno == ENOTDIR)
            ::unlinkat(install.get(), "downloads", 0); // a link or a file, never followed
        return false;
    }
    if (::flock(downloads.get(), LOCK_EX | LOCK_NB) != 0)
        return false; // a running updora or updassa still uses it
    bool removedRecord = false;
    if (openRecord(downloads.get(), removedRecord).valid())
        return false;
    // The duplicate shares the lock with `downloads`, so closing the listing does not release it
    // and it lasts through the removal.
    Fd copy(::fcntl(downloads.get(), F_DUPFD_CLOEXEC, 0));
    DIR *listing = copy.valid() ? ::fdopendir(copy.get()) : nullptr;
    if (!listing)
        return false;
    copy.release();
    std::vector<std::string> names;
    while (dirent *entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        // The hold-off records must outlast the cleaning, or updateHeldOff would no longer know of
        // them.
        if (name != "." && name != ".." && name != failedUpdateName && name != handOverName)
            names.push_back(name);
    }
    ::closedir(listing);
    bool ok = true;
    for (const std::string &name : names)
        ok = removeAt(downloads.get(), name) && ok;
    return ok;
}

int removeStaleTemporaries(const std::string &installDir)
{
    Fd install = openInstall(installDir);
    return install.valid() ? removeStaleIn(install.get(), true, 0) : 0;
}

namespace {

// What a hold-off record may name: a concrete latest version (anything else
// would hold off every release), and a concrete installed version or "*"
// for one that could not be read.
bool isConcreteVersion(const std::string &text)
{
    semver::version version;
    return version.try_parse(text);
}

bool namesVersions(const std::string &installed, const std::string &latest)
{
    return (installed == "*" || isConcreteVersion(installed)) && isConcreteVersion(latest);
}

// `recorded` ("*": any) names the version `actual`.
bool sameVersion(const std::string &recorded, const std::string &actual)
{
    semver::version left;
    semver::version right;
    // Compared as parsed versions, not as text; an `actual` that does not parse matches only "*".
    return recorded == "*" || (left.try_parse(recorded) && right.try_parse(actual) && left == right);
}

bool writeHoldRecord(const std::string &installDir, const char *name, const char *header, const std::string &installed,
                     const std::string &latest, long long until, std::string &error)
{
    // Checked before writing, because readHoldRecord would remove such a record instead of using
    // it.
    if (!namesVersions(installed, latest)) {
        error = std::string("Cannot write \"") + name + "\": \"" + installed + "\" to \"" + latest
                + "\" names no version to hold off";
        errno = EINVAL;
        return false;
    }
    Fd downloads = ownDownloads(installDir, error);
    if (!downloads.valid())
        return false;
    const std::string text = std::string(header) + "\ninstalled\t" + escaped(installed) + "\nlatest\t"
                             + escaped(latest) + "\nuntil\t" + std::to_string(until) + "\n";
    return writeFileAt(downloads.get(), name, text, error);
}

struct HoldRecord {
    std::string installed;
    std::string latest;
    long long until = 0;
};

void removeRecordAt(const std::string &installDir, const char *name)
{
    Fd install = openInstall(installDir);
    Fd downloads = install.valid() ? openDownloads(install.get()) : Fd();
    if (downloads.valid())
        removeAt(downloads.get(), name);
}

// A record that names no concrete latest version (as an older updora wrote
// "*") is removed and holds nothing.
bool readHoldRecord(const std::string &installDir, const char *name, const char *header, HoldRecord &record)
{
    Fd install = openInstall(installDir);
    Fd downloads = install.valid() ? openDownloads(install.get()) : Fd();
    if (!downloads.valid())
        return false;
    std::vector<std::string> lines = split(readSmallFile(downloads.get(), name, 4096), '\n');
    if (lines.size() < 4 || lines[0] != header)
        return false;
    bool haveUntil = false;
    // Fields may come in any order, and lines without exactly one tab, such as the empty last one,
    // are passed over. A bad escape is not reported here; it leaves cut text for the version check
    // below.
    for (size_t i = 1; i < lines.size(); ++i) {
        const std::vector<std::string> fields = split(lines[i], '\t');
        if (fields.size() != 2)
            continue;
        if (fields[0] == "installed")
            unescaped(fields[1], record.installed);
        else if (fields[0] == "latest")
            unescaped(fields[1], record.latest);
        else if (fields[0] == "until") {
            char *end = nullptr;
            errno = 0;
            record.until = std::strtoll(fields[1].c_str(), &end, 10);
            haveUntil = !fields[1].empty() && !*end && !errno;
        }
    }
    if (!namesVersions(record.installed, record.latest)) {
        removeAt(downloads.get(), name);
        return false;
    }
    // With good versions but a missing or malformed `until`, the record holds nothing yet stays in
    // place.
    return haveUntil;
}

// Applies to the recorded latest version only: a record for 2.5.0 does not hold off 2.6.0. An
// `until` of 4600 holds at 1000 and no longer at 4600; an `until` of 90000 does not hold at 1000,
// as 89000 exceeds 86400.
bool holds(const HoldRecord &record, const std::string &installed, const std::string &latest, long long now)
{
    return sameVersion(record.installed, installed) && sameVersion(record.latest, latest) && now < record.until
           && record.until - now <= longestHoldOffSeconds;
}

} // namespace

// Failed updates and hand-overs have files of their own, so one record can be removed without
// touching the other.
bool recordFailedUpdate(const std::string &installDir, const std::string &installed, const std::string &latest,
                        long long until, std::string &error)
{
    return writeHoldRecord(installDir, failedUpdateName, failedHeader, installed, latest, until, error);
}

void removeFailedUpdate(const std::string &installDir)
{
    removeRecordAt(installDir, failedUpdateName);
}

bool recordHandOver(const std::string &installDir, const std::string &installed, const std::string &latest,
                    long long until, std::string &error)
{
    return writeHoldRecord(installDir, handOverName, handOverHeader, installed, latest, until, error);
}

// `installed` goes in and out: empty accepts any record, and on success both strings take the
// record's values, so `installed` can come back as "*". `until` must be readable but is not
// compared with the clock, so an expired record still counts.
bool handedOverFor(const std::string &installDir, std::string &installed, std::string &latest)
{
    HoldRecord record;
    if (!readHoldRecord(installDir, handOverName, handOverHeader, record)
        || (!installed.empty() && record.installed != "*" && !sameVersion(record.installed, installed)))
        return false;
    installed = record.installed;
    latest = record.latest;
    return true;
}

void removeHandOver(const std::string &installDir)
{
    removeRecordAt(installDir, handOverName);
}

// Either record is enough. The query can change the folder, as readHoldRecord removes a record
// that names no versions.
bool updateHeldOff(const std::string &installDir, const std::string &installed, const std::string &latest,
                   long long now)
{
    HoldRecord failed;
    HoldRecord handedOver;
    return (readHoldRecord(installDir, failedUpdateName, failedHeader, failed)
            && holds(failed, installed, latest, now))
           || (readHoldRecord(installDir, handOverName, handOverHeader, handedOver)
               && holds(handedOver, installed, latest, now));
}

} // namespace updfile
