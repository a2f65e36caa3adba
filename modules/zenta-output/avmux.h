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
    // The libav error code of the last failed connect().
    int connectError() const { return connectError_; }
    // Writes one packet; false with `error` set when the write failed.
    bool write(const encoder_packet *packet, std::string &error);
    // Writes the trailer and closes; false when either failed.
    bool finish(std::string &error);
    // Closes without a trailer (the peer went away).
    void abort();

    bool isOpen() const { return ctx_ != nullptr; }
    uint64_t bytesWritten() const { return bytes_; }
    // Hand each packet to the operating system as it is written, so that a
    // killed process leaves every packet it was given (a write() per packet,
    // a few dozen a second; the container's own fragments still bound mp4 and
    // mkv).
    void setFlushEachPacket(bool on) { flushEachPacket_ = on; }

private:
    void close();

    AVFormatContext *ctx_ = nullptr;
    AVIOContext *preopened_ = nullptr;
    AVStream *video_ = nullptr;
    AVStream *audio_[MAX_AUDIO_MIXES] = {};
    bool flushEachPacket_ = false;
    int connectError_ = 0;
    uint64_t bytes_ = 0;
};

} // namespace zenta
