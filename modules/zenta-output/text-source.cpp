// "text_gdiplus": text drawn with FreeType into a texture. The face is found
// by fontconfig from the font setting; characters the face lacks (Chinese in
// a Latin face, say) come from the next face fontconfig suggests. The text
// is also handed over on the CPU (get_picture, skip_drawing: see
// zenta-picture.h).
#include "common.h"

#include <zenta-picture.h>

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H
#include FT_SYNTHESIS_H

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

// Draws a text setting into an RGBA picture and serves it as a libobs source. On update, readStyle
// turns the settings into a TextStyle, renderMask lays the glyphs out into a coverage mask with
// faces picked by FaceChain, and renderText grows the mask for an outline and colours both. The
// result becomes a texture and a picture kept for the CPU side. render only draws the finished
// texture. The FreeType library is started in create and has to outlive each FaceChain, whose
// faces belong to it.
constexpr int kFlagBold = 1;
constexpr int kFlagItalic = 2;
constexpr int kFlagUnderline = 4;
constexpr int kFlagStrikeout = 8;
constexpr int kMaxSize = 8192;
// The drawn area is bounded as well: a large font over many lines would
// otherwise take seconds and a quarter gigabyte for one texture.
constexpr int64_t kMaxPixels = int64_t(kMaxSize) * 3072;
// Tiny fonts fit millions of glyphs into the largest texture; this many is
// more than any class shows.
constexpr size_t kMaxGlyphs = 1u << 20;

// What one drawing needs. readStyle leaves face and size at these defaults when the font setting
// gives none. Colours hold red in the lowest byte, so 0x0000FF is red.
struct TextStyle {
    std::string text;
    std::string face = "Sans Serif";
    std::string style;
    int size = 36;
    int flags = 0;
    uint32_t color = 0xFFFFFF;
    int opacity = 100;
    bool outline = false;
    int outlineSize = 2;
    uint32_t outlineColor = 0x000000;
    int outlineOpacity = 100;
};

// Rows are packed without padding, four bytes a pixel, and the colour is not multiplied by alpha.
// A width and height of 0 mean there is nothing to draw.
struct Bitmap {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgba;
    bool cut = false; // the text is larger than the largest texture
};

