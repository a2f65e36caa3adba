#include "IniConfig.h"

#include "Paths.h"
#include "platform/regularfile.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sstream>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <obs-data.h>
#include <util/base.h>

namespace {

bool validUtf8(const std::string &text)
{
    size_t i = 0;
    const size_t n = text.size();
    while (i < n) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        size_t extra = 0;
        unsigned int min = 0;
        unsigned int code = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            extra = 1, min = 0x80, code = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2, min = 0x800, code = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3, min = 0x10000, code = c & 0x07;
        } else {
            return false;
        }
        if (i + extra >= n)
            return false;
        for (size_t k = 1; k <= extra; ++k) {
            const unsigned char cc = static_cast<unsigned char>(text[i + k]);
            if ((cc & 0xC0) != 0x80)
                return false;
            code = (code << 6) | (cc & 0x3F);
        }
        if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
            return false;
        i += extra + 1;
    }
    return true;
}

std::string trimmed(const std::string &line)
{
    const char *blanks = " \t\r";
    const size_t first = line.find_first_not_of(blanks);
    if (first == std::string::npos)
        return {};
    return line.substr(first, line.find_last_not_of(blanks) - first + 1);
}

enum class LineKind { Blank, Section, Value, Damaged };

LineKind kindOf(const std::string &raw, bool inSection)
{
    if (raw.find('\0') != std::string::npos || !validUtf8(raw))
        return LineKind::Damaged;
    for (char c : raw) {
        if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\r')
            return LineKind::Damaged;
    }
    const std::string line = trimmed(raw);
    if (line.empty() || line[0] == ';' || line[0] == '#')
        return LineKind::Blank;
    if (line.front() == '[')
        return line.back() == ']' && line.size() >= 3 ? LineKind::Section : LineKind::Damaged;
    const size_t equals = line.find('=');
    if (!inSection || equals == std::string::npos || trimmed(line.substr(0, equals)).empty())
        return LineKind::Damaged;
    return LineKind::Value;
}

// Calls each(line, kind) for every line, the byte-order mark left out.
template <typename Each> void forEachLine(const std::string &text, Each each)
{
    // A UTF-8 byte-order mark is no damage.
    const size_t start = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    bool inSection = false;
    std::istringstream lines(text.substr(start));
    std::string raw;
    while (std::getline(lines, raw)) {
        const LineKind kind = kindOf(raw, inSection);
        inSection = inSection || kind == LineKind::Section;
        each(raw, kind);
    }
}

} // namespace

bool iniTextDamaged(const std::string &text)
{
    bool damaged = false;
    forEachLine(text, [&](const std::string &, LineKind kind) { damaged = damaged || kind == LineKind::Damaged; });
    return damaged;
}

std::string readableIniText(const std::string &text)
{
    std::string kept;
    forEachLine(text, [&](const std::string &raw, LineKind kind) {
        if (kind == LineKind::Damaged)
            return;
        kept += trimmed(raw);
        kept += '\n';
    });
    return kept;
}

namespace {

std::string asideStamp()
{
    char stamp[32];
    const std::time_t now = std::time(nullptr);
    std::tm local = {};
    localtime_r(&now, &local);
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    return stamp;
}

// Calls keep(aside) with "<path>.damaged-<stamp>[-n]" names until it returns
// true or fails with anything but EEXIST (never replacing an earlier copy).
template <typename Keep> std::string keepUnderNewName(const std::string &path, Keep keep)
{
    const std::string stamp = asideStamp();
    for (int n = 1; n < 1000; ++n) {
        std::string aside = path + ".damaged-" + stamp;
        if (n > 1)
            aside += "-" + std::to_string(n);
        errno = 0;
        if (keep(aside))
            return aside;
        if (errno != EEXIST)
            break;
    }
    return {};
}

// Moves the entry itself (a directory, FIFO, device, link or huge file) to
// a new name, never over another one and without reading it.
std::string moveAside(const std::string &path, const char *what)
{
    const std::string aside = keepUnderNewName(
        path, [&](const std::string &name) { return regularfile::renameWithoutReplacing(path, name); });
    if (aside.empty())
        throw FileError("\"" + path + "\" is " + what + " and cannot be moved aside", path, errno);
    return aside;
}

} // namespace

