#pragma once

#include <QMargins>
#include <QRect>
#include <QSize>

// The crop that cuts a shared region (device pixels of the desktop) out of
// the capture of the screen it lies on; a null region crops nothing.
QMargins shareRegionCrop(const QRect &region, const QRect &screenInDevicePixels);
// A screen at `logical` in device pixels: `captured` (the capture's own
// size) when known, else the logical size scaled and rounded up (Qt rounds
// a device size to the nearest logical one; never short of the screen).
QRect shareScreenInDevicePixels(const QRect &logical, double ratio, const QSize &captured = QSize());