// The code point at s[i]; advances i. Malformed bytes read as U+FFFD.
char32_t nextCodePoint(const std::string &s, size_t &i)
{
    const unsigned char c = static_cast<unsigned char>(s[i]);
    char32_t cp = 0xFFFD;
    size_t len = 1;
    if (c < 0x80) {
        cp = c;
    } else if ((c >> 5) == 0x6 && i + 1 < s.size()) {
        cp = ((c & 0x1F) << 6) | (s[i + 1] & 0x3F);
        len = 2;
    } else if ((c >> 4) == 0xE && i + 2 < s.size()) {
        // The lead byte gives the length and the top bits, each further byte six more: E4 B8 AD
        // becomes 0x4000 | 0xE00 | 0x2D = 0x4E2D.
        cp = ((c & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F);
        len = 3;
    } else if ((c >> 3) == 0x1E && i + 3 < s.size()) {
        cp = ((c & 0x07) << 18) | ((s[i + 1] & 0x3F) << 12) | ((s[i + 2] & 0x3F) << 6) | (s[i + 3] & 0x3F);
        len = 4;
    }
    // A stray lead byte, or one whose sequence is cut off by the end of the text, still consumes
    // one byte, so the caller's loop moves on.
    i += len;
    return cp;
}

// The faces of one font setting, best match first, opened on demand.
class FaceChain {
public:
    // Only sorts the candidates; no font file is opened yet. The style is kept by reference and
    // must outlive the chain.
    FaceChain(FT_Library lib, const TextStyle &style) : lib_(lib), style_(style)
    {
        FcPattern *pat = FcPatternCreate();
        FcPatternAddString(pat, FC_FAMILY, reinterpret_cast<const FcChar8 *>(style.face.c_str()));
        if (!style.style.empty())
            FcPatternAddString(pat, FC_STYLE, reinterpret_cast<const FcChar8 *>(style.style.c_str()));
        // Bold and italic only steer the sorting. The face found may still lack them, which
        // needsEmbolden and needsSlant check later.
        if (style.flags & kFlagBold)
            FcPatternAddInteger(pat, FC_WEIGHT, FC_WEIGHT_BOLD);
        if (style.flags & kFlagItalic)
            FcPatternAddInteger(pat, FC_SLANT, FC_SLANT_ITALIC);
        FcConfigSubstitute(nullptr, pat, FcMatchPattern);
        FcDefaultSubstitute(pat);
        FcResult result;
        // The first FcTrue drops faces that add no characters to those before them, which keeps
        // the search in faceFor short.
        set_ = FcFontSort(nullptr, pat, FcTrue, nullptr, &result);
        FcPatternDestroy(pat);
        if (set_)
            faces_.resize(size_t(set_->nfont), nullptr);
    }
    // The faces are closed here, so the chain has to be gone before the FreeType library is shut
    // down.
    ~FaceChain()
    {
        for (FT_Face f : faces_)
            if (f)
                FT_Done_Face(f);
        if (set_)
            FcFontSetDestroy(set_);
    }
    // A copy would close the same faces and free the same font set twice.
    FaceChain(const FaceChain &) = delete;
    FaceChain &operator=(const FaceChain &) = delete;

    // The first face that has `cp`, or the first face at all.
    FT_Face faceFor(char32_t cp)
    {
        if (!set_)
            return nullptr;
        for (int i = 0; i < set_->nfont; ++i) {
            FcCharSet *cs = nullptr;
            // The character set in the pattern rules a face out without opening its file. A
            // pattern that has no such set is still tried.
            if (FcPatternGetCharSet(set_->fonts[i], FC_CHARSET, 0, &cs) == FcResultMatch && !FcCharSetHasChar(cs, cp))
                continue;
            FT_Face f = open(i);
            // Index 0 is the missing glyph, so a face whose own character map lacks the character
            // is passed over even if its pattern listed it.
            if (f && FT_Get_Char_Index(f, cp))
                return f;
        }
        // No face has the character: the primary face then draws its missing glyph in that place.
        return primary();
    }
    // The first face that can be opened, or null. renderMask takes the line height and baseline of
    // the whole text from it, whichever faces draw the single characters.
    FT_Face primary()
    {
        if (!set_)
            return nullptr;
        for (int i = 0; i < set_->nfont; ++i)
            if (FT_Face f = open(i))
                return f;
        return nullptr;
    }
    // True only when bold is asked for and the face is not bold by itself, so a real bold face is
    // not thickened again.
    bool needsEmbolden(FT_Face f) const { return (style_.flags & kFlagBold) && !(f->style_flags & FT_STYLE_FLAG_BOLD); }
    bool needsSlant(FT_Face f) const { return (style_.flags & kFlagItalic) && !(f->style_flags & FT_STYLE_FLAG_ITALIC); }

private:
    // Opens face i at the wanted size and keeps it in faces_, so later characters reuse it. On
    // failure the slot stays null and the callers go on to the next face.
    FT_Face open(int i)
    {
        if (faces_[size_t(i)])
            return faces_[size_t(i)];
        FcChar8 *file = nullptr;
        int index = 0;
        if (FcPatternGetString(set_->fonts[i], FC_FILE, 0, &file) != FcResultMatch)
            return nullptr;
        // Selects the face inside a collection file; without an entry the index stays 0, the first
        // one.
        FcPatternGetInteger(set_->fonts[i], FC_INDEX, 0, &index);
        FT_Face f = nullptr;
        if (FT_New_Face(lib_, reinterpret_cast<const char *>(file), index, &f) != 0)
            return nullptr;
        // Width 0 means the same as the height. A face with only fixed bitmap sizes can refuse the
        // wanted size; its first size is used then, whatever it is.
        if (FT_Set_Pixel_Sizes(f, 0, FT_UInt(style_.size)) != 0 && f->num_fixed_sizes > 0)
            FT_Select_Size(f, 0);
        faces_[size_t(i)] = f;
        return f;
    }

    FT_Library lib_;
    const TextStyle &style_;
    FcFontSet *set_ = nullptr;
    std::vector<FT_Face> faces_;
};

// Draws the text's coverage into an 8-bit mask. Only what fits the largest
// texture is laid out: lines below it and glyphs right of it are skipped
// without being drawn. cut tells whether anything was left out.
std::vector<uint8_t> renderMask(FT_Library lib, const TextStyle &style, int &w, int &h, bool &cut)
{
    w = h = 0;
    cut = false;
    FaceChain chain(lib, style);
    FT_Face primary = chain.primary();
    if (!primary)
        return {};
    const int ascender = int(primary->size->metrics.ascender >> 6);
    // At least 1, since the line count below is found by dividing by it.
    const int lineHeight = std::max(1, int(primary->size->metrics.height >> 6));
    // One more than the whole lines that fit, so a line visible in part is drawn too: a line
    // height of 42 gives 8192 / 42 + 1 = 196.
    const size_t maxLines = size_t(kMaxSize / lineHeight) + 1;

    // A glyph's pixels copied out of the face, whose slot is overwritten by the next load. x and y
    // are its top left corner in the mask and can be negative.
    struct Glyph {
        int x, y, w, h, pitch;
        std::vector<uint8_t> bits;
    };
    std::vector<Glyph> glyphs;
    std::vector<std::pair<int, int>> lineSpans; // (y of baseline, width)
    // Fixed point with 0x10000 as 1: 0x5000 is 0.3125, so a point 16 pixels above the baseline
    // moves 5 pixels to the right.
    FT_Matrix shear{0x10000, 0x5000, 0, 0x10000};
    int maxRight = 0;
    const std::string &text = style.text;
    size_t lineCount = 1;
    int pen = 0;
    for (size_t i = 0; i < text.size();) {
        // With an ascender of 34 and a line height of 42, the third line's baseline is 34 + 2 * 42
        // = 118.
        const int baseline = ascender + int(lineCount - 1) * lineHeight;
        const char32_t c = nextCodePoint(text, i);
        if (c == '\n') {
            lineSpans.emplace_back(baseline, pen);
            pen = 0;
            // Lines below the bounded area are not laid out at all.
            if (lineCount == maxLines || int64_t(lineCount) * lineHeight * std::max(1, maxRight) >= kMaxPixels) {
                // A line break that ends the text leaves nothing out, so it does not count as cut.
                cut = i < text.size();
                break;
            }
            ++lineCount;
            continue;
        }
        // Dropped so that a CR LF pair breaks the line once and draws no glyph for the CR.
        if (c == '\r')
            continue;
        if (pen > kMaxSize) {
            // The rest of this line is out of sight.
            const size_t end = text.find('\n', i);
            cut = true;
            // Stops on the line break, not after it, so the next round still closes this line and
            // records its width.
            i = end == std::string::npos ? text.size() : end;
            continue;
        }
        if (glyphs.size() >= kMaxGlyphs) {
            cut = true;
            break;
        }
        FT_Face f = chain.faceFor(c);
        if (!f)
            continue;
        // FreeType applies the transform while loading, so it has to be set before FT_Load_Char.
        FT_Set_Transform(f, chain.needsSlant(f) ? &shear : nullptr, nullptr);
        // An outline is preferred, as slanting works on outlines only. A face that has nothing but
        // bitmaps fails the first load and is taken as a bitmap by the second.
        if (FT_Load_Char(f, c, FT_LOAD_DEFAULT | FT_LOAD_NO_BITMAP) != 0 && FT_Load_Char(f, c, FT_LOAD_DEFAULT) != 0)
            continue;
        // Has to come between loading and rendering. It also widens the advance, which is read
        // further down, so thickened letters keep their distance.
        if (chain.needsEmbolden(f))
            FT_GlyphSlot_Embolden(f->glyph);
        if (FT_Render_Glyph(f->glyph, FT_RENDER_MODE_NORMAL) != 0)
            continue;
        const FT_Bitmap &bm = f->glyph->bitmap;
        Glyph g;
        g.x = pen + f->glyph->bitmap_left;
        // bitmap_top counts upwards from the baseline while mask rows count downwards: baseline 34
        // and top 26 put the glyph at row 8.
        g.y = baseline - f->glyph->bitmap_top;
        g.w = int(bm.width);
        g.h = int(bm.rows);
        g.pitch = g.w;
        g.bits.resize(size_t(g.w) * size_t(g.h));
        for (int r = 0; r < g.h; ++r)
            for (int col = 0; col < g.w; ++col) {
                uint8_t v = bm.buffer[r * bm.pitch + (bm.pixel_mode == FT_PIXEL_MODE_MONO ? col / 8 : col)];
                // One-bit bitmaps pack eight pixels a byte, leftmost in the highest bit: column 10
                // is in byte 1, shifted right by 7 - 2 = 5. The bit is widened to 0 or 255 like
                // other coverage.
                if (bm.pixel_mode == FT_PIXEL_MODE_MONO)
                    v = (v >> (7 - col % 8)) & 1 ? 255 : 0;
                g.bits[size_t(r) * size_t(g.w) + size_t(col)] = v;
            }
        pen += int(f->glyph->advance.x >> 6);
        // Both ends count: a trailing blank moves the pen without any pixels, and a slanted glyph
        // can lean out beyond its advance.
        maxRight = std::max(maxRight, std::max(pen, g.x + g.w));
        glyphs.push_back(std::move(g));
    }
    // The last line usually has no line break to record it. When the loop stopped at the line
    // limit, its span is already there and must not be added twice.
    if (lineSpans.size() < lineCount)
        lineSpans.emplace_back(ascender + int(lineCount - 1) * lineHeight, pen);
    FT_Set_Transform(primary, nullptr, nullptr);
    w = std::min(maxRight, kMaxSize);
    // Adds a little room below the last line: three lines of 42 with an ascender of 34 give 126 +
    // 8 / 2 = 130 rows.
    h = std::min(int(lineCount) * lineHeight + std::max(0, lineHeight - ascender) / 2, kMaxSize);
    if (w > 0 && int64_t(w) * h > kMaxPixels) {
        // Width is kept and rows are given up: at 8192 pixels wide 3072 rows remain, at 4000 wide
        // 6291.
        h = int(kMaxPixels / w);
        cut = true;
    }
    // Empty text ends here: it counts as one line, but its width is 0.
    if (w <= 0 || h <= 0) {
        w = h = 0;
        return {};
    }
    std::vector<uint8_t> mask(size_t(w) * size_t(h), 0);
    for (const Glyph &g : glyphs)
        for (int r = 0; r < g.h; ++r) {
            const int y = g.y + r;
            if (y < 0 || y >= h)
                continue;
            for (int col = 0; col < g.w; ++col) {
                const int x = g.x + col;
                if (x < 0 || x >= w)
                    continue;
                uint8_t &d = mask[size_t(y) * size_t(w) + size_t(x)];
                // The larger value wins where glyph boxes overlap; a sum could wrap past 255, and
                // plain overwriting would erase the neighbour's edge.
                d = std::max(d, g.bits[size_t(r) * size_t(g.pitch) + size_t(col)]);
            }
        }
    const int thickness = std::max(1, style.size / 16);
    // Fills a bar from the left edge to the line's width, cut to the mask, as an underline near
    // the bottom can reach beyond it.
    auto hline = [&](int y, int width) {
        for (int t = 0; t < thickness; ++t)
            if (y + t >= 0 && y + t < h)
                std::fill_n(mask.begin() + long(y + t) * w, std::min(width, w), uint8_t(255));
    };
    for (const auto &[baseline, width] : lineSpans) {
        // At size 36 the bar is 36 / 16 = 2 pixels thick and starts 3 rows below the baseline.
        if (style.flags & kFlagUnderline)
            hline(baseline + std::max(1, style.size / 10), width);
        if (style.flags & kFlagStrikeout)
            hline(baseline - ascender / 3, width);
    }
    return mask;
}

// dst[i] = max(dst[i], src[i]), sixteen bytes at a time.
void maxInto(uint8_t *dst, const uint8_t *src, size_t n)
{
    using Bytes = uint8_t __attribute__((vector_size(16)));
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        Bytes a, b;
        // Copied through memcpy because the callers pass addresses that need not be aligned to
        // sixteen bytes.
        std::memcpy(&a, dst + i, 16);
        std::memcpy(&b, src + i, 16);
        const Bytes m = a > b ? a : b;
        std::memcpy(dst + i, &m, 16);
    }
    // The rest that fills no whole block: of 35 bytes, the last 3.
    for (; i < n; ++i)
        dst[i] = std::max(dst[i], src[i]);
}

