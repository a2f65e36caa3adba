#pragma once

#include <cstdint>
#include <string>

#include <obs-data.h>

// The largest JSON settings file that is read ("record_encoder.json").
constexpr int64_t maxJsonSettingsBytes = int64_t(1) << 20;

// Moves what is at path aside whole, unread, to "<path>.damaged-<stamp>"
// when it is there but no regular file of at most maxBytes (a directory, a
// FIFO, a device, a huge file); returns the new name, or "" when path is a
// usable file or missing. Throws std::runtime_error when the move fails.
std::string keepUnusableFileAside(const std::string &path, int64_t maxBytes);

// Moves whatever is at path (a file, folder, FIFO, link: never followed nor
// read) to "<path>.damaged-<stamp>"; returns the new name. Throws
// std::runtime_error when the move fails.
std::string moveEntryAside(const std::string &path);

// The JSON settings of a text as libobs reads them (a byte-order mark
// skipped), or null when they cannot be read. The caller releases them.
obs_data_t *jsonSettingsFrom(const std::string &text);

// As keepUnusableFileAside, and also moves aside a file whose JSON cannot
// be read (jsonSettingsFrom gives null): returns the new name or "".
std::string keepUnreadableJsonAside(const std::string &path, int64_t maxBytes);

class IniConfig;

// Opens the ini file at path (made when missing) with what is damaged in it
// kept aside first (see keepDamagedIniAside), also when the entry is
// replaced by something unusable in between; returns where the damaged
// copies went, one a line, or "". Throws as IniConfig::open does.
std::string openIniKeepingDamageAside(IniConfig &config, const std::string &path);
