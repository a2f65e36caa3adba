#include "PictureCompose.h"

#include "AvPixelFormat.h"

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cmath>
#include <cstring>

namespace compose {

namespace {

bool isYuv(video_format format)
{
    return format == VIDEO_FORMAT_I420 || format == VIDEO_FORMAT_NV12 || format == VIDEO_FORMAT_I422 ||
           format == VIDEO_FORMAT_YUY2;
}

int planeCount(video_format format)
{
    switch (format) {
    case VIDEO_FORMAT_I420:
    case VIDEO_FORMAT_I422: return 3;
    case VIDEO_FORMAT_NV12: return 2;
    default: return 1;
    }
}

bool hasAlpha(const zenta_picture &p)
{
    return !p.opaque && (p.format == VIDEO_FORMAT_BGRA || p.format == VIDEO_FORMAT_RGBA);
}

int swsTable(video_colorspace cs)
{
    return cs == VIDEO_CS_601 ? SWS_CS_ITU601 : SWS_CS_ITU709;
}

// The picture's planes from the crop's corner on.
void croppedPlanes(const zenta_picture &p, const Crop &crop, const uint8_t *planes[4], int strides[4])
{
    for (int i = 0; i < 4; ++i) {
        planes[i] = nullptr;
        strides[i] = 0;
    }
    switch (p.format) {
    case VIDEO_FORMAT_I420:
        planes[0] = p.data[0] + size_t(crop.top) * p.linesize[0] + size_t(crop.left);
        planes[1] = p.data[1] + size_t(crop.top / 2) * p.linesize[1] + size_t(crop.left / 2);
        planes[2] = p.data[2] + size_t(crop.top / 2) * p.linesize[2] + size_t(crop.left / 2);
        for (int i = 0; i < 3; ++i)
            strides[i] = int(p.linesize[i]);
        break;
    case VIDEO_FORMAT_I422:
        planes[0] = p.data[0] + size_t(crop.top) * p.linesize[0] + size_t(crop.left);
        planes[1] = p.data[1] + size_t(crop.top) * p.linesize[1] + size_t(crop.left / 2);
        planes[2] = p.data[2] + size_t(crop.top) * p.linesize[2] + size_t(crop.left / 2);
        for (int i = 0; i < 3; ++i)
            strides[i] = int(p.linesize[i]);
        break;
    case VIDEO_FORMAT_NV12:
        planes[0] = p.data[0] + size_t(crop.top) * p.linesize[0] + size_t(crop.left);
        planes[1] = p.data[1] + size_t(crop.top / 2) * p.linesize[1] + size_t(crop.left);
        strides[0] = int(p.linesize[0]);
        strides[1] = int(p.linesize[1]);
        break;
    case VIDEO_FORMAT_YUY2:
        planes[0] = p.data[0] + size_t(crop.top) * p.linesize[0] + size_t(crop.left) * 2;
        strides[0] = int(p.linesize[0]);
        break;
    default:
        planes[0] = p.data[0] + size_t(crop.top) * p.linesize[0] + size_t(crop.left) * 4;
        strides[0] = int(p.linesize[0]);
        break;
    }
}

// RGB to the frame's Y'CbCr, in 1/65536ths: the matrix and range of the
// video settings, as the renderer's conversion and libswscale take them.
struct RgbToYuv {
    int yr, yg, yb, ur, ug, ub, vr, vg, vb;
    int yOffset; // 16 or 0, in whole steps