// Grows `mask` by `radius` pixels in every direction (a round brush). The
// brush is a stack of horizontal spans: each row's maxima over every span
// width are built one from the other, and each goes into the output rows
// that use it, so the cost is rows x width x radius, not per pixel and
// brush pixel (seconds, not minutes, for a large text with an outline).
std::vector<uint8_t> dilate(const std::vector<uint8_t> &mask, int w, int h, int radius, int &ow, int &oh)
{
    // Room for the brush on each side: 100 pixels with radius 2 become 104, and mask pixel (x, y)
    // lies at (x + 2, y + 2) in the result.
    ow = w + 2 * radius;
    oh = h + 2 * radius;
    std::vector<uint8_t> out(size_t(ow) * size_t(oh), 0);
    // The rows of the brush (dy from -radius) that span each half-width.
    std::vector<std::vector<int>> rowsOfHalf(size_t(radius) + 1);
    for (int dy = -radius; dy <= radius; ++dy) {
        // For radius 2, dy 0 and ±1 get half-width 2 (1.73 rounds up) and dy ±2 gets 0, so no row
        // uses half-width 1.
        const int half = int(std::floor(std::sqrt(double(radius * radius - dy * dy)) + 0.5));
        rowsOfHalf[size_t(std::min(half, radius))].push_back(dy);
    }
    std::vector<uint8_t> level(static_cast<size_t>(ow)), next(static_cast<size_t>(ow));
    for (int y = 0; y < h; ++y) {
        const uint8_t *row = &mask[size_t(y) * size_t(w)];
        // An empty row adds nothing to the result; the gaps between text lines are skipped this
        // way.
        if (std::all_of(row, row + w, [](uint8_t v) { return v == 0; }))
            continue;
        std::fill(level.begin(), level.end(), uint8_t(0));
        std::copy(row, row + w, level.begin() + radius);
        for (int half = 0; half <= radius; ++half) {
            if (half > 0) {
                // One pixel wider on each side.
                next = level;
                // The row is merged with itself shifted right, then left. It is read from level
                // and written to next because, in place, a value just written could be read again
                // and spread further than one pixel.
                maxInto(next.data() + 1, level.data(), size_t(ow) - 1);
                maxInto(next.data(), level.data() + 1, size_t(ow) - 1);
                level.swap(next);
            }
            // y + dy + radius runs from 0 to h - 1 + 2 * radius, the last output row, so no check
            // is needed.
            for (int dy : rowsOfHalf[size_t(half)])
                maxInto(&out[size_t(y + dy + radius) * size_t(ow)], level.data(), size_t(ow));
        }
    }
    return out;
}

