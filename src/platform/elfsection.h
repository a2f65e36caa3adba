#pragma once

#include <optional>
#include <string>

namespace zenta {

// Reads a section of a 64-bit little-endian ELF file by name. Empty when the
// file cannot be read, is not such a file, or has no section of that name.
std::optional<std::string> readElfSection(const std::string &path, const std::string &name);

// The version text in ".zenta_version" (up to the first NUL), or empty.
std::optional<std::string> readProductVersionText(const std::string &path);

} // namespace zenta
