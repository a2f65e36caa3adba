#include "handoff.h"

#include "fileops.h"

#include <cctype>
#include <cerrno>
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

namespace {

const char recordHeader[] = "zenta-pending-install 1";
constexpr size_t recordLimit = 1 << 20;
constexpr size_t logLimit = 64 * 1024;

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
        } else if (fields.size() == 3 && fields[0] == "file") {
            PendingFile file;
            if (!unescaped(fields[1], file.staged) || !unescaped(fields[2], file.target))
                return false;
            if (!isPlainRelative(file.staged) || file.staged.rfind("downloads/", 0) != 0)
                return false;
            files.push_back(file);
        } else {
            return false;
        }
    }
    return !files.empty();
}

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

int removeStaleIn(int dirFd, bool top, long minimumAgeSeconds, int depth)
{
    if (depth > 64)
        return 0;
    Fd copy(::fcntl(dirFd, F_DUPFD_CLOEXEC, 0));
    DIR *listing = copy.valid() ? ::fdopendir(copy.get()) : nullptr;
    if (!listing)
        return 0;
    copy.release();
    ::rewinddir(listing);
    std::vector<std::string> folders;
    std::vector<std::string> stale;
    const time_t now = ::time(nullptr);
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
        else if (S_ISREG(st.st_mode) && isStaleTemporaryName(name) && now - st.st_mtime >= minimumAgeSeconds)
            stale.push_back(name);
    }
    int removed = 0;
    for (const std::string &name : stale)
        if (::unlinkat(dirFd, name.c_str(), 0) == 0)
            ++removed;
    for (const std::string &name : folders) {
        Fd folder(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (folder.valid())
            removed += removeStaleIn(folder.get(), false, minimumAgeSeconds, depth + 1);
    }
    ::closedir(listing);
    return removed;
}

} // namespace

bool writePendingInstall(const std::string &installDir, const std::string &version,
                         const std::vector<PendingFile> &files, std::string &error)
{
    Fd install = openInstall(installDir);
    if (!install.valid()) {
        error = "Cannot open the installation folder \"" + installDir + "\": " + std::strerror(errno);
        return false;
    }
    Fd downloads = ownFolderAt(install.get(), "downloads", error);
    if (!downloads.valid())
        return false;
    std::string text = std::string(recordHeader) + "\nversion\t" + escaped(version) + "\n";
    for (const PendingFile &file : files)
        text += "file\t" + escaped(file.staged) + "\t" + escaped(file.target) + "\n";

    const std::string temp = std::string(pendingRecordName) + ".part";
    removeAt(downloads.get(), temp);
    Fd out(::openat(downloads.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out.valid() || !writeAll(out.get(), text) || ::fsync(out.get()) != 0
        || ::renameat(downloads.get(), temp.c_str(), downloads.get(), pendingRecordName) != 0) {
        error = std::string("Cannot write the record of the update: ") + std::strerror(errno);
        ::unlinkat(downloads.get(), temp.c_str(), 0);
        return false;
    }
    ::fsync(downloads.get());
    return true;
}

bool hasPendingInstall(const std::string &installDir)
{
    Fd install = openInstall(installDir);
    std::string error;
    return install.valid()
           && openBelow(install.get(), std::string("downloads/") + pendingRecordName, O_RDONLY, error).valid();
}

Completion completePendingInstall(const std::string &installDir, std::string &error, std::string *version)
{
    Fd install = openInstall(installDir);
    if (!install.valid())
        return Completion::Nothing;
    Fd downloads = openBelow(install.get(), "downloads", O_RDONLY | O_DIRECTORY, error);
    if (!downloads.valid())
        return Completion::Nothing;
    Fd record(::openat(downloads.get(), pendingRecordName, O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    if (!record.valid())
        return Completion::Nothing;
    // One process installs; the others wait here and then find the record gone.
    while (::flock(record.get(), LOCK_EX) != 0) {
        if (errno != EINTR) {
            error = std::string("Cannot lock the record of the update: ") + std::strerror(errno);
            return Completion::Failed;
        }
    }
    struct stat st {};
    if (::fstat(record.get(), &st) != 0 || st.st_nlink == 0)
        return Completion::Nothing;

    auto drop = [&](const std::string &why) {
        error = why;
        ::unlinkat(downloads.get(), pendingRecordName, 0);
        return Completion::Dropped;
    };

    std::string stepVersion;
    std::vector<PendingFile> files;
    if (!S_ISREG(st.st_mode) || !parseRecord(readAll(record.get(), recordLimit, false), stepVersion, files))
        return drop("The record of the interrupted update is unreadable");
    if (version)
        *version = stepVersion;

    // Everything must still be there before anything is installed.
    std::vector<Fd> sources;
    std::vector<std::string> targets;
    for (const PendingFile &file : files) {
        std::string why;
        Fd source = openBelow(install.get(), file.staged, O_RDONLY, why);
        if (!source.valid())
            return drop("The downloaded copy of \"" + file.target + "\" is gone: " + why);
        std::string target;
        if (!resolveTarget(installDir, file.target, target, why))
            return drop(why);
        sources.push_back(std::move(source));
        targets.push_back(target);
    }
    for (size_t i = 0; i < files.size(); ++i) {
        std::string why;
        if (!replaceFileFrom(sources[i].get(), files[i].staged, targets[i], why)) {
            error = "Cannot copy \"" + files[i].target + "\": " + why;
            return Completion::Failed;
        }
    }
    ::unlinkat(downloads.get(), pendingRecordName, 0);
    return Completion::Completed;
}

void appendAssistantLog(const std::string &installDir, const std::string &message)
{
    Fd log(::open((installDir + "/" + assistantLogName).c_str(),
                  O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!log.valid())
        return;
    char stamp[32] = {};
    const time_t now = ::time(nullptr);
    struct tm local {};
    ::localtime_r(&now, &local);
    ::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    writeAll(log.get(), std::string(stamp) + " updassa: " + message + "\n");
}

std::string takeAssistantLog(const std::string &installDir)
{
    const std::string path = installDir + "/" + assistantLogName;
    Fd log(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    const int openError = errno;
    std::string text;
    struct stat st {};
    if (log.valid() && ::fstat(log.get(), &st) == 0 && S_ISREG(st.st_mode))
        text = readAll(log.get(), logLimit, true);
    if (log.valid() || openError == ELOOP)
        ::unlink(path.c_str());
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return text;
}

void removeFinishedDownloads(const std::string &installDir)
{
    Fd install = openInstall(installDir);
    if (!install.valid())
        return;
    Fd downloads(::openat(install.get(), "downloads", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!downloads.valid()) {
        if (errno == ELOOP || errno == ENOTDIR)
            ::unlinkat(install.get(), "downloads", 0); // a link or a file, never followed
        return;
    }
    if (hasPendingInstall(installDir))
        return;
    DIR *listing = ::fdopendir(downloads.get());
    if (!listing)
        return;
    const int folder = downloads.release();
    std::vector<std::string> names;
    while (dirent *entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    for (const std::string &name : names)
        removeAt(folder, name);
    ::closedir(listing);
}

int removeStaleTemporaries(const std::string &installDir, long minimumAgeSeconds)
{
    Fd install = openInstall(installDir);
    return install.valid() ? removeStaleIn(install.get(), true, minimumAgeSeconds, 0) : 0;
}

} // namespace updfile
