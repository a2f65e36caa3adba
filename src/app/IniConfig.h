#pragma once

#include "scene/JsonSettings.h"

#include <obs-data.h>
#include <util/config-file.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

// Whether an ini text holds anything libobs would silently drop: zero bytes,
// bytes that are not UTF-8, or lines that are neither blank, a comment, a
// "[section]" nor a "key=value" inside a section.
bool iniTextDamaged(const std::string &text);

// The readable lines of an ini text: those iniTextDamaged accepts, with
// line ends made "\n". Lines with zero bytes or bytes that are not UTF-8 go.
std::string readableIniText(const std::string &text);

// The largest settings file that is read; the program's own are a few KB.
constexpr int64_t maxIniBytes = int64_t(4) << 20;

// A file or folder of the settings that could not be written or made:
// what() is the library-style text for the log ("Failed to save \"<path>\""),
// path() the file or folder, cause() the errno value.
class FileError : public std::runtime_error {
public:
    FileError(const std::string &what, std::string path, int cause)
        : std::runtime_error(what), path_(std::move(path)), cause_(cause)
    {
    }
    const std::string &path() const { return path_; }
    int cause() const { return cause_; }

private:
    std::string path_;
    int cause_;
};

// What the teacher reads about a failed save or a settings folder that
// cannot be used, in the interface's language (UTF-8): the folder, what
// went wrong and what to do.
std::string teacherText(const FileError &error);

// Logs a settings save that failed and returns what the teacher is told of
// it: teacherText for the first FileError of the run, "" for later ones
// (told once: the settings go on in memory meanwhile) and for any other
// error (logged only).
std::string saveFailureToTell(const std::exception &error);

// Whether the studio can go on without saving after this error: the folder
// is there but cannot be written (read-only, no permission, a full disk).
// A folder that is no folder (a file, a FIFO, a link loop) cannot be used.
bool canGoOnWithout(const FileError &error);

// When the file at path is damaged, copies it beside itself as
// "<path>.damaged-<yyyymmdd-hhmmss>" (a new name each time, never
// overwritten), keeps only its readable lines in the file itself, and
// returns the copy's path; otherwise (also when the file does not exist)
// returns "". What is no regular file of at most maxIniBytes (a directory, a
// FIFO, a device, a huge file) is not read but moved to that name whole.
// Throws std::runtime_error when the copy, the repair or the move fails.
std::string keepDamagedIniAside(const std::string &path);

// Moves what is at path aside whole, unread, to "<path>.damaged-<stamp>"
// when it is there but no regular file of at most maxBytes (a directory, a
// FIFO, a device, a huge file); returns the new name, or "" when path is a
// usable file or missing. Throws std::runtime_error when the move fails.
std::string keepUnusableFileAside(const std::string &path, int64_t maxBytes);

// Moves whatever is at path (a file, folder, FIFO, link: never followed nor
// read) to "<path>.damaged-<stamp>"; returns the new name. Throws
// std::runtime_error when the move fails.
std::string moveEntryAside(const std::string &path);

// As keepUnusableFileAside, and also moves aside a file whose JSON cannot
// be read (jsonSettingsFrom gives null): returns the new name or "".
std::string keepUnreadableJsonAside(const std::string &path, int64_t maxBytes);

// One open libobs ini file. Defaults live in memory only; values set here reach
// the file when save() runs.
class IniConfig {
public:
    config_t *handle = nullptr;
    std::string path;

    IniConfig() = default;
    ~IniConfig() { close(); }
    IniConfig(const IniConfig &) = delete;
    IniConfig &operator=(const IniConfig &) = delete;

