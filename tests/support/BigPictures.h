#pragma once

// Small files of pictures that decode whole to a huge size: a decoder that
// takes one at its word allocates all of it. Black, in 8-bit grey.

#include <QByteArray>

namespace bigpictures {

// A PNG of width x height that decodes (a few hundred KB for 16384 x 16384).
QByteArray png(quint32 width, quint32 height);

// A TIFF of width x height that decodes (about 250 KB for 16000 x 16000).
QByteArray tiff(quint32 width, quint32 height);

// A small JPEG whose frame header claims width x height.
QByteArray jpegClaiming(quint32 width, quint32 height);

// A GIF of `frames` frames of frameWidth x frameHeight on a logical screen
// of screenWidth x screenHeight, each frame with the data of one black pixel
// (a decoder grows its canvas to the frames).
QByteArray gif(quint32 screenWidth, quint32 screenHeight, int frames, quint32 frameWidth, quint32 frameHeight);

} // namespace bigpictures
