/*
 * Lays pictures over an 8-bit 4:2:0 frame on the CPU. clear() blackens the frame and draw() puts a
 * picture over what is already there, so the order of calls is the stacking order. Each slot holds
 * a libswscale context and the last scaled result. draw() takes one of three ways: straight for a
 * corner on even coordinates, place for an odd or negative one, blend for alpha or for Y'CbCr
 * colours unlike the frame's. A picture called unchanged whose key matches is laid down again
 * without scaling. False means that the picture was not drawn.
 */
#include "PictureCompose.h"

#include "av-pixel-format.h"

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cmath>
#include <cstring>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace compose {

namespace {

// These formats all have chroma at half width, which is why canDraw asks an even left crop of each
// of them.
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
    // The opaque flag wins over the format: a BGRA picture marked opaque has its fourth byte
    // ignored and need not be blended.
    return !p.opaque && (p.format == VIDEO_FORMAT_BGRA || p.format == VIDEO_FORMAT_RGBA);
}

int swsTable(video_colorspace cs)
{
    // Whatever is not 601 counts as 709, so two different enum values can still compare as the
    // same matrix in needsBlend.
    return cs == VIDEO_CS_601 ? SWS_CS_ITU601 : SWS_CS_ITU709;
}

// The picture's planes from the crop's corner on.
void croppedPlanes(const zenta_picture &p, const Crop &crop, const uint8_t *planes[4], int strides[4])
{
    // Moves each plane's pointer to the crop's top left pixel; the caller shortens the size by the
    // crop itself. For I420 with left 10 and top 6, luma starts at row 6, byte 10, and chroma at
    // row 3, byte 5. Planes the format lacks stay null.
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
        // A u, v pair takes two bytes and spans two pixels, so the byte offset is crop.left
        // itself; an even left keeps it on a u.
        planes[1] = p.data[1] + size_t(crop.top / 2) * p.linesize[1] + size_t(crop.left);
        strides[0] = int(p.linesize[0]);
        strides[1] = int(p.linesize[1]);
        break;
    case VIDEO_FORMAT_YUY2:
        // Two bytes a pixel, with chroma shared by two pixels: an odd left would start on the
        // second luma of a group and swap u with v.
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
        // Limited range squeezes 255 steps into 219 for luma and 224 for chroma; full range keeps
        // them as they are.
        const double ys = full ? 1.0 : 219.0 / 255.0;
        const double cs = full ? 1.0 : 224.0 / 255.0;
        auto fixed = [](double v) { return int(std::lround(v * 65536.0)); };
        yr = fixed(kr * ys);
        yg = fixed(kg * ys);
        yb = fixed(kb * ys);
        // Each chroma row's three factors sum to zero but for rounding, so any grey comes out at
        // exactly 128.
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
        // Adding 32768, half of 65536, rounds to nearest. White gives 16 + 219 = 235 in limited
        // range and 255 in full.
        return yOffset + ((yr * bgra[2] + yg * bgra[1] + yb * bgra[0] + 32768) >> 16);
    }
    // The result can pass a byte: pure blue in full range gives 128 + 128 = 256. It therefore
    // stays an int here and is clamped only once it has been blended.
    int u(const uint8_t *bgra) const { return 128 + ((ur * bgra[2] + ug * bgra[1] + ub * bgra[0] + 32768) >> 16); }
    int v(const uint8_t *bgra) const { return 128 + ((vr * bgra[2] + vg * bgra[1] + vb * bgra[0] + 32768) >> 16); }
};

// Two planes' rows of chroma into one NV12 row: u0 v0 u1 v1...
void interleave(const uint8_t *u, const uint8_t *v, uint8_t *uv, size_t count)
{
    // Writes 2 * count bytes. The vector loop takes 16 samples of each plane at a time and the
    // plain loop the rest, so 40 samples are two blocks and 8 singles, and nothing is read past
    // count. The loads and stores need no alignment.
    size_t i = 0;
#ifdef __SSE2__
    for (; i + 16 <= count; i += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(u + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(v + i));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(uv + 2 * i), _mm_unpacklo_epi8(a, b));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(uv + 2 * i + 16), _mm_unpackhi_epi8(a, b));
    }
#endif
    for (; i < count; ++i) {
        uv[2 * i] = u[i];
        uv[2 * i + 1] = v[i];
    }
}

uint8_t clampByte(int v)
{
    return uint8_t(std::clamp(v, 0, 255));
}

// A chroma sample a picture covers `n` of the 4 pixels of, `sum` its chroma
// over those: mixed with what is under it for the rest.
uint8_t mixedSample(uint8_t under, int sum, int n)
{
    // `sum` is a total over the n pixels, not a mean, so a caller with one value for all of them
    // multiplies it by n first. With 100 under it, n = 1 and sum = 200, the result is (300 + 200 +
    // 2) / 4 = 125.
    return uint8_t((under * (4 - n) + sum + 2) / 4);
}

} // namespace

