#pragma once

#include <string>

namespace zenta {

// The one way an address reaches a log line, standard output or a text on
// screen: user, password, query and fragment are replaced by "***", so that
// no credential, signature or stream token leaks.
std::string maskUrl(const std::string &url);

// A text with every address in it ("scheme://...", also inside JSON, where
// "/" may be written "\/") masked as maskUrl does: for texts made elsewhere
// (a library's error text, an answer of the platform) before they are
// logged or shown.
std::string maskUrlsIn(const std::string &text);

} // namespace zenta
