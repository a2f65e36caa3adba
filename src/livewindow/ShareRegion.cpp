#include "ShareRegion.h"

#include <algorithm>
#include <cmath>

QMargins shareRegionCrop(const QRect &region, const QRect &screenInDevicePixels)
{
    if (region.isNull())
        return QMargins();
    // The frame reports desktop positions; the capture starts at its
    // screen's origin.
    const int left = region.left() - screenInDevicePixels.left();
    const int top = region.top() - screenInDevicePixels.top();
    const int right = screenInDevicePixels.width() - left - region.width();
    const int bottom = screenInDevicePixels.height() - top - region.height();
    return QMargins(std::max(left, 0), std::max(top, 0), std::max(right, 0), std::max(bottom, 0));
}

QRect shareScreenInDevicePixels(const QRect &logical, double ratio, const QSize &captured)
{
    if (captured.isValid() && !captured.isEmpty())
        return QRect(logical.topLeft(), captured);
    // A hair under whole: a size that scales to a whole number stays it.
    return QRect(logical.topLeft(), QSize(int(std::ceil(logical.width() * ratio - 1e-6)),
                                          int(std::ceil(logical.height() * ratio - 1e-6))));
}
