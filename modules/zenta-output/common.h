#pragma once

#include <obs-module.h>

#include <deque>
#include <string>

extern "C" {
struct AVCodecContext;
struct AVPacket;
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

// Asks an "obs_x264" encoder of this module for a keyframe (an IDR) at the
// first frame of its video taken at `timeNs` (os_gettime_ns) or later: an
// output that joins or resumes at that time can start there. (The encoder
// can be seconds behind the video on a busy machine: its next frame may have
// been taken long before.) Other encoders are left alone.
void requestKeyframe(obs_encoder_t *encoder, uint64_t timeNs);

// A push address as it may appear in a log line: user, password, query and
// fragment are replaced by "***", so that no credential or stream token leaks.
std::string maskUrl(const std::string &url);

// "scheme://host..." -> "scheme" in lower case; empty when there is none.
std::string urlScheme(const std::string &url);

// FFmpeg's error text for a return code.
std::string avError(int code);

// After avcodec_send_frame (its result in sendRet): queues every packet the
// codec has ready, via the scratch packet, and takes the oldest queued one
// into *out (null when none is queued; the caller frees it). libobs takes at
// most one packet per call, so the rest wait for the next. false, with the
// error logged under logTag, when the codec failed.
bool takeEncodedPacket(const char *logTag, AVCodecContext *ctx, int sendRet, AVPacket *scratch,
                       std::deque<AVPacket *> &pending, AVPacket **out);

} // namespace zenta