PixelRect pixelRect(const Rect &rect)
{
    PixelRect r;
    // The edges are rounded, not the size, so two rectangles that share an edge at 100.5 both put
    // it at 101 and leave neither gap nor overlap. The width follows from the edges: 10.4 to 20.6
    // becomes 10 to 21, 11 pixels wide.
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
    // The first plane alone is not enough: croppedPlanes does arithmetic on each plane the format
    // has.
    for (int i = 0; i < planeCount(p.format); ++i)
        if (!p.data[i])
            return false;
    // At least one pixel must be left in each direction, so the source sizes worked out later are
    // above zero. The sums are made in long, so that two large crops do not overflow an int.
    if (crop.left < 0 || crop.top < 0 || crop.right < 0 || crop.bottom < 0 ||
        long(crop.left) + crop.right >= long(p.width) || long(crop.top) + crop.bottom >= long(p.height))
        return false;
    // Chroma is cut on whole samples only.
    const bool halfWidth = isYuv(p.format);
    const bool halfHeight = p.format == VIDEO_FORMAT_I420 || p.format == VIDEO_FORMAT_NV12;
    // Only the corner has to be even, because the plane pointers start there; right and bottom
    // merely shorten the size.
    return (!halfWidth || crop.left % 2 == 0) && (!halfHeight || crop.top % 2 == 0);
}

Composer::~Composer()
{
    // sws_freeContext takes null, so a slot that never got a context needs no test.
    for (Scaler &s : scalers_)
        sws_freeContext(s.sws);
}

