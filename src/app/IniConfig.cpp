#include "IniConfig.h"

#include "platform/regularfile.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>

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

bool writeWhole(const std::string &path, const std::string &text, const char *mode)
{
    FILE *out = std::fopen(path.c_str(), mode);
    if (!out)
        return false;
    const bool written = std::fwrite(text.data(), 1, text.size(), out) == text.size();
    return std::fclose(out) == 0 && written;
}

} // namespace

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
// its new name, never over another one and without reading it.
bool moveWithoutReplacing(const std::string &from, const std::string &to)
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
    return std::rename(from.c_str(), to.c_str()) == 0;
}

} // namespace

namespace {

std::string moveAside(const std::string &path, regularfile::Verdict verdict)
{
    const std::string aside =
        keepUnderNewName(path, [&](const std::string &name) { return moveWithoutReplacing(path, name); });
    if (aside.empty())
        throw std::runtime_error("\"" + path + "\" is " + regularfile::describe(verdict) +
                                 " and cannot be moved aside");
    return aside;
}

} // namespace

std::string keepUnusableFileAside(const std::string &path, int64_t maxBytes)
{
    regularfile::File file(path.c_str(), maxBytes);
    const regularfile::Verdict verdict = file.verdict();
    file.close();
    if (verdict == regularfile::Verdict::Ok || verdict == regularfile::Verdict::Missing)
        return {};
    return moveAside(path, verdict);
}

std::string keepDamagedIniAside(const std::string &path)
{
    std::string text;
    const regularfile::Verdict verdict = regularfile::read(path.c_str(), maxIniBytes, text);
    if (verdict == regularfile::Verdict::Missing)
        return {};
    // Nothing to read line by line: the whole entry goes aside as it is and
    // the settings start from their defaults.
    if (verdict != regularfile::Verdict::Ok)
        return moveAside(path, verdict);
    if (!iniTextDamaged(text))
        return {};

    // "x": never replace an earlier copy.
    const std::string aside = keepUnderNewName(path, [&](const std::string &name) {
        if (writeWhole(name, text, "wbx"))
            return true;
        if (errno != EEXIST)
            std::remove(name.c_str());
        return false;
    });
    if (aside.empty())
        throw std::runtime_error("Failed to keep the damaged file \"" + path + "\" aside");
    // What libobs would make of the rest is not what was meant: it gets
    // only the lines that read as settings.
    const std::string temp = path + ".readable";
    if (!writeWhole(temp, readableIniText(text), "wb") || std::rename(temp.c_str(), path.c_str()) != 0) {
        std::remove(temp.c_str());
        throw std::runtime_error("Failed to repair \"" + path + "\"");
    }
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

IniConfig::~IniConfig()
{
    if (handle)
        config_close(handle);
}

void IniConfig::open(std::string newPath, unsigned openType)
{
    if (newPath.empty())
        throw std::invalid_argument("path");
    if (openType > CONFIG_OPEN_ALWAYS)
        throw std::invalid_argument("openType");

    if (handle) {
        config_close(handle);
        handle = nullptr;
        path.clear();
    }
    // libobs reads the whole file with a blocking open, by its name, and
    // saves it by that name too: only a regular file of a sane size goes
    // there, and only while the name still names the file read through the
    // door. What was put there since goes aside unread and the settings read
    // are written back in its place.
    regularfile::File file(newPath.c_str(), maxIniBytes);
    if (!file.ok() && file.verdict() != regularfile::Verdict::Missing)
        throw std::runtime_error("Failed to open \"" + newPath + "\": " + regularfile::describe(file.verdict()));
    if (file.ok()) {
        std::string text;
        struct stat read {}, now {};
        if (!regularfile::readUpTo(file.fd(), text, size_t(maxIniBytes)) || ::fstat(file.fd(), &read) != 0)
            throw std::runtime_error("Failed to read \"" + newPath + "\"");
        file.close();
        if (::stat(newPath.c_str(), &now) != 0 || now.st_dev != read.st_dev || now.st_ino != read.st_ino) {
            const std::string aside = keepUnusableFileAside(newPath, maxIniBytes);
            if (!aside.empty())
                blog(LOG_WARNING, "\"%s\" was replaced while it was read; kept as \"%s\"", newPath.c_str(),
                     aside.c_str());
            // (A usable file put there instead is what libobs reads.)
            if (::lstat(newPath.c_str(), &now) != 0) {
                const std::string temp = newPath + ".readable";
                if (!writeWhole(temp, text, "wb") || std::rename(temp.c_str(), newPath.c_str()) != 0) {
                    std::remove(temp.c_str());
                    throw std::runtime_error("Failed to write \"" + newPath + "\" back");
                }
            }
        }
    }
    config_t *opened = nullptr;
    if (config_open(&opened, newPath.c_str(), config_open_type(openType)) != CONFIG_SUCCESS) {
        if (opened)
            config_close(opened);
        throw std::runtime_error("Failed to open \"" + newPath + "\"");
    }
    handle = opened;
    path = std::move(newPath);
}

void IniConfig::save(const std::string &tempExtension, const std::string &backupExtension)
{
    checkOpen();
    if (config_save_safe(handle, tempExtension.c_str(), backupExtension.empty() ? nullptr : backupExtension.c_str()) !=
        CONFIG_SUCCESS)
        throw std::runtime_error("Failed to save \"" + path + "\"");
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
