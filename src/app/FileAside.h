#pragma once

#include <cstdint>
#include <string>

// The largest JSON settings file that is read ("record_encoder.json").
constexpr int64_t maxJsonSettingsBytes = int64_t(1) << 20;

// Moves what is at path aside whole, unread, to "<path>.damaged-<stamp>"
// when it is there but no regular file of at most maxBytes (a directory, a
// FIFO, a device, a huge file); returns the new name, or "" when path is a
// usable file or missing. Throws std::runtime_error when the move fails.
std::string keepUnusableFileAside(const std::string &path, int64_t maxBytes);

class IniConfig;

// Opens the ini file at path (made when missing) with what is damaged in it
// kept aside first (see keepDamagedIniAside), also when the entry is
// replaced by something unusable in between; returns where the damaged
// copies went, one a line, or "". Throws as IniConfig::open does.
std::string openIniKeepingDamageAside(IniConfig &config, const std::string &path);