void Composer::clear(const Target &t)
{
    const uint8_t black = t.range == VIDEO_RANGE_FULL ? 0 : 16;
    for (int row = 0; row < t.height; ++row)
        memset(t.y + size_t(row) * size_t(t.yStride), black, size_t(t.width));
    // Rounded up, so an odd last row or column has its chroma cleared too: a width of 1279 has 640
    // samples.
    const int chromaRows = (t.height + 1) / 2;
    const int chromaWidth = (t.width + 1) / 2;
    for (int row = 0; row < chromaRows; ++row) {
        // With a step of 2, u points at interleaved pairs, so one fill covers both channels and v
        // is not touched.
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
    // A context is costly to build, so the slot's own is used again until a size, the format or
    // the flags change. Two pictures taking turns in one slot would rebuild it each time.
    if (!s.sws || s.srcW != srcW || s.srcH != srcH || s.srcFormat != srcFormat || s.dstW != dstW || s.dstH != dstH ||
        s.dstFormat != dstFormat || s.flags != flags) {
        sws_freeContext(s.sws);
        // The slot is emptied before the new context is asked for. If that fails, the next call
        // sees a null context and tries again, instead of using the freed one.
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
    // Colour settings can change on a live context, so they are compared apart from the shape and
    // cost no rebuild.
    if (s.srcTable != srcTable || s.srcFull != srcFull || s.dstTable != dstTable || s.dstFull != dstFull) {
        // Brightness 0, with contrast and saturation at 1.0 in 16.16 fixed point, leaves the
        // picture's levels alone.
        sws_setColorspaceDetails(s.sws, sws_getCoefficients(srcTable), srcFull, sws_getCoefficients(dstTable), dstFull,
                                 0, 1 << 16, 1 << 16);
        s.srcTable = srcTable;
        s.srcFull = srcFull;
        s.dstTable = dstTable;
        s.dstFull = dstFull;
    }
    return s.sws;
}

bool Composer::Kept::Key::operator==(const Key &o) const
{
    // The frame's pointers and strides are left out on purpose of the comparison: kept samples
    // have their own layout and can be laid into another buffer of the same size.
    return format == o.format && width == o.width && height == o.height && filter == o.filter &&
           crop.left == o.crop.left && crop.top == o.crop.top && crop.right == o.crop.right &&
           crop.bottom == o.crop.bottom && rect.x == o.rect.x && rect.y == o.rect.y && rect.width == o.rect.width &&
           rect.height == o.rect.height && targetW == o.targetW && targetH == o.targetH &&
           chromaStep == o.chromaStep && colorspace == o.colorspace && range == o.range;
}

Composer::Kept &Composer::kept(size_t slot)
{
    // Growing the list may move its entries, so a reference from here should not be held across a
    // call for a higher slot.
    if (kept_.size() <= slot)
        kept_.resize(slot + 1);
    return kept_[slot];
}

bool Composer::draw(const Target &t, const zenta_picture &p, const Crop &crop, const Rect &dest, int swsFilter,
                    size_t slot, bool unchanged)
{
    Kept &k = kept(slot);
    // A refused picture also drops what the slot kept, which belongs to an earlier one; a later
    // draw called unchanged must not bring that back.
    if (!canDraw(p, crop)) {
        k.valid = false;
        return false;
    }
    const PixelRect r = pixelRect(dest);
    if (r.width <= 0 || r.height <= 0 || r.x >= t.width || r.y >= t.height || r.x + r.width <= 0 ||
        r.y + r.height <= 0) {
        k.valid = false; // the slot's picture is this one now, kept nowhere
        return true;     // nothing of it in the frame
    }
    // A picture blown up far past the frame is left to the renderer.
    if (double(r.width) * double(r.height) > 4.0 * double(t.width) * double(t.height)) {
        // The limit is four times the frame's area. For 1920x1080 a 3840x2160 rectangle is still
        // drawn and anything larger is refused. The products are taken in double because they
        // could overflow an int.
        k.valid = false;
        return false;
    }
    const Kept::Key key = keptKey(t, p, crop, r, swsFilter);
    // The caller's word is not enough, since the same picture may have moved or been resized. Each
    // branch below also checks the way it was kept, because the layouts differ: 4:2:0 planes,
    // 4:4:4 planes, or luma with alpha and chroma sums.
    const bool reuse = unchanged && k.valid && k.key == key;
    // Dropped before any scaling, which overwrites the kept planes: a draw that fails, or does not
    // fill them all, must leave nothing to reuse.
    if (!reuse)
        k.valid = false;

    if (needsBlend(t, p)) {
        // Counts reused draws as well as freshly scaled ones.
        ++blendedDraws_;
        return keepIf(k, key, Kept::Blended,
                      blend(t, p, crop, r, swsFilter, slot, k, reuse && k.way == Kept::Blended));
    }
    // Its first pixel on a chroma sample's first: the frame's chroma samples
    // are the picture's own, but for a last column or row it covers in part.
    const bool aligned = r.x >= 0 && r.y >= 0 && r.x % 2 == 0 && r.y % 2 == 0;
    // A negative corner comes this way even when it is even, because the straight path forms frame
    // pointers from r.x and r.y. An overhang on the right or at the bottom may go straight, since
    // that path clips it when copying.
    if (!aligned)
        return keepIf(k, key, Kept::Placed, place(t, p, crop, r, swsFilter, slot, k, reuse && k.way == Kept::Placed));
    // This path decides for itself whether to keep its result, so it is not wrapped in keepIf.
    return straight(t, p, crop, r, swsFilter, slot, k, key, reuse && k.way == Kept::Straight, unchanged);
}

Composer::Kept::Key Composer::keptKey(const Target &t, const zenta_picture &p, const Crop &crop, const PixelRect &r,
                                      int swsFilter)
{
    Kept::Key key;
    key.format = int(p.format);
    key.width = int(p.width);
    key.height = int(p.height);
    key.filter = swsFilter;
    key.crop = crop;
    key.rect = r;
    key.targetW = t.width;
    key.targetH = t.height;
    key.chromaStep = t.chromaStep;
    key.colorspace = int(t.colorspace);
    key.range = int(t.range);
    return key;
}

bool Composer::needsBlend(const Target &t, const zenta_picture &p)
{
    // RGB needs no match, as libswscale converts it to the frame's matrix and range while scaling.
    // Y'CbCr that differs in either goes through RGB instead: a 601 clip in a 709 frame is blended
    // with an alpha of 255.
    const bool sameYuv = isYuv(p.format) && swsTable(p.colorspace) == swsTable(t.colorspace) &&
                         (p.range == VIDEO_RANGE_FULL) == (t.range == VIDEO_RANGE_FULL);
    return hasAlpha(p) || (isYuv(p.format) && !sameYuv);
}

bool Composer::keepIf(Kept &k, const Kept::Key &key, Kept::Way way, bool drawn)
{
    // Hands `drawn` back so that draw can return it directly. The key and way are set only on
    // success, so a valid entry describes the samples it holds.
    if (!drawn) {
        k.valid = false;
        return false;
    }
    k.key = key;
    k.way = way;
    k.valid = true;
    return true;
}

namespace {

// A picture scaled straight into the frame: where its rectangle starts in
// each of the frame's planes.
struct StraightDest {
    uint8_t *planes[4] = {};
    int strides[4] = {};
};

StraightDest straightDest(const Target &t, const PixelRect &r)
{
    StraightDest d;
    // Needs an even corner that is not negative, so that halving it lands on a whole chroma
    // sample. For r.x = 100 that is sample 50: byte 50 of a separate plane, but byte 100 of
    // interleaved pairs, where the third plane stays null.
    d.planes[0] = t.y + size_t(r.y) * size_t(t.yStride) + size_t(r.x);
    d.strides[0] = t.yStride;
    d.strides[1] = t.uvStride;
    if (t.chromaStep == 2) {
        d.planes[1] = t.u + size_t(r.y / 2) * size_t(t.uvStride) + size_t(r.x);
    } else {
        d.planes[1] = t.u + size_t(r.y / 2) * size_t(t.uvStride) + size_t(r.x / 2);
        d.planes[2] = t.v + size_t(r.y / 2) * size_t(t.uvStride) + size_t(r.x / 2);
        d.strides[2] = t.uvStride;
    }
    return d;
}

// Kept planes are I420, each row padded (libswscale writes past a row's end
// up to the next block of 16 samples).
size_t straightRowBytes(const PixelRect &r, int plane)
{
    return size_t(plane == 0 ? r.width : (r.width + 1) / 2);
}

size_t straightStride(const PixelRect &r, int plane)
{
    // The next multiple of 16 that leaves at least 16 bytes of room: 96 becomes 112 and 100
    // becomes 128. Writer and readers both call this, so they agree on where a row starts.
    return (straightRowBytes(r, plane) + 31) & ~size_t(15);
}

int straightRows(const PixelRect &r, int plane)
{
    return plane == 0 ? r.height : (r.height + 1) / 2;
}

} // namespace

void Composer::applyStraightChroma(const Kept &k, const Target &t, const PixelRect &r)
{
    const StraightDest dst = straightDest(t, r);
    // What of it lies in the frame.
    const int shownW = std::min(r.width, t.width - r.x), shownH = std::min(r.height, t.height - r.y);
    const int step = t.chromaStep;
    for (int row = 0; row < (shownH + 1) / 2; ++row) {
        const uint8_t *u = &k.planes[1][size_t(row) * straightStride(r, 1)];
        const uint8_t *v = &k.planes[2][size_t(row) * straightStride(r, 2)];
        uint8_t *urow = dst.planes[1] + size_t(row) * size_t(dst.strides[1]);
        uint8_t *vrow = step == 2 ? urow + 1 : dst.planes[2] + size_t(row) * size_t(dst.strides[2]);
        // This is 1 for the last row when an odd number of lines shows, and 2 otherwise.
        const int rowsIn = std::min(2, shownH - 2 * row);
        int from = 0;
        // With both lines covered, all samples but a possible odd last one are copied whole. With
        // one line, `from` stays 0 and the entire row is mixed.
        if (rowsIn == 2) {
            from = shownW / 2;
            if (step == 2) {
                interleave(u, v, urow, size_t(from));
            } else {
                memcpy(urow, u, size_t(from));
                memcpy(vrow, v, size_t(from));
            }
        }
        // Samples it covers in part: its value for the pixels it
        // covers, what is under it for the rest.
        for (int c = from; c < (shownW + 1) / 2; ++c) {
            // When 101 pixels show, sample 50 has one pixel across: n is 2 over two lines and 1 in
            // a corner.
            const int n = rowsIn * std::min(2, shownW - 2 * c);
            uint8_t &cu = urow[size_t(c) * size_t(step)];
            uint8_t &cv = vrow[size_t(c) * size_t(step)];
            // One scaled sample stands for all n pixels, hence the product. With 128 under it, a
            // sample of 200 and n = 2, the result is (256 + 400 + 2) / 4 = 164.
            cu = mixedSample(cu, u[c] * n, n);
            cv = mixedSample(cv, v[c] * n, n);
        }
    }
}

void Composer::applyStraight(const Kept &k, const Target &t, const PixelRect &r)
{
    const StraightDest dst = straightDest(t, r);
    const int shownW = std::min(r.width, t.width - r.x), shownH = std::min(r.height, t.height - r.y);
    // Only the visible part of each row is copied, so the padding libswscale may have written into
    // stays out of the frame.
    for (int row = 0; row < shownH; ++row)
        memcpy(dst.planes[0] + size_t(row) * size_t(dst.strides[0]), &k.planes[0][size_t(row) * straightStride(r, 0)],
               size_t(shownW));
    applyStraightChroma(k, t, r);
}

bool Composer::straight(const Target &t, const zenta_picture &p, const Crop &crop, const PixelRect &r,
                        int swsFilter, size_t slot, Kept &k, const Kept::Key &key, bool reuse, bool unchanged)
{
    if (reuse) {
        applyStraight(k, t, r);
        return true;
    }

    const int srcW = int(p.width) - crop.left - crop.right;
    const int srcH = int(p.height) - crop.top - crop.bottom;
    // A Y'CbCr picture takes the vectorised path (its rounding is a step off
    // the accurate one at most: some 70 dB over a moving 1080p clip); RGB
    // keeps the accurate conversion.
    const int flags = swsFilter | (isYuv(p.format) ? 0 : SWS_ACCURATE_RND | SWS_FULL_CHR_H_INP);
    const int dstTable = swsTable(t.colorspace);
    const int dstFull = t.range == VIDEO_RANGE_FULL ? 1 : 0;
    // An RGB source is full range and is given the frame's table. A Y'CbCr source gets here only
    // if its matrix and range match the frame's, so it is scaled without a change of colour.
    const int srcTable = isYuv(p.format) ? swsTable(p.colorspace) : dstTable;
    const int srcFull = isYuv(p.format) ? (p.range == VIDEO_RANGE_FULL ? 1 : 0) : 1;
    // Scaled as I420 and, for an NV12 frame, its chroma interleaved after:
    // libswscale's vectorised vertical pass writes planar 8-bit rows only
    // without SWS_ACCURATE_RND, and writes NV12 chroma one sample at a time.
    SwsContext *sws = scaler(slot, srcW, srcH, avPixelFormat(p.format), r.width, r.height, AV_PIX_FMT_YUV420P, flags,
                             srcTable, srcFull, dstTable, dstFull);
    if (!sws)
        return false;
    const uint8_t *src[4];
    int srcStride[4];
    croppedPlanes(p, crop, src, srcStride);
    uint8_t *aside[4] = {};
    int asideStride[4] = {};
    for (int i = 0; i < 3; ++i) {
        // The 64 extra bytes leave room behind the last row as well.
        k.planes[i].resize(straightStride(r, i) * size_t(straightRows(r, i)) + 64);
        aside[i] = k.planes[i].data();
        asideStride[i] = int(straightStride(r, i));
    }
    // A width off those blocks would write past the picture's right edge
    // (into what lies beside it, or the next row's start): scaled aside and
    // copied in. So is a picture kept, from the second frame that has it on
    // (one that changes every frame costs no luma copy).
    const bool inside = r.x >= 0 && r.y >= 0 && r.x + r.width <= t.width && r.y + r.height <= t.height;
    // The even height makes the last chroma row cover two lines, so no sample needs mixing with
    // what is under it. A changing 1280x720 picture at 0, 0 is written directly; at 1270 wide it
    // goes aside, as 1270 % 16 is 6.
    if (inside && r.width % 16 == 0 && r.height % 2 == 0 && !unchanged) {
        const StraightDest dst = straightDest(t, r);
        // For interleaved chroma only luma goes straight into the frame, and the slot's planes
        // take u and v until they are woven together. The slot's luma plane is not filled here, so
        // this branch must not mark the slot valid.
        uint8_t *out[4] = {dst.planes[0], aside[1], aside[2], nullptr};
        int outStride[4] = {dst.strides[0], asideStride[1], asideStride[2], 0};
        if (t.chromaStep != 2) {
            out[1] = dst.planes[1];
            out[2] = dst.planes[2];
            outStride[1] = dst.strides[1];
            outStride[2] = dst.strides[2];
        }
        sws_scale(sws, src, srcStride, 0, srcH, out, outStride);
        if (t.chromaStep == 2)
            applyStraightChroma(k, t, r);
        return true;
    }
    sws_scale(sws, src, srcStride, 0, srcH, aside, asideStride);
    applyStraight(k, t, r);
    // A picture that stops changing is thus scaled and not kept on its first frame, scaled and
    // kept on the second, and copied from the third on.
    if (unchanged)
        keepIf(k, key, Kept::Straight, true);
    return true;
}

bool Composer::place(const Target &t, const zenta_picture &p, const Crop &crop, const PixelRect &r, int swsFilter,
                     size_t slot, Kept &k, bool reuse)
{
    // With an odd corner the frame's 2x2 chroma blocks straddle those of the picture. Scaling to
    // 4:4:4 gives a chroma value for each pixel, which applyPlaced can average on the frame's own
    // grid.
    if (!reuse) {
        const int srcW = int(p.width) - crop.left - crop.right;
        const int srcH = int(p.height) - crop.top - crop.bottom;
        // As the straight path scales: the same luma, chroma at every pixel.
        const int dstTable = swsTable(t.colorspace);
        const int dstFull = t.range == VIDEO_RANGE_FULL ? 1 : 0;
        const int flags = swsFilter | (isYuv(p.format) ? 0 : SWS_ACCURATE_RND | SWS_FULL_CHR_H_INP);
        const int srcTable = isYuv(p.format) ? swsTable(p.colorspace) : dstTable;
        const int srcFull = isYuv(p.format) ? (p.range == VIDEO_RANGE_FULL ? 1 : 0) : 1;
        SwsContext *sws = scaler(slot, srcW, srcH, avPixelFormat(p.format), r.width, r.height, AV_PIX_FMT_YUV444P,
                                 flags, srcTable, srcFull, dstTable, dstFull);
        if (!sws)
            return false;
        // applyPlaced works this stride out again from r.width, so the two formulas must stay the
        // same.
        const int stride = int((size_t(r.width) + 31) & ~size_t(15));
        uint8_t *aside[4] = {};
        int asideStride[4] = {};
        for (int i = 0; i < 3; ++i) {
            k.planes[i].resize(size_t(stride) * size_t(r.height) + 64);
            aside[i] = k.planes[i].data();
            asideStride[i] = stride;
        }
        const uint8_t *src[4];
        int srcStride[4];
        croppedPlanes(p, crop, src, srcStride);
        sws_scale(sws, src, srcStride, 0, srcH, aside, asideStride);
    }
    applyPlaced(k, t, r);
    return true;
}

void Composer::applyPlaced(const Kept &k, const Target &t, const PixelRect &r)
{
    const size_t stride = (size_t(r.width) + 31) & ~size_t(15);
    // The part inside the frame, [x0, x1) x [y0, y1).
    const int x0 = std::max(r.x, 0), y0 = std::max(r.y, 0);
    const int x1 = std::min(r.x + r.width, t.width), y1 = std::min(r.y + r.height, t.height);
    if (x0 >= x1 || y0 >= y1)
        return;
    // Row y of a plane, indexed by the frame's x.
    auto row = [&](int plane, int y) { return k.planes[plane].data() + size_t(y - r.y) * stride - r.x; };
    // Luma has one sample a pixel, so any offset can be copied without mixing.
    for (int y = y0; y < y1; ++y)
        memcpy(t.y + size_t(y) * size_t(t.yStride) + size_t(x0), row(0, y) + x0, size_t(x1 - x0));
    // Each chroma sample stands for 2x2 pixels: those the picture covers,
    // averaged; on the edges mixed with what is under it by how many.
    for (int cy = y0 / 2; cy <= (y1 - 1) / 2; ++cy) {
        const int ya = std::max(2 * cy, y0), yb = std::min(2 * cy + 2, y1);
        uint8_t *urow = t.u + size_t(cy) * size_t(t.uvStride);
        uint8_t *vrow = t.chromaStep == 2 ? urow + 1 : t.v + size_t(cy) * size_t(t.uvStride);
        const uint8_t *u0 = row(1, ya), *v0 = row(2, ya);
        // With a single line this is the same row as u0 and v0, which is why edge() adds it only
        // when bothRows is set.
        const uint8_t *u1 = row(1, yb - 1), *v1 = row(2, yb - 1);
        const bool bothRows = yb - ya == 2;
        const int step = t.chromaStep;
        // Samples the picture covers whole: x0 and x1 rounded inwards.
        const int fullFrom = (x0 + 1) / 2, fullTo = x1 / 2;
        // Three runs follow: left edge, whole samples, right edge. For x0 = 3 and x1 = 9, sample 1
        // is mixed for pixel 3, samples 2 and 3 are averaged whole, and sample 4 is mixed for
        // pixel 8.
        int cx = x0 / 2;
        auto edge = [&](int c) {
            const int xa = std::max(2 * c, x0), xb = std::min(2 * c + 2, x1);
            int n = 0, su = 0, sv = 0;
            for (int x = xa; x < xb; ++x) {
                su += u0[x] + (bothRows ? u1[x] : 0);
                sv += v0[x] + (bothRows ? v1[x] : 0);
                n += bothRows ? 2 : 1;
            }
            uint8_t &u = urow[size_t(c) * size_t(step)];
            uint8_t &v = vrow[size_t(c) * size_t(step)];
            u = mixedSample(u, su, n);
            v = mixedSample(v, sv, n);
        };
        // With one line covered no sample is whole, so the entire row takes the mixing path.
        if (!bothRows) {
            for (; cx <= (x1 - 1) / 2; ++cx)
                edge(cx);
            continue;
        }
        for (; cx < fullFrom; ++cx)
            edge(cx);
        for (; cx < fullTo; ++cx) {
            const int x = 2 * cx;
            // A plain rounded mean of four pixels; the old sample is not read, as nothing of it
            // shows.
            urow[size_t(cx) * size_t(step)] = uint8_t((u0[x] + u0[x + 1] + u1[x] + u1[x + 1] + 2) >> 2);
            vrow[size_t(cx) * size_t(step)] = uint8_t((v0[x] + v0[x + 1] + v1[x] + v1[x + 1] + 2) >> 2);
        }
        for (; cx <= (x1 - 1) / 2; ++cx)
            edge(cx);
    }
}

bool Composer::blend(const Target &t, const zenta_picture &p, const Crop &crop, const PixelRect &r, int swsFilter,
                     size_t slot, Kept &k, bool reuse)
{
    if (!reuse) {
        const int srcW = int(p.width) - crop.left - crop.right;
        const int srcH = int(p.height) - crop.top - crop.bottom;
        const int flags = swsFilter | SWS_ACCURATE_RND | (isYuv(p.format) ? 0 : SWS_FULL_CHR_H_INP);
        const int srcTable = isYuv(p.format) ? swsTable(p.colorspace) : swsTable(t.colorspace);
        const int srcFull = isYuv(p.format) ? (p.range == VIDEO_RANGE_FULL ? 1 : 0) : 1;
        // Converted to full-range BGRA with the picture's own matrix; keepBlend then applies the
        // frame's. Splitting the conversion is what lets a picture of another matrix or range
        // match the frame.
        SwsContext *sws = scaler(slot, srcW, srcH, avPixelFormat(p.format), r.width, r.height, AV_PIX_FMT_BGRA, flags,
                                 srcTable, srcFull, srcTable, 1);
        if (!sws)
            return false;
        // A scratch buffer shared by all slots and overwritten by the next blend that scales. What
        // has to last is moved into k by keepBlend, which therefore runs right after the scaling.
        rgba_.resize(size_t(r.width) * size_t(r.height) * 4);
        const uint8_t *src[4];
        int srcStride[4];
        croppedPlanes(p, crop, src, srcStride);
        uint8_t *dst[4] = {rgba_.data(), nullptr, nullptr, nullptr};
        int dstStride[4] = {r.width * 4, 0, 0, 0};
        sws_scale(sws, src, srcStride, 0, srcH, dst, dstStride);
        keepBlend(k, t, r, hasAlpha(p));
    }
    // Samples are kept before mixing, not the mixed result, so what lies beneath may change while
    // this picture is reused.
    applyBlend(k, t);
    return true;
}

// The scaled picture in rgba_ as the frame's samples to lay over it.
void Composer::keepBlend(Kept &k, const Target &t, const PixelRect &r, bool alpha)
{
    const RgbToYuv yuv(t);
    // The part of it inside the frame.
    k.x0 = std::max(r.x, 0);
    k.y0 = std::max(r.y, 0);
    k.x1 = std::min(r.x + r.width, t.width);
    k.y1 = std::min(r.y + r.height, t.height);
    // draw has already returned for a rectangle wholly outside the frame, so both are at least 1.
    const size_t w = size_t(k.x1 - k.x0), h = size_t(k.y1 - k.y0);
    // Takes frame coordinates but indexes the whole scaled picture, including any part cut off by
    // the frame: with r.x = -20, frame column 0 is picture column 20.
    auto pixel = [&](int x, int y) { return &rgba_[(size_t(y - r.y) * size_t(r.width) + size_t(x - r.x)) * 4]; };
    k.luma.resize(w * h);
    k.alpha.resize(w * h);
    // A span is [first, last) in frame columns, and {0, 0} means an empty row. A row visible from
    // column 40 to 59 gets {40, 60}. Transparent pixels can still lie between the ends, so the
    // reader tests alpha again.
    k.rowSpans.assign(h, {0, 0});
    for (int y = k.y0; y < k.y1; ++y) {
        int16_t *luma = &k.luma[size_t(y - k.y0) * w];
        uint8_t *alphas = &k.alpha[size_t(y - k.y0) * w];
        // Starts inside out, so a row with no visible pixel fails the test below and keeps its
        // empty span.
        int first = k.x1, last = k.x0;
        for (int x = k.x0; x < k.x1; ++x) {
            const uint8_t *px = pixel(x, y);
            const uint8_t a = alpha ? px[3] : 255;
            alphas[x - k.x0] = a;
            if (a == 0) {
                luma[x - k.x0] = 0;
                continue;
            }
            // Stored without its alpha, which is multiplied in when the row is laid down; the
            // picture's colours are thus taken as not premultiplied.
            luma[x - k.x0] = int16_t(yuv.y(px));
            first = std::min(first, x);
            last = x + 1;
        }
        if (first < last)
            k.rowSpans[size_t(y - k.y0)] = {first, last};
    }
    // Chroma: each sample stands for 2x2 pixels, of which those the picture
    // covers are laid over it with their alpha.
    const int cx0 = k.x0 / 2, cx1 = (k.x1 - 1) / 2, cy0 = k.y0 / 2, cy1 = (k.y1 - 1) / 2;
    const size_t chromaW = size_t(cx1 - cx0 + 1);
    // Three numbers a sample: the sum of alpha, then u and v each weighted by alpha. The largest
    // is 4 * 255 * 256 = 261120, well within 32 bits.
    k.chroma.assign(chromaW * size_t(cy1 - cy0 + 1) * 3, 0);
    k.chromaSpans.assign(size_t(cy1 - cy0 + 1), {0, 0});
    for (int cy = cy0; cy <= cy1; ++cy) {
        // The samples under the pixels the two rows show.
        int from = cx1 + 1, to = cx0;
        for (int y = std::max(cy * 2, k.y0); y < std::min(cy * 2 + 2, k.y1); ++y) {
            const std::pair<int, int> &span = k.rowSpans[size_t(y - k.y0)];
            if (span.first < span.second) {
                // Pixel columns become sample columns, with the end rounded up: a span of {5, 9}
                // covers samples 2 to 4, so from = 2 and to = 5.
                from = std::min(from, span.first / 2);
                to = std::max(to, (span.second - 1) / 2 + 1);
            }
        }
        if (from >= to)
            continue;
        k.chromaSpans[size_t(cy - cy0)] = {from, to};
        int32_t *sums = &k.chroma[(size_t(cy - cy0) * chromaW + size_t(from - cx0)) * 3];
        for (int cx = from; cx < to; ++cx, sums += 3) {
            int sumA = 0, sumU = 0, sumV = 0;
            for (int dy = 0; dy < 2; ++dy)
                for (int dx = 0; dx < 2; ++dx) {
                    const int x = cx * 2 + dx, y = cy * 2 + dy;
                    // A pixel outside the visible part adds no alpha, so its share of the sample
                    // stays with what is underneath.
                    if (x < k.x0 || x >= k.x1 || y < k.y0 || y >= k.y1)
                        continue;
                    const uint8_t *px = pixel(x, y);
                    const int a = alpha ? px[3] : 255;
                    if (a == 0)
                        continue;
                    sumA += a;
                    // Weighting by alpha keeps the hidden colour of transparent pixels from
                    // tinting the edge.
                    sumU += a * yuv.u(px);
                    sumV += a * yuv.v(px);
                }
            sums[0] = sumA;
            sums[1] = sumU;
            sums[2] = sumV;
        }
    }
}

void Composer::applyBlend(const Kept &k, const Target &t)
{
    const size_t w = size_t(k.x1 - k.x0);
    for (int y = k.y0; y < k.y1; ++y) {
        const std::pair<int, int> &span = k.rowSpans[size_t(y - k.y0)];
        uint8_t *out = t.y + size_t(y) * size_t(t.yStride);
        const int16_t *luma = &k.luma[size_t(y - k.y0) * w];
        const uint8_t *alphas = &k.alpha[size_t(y - k.y0) * w];
        for (int x = span.first; x < span.second; ++x) {
            const int a = alphas[x - k.x0];
            if (a == 0)
                continue;
            const int value = luma[x - k.x0];
            // An opaque pixel replaces what is there without reading it. Otherwise the two are
            // weighted and rounded: 100 under 200 at alpha 128 gives (12700 + 25600 + 127) / 255 =
            // 150.
            out[x] = a == 255 ? clampByte(value) : clampByte((out[x] * (255 - a) + value * a + 127) / 255);
        }
    }
    const int cx0 = k.x0 / 2, cx1 = (k.x1 - 1) / 2, cy0 = k.y0 / 2, cy1 = (k.y1 - 1) / 2;
    const size_t chromaW = size_t(cx1 - cx0 + 1);
    for (int cy = cy0; cy <= cy1; ++cy) {
        const std::pair<int, int> &span = k.chromaSpans[size_t(cy - cy0)];
        if (span.first >= span.second)
            continue;
        uint8_t *row = t.u + size_t(cy) * size_t(t.uvStride);
        uint8_t *vrow = t.chromaStep == 2 ? row + 1 : t.v + size_t(cy) * size_t(t.uvStride);
        const int32_t *sums = &k.chroma[(size_t(cy - cy0) * chromaW + size_t(span.first - cx0)) * 3];
        for (int cx = span.first; cx < span.second; ++cx, sums += 3) {
            const int sumA = sums[0];
            // A gap inside the span, where none of the four pixels shows; the frame's sample is
            // left as it is.
            if (sumA == 0)
                continue;
            uint8_t &u = row[size_t(cx) * size_t(t.chromaStep)];
            uint8_t &v = vrow[size_t(cx) * size_t(t.chromaStep)];
            // Four opaque pixels make 1020, and what is missing from that is the weight of the old
            // sample. With one opaque pixel of u = 200 over 128, keep is 765 and the result is
            // (97920 + 51000 + 510) / 1020 = 146.
            const int keep = 4 * 255 - sumA;
            u = clampByte((u * keep + sums[1] + 510) / 1020);
            v = clampByte((v * keep + sums[2] + 510) / 1020);
        }
    }
}

} // namespace compose