namespace {

// Reads the file at path into text. What is there but no regular file of
// at most maxBytes (a directory, a FIFO, a device, a huge file) is not read
// but goes aside whole, its new name in aside. False when nothing was read.
bool readOrMoveAside(const std::string &path, int64_t maxBytes, std::string &text, std::string &aside)
{
    const regularfile::Verdict verdict = regularfile::read(path.c_str(), maxBytes, text);
    if (verdict != regularfile::Verdict::Ok && verdict != regularfile::Verdict::Missing)
        aside = moveAside(path, regularfile::describe(verdict));
    return verdict == regularfile::Verdict::Ok;
}

} // namespace

std::string moveEntryAside(const std::string &path)
{
    return moveAside(path, "unusable");
}

std::string keepUnusableFileAside(const std::string &path, int64_t maxBytes)
{
    regularfile::File file(path.c_str(), maxBytes);
    const regularfile::Verdict verdict = file.verdict();
    file.close();
    if (verdict == regularfile::Verdict::Ok || verdict == regularfile::Verdict::Missing)
        return {};
    return moveAside(path, regularfile::describe(verdict));
}

std::string keepUnreadableJsonAside(const std::string &path, int64_t maxBytes)
{
    std::string text, aside;
    if (!readOrMoveAside(path, maxBytes, text, aside))
        return aside;
    if (obs_data_t *data = jsonSettingsFrom(text)) {
        obs_data_release(data);
        return {};
    }
    // Settings nothing can read (nested past the parser's depth, cut short,
    // not JSON): kept as they are, and the defaults used from now on.
    return moveAside(path, "unreadable");
}

std::string keepDamagedIniAside(const std::string &path)
{
    // Nothing to read line by line: the whole entry goes aside as it is and
    // the settings start from their defaults.
    std::string text, aside;
    if (!readOrMoveAside(path, maxIniBytes, text, aside))
        return aside;
    if (!iniTextDamaged(text))
        return {};

    // Never over an earlier copy.
    aside = keepUnderNewName(path, [&](const std::string &name) {
        return regularfile::writeWhole(name, text, regularfile::Replace::Never);
    });
    if (aside.empty())
        throw FileError("Failed to keep the damaged file \"" + path + "\" aside", path, errno);
    // What libobs would make of the rest is not what was meant: it gets
    // only the lines that read as settings.
    if (!regularfile::writeWhole(path, readableIniText(text), regularfile::Replace::Always, {}, "readable"))
        throw FileError("Failed to repair \"" + path + "\"", path, errno);
    return aside;
}

std::string openIniKeepingDamageAside(IniConfig &config, const std::string &path)
{
    std::string asides = keepDamagedIniAside(path);
    try {
        config.open(path, CONFIG_OPEN_ALWAYS);
    } catch (const std::runtime_error &) {
        // Replaced since it was read: what is there now goes aside too.
        const std::string again = keepDamagedIniAside(path);
        if (again.empty())
            throw;
        asides += (asides.empty() ? "" : "\n") + again;
        config.open(path, CONFIG_OPEN_ALWAYS);
    }
    return asides;
}

void IniConfig::close()
{
    if (handle)
        config_close(handle);
    handle = nullptr;
    if (copy_ >= 0)
        ::close(copy_);
    copy_ = -1;
    path.clear();
}

void IniConfig::open(std::string newPath, unsigned openType)
{
    if (newPath.empty())
        throw std::invalid_argument("path");
    if (openType > CONFIG_OPEN_ALWAYS)
        throw std::invalid_argument("openType");

    close();
    // libobs reads a file with a blocking open by its name, and writes it
    // in place by that name: it gets a copy in memory of what was read
    // through the door instead, and save() writes the file.
    regularfile::File file(newPath.c_str(), maxIniBytes);
    if (!file.ok() && (file.verdict() != regularfile::Verdict::Missing || openType == CONFIG_OPEN_EXISTING))
        throw std::runtime_error("Failed to open \"" + newPath + "\": " + regularfile::describe(file.verdict()));
    std::string text;
    if (file.ok() && !regularfile::readUpTo(file.fd(), text, size_t(maxIniBytes)))
        throw std::runtime_error("Failed to read \"" + newPath + "\"");
    file.close();

    const int copy = ::memfd_create("settings", MFD_CLOEXEC);
    if (copy < 0 || !regularfile::detail::writeAll(copy, text.data(), text.size())) {
        if (copy >= 0)
            ::close(copy);
        throw std::runtime_error("Failed to open \"" + newPath + "\": no memory");
    }
    config_t *opened = nullptr;
    const std::string inMemory = "/proc/self/fd/" + std::to_string(copy);
    if (config_open(&opened, inMemory.c_str(), CONFIG_OPEN_EXISTING) != CONFIG_SUCCESS) {
        if (opened)
            config_close(opened);
        ::close(copy);
        throw std::runtime_error("Failed to open \"" + newPath + "\"");
    }
    handle = opened;
    copy_ = copy;
    path = std::move(newPath);
}