Bitmap renderText(FT_Library lib, const TextStyle &style)
{
    Bitmap bmp;
    int w = 0, h = 0;
    bool cut = false;
    std::vector<uint8_t> mask = renderMask(lib, style, w, h, cut);
    bmp.cut = cut;
    if (mask.empty())
        return bmp;
    // Radius 0 stands for no outline from here on; the picture then has the mask's size.
    const int radius = style.outline ? std::clamp(style.outlineSize, 1, 64) : 0;
    std::vector<uint8_t> outline;
    int ow = w, oh = h;
    if (radius)
        outline = dilate(mask, w, h, radius, ow, oh);
    bmp.width = ow;
    bmp.height = oh;
    bmp.rgba.assign(size_t(ow) * size_t(oh) * 4, 0);
    const float tr = float(style.color & 0xFF), tg = float((style.color >> 8) & 0xFF),
                tb = float((style.color >> 16) & 0xFF);
    const float orr = float(style.outlineColor & 0xFF), og = float((style.outlineColor >> 8) & 0xFF),
                ob = float((style.outlineColor >> 16) & 0xFF);
    const float topacity = float(std::clamp(style.opacity, 0, 100)) / 100.f;
    const float oopacity = float(std::clamp(style.outlineOpacity, 0, 100)) / 100.f;
    // Most pixels are empty, plain text or plain outline: only the edges
    // between them are blended.
    auto blend = [&](uint8_t mv, uint8_t ov, uint8_t *px) {
        const float at = float(mv) / 255.f * topacity;
        const float ao = float(ov) / 255.f * oopacity;
        const float a = at + ao * (1.f - at);
        // Leaves the pixel at its initial zeros and keeps the divisions below from dividing by 0.
        if (a <= 0.f)
            return;
        const float wo = ao * (1.f - at);
        // Text lies over the outline, which shows through by 1 - at. Dividing by a takes alpha
        // back out of the colour. White text at opacity 50 over a solid black outline has at =
        // 0.5, wo = 0.5 and a = 1, so each channel is 127.5, stored as 128.
        px[0] = uint8_t(std::lround((tr * at + orr * wo) / a));
        px[1] = uint8_t(std::lround((tg * at + og * wo) / a));
        px[2] = uint8_t(std::lround((tb * at + ob * wo) / a));
        px[3] = uint8_t(std::lround(a * 255.f));
    };
    // Made once by blend itself, so the shortcuts in the loop write the same bytes as blending
    // would.
    uint8_t solidText[4] = {}, solidOutline[4] = {};
    blend(255, 0, solidText);
    blend(0, 255, solidOutline);
    for (int y = 0; y < oh; ++y) {
        const int my = y - radius;
        const uint8_t *maskRow = my >= 0 && my < h ? &mask[size_t(my) * size_t(w)] : nullptr;
        const uint8_t *outlineRow = radius ? &outline[size_t(y) * size_t(ow)] : nullptr;
        uint8_t *row = &bmp.rgba[size_t(y) * size_t(ow) * 4];
        for (int x = 0; x < ow; ++x) {
            const int mx = x - radius;
            const uint8_t mv = maskRow && mx >= 0 && mx < w ? maskRow[mx] : 0;
            const uint8_t ov = outlineRow ? outlineRow[x] : 0;
            uint8_t *px = row + size_t(x) * 4;
            if (mv == 0 && ov == 0)
                continue;
            // Holds only for opaque text: through translucent text the outline below shows, and
            // that pixel has to be blended.
            if (mv == 255 && topacity >= 1.f)
                std::memcpy(px, solidText, 4);
            else if (mv == 0 && ov == 255)
                std::memcpy(px, solidOutline, 4);
            else
                blend(mv, ov, px);
        }
    }
    return bmp;
}

