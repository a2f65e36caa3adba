#pragma once

// Puts the class's frame together on the CPU, at the output size, from the
// sources' own pictures: each picture scaled once, straight to where it
// lands, and laid over what is under it as the renderer lays a scene's items
// (straight alpha, in the pictures' own gamma). A software renderer draws a
// 1920x1080 canvas at several times what this costs.

#include <zenta-picture.h>

#include <cstdint>
#include <vector>

struct SwsContext;

namespace compose {

// The frame being put together: NV12 (u and v point into the one chroma
// plane, two bytes a sample) or I420.
struct Target {
    uint8_t *y = nullptr, *u = nullptr, *v = nullptr;
    int yStride = 0, uvStride = 0;
    int chromaStep = 2; // bytes from one chroma sample to the next
    int width = 0, height = 0;
    video_colorspace colorspace = VIDEO_CS_709;
    video_range_type range = VIDEO_RANGE_PARTIAL;
};

// Pixels cut off a picture's edges.
struct Crop {
    int left = 0, top = 0, right = 0, bottom = 0;
};

// A rectangle of the frame, in output pixels (edges between pixels).
struct Rect {
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

// The whole pixels a rectangle covers: its edges rounded to the nearest
// pixel edge.
struct PixelRect {
    int x = 0, y = 0, width = 0, height = 0;
};
PixelRect pixelRect(const Rect &rect);

// Whether draw() can put this picture, less the crop, into a frame: a
// format it reads, a crop inside the picture (on whole chroma samples).
bool canDraw(const zenta_picture &picture, const Crop &crop);

class Composer {
public:
    Composer() = default;
    ~Composer();
    Composer(const Composer &) = delete;
    Composer &operator=(const Composer &) = delete;

    // Black, as an empty canvas gives.
    static void clear(const Target &target);

    // Draws that laid their picture over the frame pixel by pixel (pictures
    // with alpha, or in colours the frame's conversion does not take); an
    // opaque picture is scaled straight into its place wherever it lands.
    uint64_t blendedDraws() const { return blendedDraws_; }

    // Lays `picture` less `crop` over the frame, scaled into `dest` with the
    // libswscale filter `swsFilter` (SWS_BICUBIC...). `slot` keeps a scaler
    // per item, so that one that lands alike frame after frame is made once.
    // `unchanged`: the caller knows this is the very picture the slot drew
    // last (same source, same serial); what was made of it then is used
    // again where it lands alike, so a still picture over a moving one is
    // not scaled and converted every frame. False when the picture cannot be
    // drawn (see canDraw).
    bool draw(const Target &target, const zenta_picture &picture, const Crop &crop, const Rect &dest,
              int swsFilter, size_t slot, bool unchanged = false);

private:
    struct Scaler {
        SwsContext *sws = nullptr;
        int srcW = 0, srcH = 0, srcFormat = -1, dstW = 0, dstH = 0, dstFormat = -1, flags = 0;
        int srcTable = -1, srcFull = -1, dstTable = -1, dstFull = -1;
    };
    SwsContext *scaler(size_t slot, int srcW, int srcH, int srcFormat, int dstW, int dstH, int dstFormat, int flags,
                       int srcTable, int srcFull, int dstTable, int dstFull);

    // What a slot's last draw made of its picture, for `unchanged`.
    struct Kept {
        struct Key {
            int format = -1, width = 0, height = 0, filter = 0;
            Crop crop;
            PixelRect rect;
            int targetW = 0, targetH = 0, chromaStep = 0, colorspace = -1, range = -1;
            bool operator==(const Key &o) const;
        };
        Key key;
        bool valid = false;
        // How it was drawn: scaled straight into the frame from a chroma
        // sample's first pixel on, laid over pixel by pixel, or scaled into
        // its place off them (its chroma made on the frame's own samples).
        enum Way { Straight, Blended, Placed } way = Straight;
        // Laid over: the part inside the frame, [x0, x1) x [y0, y1); each
        // pixel's luma and alpha, each chroma sample's sums of alpha,
        // alpha * Cb and alpha * Cr over its pixels.
        int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
        std::vector<int16_t> luma;
        std::vector<uint8_t> alpha;
        std::vector<int32_t> chroma;
        // Of each row of pixels, then of chroma samples: the columns from
        // its first to its last not fully see-through ([first, last), in
        // the frame's own columns; empty: all see-through), so that a
        // picture mostly clear (strokes on a whiteboard) is laid over at the
        // cost of what it shows.
        std::vector<std::pair<int, int>> rowSpans, chromaSpans;
        // Scaled straight into the frame: the rectangle's samples (I420;
        // placed: a sample of each plane for every pixel).
        std::vector<uint8_t> planes[3];
    };
    Kept &kept(size_t slot);
    static Kept::Key keptKey(const Target &target, const zenta_picture &picture, const Crop &crop,
                             const PixelRect &rect, int swsFilter);
    // Laid over pixel by pixel: a picture with alpha, or in Y'CbCr of other
    // colours than the frame's.
    static bool needsBlend(const Target &target, const zenta_picture &picture);
    // The slot keeps what `way` made of its picture when it was drawn;
    // returns `drawn`.
    static bool keepIf(Kept &k, const Kept::Key &key, Kept::Way way, bool drawn);
    // An opaque picture from a chroma sample's first pixel on, in the
    // frame's own colours or RGB: scaled and converted as I420 at its own
    // size, then laid into the frame (`reuse`: as kept, not scaled again;
    // kept for the next frame when `unchanged`).
    bool straight(const Target &target, const zenta_picture &picture, const Crop &crop, const PixelRect &rect,
                  int swsFilter, size_t slot, Kept &kept, const Kept::Key &key, bool reuse, bool unchanged);
    // The kept planes copied into the frame: all of them, or the chroma only
    // (interleaved for NV12; samples covered in part mixed with the frame's).
    static void applyStraight(const Kept &k, const Target &target, const PixelRect &rect);
    static void applyStraightChroma(const Kept &k, const Target &target, const PixelRect &rect);
    // The picture scaled and made RGB, then laid over the frame pixel by
    // pixel (`reuse`: as kept, not scaled again).
    bool blend(const Target &target, const zenta_picture &picture, const Crop &crop, const PixelRect &rect,
               int swsFilter, size_t slot, Kept &kept, bool reuse);
    void keepBlend(Kept &k, const Target &target, const PixelRect &rect, bool alpha);
    static void applyBlend(const Kept &k, const Target &target);
    // An opaque picture starting off a chroma sample's first pixel, or left
    // of or above the frame:
    // scaled once at the full resolution of each plane, its luma copied in,
    // each chroma sample made of the pixels it covers, and mixed with what
    // is under it only on the edges where it covers part of a sample.
    bool place(const Target &target, const zenta_picture &picture, const Crop &crop, const PixelRect &rect,
               int swsFilter, size_t slot, Kept &kept, bool reuse);
    static void applyPlaced(const Kept &k, const Target &target, const PixelRect &rect);

    std::vector<Scaler> scalers_;
    std::vector<Kept> kept_;
    std::vector<uint8_t> rgba_;
    uint64_t blendedDraws_ = 0;
};

} // namespace compose
