#pragma once

#include <string>

namespace zenta {

// A push address as it may appear in a log line or on standard output: user,
// password, query and fragment are replaced by "***", so that no credential
// or stream token leaks.
std::string maskUrl(const std::string &url);

} // namespace zenta
