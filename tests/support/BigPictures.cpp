/*
 * Builds picture files in memory whose stated dimensions can be huge while the files stay small.
 * The PNG and the TIFF really contain all their pixels, as zeros that deflate to very little; the
 * JPEG and the GIF state sizes that their picture data does not fill. The byte-order helpers
 * append to a growing array, so the order of the calls is the layout of the file.
 */
#include "BigPictures.h"

#include <QBuffer>
#include <QImage>

#include <zlib.h>

namespace bigpictures {

namespace {

// Most significant byte first, as PNG wants it: 256 becomes 00 00 01 00.
void be32(QByteArray &out, quint32 v)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out += char((v >> shift) & 0xFF);
}

// Least significant byte first. Bits above the lower 16 are dropped, so 70000 would be written as
// 4464.
void le16(QByteArray &out, quint32 v)
{
    out += char(v & 0xFF);
    out += char((v >> 8) & 0xFF);
}

void le32(QByteArray &out, quint32 v)
{
    le16(out, v & 0xFFFF);
    le16(out, v >> 16);
}

// The length covers the data alone, but the checksum covers the type and the data, hence the
// joined `typed`. `type` must have at least four characters.
void chunk(QByteArray &png, const char *type, const QByteArray &data)
{
    be32(png, quint32(data.size()));
    const QByteArray typed = QByteArray(type, 4) + data;
    png += typed;
    be32(png, quint32(crc32(0, reinterpret_cast<const Bytef *>(typed.constData()), uInt(typed.size()))));
}

// zlib data of `total` zero bytes, deflated in steps.
QByteArray deflatedZeros(quint64 total)
{
    // deflateInit gives the zlib wrapper, not the gzip one; the PNG and the TIFF both use it.
    z_stream stream = {};
    deflateInit(&stream, Z_BEST_COMPRESSION);
    const QByteArray zeros(1 << 20, '\0');
    QByteArray out;
    char buffer[1 << 16];
    quint64 left = total;
    int flush = Z_NO_FLUSH;
    do {
        const quint64 step = std::min<quint64>(left, quint64(zeros.size()));
        left -= step;
        flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
        stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(zeros.constData()));
        stream.avail_in = uInt(step);
        // Repeats while the buffer comes back full, since more output may be waiting.
        do {
            stream.next_out = reinterpret_cast<Bytef *>(buffer);
            stream.avail_out = sizeof buffer;
            deflate(&stream, flush);
            out.append(buffer, int(sizeof buffer - stream.avail_out));
        } while (stream.avail_out == 0);
    } while (flush != Z_FINISH);
    deflateEnd(&stream);
    return out;
}

} // namespace

// Each row takes width + 1 bytes. The sum is done in 64 bits because 65536 x 65536 pixels need
// 4295032832 bytes, more than 32 bits hold.
QByteArray png(quint32 width, quint32 height)
{
    QByteArray png("\x89PNG\r\n\x1a\n", 8);
    QByteArray header;
    be32(header, width);
    be32(header, height);
    // The length is given because the literal contains zero bytes, at which it would otherwise be
    // cut off.
    header += QByteArray("\x08\x00\x00\x00\x00", 5); // 8 bits, grey, deflate, no filter, no interlace
    chunk(png, "IHDR", header);
    // Each row: its filter byte and its pixels.
    chunk(png, "IDAT", deflatedZeros(quint64(height) * (quint64(width) + 1)));
    chunk(png, "IEND", QByteArray());
    return png;
}

QByteArray tiff(quint32 width, quint32 height)
{
    // One strip of every row, deflated.
    const QByteArray strip = deflatedZeros(quint64(width) * height);
    struct Entry {
        quint16 tag, type;
        quint32 value;
    };
    // TIFF wants the entries in ascending order of tag, so a new one has to go in its place.
    const Entry table[] = {
        {256, 4, width}, {257, 4, height}, {258, 3, 8}, {259, 3, 8}, {262, 3, 1},
        {273, 4, 0 /* the strip's place, below */}, {277, 3, 1}, {278, 4, height}, {279, 4, quint32(strip.size())},
    };
    const quint16 entries = sizeof table / sizeof table[0];
    // Header, entry count, 9 entries of 12 bytes and the closing offset: 8 + 2 + 108 + 4 = 122.
    // The strip is appended right there, so whatever is added before it must be counted here.
    const quint32 stripAt = 8 + 2 + entries * 12 + 4;
    QByteArray tiff("II*\0", 4);
    le32(tiff, 8);
    le16(tiff, entries);
    for (const Entry &e : table) {
        le16(tiff, e.tag);
        le16(tiff, e.type);
        le32(tiff, 1);
        const quint32 value = e.tag == 273 ? stripAt : e.value;
        // The value field has 4 bytes in either case; a 16-bit value fills the first two and zeros
        // pad the rest, which keeps an entry at 12 bytes.
        if (e.type == 3) {
            le16(tiff, value);
            le16(tiff, 0);
        } else {
            le32(tiff, value);
        }
    }
    le32(tiff, 0); // no further picture
    return tiff + strip;
}

// The picture data is that of a real 64 x 64 image; just the stated size changes. Both sizes have
// to fit in 16 bits.
QByteArray jpegClaiming(quint32 width, quint32 height)
{
    QImage image(64, 64, QImage::Format_RGB32);
    image.fill(Qt::red);
    QByteArray bytes;
    QBuffer out(&bytes);
    out.open(QIODevice::WriteOnly);
    image.save(&out, "JPG", 80);
    // Starts behind the two bytes that open the file. Height comes before width, high byte first:
    // 300 becomes 01 2C. If no such marker is found, or saving gave no bytes, the array is
    // returned as it is.
    for (int i = 2; i + 9 < bytes.size(); ++i) {
        if (uchar(bytes[i]) == 0xFF && uchar(bytes[i + 1]) == 0xC0) {
            bytes[i + 5] = char(height >> 8);
            bytes[i + 6] = char(height & 0xFF);
            bytes[i + 7] = char(width >> 8);
            bytes[i + 8] = char(width & 0xFF);
            break;
        }
    }
    return bytes;
}

QByteArray gif(quint32 screenWidth, quint32 screenHeight, int frames, quint32 frameWidth, quint32 frameHeight)
{
    QByteArray gif("GIF89a", 6);
    le16(gif, screenWidth);
    le16(gif, screenHeight);
    gif += QByteArray("\x80\x00\x00", 3);              // a global table of two colours
    gif += QByteArray("\x00\x00\x00\xff\xff\xff", 6); // black, white
    // A frame costs 23 bytes whatever its stated size, since its data holds a single black pixel:
    // 100 frames make a file of 2320 bytes. With 0 frames the file has a header and an end but no
    // picture.
    for (int i = 0; i < frames; ++i) {
        gif += QByteArray("\x21\xf9\x04\x00\x0a\x00\x00\x00", 8); // a tenth of a second each
        gif += char(0x2c);
        le16(gif, 0);
        le16(gif, 0);
        le16(gif, frameWidth);
        le16(gif, frameHeight);
        gif += char(0);
        // Codes of 3 bits: clear, black, end.
        gif += QByteArray("\x02\x02\x44\x01\x00", 5);
    }
    gif += char(0x3b);
    return gif;
}

} // namespace bigpictures