// One per source. lib is null when FreeType did not start, and texture is null while there is
// nothing to draw; width and height are 0 then.
struct TextSource {
    obs_source_t *source = nullptr;
    FT_Library lib = nullptr;
    gs_texture_t *texture = nullptr;
    uint32_t width = 0;
    uint32_t height = 0;
    zenta::KeptPicture kept;
    zenta::CanvasSkip skip;
};

const char *getName(void *)
{
    return obs_module_text("TextGDIPlus");
}

TextStyle readStyle(obs_data_t *settings)
{
    TextStyle s;
    s.text = obs_data_get_string(settings, "text");
    // This call returns a reference of our own, released below once the values have been read.
    obs_data_t *font = obs_data_get_obj(settings, "font");
    if (font) {
        const char *face = obs_data_get_string(font, "face");
        if (face && *face)
            s.face = face;
        s.style = obs_data_get_string(font, "style");
        const int size = int(obs_data_get_int(font, "size"));
        // A size of 0 or less keeps the default of 36, and larger ones stop at 1024.
        if (size > 0)
            s.size = std::min(size, 1024);
        s.flags = int(obs_data_get_int(font, "flags"));
        obs_data_release(font);
    }
    s.color = uint32_t(obs_data_get_int(settings, "color"));
    s.opacity = int(obs_data_get_int(settings, "opacity"));
    s.outline = obs_data_get_bool(settings, "outline");
    s.outlineSize = int(obs_data_get_int(settings, "outline_size"));
    s.outlineColor = uint32_t(obs_data_get_int(settings, "outline_color"));
    s.outlineOpacity = int(obs_data_get_int(settings, "outline_opacity"));
    return s;
}

