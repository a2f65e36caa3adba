#pragma once

#include <obs-module.h>

#include <string>

extern "C" {
struct AVCodecContext;
}

namespace zenta {

void registerX264Encoder();
void registerAacEncoder();
void registerRtmpOutput();
void registerFileOutput();
void registerRtmpService();
void registerColorSource();
void registerImageSource();
void registerTextSource();

// A push address as it may appear in a log line: user, password, query and
// fragment are replaced by "***", so that no credential or stream token leaks.
std::string maskUrl(const std::string &url);

// "scheme://host..." -> "scheme" in lower case; empty when there is none.
std::string urlScheme(const std::string &url);

// FFmpeg's error text for a return code.
std::string avError(int code);

} // namespace zenta