    explicit RgbToYuv(const Target &t)
    {
        const double kr = t.colorspace == VIDEO_CS_601 ? 0.299 : 0.2126;
        const double kb = t.colorspace == VIDEO_CS_601 ? 0.114 : 0.0722;
        const double kg = 1.0 - kr - kb;
        const bool full = t.range == VIDEO_RANGE_FULL;
        const double ys = full ? 1.0 : 219.0 / 255.0;
        const double cs = full ? 1.0 : 224.0 / 255.0;
        auto fixed = [](double v) { return int(std::lround(v * 65536.0)); };
        yr = fixed(kr * ys);
        yg = fixed(kg * ys);
        yb = fixed(kb * ys);
        ur = fixed(-kr / (2 * (1 - kb)) * cs);
        ug = fixed(-kg / (2 * (1 - kb)) * cs);
        ub = fixed(0.5 * cs);
        vr = fixed(0.5 * cs);
        vg = fixed(-kg / (2 * (1 - kr)) * cs);
        vb = fixed(-kb / (2 * (1 - kr)) * cs);
        yOffset = full ? 0 : 16;
    }
    // B, G, R, A in memory.
    int y(const uint8_t *bgra) const
    {
        return yOffset + ((yr * bgra[2] + yg * bgra[1] + yb * bgra[0] + 32768) >> 16);
    }
    int u(const uint8_t *bgra) const { return 128 + ((ur * bgra[2] + ug * bgra[1] + ub * bgra[0] + 32768) >> 16); }
    int v(const uint8_t *bgra) const { return 128 + ((vr * bgra[2] + vg * bgra[1] + vb * bgra[0] + 32768) >> 16); }
};

uint8_t clampByte(int v)
{
    return uint8_t(std::clamp(v, 0, 255));
}

} // namespace

PixelRect pixelRect(const Rect &rect)
{
    PixelRect r;
    r.x = int(std::lround(rect.x0));
    r.y = int(std::lround(rect.y0));
    r.width = int(std::lround(rect.x1)) - r.x;
    r.height = int(std::lround(rect.y1)) - r.y;
    return r;
}

bool canDraw(const zenta_picture &p, const Crop &crop)
{
    if (avPixelFormat(p.format) == AV_PIX_FMT_NONE || !p.data[0] || p.width == 0 || p.height == 0)
        return false;
    for (int i = 0; i < planeCount(p.format); ++i)
        if (!p.data[i])
            return false;
    if (crop.left < 0 || crop.top < 0 || crop.right < 0 || crop.bottom < 0 ||
        long(crop.left) + crop.right >= long(p.width) || long(crop.top) + crop.bottom >= long(p.height))
        return false;
    // Chroma is cut on whole samples only.
    const bool halfWidth = isYuv(p.format);
    const bool halfHeight = p.format == VIDEO_FORMAT_I420 || p.format == VIDEO_FORMAT_NV12;
    return (!halfWidth || crop.left % 2 == 0) && (!halfHeight || crop.top % 2 == 0);
}

Composer::~Composer()
{
    for (Scaler &s : scalers_)
        sws_freeContext(s.sws);
}

void Composer::clear(const Target &t)
{
    const uint8_t black = t.range == VIDEO_RANGE_FULL ? 0 : 16;
    for (int row = 0; row < t.height; ++row)
        memset(t.y + size_t(row) * size_t(t.yStride), black, size_t(t.width));
    const int chromaRows = (t.height + 1) / 2;
    const int chromaWidth = (t.width + 1) / 2;
    for (int row = 0; row < chromaRows; ++row) {
        if (t.chromaStep == 2) {
            memset(t.u + size_t(row) * size_t(t.uvStride), 128, size_t(chromaWidth) * 2);
        } else {
            memset(t.u + size_t(row) * size_t(t.uvStride), 128, size_t(chromaWidth));
            memset(t.v + size_t(row) * size_t(t.uvStride), 128, size_t(chromaWidth));
        }
    }
}

SwsContext *Composer::scaler(size_t slot, int srcW, int srcH, int srcFormat, int dstW, int dstH, int dstFormat,
                             int flags, int srcTable, int srcFull, int dstTable, int dstFull)
{
    if (scalers_.size() <= slot)
        scalers_.resize(slot + 1);
    Scaler &s = scalers_[slot];
    if (!s.sws || s.srcW != srcW || s.srcH != srcH || s.srcFormat != srcFormat || s.dstW != dstW || s.dstH != dstH ||
        s.dstFormat != dstFormat || s.flags != flags) {
        sws_freeContext(s.sws);
        s = Scaler();
        s.sws = sws_getContext(srcW, srcH, AVPixelFormat(srcFormat), dstW, dstH, AVPixelFormat(dstFormat), flags,
                               nullptr, nullptr, nullptr);
        if (!s.sws)
            return nullptr;
        s.srcW = srcW;
        s.srcH = srcH;
        s.srcFormat = srcFormat;
        s.dstW = dstW;
        s.dstH = dstH;
        s.dstFormat = dstFormat;
        s.flags = flags;
    }
    if (s.srcTable != srcTable || s.srcFull != srcFull || s.dstTable != dstTable || s.dstFull != dstFull) {
        sws_setColorspaceDetails(s.sws, sws_getCoefficients(srcTable), srcFull, sws_getCoefficients(dstTable), dstFull,
                                 0, 1 << 16, 1 << 16);
        s.srcTable = srcTable;
        s.srcFull = srcFull;
        s.dstTable = dstTable;
        s.dstFull = dstFull;
    }
    return s.sws;
}

bool Composer::draw(const Target &t, const zenta_picture &p, const Crop &crop, const Rect &dest, int swsFilter,
                    size_t slot)
{
    if (!canDraw(p, crop))
        return false;
    const PixelRect r = pixelRect(dest);
    if (r.width <= 0 || r.height <= 0 || r.x >= t.width || r.y >= t.height || r.x + r.width <= 0 ||
        r.y + r.height <= 0)
        return true; // nothing of it in the frame
    const bool inside = r.x >= 0 && r.y >= 0 && r.x + r.width <= t.width && r.y + r.height <= t.height;
    const bool whole = r.x % 2 == 0 && r.y % 2 == 0 && r.width % 2 == 0 && r.height % 2 == 0;
    const int dstTable = swsTable(t.colorspace);
    const int dstFull = t.range == VIDEO_RANGE_FULL ? 1 : 0;
    const bool sameYuv =
        isYuv(p.format) && swsTable(p.colorspace) == dstTable && (p.range == VIDEO_RANGE_FULL ? 1 : 0) == dstFull;
    if (hasAlpha(p) || !inside || !whole || (isYuv(p.format) && !sameYuv))
        return blend(t, p, crop, r, swsFilter, slot);

    // Opaque, on whole chroma samples, in the frame's own colours or RGB:
    // scaled and converted straight into the frame.
    const int srcW = int(p.width) - crop.left - crop.right;
    const int srcH = int(p.height) - crop.top - crop.bottom;
    const int dstFormat = t.chromaStep == 2 ? AV_PIX_FMT_NV12 : AV_PIX_FMT_YUV420P;
    const int flags = swsFilter | SWS_ACCURATE_RND | (isYuv(p.format) ? 0 : SWS_FULL_CHR_H_INP);
    const int srcTable = isYuv(p.format) ? swsTable(p.colorspace) : dstTable;
    const int srcFull = isYuv(p.format) ? (p.range == VIDEO_RANGE_FULL ? 1 : 0) : 1;
    SwsContext *sws =
        scaler(slot, srcW, srcH, avPixelFormat(p.format), r.width, r.height, dstFormat, flags, srcTable, srcFull, dstTable,
               dstFull);
    if (!sws)
        return false;
    const uint8_t *src[4];
    int srcStride[4];
    croppedPlanes(p, crop, src, srcStride);
    uint8_t *dst[4] = {t.y + size_t(r.y) * size_t(t.yStride) + size_t(r.x), nullptr, nullptr, nullptr};
    int dstStride[4] = {t.yStride, t.uvStride, 0, 0};
    if (t.chromaStep == 2) {
        dst[1] = t.u + size_t(r.y / 2) * size_t(t.uvStride) + size_t(r.x);
    } else {
        dst[1] = t.u + size_t(r.y / 2) * size_t(t.uvStride) + size_t(r.x / 2);
        dst[2] = t.v + size_t(r.y / 2) * size_t(t.uvStride) + size_t(r.x / 2);
        dstStride[2] = t.uvStride;
    }
    sws_scale(sws, src, srcStride, 0, srcH, dst, dstStride);
    return true;
}

bool Composer::blend(const Target &t, const zenta_picture &p, const Crop &crop, const PixelRect &r, int swsFilter,
                     size_t slot)
{
    // A picture blown up far past the frame is left to the renderer.
    if (double(r.width) * double(r.height) > 4.0 * double(t.width) * double(t.height))
        return false;
    const int srcW = int(p.width) - crop.left - crop.right;
    const int srcH = int(p.height) - crop.top - crop.bottom;
    const int flags = swsFilter | SWS_ACCURATE_RND | (isYuv(p.format) ? 0 : SWS_FULL_CHR_H_INP);
    const int srcTable = isYuv(p.format) ? swsTable(p.colorspace) : swsTable(t.colorspace);
    const int srcFull = isYuv(p.format) ? (p.range == VIDEO_RANGE_FULL ? 1 : 0) : 1;
    SwsContext *sws = scaler(slot, srcW, srcH, avPixelFormat(p.format), r.width, r.height, AV_PIX_FMT_BGRA, flags,
                             srcTable, srcFull, srcTable, 1);
    if (!sws)
        return false;
    rgba_.resize(size_t(r.width) * size_t(r.height) * 4);
    const uint8_t *src[4];
    int srcStride[4];
    croppedPlanes(p, crop, src, srcStride);
    uint8_t *dst[4] = {rgba_.data(), nullptr, nullptr, nullptr};
    int dstStride[4] = {r.width * 4, 0, 0, 0};
    sws_scale(sws, src, srcStride, 0, srcH, dst, dstStride);

    const bool alpha = hasAlpha(p);
    const RgbToYuv yuv(t);
    // The part of it inside the frame.
    const int x0 = std::max(r.x, 0), y0 = std::max(r.y, 0);
    const int x1 = std::min(r.x + r.width, t.width), y1 = std::min(r.y + r.height, t.height);
    auto pixel = [&](int x, int y) { return &rgba_[(size_t(y - r.y) * size_t(r.width) + size_t(x - r.x)) * 4]; };
    for (int y = y0; y < y1; ++y) {
        uint8_t *out = t.y + size_t(y) * size_t(t.yStride);
        for (int x = x0; x < x1; ++x) {
            const uint8_t *px = pixel(x, y);
            const int a = alpha ? px[3] : 255;
            if (a == 0)
                continue;
            const int value = yuv.y(px);
            out[x] = a == 255 ? clampByte(value) : clampByte((out[x] * (255 - a) + value * a + 127) / 255);
        }
    }
    // Chroma: each sample stands for 2x2 pixels, of which those the picture
    // covers are laid over it with their alpha.
    for (int cy = y0 / 2; cy <= (y1 - 1) / 2; ++cy) {
        uint8_t *row = t.u + size_t(cy) * size_t(t.uvStride);
        uint8_t *vrow = t.chromaStep == 2 ? row + 1 : t.v + size_t(cy) * size_t(t.uvStride);
        for (int cx = x0 / 2; cx <= (x1 - 1) / 2; ++cx) {
            int sumA = 0, sumU = 0, sumV = 0;
            for (int dy = 0; dy < 2; ++dy)
                for (int dx = 0; dx < 2; ++dx) {
                    const int x = cx * 2 + dx, y = cy * 2 + dy;
                    if (x < x0 || x >= x1 || y < y0 || y >= y1)
                        continue;
                    const uint8_t *px = pixel(x, y);
                    const int a = alpha ? px[3] : 255;
                    sumA += a;
                    sumU += a * yuv.u(px);
                    sumV += a * yuv.v(px);
                }
            if (sumA == 0)
                continue;
            uint8_t &u = row[size_t(cx) * size_t(t.chromaStep)];
            uint8_t &v = vrow[size_t(cx) * size_t(t.chromaStep)];
            const int keep = 4 * 255 - sumA;
            u = clampByte((u * keep + sumU + 510) / 1020);
            v = clampByte((v * keep + sumV + 510) / 1020);
        }
    }
    return true;
}

} // namespace compose