void update(void *data, obs_data_t *settings)
{
    auto *src = static_cast<TextSource *>(data);
    const TextStyle style = readStyle(settings);
    // Drawn before the graphics context is entered, so slow layout does not keep other users of
    // the context waiting.
    Bitmap bmp = src->lib ? renderText(src->lib, style) : Bitmap();
    if (bmp.cut)
        blog(LOG_WARNING,
             "[text_gdiplus] '%s': text larger than %d x %d pixels or %lld pixels in all; only that part is drawn",
             obs_source_get_name(src->source), kMaxSize, kMaxSize, static_cast<long long>(kMaxPixels));
    obs_enter_graphics();
    if (src->texture)
        gs_texture_destroy(src->texture);
    // Cleared before the new texture is made, so that empty text or a failed creation leaves null
    // and not the destroyed one.
    src->texture = nullptr;
    if (bmp.width > 0 && bmp.height > 0) {
        const uint8_t *planes[] = {bmp.rgba.data()};
        src->texture = gs_texture_create(uint32_t(bmp.width), uint32_t(bmp.height), GS_RGBA, 1, planes, 0);
    }
    src->width = src->texture ? uint32_t(bmp.width) : 0;
    src->height = src->texture ? uint32_t(bmp.height) : 0;
    obs_leave_graphics();
    if (!src->texture) {
        // Without this the CPU side would go on handing out the previous text.
        src->kept.clear();
        return;
    }
    zenta_picture picture = {};
    picture.format = VIDEO_FORMAT_RGBA;
    picture.data[0] = bmp.rgba.data();
    picture.linesize[0] = uint32_t(bmp.width) * 4;
    picture.width = uint32_t(bmp.width);
    picture.height = uint32_t(bmp.height);
    // RGBA has a single plane, so the other two have no rows.
    const uint32_t rows[3] = {uint32_t(bmp.height), 0, 0};
    src->kept.keep(picture, rows);
}

