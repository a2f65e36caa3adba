#pragma once

// The size a picture file claims in its header, read before anything is
// decoded: a few hundred bytes of a file can claim a picture of gigabytes.
// Header-only: the program and the libobs modules share it.

#include "regularfile.h"

#include <cstdint>
#include <cstring>

#include <unistd.h>

namespace imagesize {

// Pictures of the teacher's folder are decoded only within these bounds.
constexpr int64_t maxFileBytes = int64_t(256) << 20;
constexpr uint32_t maxSide = 16384;
constexpr uint64_t maxPixels = uint64_t(8192) * 8192;

namespace detail {

inline bool readAt(int fd, int64_t offset, unsigned char *out, size_t n)
{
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

inline uint32_t be16(const unsigned char *p) { return uint32_t(p[0]) << 8 | p[1]; }
inline uint32_t le16(const unsigned char *p) { return uint32_t(p[1]) << 8 | p[0]; }
inline uint32_t be32(const unsigned char *p) { return be16(p) << 16 | be16(p + 2); }
inline uint32_t le32(const unsigned char *p) { return le16(p + 2) << 16 | le16(p); }

// The frame header of a JPEG, found by walking its segments.
inline bool jpegSize(int fd, uint32_t &width, uint32_t &height)
{
    int64_t at = 2;
    for (int segments = 0; segments < 4096; ++segments) {
        unsigned char marker[4];
        if (!readAt(fd, at, marker, 2))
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
        if (!readAt(fd, at + 2, marker + 2, 2))
            return false;
        const uint32_t length = be16(marker + 2);
        if (length < 2)
            return false;
        const bool frame = kind >= 0xC0 && kind <= 0xCF && kind != 0xC4 && kind != 0xC8 && kind != 0xCC;
        if (frame) {
            unsigned char sof[5];
            if (!readAt(fd, at + 4, sof, sizeof sof))
                return false;
            height = be16(sof + 1);
            width = be16(sof + 3);
            return true;
        }
        at += 2 + int64_t(length);
    }
    return false;
}

} // namespace detail

// The claimed size of a PNG, JPEG, GIF, BMP, WebP or PSD picture; false for
// other formats and headers that do not read.
inline bool claimedSize(int fd, uint32_t &width, uint32_t &height)
{
    using namespace detail;
    unsigned char h[32] = {};
    if (!readAt(fd, 0, h, 2))
        return false;
    const bool full = readAt(fd, 0, h, sizeof h);
    if (h[0] == 0xFF && h[1] == 0xD8)
        return jpegSize(fd, width, height);
    if (!full)
        return false;
    if (std::memcmp(h, "\x89PNG\r\n\x1a\n", 8) == 0 && std::memcmp(h + 12, "IHDR", 4) == 0) {
        width = be32(h + 16);
        height = be32(h + 20);
        return true;
    }
    if (std::memcmp(h, "GIF87a", 6) == 0 || std::memcmp(h, "GIF89a", 6) == 0) {
        width = le16(h + 6);
        height = le16(h + 8);
        return true;
    }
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

// Whether a picture file may be decoded: a regular file within the byte
// bound whose header (when its format is known here) claims a size within
// the bounds. An empty picture claims nothing wrong: its decoder says so.
inline regularfile::Verdict check(const char *path)
{
    regularfile::Verdict verdict;
    const int fd = regularfile::open(path, maxFileBytes, &verdict);
    if (fd < 0)
        return verdict;
    uint32_t width = 0, height = 0;
    const bool known = claimedSize(fd, width, height);
    ::close(fd);
    if (known && (width > maxSide || height > maxSide || uint64_t(width) * height > maxPixels))
        return regularfile::Verdict::TooLarge;
    return regularfile::Verdict::Ok;
}

} // namespace imagesize
