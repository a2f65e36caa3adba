#pragma once

#include <util/config-file.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <type_traits>

// Whether an ini text holds anything libobs would silently drop: zero bytes,
// bytes that are not UTF-8, or lines that are neither blank, a comment, a
// "[section]" nor a "key=value" inside a section.
bool iniTextDamaged(const std::string &text);

// The readable lines of an ini text: those iniTextDamaged accepts, with
// line ends made "\n". Lines with zero bytes or bytes that are not UTF-8 go.
std::string readableIniText(const std::string &text);

// The largest settings file that is read; the program's own are a few KB.
constexpr int64_t maxIniBytes = int64_t(4) << 20;

// When the file at path is damaged, copies it beside itself as
// "<path>.damaged-<yyyymmdd-hhmmss>" (a new name each time, never
// overwritten), keeps only its readable lines in the file itself, and
// returns the copy's path; otherwise (also when the file does not exist)
// returns "". What is no regular file of at most maxIniBytes (a directory, a
// FIFO, a device, a huge file) is not read but moved to that name whole.
// Throws std::runtime_error when the copy, the repair or the move fails.
std::string keepDamagedIniAside(const std::string &path);

// The largest JSON settings file that is read ("record_encoder.json").
constexpr int64_t maxJsonSettingsBytes = int64_t(1) << 20;

// Moves what is at path aside whole, unread, to "<path>.damaged-<stamp>"
// when it is there but no regular file of at most maxBytes (a directory, a
// FIFO, a device, a huge file); returns the new name, or "" when path is a
// usable file or missing. Throws std::runtime_error when the move fails.
std::string keepUnusableFileAside(const std::string &path, int64_t maxBytes);

// One open libobs ini file. Defaults live in memory only; values set here reach
// the file when save() runs.
class IniConfig {
public:
    config_t *handle = nullptr;
    std::string path;

    IniConfig() = default;
    ~IniConfig();
    IniConfig(const IniConfig &) = delete;
    IniConfig &operator=(const IniConfig &) = delete;

    // openType: CONFIG_OPEN_EXISTING (0) or CONFIG_OPEN_ALWAYS (1). Throws
    // when the path names anything but a regular file of at most maxIniBytes.
    void open(std::string path, unsigned openType);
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
};

// Opens the ini file at path (made when missing) with what is damaged in it
// kept aside first (see keepDamagedIniAside), also when the entry is
// replaced by something unusable in between; returns where the damaged
// copies went, one a line, or "". Throws as IniConfig::open does.
std::string openIniKeepingDamageAside(IniConfig &config, const std::string &path);
