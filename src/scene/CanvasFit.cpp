/*
 * Works out the margins in output pixels, then converts them to canvas pixels; the item's cropped
 * size and the current video settings go in, and the resulting rectangle becomes its bounds.
 */
#include "CanvasFit.h"

#include <obs.h>

#include <algorithm>
#include <cmath>

QRect canvasFit(const QSize &picture, const QSize &canvas, const QSize &output)
{
    // A negative size counts as empty too; past this point no division is by zero.
    if (picture.isEmpty() || canvas.isEmpty() || output.isEmpty())
        return QRect(QPoint(0, 0), canvas);
    const double scale = std::min(double(output.width()) / picture.width(), double(output.height()) / picture.height());
    // The margin on each side in whole output pixels, then canvas pixels;
    // the same on both sides, so that the picture stays centred.
    auto margin = [](double outputSpan, double fitted, int canvasSpan, int outputPixels) {
        // A 1919x1080 picture on a 1920x1080 canvas, output 1280x720: 1279.33 wide, margin 0.33
        // becomes 0, canvas filled. At 1918 wide, 0.67 becomes 1, then 2 canvas pixels.
        const long outputMargin = std::max(0L, std::lround((outputSpan - fitted) / 2));
        return int(std::lround(double(outputMargin) * canvasSpan / outputPixels));
    };
    const int x = margin(output.width(), picture.width() * scale, canvas.width(), output.width());
    const int y = margin(output.height(), picture.height() * scale, canvas.height(), output.height());
    return QRect(x, y, std::max(canvas.width() - 2 * x, 1), std::max(canvas.height() - 2 * y, 1));
}

void fitItemToCanvas(obs_sceneitem_t *item)
{
    obs_video_info ovi = {};
    if (!item || !obs_get_video_info(&ovi))
        return;
    obs_source_t *source = obs_sceneitem_get_source(item);
    obs_sceneitem_crop crop = {};
    obs_sceneitem_get_crop(item, &crop);
    // A source with no size, or cropped away entirely, is empty here and gets the whole canvas.
    const QSize picture(int(obs_source_get_width(source)) - crop.left - crop.right,
                        int(obs_source_get_height(source)) - crop.top - crop.bottom);
    const QRect place = canvasFit(picture, QSize(int(ovi.base_width), int(ovi.base_height)),
                                  QSize(int(ovi.output_width), int(ovi.output_height)));
    obs_transform_info info = {};
    vec2_set(&info.pos, float(place.x()), float(place.y()));
    info.rot = 0.0f;
    vec2_set(&info.scale, 1.0f, 1.0f);
    info.alignment = OBS_ALIGN_LEFT | OBS_ALIGN_TOP;
    // The rectangle already carries the aspect, so stretching only absorbs the rounding.
    info.bounds_type = OBS_BOUNDS_STRETCH;
    info.bounds_alignment = OBS_ALIGN_LEFT | OBS_ALIGN_TOP;
    vec2_set(&info.bounds, float(place.width()), float(place.height()));
    obs_sceneitem_set_info(item, &info);
}
