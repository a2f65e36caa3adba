#pragma once

// The size a picture file claims in its header (of a GIF: its frames and
// the canvas they grow to), read before anything is decoded: a few hundred
// bytes of a file can claim a picture of gigabytes.
// Header-only: the program and the libobs modules share it.

#include "regularfile.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include <unistd.h>

namespace imagesize {

// Every picture the studio decodes, from whatever path, is decoded only
// within these bounds (the README's): a decoder takes the memory of the size
// a header claims, whatever the file's own size.
constexpr int64_t maxFileBytes = int64_t(256) << 20;
constexpr uint32_t maxSide = 16384;
constexpr uint64_t maxPixels = uint64_t(8192) * 8192;
// An animated picture is decoded whole, every frame on a canvas of its own:
// its pixels are its frames times its canvas, and its frames are counted.
constexpr uint64_t maxFrames = 65536;

inline bool withinBounds(uint64_t width, uint64_t height, uint64_t frames = 1)
{
    return width <= maxSide && height <= maxSide && frames <= maxFrames && width * height * frames <= maxPixels;
}

namespace detail {

// The header's bytes, from a descriptor or from memory.
struct Source {
    int fd = -1;
    const unsigned char *data = nullptr;
    size_t size = 0;

    bool readAt(int64_t offset, unsigned char *out, size_t n) const
    {
        if (offset < 0)
            return false;
        if (fd < 0) {
            if (uint64_t(offset) > size || n > size - size_t(offset))
                return false;
            std::memcpy(out, data + offset, n);
            return true;
        }
        size_t done = 0;
        while (done < n) {
            const ssize_t got = ::pread(fd, out + done, n - done, off_t(offset) + off_t(done));
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                return false;
            done += size_t(got);
        }
        return true;
    }
};

// Reads a Source from front to back in blocks, for formats whose size is
// spread over the whole file.
class Cursor {
public:
    Cursor(const Source &in, int64_t at) : in_(in), at_(at) {}

    // The next byte; false at the end of the file.
    bool byte(unsigned char &out)
    {
        if (next_ == end_ && !fill())
            return false;
        out = block_[next_++];
        return true;
    }

    void skip(uint64_t n)
    {
        const size_t held = end_ - next_;
        if (n <= held) {
            next_ += size_t(n);
            return;
        }
        at_ += int64_t(n - held);
        next_ = end_ = 0;
    }

private:
    bool fill()
    {
        size_t got = 0;
        if (in_.fd < 0) {
            if (at_ >= 0 && uint64_t(at_) < in_.size) {
                got = std::min(sizeof block_, in_.size - size_t(at_));
                std::memcpy(block_, in_.data + at_, got);
            }
        } else {
            ssize_t r;
            do
                r = ::pread(in_.fd, block_, sizeof block_, off_t(at_));
            while (r < 0 && errno == EINTR);
            got = r > 0 ? size_t(r) : 0;
        }
        if (got == 0)
            return false;
        at_ += int64_t(got);
        next_ = 0;
        end_ = got;
        return true;
    }

