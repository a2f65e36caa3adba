#pragma once

// The JSON settings files the engine reads ("record_encoder.json").

#include <obs-data.h>

#include <cstdint>
#include <string>

// The largest JSON settings file that is read.
constexpr int64_t maxJsonSettingsBytes = int64_t(1) << 20;

// The JSON settings of a text as libobs reads them (a byte-order mark
// skipped), or null when they cannot be read. The caller releases them.
obs_data_t *jsonSettingsFrom(const std::string &text);