    // openType: CONFIG_OPEN_EXISTING (0) or CONFIG_OPEN_ALWAYS (1). Throws
    // when the path names anything but a regular file of at most maxIniBytes.
    // The settings read live in memory: libobs reads and writes a copy
    // there, never the file by its name.
    void open(std::string path, unsigned openType);
    // Writes the settings to the file whole, through a temporary file
    // "<name>.<tempExtension>-…" beside it, or not at all (a FileError; the
    // file keeps what it held and the values stay in memory). A non-empty
    // backupExtension keeps the old file as "<path>.<backupExtension>".
    void save(const std::string &tempExtension, const std::string &backupExtension);
    bool hasUserValue(const std::string &section, const std::string &key) const;
    void checkOpen() const;

    template <typename T>
    T get(const std::string &section, const std::string &key) const
    {
        checkOpen();
        const char *s = section.c_str();
        const char *k = key.c_str();
        if constexpr (std::is_same_v<T, std::string>) {
            const char *value = config_get_string(handle, s, k);
            return value ? std::string(value) : std::string();
        } else if constexpr (std::is_same_v<T, bool>) {
            return config_get_bool(handle, s, k);
        } else if constexpr (std::is_floating_point_v<T>) {
            return T(config_get_double(handle, s, k));
        } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
            return T(config_get_int(handle, s, k));
        } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
            return T(config_get_uint(handle, s, k));
        } else {
            static_assert(sizeof(T) == 0, "unsupported configuration value type");
        }
    }

    template <typename T>
    void set(const std::string &section, const std::string &key, const T &value)
    {
        checkOpen();
        const char *s = section.c_str();
        const char *k = key.c_str();
        using V = std::decay_t<T>;
        if constexpr (std::is_same_v<V, std::string>) {
            config_set_string(handle, s, k, value.c_str());
        } else if constexpr (std::is_same_v<V, const char *> || std::is_same_v<V, char *>) {
            config_set_string(handle, s, k, value);
        } else if constexpr (std::is_same_v<V, bool>) {
            config_set_bool(handle, s, k, value);
        } else if constexpr (std::is_floating_point_v<V>) {
            config_set_double(handle, s, k, double(value));
        } else if constexpr (std::is_integral_v<V> && std::is_signed_v<V>) {
            // Signed values stay signed in the file (-1 is written as -1).
            config_set_int(handle, s, k, int64_t(value));
        } else if constexpr (std::is_integral_v<V> && std::is_unsigned_v<V>) {
            config_set_uint(handle, s, k, uint64_t(value));
        } else {
            static_assert(sizeof(V) == 0, "unsupported configuration value type");
        }
    }

    template <typename T>
    void setDefault(const std::string &section, const std::string &key, const T &value)
    {
        checkOpen();
        const char *s = section.c_str();
        const char *k = key.c_str();
        using V = std::decay_t<T>;
        if constexpr (std::is_same_v<V, std::string>) {
            config_set_default_string(handle, s, k, value.c_str());
        } else if constexpr (std::is_same_v<V, const char *> || std::is_same_v<V, char *>) {
            config_set_default_string(handle, s, k, value);
        } else if constexpr (std::is_same_v<V, bool>) {
            config_set_default_bool(handle, s, k, value);
        } else if constexpr (std::is_floating_point_v<V>) {
            // Stored as an integer default, truncated toward zero.
            config_set_default_int(handle, s, k, int64_t(value));
        } else if constexpr (std::is_integral_v<V> && std::is_signed_v<V>) {
            config_set_default_int(handle, s, k, int64_t(value));
        } else if constexpr (std::is_integral_v<V> && std::is_unsigned_v<V>) {
            config_set_default_uint(handle, s, k, uint64_t(value));
        } else {
            static_assert(sizeof(V) == 0, "unsupported configuration value type");
        }
    }

private:
    void close();
    int copy_ = -1; // the copy in memory that libobs reads and writes
};

// Opens the ini file at path (made when missing) with what is damaged in it
// kept aside first (see keepDamagedIniAside), also when the entry is
// replaced by something unusable in between; returns where the damaged
// copies went, one a line, or "". Throws as IniConfig::open does.
std::string openIniKeepingDamageAside(IniConfig &config, const std::string &path);