void IniConfig::save(const std::string &tempExtension, const std::string &backupExtension)
{
    checkOpen();
    const std::string failed = "Failed to save \"" + path + "\"";
    // libobs writes the settings into the copy in memory; the file gets them
    // whole from there. Never more than is read back at the next start.
    std::string text;
    struct stat st {};
    if (config_save(handle) != CONFIG_SUCCESS || ::fstat(copy_, &st) != 0)
        throw FileError(failed, path, ENOMEM);
    if (st.st_size > maxIniBytes)
        throw FileError(failed, path, EFBIG);
    text.resize(size_t(st.st_size));
    if (::pread(copy_, text.data(), text.size(), 0) != ssize_t(text.size()))
        throw FileError(failed, path, EIO);
    const std::string backup = backupExtension.empty() ? std::string() : path + "." + backupExtension;
    const std::string tag = tempExtension.empty() ? std::string("tmp") : tempExtension;
    if (!regularfile::writeWhole(path, text, regularfile::Replace::Always, backup, tag.c_str()))
        throw FileError(failed, path, errno);
}

namespace {

bool isFolder(const std::string &path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The folder a file or folder of the settings goes into: path without its
// last part, up to the deepest folder that is there.
std::string folderFor(std::string path)
{
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    do {
        path = regularfile::detail::folderOf(path);
    } while (path.size() > 1 && !isFolder(path));
    return path;
}

// The part of path, from the top, that is there but is no folder (a file,
// a FIFO, a link to nothing or a link loop); "" when there is none.
std::string notAFolderIn(const std::string &path)
{
    for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        const std::string part = path.substr(0, slash);
        struct stat st {};
        if (::stat(part.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode))
                return part;
        } else {
            // Missing is no fault, unless a link stands there.
            return errno == ENOENT && ::lstat(part.c_str(), &st) != 0 ? std::string() : part;
        }
        if (slash == std::string::npos || slash + 1 >= path.size())
            return {};
    }
}

std::string withPath(const char *key, const std::string &path)
{
    std::string text = localeText(key);
    const size_t at = text.find("%1");
    if (at != std::string::npos)
        text.replace(at, 2, path);
    return text;
}

} // namespace

bool canGoOnWithout(const FileError &error)
{
    return error.cause() != ENOTDIR && error.cause() != ELOOP &&
           notAFolderIn(regularfile::detail::folderOf(error.path())).empty();
}

std::string teacherText(const FileError &error)
{
    if (!canGoOnWithout(error)) {
        const std::string blocking = notAFolderIn(regularfile::detail::folderOf(error.path()));
        return withPath("Settings.Folder.NotFolder", blocking.empty() ? error.path() : blocking);
    }
    const std::string folder = folderFor(error.path());
    switch (error.cause()) {
    case ENOSPC:
    case EDQUOT:
        return withPath("Settings.NotSaved.DiskFull", folder);
    case EACCES:
    case EPERM:
    case EROFS:
        return withPath("Settings.NotSaved.ReadOnly", folder);
    default:
        return withPath("Settings.NotSaved.Other", folder);
    }
}

std::string saveFailureToTell(const std::exception &error)
{
    const auto *file = dynamic_cast<const FileError *>(&error);
    blog(LOG_WARNING, "%s: %s", error.what(), file ? std::strerror(file->cause()) : "not a file's failure");
    static std::atomic<bool> told{false};
    if (!file || told.exchange(true))
        return {};
    return teacherText(*file);
}

bool IniConfig::hasUserValue(const std::string &section, const std::string &key) const
{
    checkOpen();
    return config_has_user_value(handle, section.c_str(), key.c_str());
}

void IniConfig::checkOpen() const
{
    if (!handle)
        throw std::invalid_argument("File not open");
}
