#include <QtTest>

#include "scene/PictureCompose.h"

extern "C" {
#include <libswscale/swscale.h>
}

#include <cmath>
#include <cstring>
#include <vector>

using namespace compose;

namespace {

// A frame of the encoders' format (NV12 or I420), limited-range BT.709.
struct Frame {
    int width, height;
    bool nv12;
    std::vector<uint8_t> y, u, v;

    Frame(int w, int h, bool isNv12 = true) : width(w), height(h), nv12(isNv12)
    {
        y.assign(size_t(w * h), 0);
        u.assign(size_t(isNv12 ? w * h / 2 : w * h / 4), 0);
        v.assign(size_t(w * h / 4), 0);
        Composer::clear(target());
    }
    Target target()
    {
        Target t;
        t.width = width;
        t.height = height;
        t.y = y.data();
        t.yStride = width;
        if (nv12) {
            t.u = u.data();
            t.v = u.data() + 1;
            t.uvStride = width;
            t.chromaStep = 2;
        } else {
            t.u = u.data();
            t.v = v.data();
            t.uvStride = width / 2;
            t.chromaStep = 1;
        }
        return t;
    }
    int luma(int x, int yy) const { return y[size_t(yy * width + x)]; }
    int cb(int x, int yy) const
    {
        return nv12 ? u[size_t(yy / 2 * width + x / 2 * 2)] : u[size_t(yy / 2 * (width / 2) + x / 2)];
    }
    int cr(int x, int yy) const
    {
        return nv12 ? u[size_t(yy / 2 * width + x / 2 * 2 + 1)] : v[size_t(yy / 2 * (width / 2) + x / 2)];
    }
};

// Limited-range BT.709 of an RGB colour, from the standard's formulas.
struct Yuv {
    double y, u, v;
};
Yuv bt709(double r, double g, double b)
{
    const double luma = 0.2126 * r + 0.7152 * g + 0.0722 * b;
    return {16 + luma * 219 / 255, 128 + (b - luma) / 1.8556 * 224 / 255, 128 + (r - luma) / 1.5748 * 224 / 255};
}

// A picture of one colour in a format, owning its samples.
struct Picture {
    std::vector<uint8_t> planes[3];
    zenta_picture p = {};

    static Picture rgb(video_format format, int w, int h, uint8_t r, uint8_t g, uint8_t b, uint8_t a = 255)
    {
        Picture pic;
        pic.planes[0].resize(size_t(w * h * 4));
        for (int i = 0; i < w * h; ++i) {
            uint8_t *px = &pic.planes[0][size_t(i * 4)];
            if (format == VIDEO_FORMAT_RGBA) {
                px[0] = r;
                px[1] = g;
                px[2] = b;
            } else {
                px[0] = b;
                px[1] = g;
                px[2] = r;
            }
            px[3] = a;
        }
        pic.p.format = format;
        pic.p.data[0] = pic.planes[0].data();
        pic.p.linesize[0] = uint32_t(w * 4);
        pic.p.width = uint32_t(w);
        pic.p.height = uint32_t(h);
        pic.p.opaque = a == 255;
        return pic;
    }
    static Picture i420(int w, int h, uint8_t y, uint8_t u, uint8_t v)
    {
        Picture pic;
        pic.planes[0].assign(size_t(w * h), y);
        pic.planes[1].assign(size_t(w * h / 4), u);
        pic.planes[2].assign(size_t(w * h / 4), v);
        pic.p.format = VIDEO_FORMAT_I420;
        for (int i = 0; i < 3; ++i) {
            pic.p.data[i] = pic.planes[i].data();
            pic.p.linesize[i] = uint32_t(i == 0 ? w : w / 2);
        }
        pic.p.width = uint32_t(w);
        pic.p.height = uint32_t(h);
        pic.p.colorspace = VIDEO_CS_709;
        pic.p.range = VIDEO_RANGE_PARTIAL;
        pic.p.opaque = true;
        return pic;
    }
    static Picture i422(int w, int h, uint8_t y, uint8_t u, uint8_t v)
    {
        Picture pic = i420(w, h, y, u, v);
        pic.planes[1].assign(size_t(w * h / 2), u);
        pic.planes[2].assign(size_t(w * h / 2), v);
        pic.p.format = VIDEO_FORMAT_I422;
        pic.p.data[1] = pic.planes[1].data();
        pic.p.data[2] = pic.planes[2].data();
        return pic;
    }
    static Picture yuy2(int w, int h, uint8_t y, uint8_t u, uint8_t v)
    {
        Picture pic = i420(w, h, y, u, v);
        pic.planes[0].resize(size_t(w * h * 2));
        for (int i = 0; i < w * h / 2; ++i) {
            uint8_t *px = &pic.planes[0][size_t(i * 4)];
            px[0] = y;
            px[1] = u;
            px[2] = y;
            px[3] = v;
        }
        pic.p.format = VIDEO_FORMAT_YUY2;
        pic.p.data[0] = pic.planes[0].data();
        pic.p.data[1] = pic.p.data[2] = nullptr;
        pic.p.linesize[0] = uint32_t(w * 2);
        return pic;
    }
};

QString at(int x, int y)
{
    return QString("(%1, %2)").arg(x).arg(y);
}

// A detailed picture, I420 or BGRX: gradients, a sharp checker and fine
// diagonal lines, in colour.
Picture detailedPicture(const QString &kind, int w, int h)
{
    auto yAt = [](int x, int y) { return 16 + (x * 3 + y + ((x / 24 + y / 24) % 2) * 60 + (x + y) % 5 * 9) % 220; };
    auto cAt = [](int x, int y, int k) { return 16 + (x * (2 + k) + y * (3 - k) + ((x / 16) % 2) * 40) % 225; };
    Picture pic = kind == "I420" ? Picture::i420(w, h, 0, 0, 0) : Picture::rgb(VIDEO_FORMAT_BGRX, w, h, 0, 0, 0);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            if (kind == "I420") {
                pic.planes[0][size_t(y * w + x)] = uint8_t(yAt(x, y));
                if (x % 2 == 0 && y % 2 == 0) {
                    pic.planes[1][size_t(y / 2 * (w / 2) + x / 2)] = uint8_t(cAt(x, y, 0));
                    pic.planes[2][size_t(y / 2 * (w / 2) + x / 2)] = uint8_t(cAt(x, y, 1));
                }
            } else {
                uint8_t *px = &pic.planes[0][size_t((y * w + x) * 4)];
                px[0] = uint8_t(cAt(x, y, 0));
                px[1] = uint8_t(yAt(x, y));
                px[2] = uint8_t(cAt(x, y, 1));
            }
        }
    return pic;
}

} // namespace