void *create(obs_data_t *settings, obs_source_t *source)
{
    auto *src = new TextSource;
    src->source = source;
    src->kept.addProc(source);
    src->skip.addProc(source);
    if (FT_Init_FreeType(&src->lib) != 0) {
        blog(LOG_ERROR, "[text_gdiplus] FreeType could not start");
        // Null is what update and destroy test to tell that there is no library to use.
        src->lib = nullptr;
    }
    // The first picture is drawn here, so the size is known as soon as the source exists.
    update(src, settings);
    return src;
}

void destroy(void *data)
{
    auto *src = static_cast<TextSource *>(data);
    obs_enter_graphics();
    if (src->texture)
        gs_texture_destroy(src->texture);
    obs_leave_graphics();
    // No face is open at this point, as each FaceChain lives only inside renderMask.
    if (src->lib)
        FT_Done_FreeType(src->lib);
    delete src;
}

void render(void *data, gs_effect_t *)
{
    auto *src = static_cast<TextSource *>(data);
    if (src->skip.now() || !src->texture)
        return;
    gs_effect_t *effect = obs_get_base_effect(OBS_EFFECT_DEFAULT);
    gs_eparam_t *image = gs_effect_get_param_by_name(effect, "image");
    gs_effect_set_texture(image, src->texture);
    while (gs_effect_loop(effect, "Draw"))
        gs_draw_sprite(src->texture, 0, src->width, src->height);
}

