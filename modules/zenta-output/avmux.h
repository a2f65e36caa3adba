#pragma once

#include <obs-module.h>

#include <string>

extern "C" {
struct AVFormatContext;
struct AVStream;
struct AVDictionary;
struct AVIOInterruptCB;
struct AVIOContext;
}

namespace zenta {

// libavformat writer fed with libobs encoder packets: one video stream from
// the output's video encoder and one audio stream per attached audio encoder.
class AvMuxer {
public:
    AvMuxer() = default;
    ~AvMuxer();
    AvMuxer(const AvMuxer &) = delete;
    AvMuxer &operator=(const AvMuxer &) = delete;

    // Opens `url` with the muxer `format` and writes the header. `formatOptions`
    // and `ioOptions` are consumed. On failure returns false with `error` set
    // and leaves nothing open.
    bool open(obs_output_t *output, const char *format, const std::string &url, AVDictionary **formatOptions,
              AVDictionary **ioOptions, const AVIOInterruptCB *interrupt, std::string &error);
    // Opens `url` ahead of open(), which then uses this connection: the
    // connection can be made while the encoders start.
    bool connect(const std::string &url, AVDictionary **ioOptions, const AVIOInterruptCB *interrupt,
                 std::string &error);
    // Writes one packet; false with `error` set when the write failed.
    bool write(const encoder_packet *packet, std::string &error);
    // Writes the trailer and closes; false when either failed.
    bool finish(std::string &error);
    // Closes without a trailer (the peer went away).
    void abort();

    bool isOpen() const { return ctx_ != nullptr; }
    uint64_t bytesWritten() const { return bytes_; }
    // Hand what was written to the operating system at every video keyframe
    // and at least twice a second, so that a killed process leaves a file
    // that plays up to its last fragment.
    void setFlushOften(bool on) { flushOften_ = on; }

private:
    void close();

    AVFormatContext *ctx_ = nullptr;
    AVIOContext *preopened_ = nullptr;
    AVStream *video_ = nullptr;
    AVStream *audio_[MAX_AUDIO_MIXES] = {};
    bool flushOften_ = false;
    int64_t lastFlushUsec_ = 0;
    uint64_t bytes_ = 0;
};

} // namespace zenta