Q_DECLARE_METATYPE(Rect)

// The frame put together on the CPU must be the picture the renderer gives:
// each picture where its item lies, scaled, in the class's colours, laid
// over what is under it with its alpha; nothing outside it touched.
class TestPictureCompose : public QObject {
    Q_OBJECT

private slots:
    void picturesLandInTheirPlace_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<Rect>("dest");
        QTest::addColumn<bool>("nv12");
        const struct {
            const char *name;
            Rect rect;
        } places[] = {
            {"on whole chroma samples", {16, 8, 48, 28}},
            {"odd edges", {15, 7, 47.6, 29.2}},
            {"partly out of the frame", {-20, -10, 30, 20}},
            {"out at the far corner", {50, 30, 90, 60}},
        };
        for (const char *kind : {"I420", "I422", "YUY2", "BGRX", "BGRA", "RGBA", "BGRA half alpha"})
            for (const auto &place : places)
                for (bool nv12 : {true, false})
                    QTest::newRow(qPrintable(QString("%1, %2, %3").arg(kind, place.name, nv12 ? "NV12" : "I420")))
                        << QString(kind) << place.rect << nv12;
    }
    void picturesLandInTheirPlace()
    {
        QFETCH(QString, kind);
        QFETCH(Rect, dest);
        QFETCH(bool, nv12);
        // An orange of each format, 40x20 (scaled into the rectangle).
        const double r = 230, g = 120, b = 40;
        const Yuv orange = bt709(r, g, b);
        const uint8_t oy = uint8_t(std::lround(orange.y)), ou = uint8_t(std::lround(orange.u)),
                      ov = uint8_t(std::lround(orange.v));
        Picture pic = kind == "I420"   ? Picture::i420(40, 20, oy, ou, ov)
                      : kind == "I422" ? Picture::i422(40, 20, oy, ou, ov)
                      : kind == "YUY2" ? Picture::yuy2(40, 20, oy, ou, ov)
                      : kind == "BGRX" ? Picture::rgb(VIDEO_FORMAT_BGRX, 40, 20, 230, 120, 40)
                      : kind == "RGBA" ? Picture::rgb(VIDEO_FORMAT_RGBA, 40, 20, 230, 120, 40)
                      : kind == "BGRA" ? Picture::rgb(VIDEO_FORMAT_BGRA, 40, 20, 230, 120, 40)
                                       : Picture::rgb(VIDEO_FORMAT_BGRA, 40, 20, 230, 120, 40, 128);
        const double alpha = kind == "BGRA half alpha" ? 128.0 / 255.0 : 1.0;
        // Over black: what a straight-alpha blend of the RGB gives.
        const Yuv expected = bt709(r * alpha, g * alpha, b * alpha);

        Frame frame(64, 36, nv12);
        Composer composer;
        QVERIFY(composer.draw(frame.target(), pic.p, Crop(), dest, 4 /* SWS_BICUBIC */, 0));

        const PixelRect rect = pixelRect(dest);
        for (int y = 0; y < frame.height; ++y)
            for (int x = 0; x < frame.width; ++x) {
                const bool in = x >= rect.x + 1 && x < rect.x + rect.width - 1 && y >= rect.y + 1 &&
                                y < rect.y + rect.height - 1;
                const bool out = x < rect.x - 1 || x > rect.x + rect.width || y < rect.y - 1 ||
                                 y > rect.y + rect.height;
                if (in) {
                    // Through RGB (odd places, other colours) a sample may
                    // move by a step more.
                    QVERIFY2(std::abs(frame.luma(x, y) - expected.y) <= 3,
                             qPrintable(at(x, y) + QString(": luma %1, not %2").arg(frame.luma(x, y)).arg(expected.y)));
                } else if (out) {
                    QVERIFY2(frame.luma(x, y) == 16, qPrintable(at(x, y) + " outside touched"));
                }
                // Chroma samples wholly inside or wholly outside.
                const int cx = x / 2 * 2, cy = y / 2 * 2;
                const bool chromaIn = cx >= rect.x + 1 && cx + 1 < rect.x + rect.width - 1 && cy >= rect.y + 1 &&
                                      cy + 1 < rect.y + rect.height - 1;
                const bool chromaOut = cx + 1 < rect.x - 1 || cx > rect.x + rect.width || cy + 1 < rect.y - 1 ||
                                       cy > rect.y + rect.height;
                if (chromaIn) {
                    QVERIFY2(std::abs(frame.cb(x, y) - expected.u) <= 3 && std::abs(frame.cr(x, y) - expected.v) <= 3,
                             qPrintable(at(x, y) + QString(": chroma %1 %2, not %3 %4")
                                                       .arg(frame.cb(x, y))
                                                       .arg(frame.cr(x, y))
                                                       .arg(expected.u)
                                                       .arg(expected.v)));
                } else if (chromaOut) {
                    QVERIFY2(frame.cb(x, y) == 128 && frame.cr(x, y) == 128, qPrintable(at(x, y) + " chroma touched"));
                }
            }
    }

    // A picture with alpha lies over the one under it as an RGB blend does.
    void alphaOverAnotherPicture()
    {
        Frame frame(64, 36);
        Composer composer;
        Picture blue = Picture::rgb(VIDEO_FORMAT_BGRX, 64, 36, 20, 60, 200);
        Picture red = Picture::rgb(VIDEO_FORMAT_RGBA, 8, 8, 250, 10, 10, 64);
        QVERIFY(composer.draw(frame.target(), blue.p, Crop(), Rect{0, 0, 64, 36}, 4, 0));
        QVERIFY(composer.draw(frame.target(), red.p, Crop(), Rect{8, 8, 40, 30}, 4, 1));
        const double a = 64.0 / 255.0;
        const Yuv mixed = bt709(250 * a + 20 * (1 - a), 10 * a + 60 * (1 - a), 10 * a + 200 * (1 - a));
        const Yuv under = bt709(20, 60, 200);
        QVERIFY2(std::abs(frame.luma(20, 20) - mixed.y) <= 2, qPrintable(QString::number(frame.luma(20, 20))));
        QVERIFY(std::abs(frame.cb(20, 20) - mixed.u) <= 2 && std::abs(frame.cr(20, 20) - mixed.v) <= 2);
        QVERIFY(std::abs(frame.luma(50, 20) - under.y) <= 2);
        QVERIFY(std::abs(frame.cb(50, 20) - under.u) <= 2 && std::abs(frame.cr(50, 20) - under.v) <= 2);
    }

    // The crop cuts the picture before it is scaled: the kept part fills the
    // rectangle.
    void cropCutsBeforeScaling()
    {
        for (video_format format : {VIDEO_FORMAT_I420, VIDEO_FORMAT_BGRA}) {
            // Left half dark, right half bright.
            Picture pic = format == VIDEO_FORMAT_I420 ? Picture::i420(40, 20, 40, 128, 128)
                                                      : Picture::rgb(format, 40, 20, 30, 30, 30);
            for (int y = 0; y < 20; ++y)
                for (int x = 20; x < 40; ++x) {
                    if (format == VIDEO_FORMAT_I420)
                        pic.planes[0][size_t(y * 40 + x)] = 200;
                    else
                        std::fill_n(&pic.planes[0][size_t((y * 40 + x) * 4)], 3, uint8_t(220));
                }
            Frame frame(64, 36);
            Composer composer;
            Crop crop;
            crop.left = 20;
            QVERIFY(composer.draw(frame.target(), pic.p, crop, Rect{0, 0, 64, 36}, 4, 0));
            int darkest = 255;
            for (int y = 0; y < 36; ++y)
                for (int x = 0; x < 64; ++x)
                    darkest = std::min(darkest, frame.luma(x, y));
            QVERIFY2(darkest > 180, qPrintable(QString("luma %1 of the cut-off part").arg(darkest)));
        }
    }

    // The pixel-by-pixel path (pictures with alpha, odd places) converts
    // colours as libswscale's straight path does: a detailed picture drawn
    // both ways is the same picture. (Chroma is averaged over its 2x2
    // pixels there, where libswscale filters it wider: sharp colour edges
    // differ a little.)
    void bothPathsGiveTheSamePicture()
    {
        Picture opaque = Picture::rgb(VIDEO_FORMAT_BGRA, 96, 54, 0, 0, 0);
        for (int y = 0; y < 54; ++y)
            for (int x = 0; x < 96; ++x) {
                uint8_t *px = &opaque.planes[0][size_t((y * 96 + x) * 4)];
                px[0] = uint8_t(x * 255 / 95);
                px[1] = uint8_t(y * 255 / 53);
                px[2] = uint8_t(((x / 6 + y / 6) % 2) * 200 + 30);
            }
        Picture withAlpha = opaque;
        withAlpha.p.data[0] = withAlpha.planes[0].data();
        withAlpha.p.opaque = false;
        Frame straight(64, 36), pixelwise(64, 36);
        Composer composer;
        QVERIFY(composer.draw(straight.target(), opaque.p, Crop(), Rect{0, 0, 64, 36}, 4, 0));
        QVERIFY(composer.draw(pixelwise.target(), withAlpha.p, Crop(), Rect{0, 0, 64, 36}, 4, 1));
        int worst = 0;
        for (size_t i = 0; i < straight.y.size(); ++i)
            worst = std::max(worst, std::abs(int(straight.y[i]) - int(pixelwise.y[i])));
        QVERIFY2(worst <= 2, qPrintable(QString("luma %1 apart").arg(worst)));
        double squares = 0;
        for (size_t i = 0; i < straight.u.size(); ++i)
            squares += std::pow(int(straight.u[i]) - int(pixelwise.u[i]), 2);
        const double chromaPsnr = 10 * std::log10(255.0 * 255.0 / std::max(squares / double(straight.u.size()), 1e-9));
        QVERIFY2(chromaPsnr > 32, qPrintable(QString("chroma PSNR %1 dB").arg(chromaPsnr)));
    }

    // A Y'CbCr picture scaled straight into the frame is libswscale's
    // accurately rounded scale of it but for rounding: at most a step off,
    // rarely, over a detailed picture (measured: at most 1, some 70 dB over
    // a moving 1080p clip), whatever the scale. RGB pictures are that scale
    // to the sample.
    void scaledAsLibswscaleAccurate_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QSize>("from");
        QTest::addColumn<QSize>("to");
        QTest::addColumn<bool>("nv12");
        const struct {
            const char *name;
            QSize from, to;
        } scales[] = {
            {"1080p to 720p", {1920, 1080}, {1280, 720}},
            {"smaller, odd width", {640, 360}, {250, 140}},
            {"larger", {320, 180}, {480, 270}},
            {"same size", {320, 180}, {320, 180}},
        };
        for (const char *kind : {"I420", "BGRX"})
            for (const auto &scale : scales)
                for (bool nv12 : {true, false})
                    QTest::newRow(qPrintable(QString("%1, %2, %3").arg(kind, scale.name, nv12 ? "NV12" : "I420")))
                        << QString(kind) << scale.from << scale.to << nv12;
    }
    void scaledAsLibswscaleAccurate()
    {
        QFETCH(QString, kind);
        QFETCH(QSize, from);
        QFETCH(QSize, to);
        QFETCH(bool, nv12);
        const int w = from.width(), h = from.height();
        const Picture pic = detailedPicture(kind, w, h);
        // The frame is the picture's size: the picture fills it.
        Frame frame(to.width(), to.height(), nv12);
        Composer composer;
        QVERIFY(composer.draw(frame.target(), pic.p, Crop(), Rect{0, 0, double(to.width()), double(to.height())}, 4, 0));

        Frame want(to.width(), to.height(), nv12);
        const bool yuv = kind == "I420";
        SwsContext *sws = sws_getContext(w, h, yuv ? AV_PIX_FMT_YUV420P : AV_PIX_FMT_BGR0, to.width(), to.height(),
                                         nv12 ? AV_PIX_FMT_NV12 : AV_PIX_FMT_YUV420P,
                                         SWS_BICUBIC | SWS_ACCURATE_RND | (yuv ? 0 : SWS_FULL_CHR_H_INP), nullptr,
                                         nullptr, nullptr);
        QVERIFY(sws);
        sws_setColorspaceDetails(sws, sws_getCoefficients(SWS_CS_ITU709), yuv ? 0 : 1,
                                 sws_getCoefficients(SWS_CS_ITU709), 0, 0, 1 << 16, 1 << 16);
        // Scaled into rows with room to spare (libswscale writes past a
        // row's end), then copied into the frame.
        const Target t = want.target();
        const int pad = 64;
        std::vector<uint8_t> planes[3];
        uint8_t *dst[4] = {};
        int dstStride[4] = {};
        for (int i = 0; i < (nv12 ? 2 : 3); ++i) {
            dstStride[i] = (i == 0 ? t.yStride : t.uvStride) + pad;
            planes[i].resize(size_t(dstStride[i]) * size_t(to.height()));
            dst[i] = planes[i].data();
        }
        const uint8_t *src[4] = {pic.p.data[0], pic.p.data[1], pic.p.data[2], nullptr};
        const int srcStride[4] = {int(pic.p.linesize[0]), int(pic.p.linesize[1]), int(pic.p.linesize[2]), 0};
        sws_scale(sws, src, srcStride, 0, h, dst, dstStride);
        sws_freeContext(sws);
        for (int row = 0; row < to.height(); ++row) {
            memcpy(t.y + row * t.yStride, dst[0] + row * dstStride[0], size_t(t.yStride));
            if (row < to.height() / 2) {
                memcpy(t.u + row * t.uvStride, dst[1] + row * dstStride[1], size_t(t.uvStride));
                if (!nv12)
                    memcpy(t.v + row * t.uvStride, dst[2] + row * dstStride[2], size_t(t.uvStride));
            }
        }

        // Measured over this picture: at most 1 apart, 56.9 dB or more.
        struct Plane {
            const char *name;
            const std::vector<uint8_t> &got, &expected;
        };
        for (const Plane &plane : {Plane{"luma", frame.y, want.y}, Plane{"chroma", frame.u, want.u},
                                   Plane{"chroma", frame.v, want.v}}) {
            int worst = 0;
            double squares = 0;
            for (size_t i = 0; i < plane.got.size(); ++i) {
                const int d = std::abs(int(plane.got[i]) - int(plane.expected[i]));
                worst = std::max(worst, d);
                squares += d * d;
            }
            const double psnr =
                10 * std::log10(255.0 * 255.0 / std::max(squares / double(plane.got.size()), 1e-9));
            const QString what = QString("%1: %2 apart at most, %3 dB").arg(plane.name).arg(worst).arg(psnr);
            if (yuv)
                QVERIFY2(worst <= 1 && psnr >= 55, qPrintable(what));
            else
                QVERIFY2(worst == 0, qPrintable(what));
        }
    }

    // A picture the caller calls unchanged is laid over what is under it
    // now exactly as drawing it afresh would, wherever it lands; one that
    // moves, or that the slot did not draw last, is drawn again.
    void unchangedPictureDrawnAsAfresh_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<Rect>("first");
        QTest::addColumn<Rect>("then");
        QTest::addColumn<bool>("nv12");
        const Rect even{16, 8, 48, 28}, odd{15, 7, 47.6, 29.2}, out{-20, -10, 30, 20}, moved{18, 10, 50, 30},
                   resized{16, 8, 56, 32};
        for (const char *kind : {"I420", "BGRA half alpha", "BGRX"})
            for (bool nv12 : {true, false}) {
                const QString format = nv12 ? "NV12" : "I420";
                QTest::newRow(qPrintable(QString("%1, still, %2").arg(kind, format))) << kind << even << even << nv12;
                QTest::newRow(qPrintable(QString("%1, still at odd edges, %2").arg(kind, format)))
                    << kind << odd << odd << nv12;
                QTest::newRow(qPrintable(QString("%1, still partly out, %2").arg(kind, format)))
                    << kind << out << out << nv12;
                QTest::newRow(qPrintable(QString("%1, moved, %2").arg(kind, format))) << kind << even << moved << nv12;
                QTest::newRow(qPrintable(QString("%1, resized, %2").arg(kind, format))) << kind << even << resized
                                                                                        << nv12;
                QTest::newRow(qPrintable(QString("%1, now at odd edges, %2").arg(kind, format)))
                    << kind << even << odd << nv12;
            }
    }
    void unchangedPictureDrawnAsAfresh()
    {
        QFETCH(QString, kind);
        QFETCH(Rect, first);
        QFETCH(Rect, then);
        QFETCH(bool, nv12);
        // A detailed picture, so that a wrong place or scale shows.
        Picture pic = kind == "I420" ? Picture::i420(40, 20, 0, 0, 0) : Picture::rgb(VIDEO_FORMAT_BGRA, 40, 20, 0, 0, 0);
        for (int y = 0; y < 20; ++y)
            for (int x = 0; x < 40; ++x) {
                if (kind == "I420") {
                    pic.planes[0][size_t(y * 40 + x)] = uint8_t(16 + (x * 5 + y * 3) % 220);
                    pic.planes[1][size_t(y / 2 * 20 + x / 2)] = uint8_t(60 + x * 3);
                    pic.planes[2][size_t(y / 2 * 20 + x / 2)] = uint8_t(200 - y * 4);
                } else {
                    uint8_t *px = &pic.planes[0][size_t((y * 40 + x) * 4)];
                    px[0] = uint8_t(x * 6);
                    px[1] = uint8_t(y * 12);
                    px[2] = uint8_t((x + y) % 2 * 200 + 20);
                    px[3] = kind == "BGRX" ? 255 : uint8_t(x * 6);
                }
            }
        if (kind == "BGRX") {
            pic.p.format = VIDEO_FORMAT_BGRX;
        } else if (kind != "I420") {
            pic.p.opaque = false;
        }
        // What lies under it changes from frame to frame.
        Picture under1 = Picture::i420(64, 36, 90, 100, 150), under2 = Picture::i420(64, 36, 170, 160, 90);
        for (int i = 0; i < 64 * 36; ++i)
            under2.planes[0][size_t(i)] = uint8_t(40 + i % 150);

        Composer kept;
        for (int frame = 0; frame < 3; ++frame) {
            Frame f(64, 36, nv12);
            QVERIFY(kept.draw(f.target(), (frame % 2 ? under2 : under1).p, Crop(), Rect{0, 0, 64, 36}, 4, 0));
            QVERIFY(kept.draw(f.target(), pic.p, Crop(), frame == 0 ? first : then, 4, 1, frame > 0));
            Frame afresh(64, 36, nv12);
            Composer fresh;
            QVERIFY(fresh.draw(afresh.target(), (frame % 2 ? under2 : under1).p, Crop(), Rect{0, 0, 64, 36}, 4, 0));
            QVERIFY(fresh.draw(afresh.target(), pic.p, Crop(), frame == 0 ? first : then, 4, 1));
            QVERIFY2(f.y == afresh.y && f.u == afresh.u && f.v == afresh.v,
                     qPrintable(QString("frame %1 differs from the picture drawn afresh").arg(frame)));
        }
    }

    // A picture scaled straight into the frame leaves every sample beside it
    // as it was, whatever its width (libswscale writes rows in blocks).
    void nothingBesideThePictureTouched()
    {
        Picture pictures[] = {Picture::i420(40, 20, 200, 90, 160), Picture::rgb(VIDEO_FORMAT_BGRX, 40, 20, 30, 200, 90)};
        for (bool nv12 : {true, false})
            for (const Picture &pic : pictures)
                for (int width = 2; width <= 40; width += 2)
                    for (int x : {16, 64 - width}) {
                        Frame frame(64, 36, nv12), before(64, 36, nv12);
                        Composer composer;
                        QVERIFY(composer.draw(frame.target(), pic.p, Crop(), Rect{double(x), 8, double(x + width), 28},
                                              4, 0));
                        for (int yy = 0; yy < 36; ++yy)
                            for (int xx = 0; xx < 64; ++xx) {
                                if (xx >= x && xx < x + width && yy >= 8 && yy < 28)
                                    continue;
                                QVERIFY2(frame.luma(xx, yy) == before.luma(xx, yy) &&
                                             frame.cb(xx, yy) == before.cb(xx, yy) &&
                                             frame.cr(xx, yy) == before.cr(xx, yy),
                                         qPrintable(QString("%1 wide at %2: %3 touched").arg(width).arg(x).arg(at(xx, yy))));
                            }
                    }
    }

    // A slot whose last picture went out of the frame keeps nothing of the
    // one before: that picture, back in the same place, is drawn anew.
    void slotKeepsOnlyItsLastPicture()
    {
        Picture red = Picture::rgb(VIDEO_FORMAT_BGRA, 40, 20, 250, 10, 10, 200);
        Picture green = Picture::rgb(VIDEO_FORMAT_BGRA, 40, 20, 10, 250, 10, 200);
        const Rect place{15, 7, 47.6, 29.2};
        Composer composer;
        Frame f1(64, 36), f2(64, 36), f3(64, 36);
        QVERIFY(composer.draw(f1.target(), red.p, Crop(), place, 4, 0));
        QVERIFY(composer.draw(f1.target(), red.p, Crop(), place, 4, 0, true));
        // The slot's picture is now the green one, out of sight...
        QVERIFY(composer.draw(f2.target(), green.p, Crop(), Rect{100, 100, 140, 120}, 4, 0));
        // ...and unchanged when it comes back where the red one was.
        QVERIFY(composer.draw(f3.target(), green.p, Crop(), place, 4, 0, true));
        const Yuv want = bt709(10 * 200 / 255.0, 250 * 200 / 255.0, 10 * 200 / 255.0);
        QVERIFY2(std::abs(f3.luma(30, 18) - want.y) <= 3, qPrintable(QString("luma %1").arg(f3.luma(30, 18))));
    }

    // An opaque picture whose place falls off whole chroma samples, or
    // partly out of the frame, is scaled once into its place, not laid over
    // pixel by pixel: its luma is libswscale's accurate scale of it there (a
    // step off at most for Y'CbCr, as above). From a chroma sample's first
    // pixel on, its chroma is that scale's own I420 chroma, as on whole
    // samples; off that, each chroma sample is the mean of the accurate
    // scale's chroma at every pixel over the pixels it covers. Either way it
    // is mixed with what is under it only where it covers part of a sample.
    void opaqueOffWholePixelsScaledIntoPlace_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QSize>("from");
        QTest::addColumn<Rect>("dest");
        QTest::addColumn<bool>("nv12");
        const struct {
            const char *name;
            QSize from;
            Rect dest;
        } places[] = {
            {"odd left edge", {640, 360}, {33, 20, 283, 160}},
            {"odd top edge", {640, 360}, {32, 21, 282, 161}},
            {"odd width and height", {320, 180}, {40, 30, 253, 151}},
            {"fractional edges", {640, 360}, {10.4, 5.7, 271.3, 150.2}},
            {"a fitted region, a column short each side", {1280, 722}, {0.89, 0, 319.11, 180}},
            {"partly out of the frame", {320, 180}, {-15, -7, 201, 101}},
            {"out at the far corner", {320, 180}, {201, 121, 400, 300}},
            {"out past the right and bottom", {320, 180}, {250, 140, 351, 201}},
        };
        for (const char *kind : {"I420", "BGRX"})
            for (const auto &place : places)
                for (bool nv12 : {true, false})
                    QTest::newRow(qPrintable(QString("%1, %2, %3").arg(kind, place.name, nv12 ? "NV12" : "I420")))
                        << QString(kind) << place.from << place.dest << nv12;
    }
    void opaqueOffWholePixelsScaledIntoPlace()
    {
        QFETCH(QString, kind);
        QFETCH(QSize, from);
        QFETCH(Rect, dest);
        QFETCH(bool, nv12);
        const bool yuv = kind == "I420";
        const Picture pic = detailedPicture(kind, from.width(), from.height());
        // A frame with room around the picture.
        Frame frame(320, 180, nv12);
        Composer composer;
        QVERIFY(composer.draw(frame.target(), pic.p, Crop(), dest, 4, 0));
        QCOMPARE(composer.blendedDraws(), uint64_t(0));
        // Drawn again as unchanged: the same.
        Frame again(320, 180, nv12);
        QVERIFY(composer.draw(again.target(), pic.p, Crop(), dest, 4, 0, true));
        QVERIFY(again.y == frame.y && again.u == frame.u && again.v == frame.v);
        QCOMPARE(composer.blendedDraws(), uint64_t(0));

        // The accurate scale, a sample of each plane at every pixel, and as
        // I420.
        const PixelRect r = pixelRect(dest);
        const bool onSamples = r.x >= 0 && r.y >= 0 && r.x % 2 == 0 && r.y % 2 == 0;
        const int stride = r.width + 64;
        std::vector<uint8_t> planes[3], i420[3];
        for (bool full : {true, false}) {
            SwsContext *sws = sws_getContext(from.width(), from.height(), yuv ? AV_PIX_FMT_YUV420P : AV_PIX_FMT_BGR0,
                                             r.width, r.height, full ? AV_PIX_FMT_YUV444P : AV_PIX_FMT_YUV420P,
                                             SWS_BICUBIC | SWS_ACCURATE_RND | (yuv ? 0 : SWS_FULL_CHR_H_INP), nullptr,
                                             nullptr, nullptr);
            QVERIFY(sws);
            sws_setColorspaceDetails(sws, sws_getCoefficients(SWS_CS_ITU709), yuv ? 0 : 1,
                                     sws_getCoefficients(SWS_CS_ITU709), 0, 0, 1 << 16, 1 << 16);
            uint8_t *dst[4] = {};
            int dstStride[4] = {};
            for (int i = 0; i < 3; ++i) {
                std::vector<uint8_t> &plane = full ? planes[i] : i420[i];
                plane.resize(size_t(stride) * size_t(r.height));
                dst[i] = plane.data();
                dstStride[i] = stride;
            }
            const uint8_t *src[4] = {pic.p.data[0], pic.p.data[1], pic.p.data[2], nullptr};
            const int srcStride[4] = {int(pic.p.linesize[0]), int(pic.p.linesize[1]), int(pic.p.linesize[2]), 0};
            sws_scale(sws, src, srcStride, 0, from.height(), dst, dstStride);
            sws_freeContext(sws);
        }
        auto covered = [&](int x, int y) { return x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height; };
        auto sample = [&](int plane, int x, int y) { return int(planes[plane][size_t((y - r.y) * stride + x - r.x)]); };

        int worstLuma = 0, worstChroma = 0, edgeSamples = 0;
        for (int y = 0; y < frame.height; ++y)
            for (int x = 0; x < frame.width; ++x) {
                const int want = covered(x, y) ? sample(0, x, y) : 16;
                worstLuma = std::max(worstLuma, std::abs(frame.luma(x, y) - want));
                if (x % 2 || y % 2)
                    continue;
                // A chroma sample: the covered pixels' chroma over black.
                int n = 0, su = 0, sv = 0;
                for (int dy = 0; dy < 2; ++dy)
                    for (int dx = 0; dx < 2; ++dx)
                        if (covered(x + dx, y + dy)) {
                            ++n;
                            su += sample(1, x + dx, y + dy);
                            sv += sample(2, x + dx, y + dy);
                        }
                if (onSamples && n > 0) {
                    const size_t at = size_t((y - r.y) / 2 * stride + (x - r.x) / 2);
                    su = i420[1][at] * n;
                    sv = i420[2][at] * n;
                }
                edgeSamples += n > 0 && n < 4;
                const int wantU = (128 * (4 - n) + su + 2) / 4, wantV = (128 * (4 - n) + sv + 2) / 4;
                worstChroma = std::max({worstChroma, std::abs(frame.cb(x, y) - wantU), std::abs(frame.cr(x, y) - wantV)});
            }
        const QString what = QString("luma %1 apart at most, chroma %2").arg(worstLuma).arg(worstChroma);
        QVERIFY2(worstLuma <= (yuv ? 1 : 0) && worstChroma <= (yuv ? 1 : 0), qPrintable(what));
        // Every row but the one cut by the frame's edges has chroma samples
        // the picture covers in part.
        QVERIFY(edgeSamples > 0 || (r.x + r.width > frame.width && r.y + r.height > frame.height));
    }

    // Only what carries alpha is laid over pixel by pixel.
    void onlyAlphaIsBlended()
    {
        Frame frame(64, 36);
        Composer composer;
        Picture opaque = Picture::rgb(VIDEO_FORMAT_BGRA, 40, 20, 230, 120, 40);
        Picture half = Picture::rgb(VIDEO_FORMAT_BGRA, 40, 20, 230, 120, 40, 128);
        QVERIFY(composer.draw(frame.target(), opaque.p, Crop(), Rect{15, 7, 47.6, 29.2}, 4, 0));
        QCOMPARE(composer.blendedDraws(), uint64_t(0));
        QVERIFY(composer.draw(frame.target(), half.p, Crop(), Rect{15, 7, 47.6, 29.2}, 4, 1));
        QCOMPARE(composer.blendedDraws(), uint64_t(1));
    }

    // What it does not read is left to the renderer.
    void refusesWhatItCannotDraw()
    {
        Picture i420 = Picture::i420(40, 20, 100, 128, 128);
        QVERIFY(canDraw(i420.p, Crop()));
        Crop odd;
        odd.left = 3;
        QVERIFY(!canDraw(i420.p, odd));
        Crop all;
        all.left = 20;
        all.right = 20;
        QVERIFY(!canDraw(i420.p, all));
        // 4:2:2 chroma is whole on every row, not on every column.
        Picture i422 = Picture::i422(40, 20, 100, 128, 128);
        Crop oddTop;
        oddTop.top = 3;
        QVERIFY(canDraw(i422.p, oddTop));
        QVERIFY(!canDraw(i420.p, oddTop));
        QVERIFY(!canDraw(Picture::yuy2(40, 20, 100, 128, 128).p, odd));
        Picture other = Picture::rgb(VIDEO_FORMAT_BGRA, 8, 8, 1, 2, 3);
        QVERIFY(canDraw(other.p, odd));
        other.p.format = VIDEO_FORMAT_UYVY;
        QVERIFY(!canDraw(other.p, Crop()));
        Frame frame(64, 36);
        Composer composer;
        QVERIFY(!composer.draw(frame.target(), other.p, Crop(), Rect{0, 0, 8, 8}, 4, 0));
        // Blown up far past the frame.
        Picture big = Picture::rgb(VIDEO_FORMAT_BGRA, 8, 8, 1, 2, 3, 100);
        QVERIFY(!composer.draw(frame.target(), big.p, Crop(), Rect{-1000, -1000, 1000, 1000}, 4, 0));
    }
};

QTEST_APPLESS_MAIN(TestPictureCompose)
#include "test_picturecompose.moc"