uint32_t width(void *data)
{
    return static_cast<TextSource *>(data)->width;
}

uint32_t height(void *data)
{
    return static_cast<TextSource *>(data)->height;
}

void defaults(obs_data_t *settings)
{
    obs_data_t *font = obs_data_create();
    obs_data_set_default_string(font, "face", "Sans Serif");
    obs_data_set_default_string(font, "style", "Regular");
    obs_data_set_default_int(font, "size", 36);
    obs_data_set_default_int(font, "flags", 0);
    obs_data_set_default_obj(settings, "font", font);
    // The settings hold their own reference to the font object; this gives up ours.
    obs_data_release(font);
    obs_data_set_default_string(settings, "text", "");
    obs_data_set_default_int(settings, "color", 0xFFFFFF);
    obs_data_set_default_int(settings, "opacity", 100);
    obs_data_set_default_bool(settings, "outline", false);
    obs_data_set_default_int(settings, "outline_size", 2);
    obs_data_set_default_int(settings, "outline_color", 0x000000);
    obs_data_set_default_int(settings, "outline_opacity", 100);
}

bool outlineChanged(obs_properties_t *props, obs_property_t *, obs_data_t *settings)
{
    const bool on = obs_data_get_bool(settings, "outline");
    obs_property_set_visible(obs_properties_get(props, "outline_size"), on);
    obs_property_set_visible(obs_properties_get(props, "outline_color"), on);
    obs_property_set_visible(obs_properties_get(props, "outline_opacity"), on);
    // True tells libobs to refresh the shown properties, so the hidden or revealed fields take
    // effect.
    return true;
}

obs_properties_t *properties(void *)
{
    obs_properties_t *props = obs_properties_create();
    obs_properties_add_text(props, "text", obs_module_text("Text"), OBS_TEXT_MULTILINE);
    obs_properties_add_font(props, "font", obs_module_text("Font"));
    obs_properties_add_color(props, "color", obs_module_text("Color"));
    obs_property_t *p = obs_properties_add_int_slider(props, "opacity", obs_module_text("Opacity"), 0, 100, 1);
    obs_property_int_set_suffix(p, "%");
    p = obs_properties_add_bool(props, "outline", obs_module_text("Outline"));
    obs_property_set_modified_callback(p, outlineChanged);
    // The dialog offers 1 to 20; renderText accepts up to 64 from settings made elsewhere.
    obs_properties_add_int(props, "outline_size", obs_module_text("OutlineSize"), 1, 20, 1);
    obs_properties_add_color(props, "outline_color", obs_module_text("OutlineColor"));
    p = obs_properties_add_int_slider(props, "outline_opacity", obs_module_text("OutlineOpacity"), 0, 100, 1);
    obs_property_int_set_suffix(p, "%");
    return props;
}

} // namespace

namespace zenta {

void registerTextSource()
{
    obs_source_info info = {};
    info.id = "text_gdiplus";
    info.type = OBS_SOURCE_TYPE_INPUT;
    // Custom drawing goes with render choosing its own effect and running its passes itself.
    info.output_flags = OBS_SOURCE_VIDEO | OBS_SOURCE_CUSTOM_DRAW;
    info.get_name = getName;
    info.create = create;
    info.destroy = destroy;
    info.update = update;
    info.video_render = render;
    info.get_width = width;
    info.get_height = height;
    info.get_defaults = defaults;
    info.get_properties = properties;
    info.icon_type = OBS_ICON_TYPE_TEXT;
    obs_register_source(&info);
}

} // namespace zenta