    const Source &in_;
    int64_t at_;
    unsigned char block_[16384];
    size_t next_ = 0, end_ = 0;
};

inline uint32_t be16(const unsigned char *p) { return uint32_t(p[0]) << 8 | p[1]; }
inline uint32_t le16(const unsigned char *p) { return uint32_t(p[1]) << 8 | p[0]; }
inline uint32_t be32(const unsigned char *p) { return be16(p) << 16 | be16(p + 2); }
inline uint32_t le32(const unsigned char *p) { return le16(p + 2) << 16 | le16(p); }

// The frame header of a JPEG, found by walking its segments.
inline bool jpegSize(const Source &in, uint32_t &width, uint32_t &height)
{
    int64_t at = 2;
    for (int segments = 0; segments < 4096; ++segments) {
        unsigned char marker[4];
        if (!in.readAt(at, marker, 2))
            return false;
        if (marker[0] != 0xFF)
            return false;
        if (marker[1] == 0xFF) { // fill byte
            ++at;
            continue;
        }
        const unsigned char kind = marker[1];
        if (kind == 0xD8 || kind == 0x01 || (kind >= 0xD0 && kind <= 0xD7)) {
            at += 2;
            continue;
        }
        if (kind == 0xD9 || kind == 0xDA) // end, or scan data without a frame header
            return false;
        if (!in.readAt(at + 2, marker + 2, 2))
            return false;
        const uint32_t length = be16(marker + 2);
        if (length < 2)
            return false;
        const bool frame = kind >= 0xC0 && kind <= 0xCF && kind != 0xC4 && kind != 0xC8 && kind != 0xCC;
        if (frame) {
            unsigned char sof[5];
            if (!in.readAt(at + 4, sof, sizeof sof))
                return false;
            height = be16(sof + 1);
            width = be16(sof + 3);
            return true;
        }
        at += 2 + int64_t(length);
    }
    return false;
}

// What a GIF decodes to: its frames, each on a canvas as large as the
// logical screen or any frame that reaches past it (the decoder grows its
// canvas to the frames, whatever the header says). The walk ends as soon as
// the picture is past the bounds.
inline bool gifSize(const Source &in, uint32_t &width, uint32_t &height, uint64_t &frames)
{
    unsigned char h[13];
    if (!in.readAt(0, h, sizeof h))
        return false;
    width = le16(h + 6);
    height = le16(h + 8);
    frames = 0;
    Cursor c(in, sizeof h);
    if (h[10] & 0x80) // the global colour table
        c.skip(3u << ((h[10] & 7) + 1));
    // Data sub-blocks, up to the empty one that ends them.
    auto skipBlocks = [&c]() {
        unsigned char n;
        while (c.byte(n)) {
            if (n == 0)
                return true;
            c.skip(n);
        }
        return false;
    };
    for (;;) {
        unsigned char kind, label;
        if (!c.byte(kind) || kind == 0x3B) // the end
            break;
        if (kind == 0x21) { // an extension
            if (!c.byte(label) || !skipBlocks())
                break;
            continue;
        }
        if (kind != 0x2C) // not an image: the decoder stops here too
            break;
        unsigned char d[9];
        bool complete = true;
        for (unsigned char &b : d)
            complete = complete && c.byte(b);
        if (!complete)
            break;
        ++frames;
        width = std::max(width, le16(d) + le16(d + 4));
        height = std::max(height, le16(d + 2) + le16(d + 6));
        if (!withinBounds(width, height, frames))
            break;
        if (d[8] & 0x80) // a local colour table
            c.skip(3u << ((d[8] & 7) + 1));
        if (!c.byte(label) || !skipBlocks()) // the code size, then the image data
            break;
    }
    frames = std::max<uint64_t>(frames, 1);
    return true;
}

// The size of a PNG, JPEG, GIF, BMP, WebP or PSD picture as it will be
// decoded (a GIF's frames in `frames`, 1 for the others); false for other
// formats and headers that do not read.
inline bool claimedSize(const Source &in, uint32_t &width, uint32_t &height, uint64_t &frames)
{
    frames = 1;
    unsigned char h[32] = {};
    if (!in.readAt(0, h, 2))
        return false;
    const bool full = in.readAt(0, h, sizeof h);
    if (h[0] == 0xFF && h[1] == 0xD8)
        return jpegSize(in, width, height);
    if (!full)
        return false;
    if (std::memcmp(h, "\x89PNG\r\n\x1a\n", 8) == 0 && std::memcmp(h + 12, "IHDR", 4) == 0) {
        width = be32(h + 16);
        height = be32(h + 20);
        return true;
    }
    if (std::memcmp(h, "GIF87a", 6) == 0 || std::memcmp(h, "GIF89a", 6) == 0)
        return gifSize(in, width, height, frames);
    if (h[0] == 'B' && h[1] == 'M') {
        if (le32(h + 14) == 12) {
            width = le16(h + 18);
            height = le16(h + 20);
        } else {
            const int32_t w = int32_t(le32(h + 18)), hh = int32_t(le32(h + 22));
            width = w < 0 ? 0u - uint32_t(w) : uint32_t(w);
            height = hh < 0 ? 0u - uint32_t(hh) : uint32_t(hh);
        }
        return true;
    }
    if (std::memcmp(h, "8BPS", 4) == 0) {
        height = be32(h + 14);
        width = be32(h + 18);
        return true;
    }
    if (std::memcmp(h, "RIFF", 4) == 0 && std::memcmp(h + 8, "WEBP", 4) == 0) {
        if (std::memcmp(h + 12, "VP8 ", 4) == 0) {
            width = le16(h + 26) & 0x3FFF;
            height = le16(h + 28) & 0x3FFF;
            return true;
        }
        if (std::memcmp(h + 12, "VP8L", 4) == 0) {
            const uint32_t bits = le32(h + 21);
            width = (bits & 0x3FFF) + 1;
            height = ((bits >> 14) & 0x3FFF) + 1;
            return true;
        }
        if (std::memcmp(h + 12, "VP8X", 4) == 0) {
            width = (uint32_t(h[24]) | uint32_t(h[25]) << 8 | uint32_t(h[26]) << 16) + 1;
            height = (uint32_t(h[27]) | uint32_t(h[28]) << 8 | uint32_t(h[29]) << 16) + 1;
            return true;
        }
    }
    return false;
}

// Whether a picture may go to a decoder. Only the formats whose header is
// read here do: of any other the size is not known until it is decoded.
enum class Claim { Fits, TooLarge, Unknown };

inline Claim claimOf(const Source &in, uint32_t *width, uint32_t *height)
{
    uint32_t w = 0, h = 0;
    uint64_t frames = 1;
    const bool known = claimedSize(in, w, h, frames);
    if (width)
        *width = w;
    if (height)
        *height = h;
    // A side of 0 is no size: a decoder would take the size of what follows.
    if (!known || w == 0 || h == 0)
        return Claim::Unknown;
    return withinBounds(w, h, frames) ? Claim::Fits : Claim::TooLarge;
}

} // namespace detail

using Claim = detail::Claim;

// What a picture decodes to, with its size (a GIF's canvas) in width and
// height.
inline Claim claimOf(int fd, uint32_t *width = nullptr, uint32_t *height = nullptr)
{
    detail::Source in;
    in.fd = fd;
    return detail::claimOf(in, width, height);
}

inline Claim claimOf(const void *data, size_t size, uint32_t *width = nullptr, uint32_t *height = nullptr)
{
    detail::Source in;
    in.data = static_cast<const unsigned char *>(data);
    in.size = size;
    return detail::claimOf(in, width, height);
}

// For logs: why a picture file is not decoded (the verdicts of check()).
inline const char *describe(regularfile::Verdict verdict)
{
    switch (verdict) {
    case regularfile::Verdict::TooLarge:
        return "too large a picture";
    case regularfile::Verdict::Unreadable:
        return "unreadable, or not a PNG, JPEG, GIF, BMP, WebP or PSD picture";
    default:
        return regularfile::describe(verdict);
    }
}

// Whether a picture file may be decoded: a regular file within the byte
// bound of a format read here whose header claims a size within the bounds
// (TooLarge past them, Unreadable for a format not read here or a header
// that does not read).
inline regularfile::Verdict check(const char *path)
{
    regularfile::Verdict verdict;
    const int fd = regularfile::open(path, maxFileBytes, &verdict);
    if (fd < 0)
        return verdict;
    const Claim claimed = claimOf(fd);
    ::close(fd);
    if (claimed == Claim::TooLarge)
        return regularfile::Verdict::TooLarge;
    return claimed == Claim::Unknown ? regularfile::Verdict::Unreadable : regularfile::Verdict::Ok;
}

} // namespace imagesize
