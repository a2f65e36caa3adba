// Planning each frame of the encoders' video, on the graphics thread: taken
// straight from a screen capture, or put together from the sources' own
// pictures, and the sources told to leave the canvas alone then.

#include "CanvasVideo.h"

#include <zenta-own-window.h>

#include <callback/calldata.h>
#include <callback/proc.h>
#include <graphics/graphics.h>
#include <graphics/matrix4.h>
#include <graphics/vec3.h>
#include <media-io/video-frame.h>
#include <media-io/video-io.h>
#include <util/platform.h>
#include <util/threading.h>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cmath>

namespace {

// The one item that the scene draws (addref'd), or null when it draws none
// or more than one.
obs_sceneitem_t *onlyVisibleItem(obs_scene_t *scene)
{
    struct Found {
        obs_sceneitem_t *item = nullptr;
        int count = 0;
    } found;
    obs_scene_enum_items(
        scene,
        [](obs_scene_t *, obs_sceneitem_t *item, void *param) {
            auto *f = static_cast<Found *>(param);
            if (!obs_sceneitem_visible(item))
                return true;
            if (++f->count == 1) {
                f->item = item;
                obs_sceneitem_addref(item);
            }
            return f->count < 2;
        },
        &found);
    if (found.count != 1) {
        obs_sceneitem_release(found.item);
        return nullptr;
    }
    return found.item;
}

} // namespace

namespace {

// Tells `source` that the canvas of the frame at `frameTime` draws it
// `renders` times, none of which it is to draw; with `liftCut`, it is the
// canvas's last source and lifts the canvas's cut in its last one.
bool skipDrawing(obs_source_t *source, uint64_t frameTime, int renders, bool liftCut)
{
    uint8_t stack[160];
    calldata_t cd;
    calldata_init_fixed(&cd, stack, sizeof(stack));
    calldata_set_int(&cd, "frame_time", (long long)frameTime);
    calldata_set_int(&cd, "renders", renders);
    calldata_set_bool(&cd, "lift_cut", liftCut);
    return proc_handler_call(obs_source_get_proc_handler(source), "skip_drawing", &cd);
}

} // namespace

namespace videopath {

bool Screen::sameArea(const Screen &other) const
{
    return source == other.source.Get() && std::equal(crop, crop + 4, other.crop) && x == other.x &&
           y == other.y && width == other.width && height == other.height && scaled == other.scaled &&
           (!scaled || (rect.x0 == other.rect.x0 && rect.y0 == other.rect.y0 && rect.x1 == other.rect.x1 &&
                        rect.y1 == other.rect.y1));
}

// Graphics thread: the program is a scene that no display shows, of one
// screen capture drawn upright and whole inside the canvas, and nothing
// else reads libobs's own video.
bool FramePlanner::planScreen(uint64_t frameTime, Screen &plan)
{
    const obs_video_info &settings = output_.settings();
    if (screenFailed_.exchange(false))
        screenBackoff_ = int(settings.fps_num / std::max(settings.fps_den, 1u)); // a second
    if (screenBackoff_ > 0) {
        --screenBackoff_;
        return false;
    }
    if (video_output_active(obs_get_video()))
        return false;
    OBSSourceAutoRelease program = obs_get_output_source(0);
    obs_scene_t *scene = program ? obs_scene_from_source(program) : nullptr;
    if (!scene || !isUnseenScene(program))
        return false;
    OBSSceneItemAutoRelease item = onlyVisibleItem(scene);
    if (!item || obs_sceneitem_is_group(item) || obs_sceneitem_get_blending_mode(item) != OBS_BLEND_NORMAL ||
        obs_sceneitem_get_blending_method(item) != OBS_BLEND_METHOD_DEFAULT)
        return false;
    obs_source_t *source = obs_sceneitem_get_source(item);
    if (!obs_source_enabled(source) || obs_source_filter_count(source) != 0)
        return false;

    obs_sceneitem_crop crop = {};
    obs_sceneitem_get_crop(item, &crop);
    const long width = long(obs_source_get_width(source)) - crop.left - crop.right;
    const long height = long(obs_source_get_height(source)) - crop.top - crop.bottom;
    if (crop.left < 0 || crop.top < 0 || crop.right < 0 || crop.bottom < 0 || width <= 0 || height <= 0)
        return false;
    // The cut-out picture's corners on the canvas: upright, not mirrored,
    // inside.
    matrix4 draw;
    obs_sceneitem_get_draw_transform(item, &draw);
    vec3 corners[4];
    const float xs[4] = {0, float(width), 0, float(width)};
    const float ys[4] = {0, 0, float(height), float(height)};
    for (int i = 0; i < 4; ++i) {
        vec3 in;
        vec3_set(&in, xs[i], ys[i], 0);
        vec3_transform(&corners[i], &in, &draw);
    }
    // Drawn pixel for pixel at a whole position inside the canvas: the
    // canvas is then the screen's pixels as they are, which the CPU puts
    // together the same. Scaled, upright and unmirrored (a region fitted to
    // the canvas), it is scaled once, straight to where it lands in the
    // output.
    const float eps = 0.01f;
    const long x = std::lround(corners[0].x), y = std::lround(corners[0].y);
    bool pixelForPixel = std::fabs(corners[0].x - float(x)) <= eps && std::fabs(corners[0].y - float(y)) <= eps;
    for (int i = 0; i < 4; ++i)
        if (std::fabs(corners[i].x - float(x) - xs[i]) > eps || std::fabs(corners[i].y - float(y) - ys[i]) > eps)
            pixelForPixel = false;
    const bool upright = std::fabs(draw.x.y) <= 1e-4f && std::fabs(draw.y.x) <= 1e-4f && draw.x.x > 0 && draw.y.y > 0;
    if (!pixelForPixel && !upright)
        return false;
    if (pixelForPixel &&
        (x < 0 || y < 0 || x + width > long(settings.base_width) || y + height > long(settings.base_height)))
        return false;
    if (!pixelForPixel &&
        (corners[0].x < -eps || corners[0].y < -eps || corners[3].x > float(settings.base_width) + eps ||
         corners[3].y > float(settings.base_height) + eps))
        return false;
    obs_enter_graphics();
    gs_texture_t *canvas = obs_get_main_texture();
    const bool canvasSize = canvas && gs_texture_get_width(canvas) == settings.base_width &&
                            gs_texture_get_height(canvas) == settings.base_height;
    obs_leave_graphics();
    if (!canvasSize)
        return false;

    // Told last: from here the capture leaves this frame's canvas alone.
    if (!skipDrawing(source, frameTime, 1, true))
        return false;
    cutCanvas_ = true;

    plan.source = OBSGetWeakRef(source);
    plan.crop[0] = uint32_t(crop.left);
    plan.crop[1] = uint32_t(crop.top);
    plan.crop[2] = uint32_t(crop.right);
    plan.crop[3] = uint32_t(crop.bottom);
    plan.x = int(x);
    plan.y = int(y);
    plan.width = int(width);
    plan.height = int(height);
    plan.scaled = !pixelForPixel;
    if (plan.scaled) {
        const double toOutputX = double(settings.output_width) / double(settings.base_width);
        const double toOutputY = double(settings.output_height) / double(settings.base_height);
        plan.rect = {double(corners[0].x) * toOutputX, double(corners[0].y) * toOutputY,
                     double(corners[3].x) * toOutputX, double(corners[3].y) * toOutputY};
    }
    plan.timestamp = frameTime;
    plan.activation = output_.activation.load();
    return true;
}
Layer::Layer(Layer &&other) noexcept
    : picture(other.picture), source(std::move(other.source)), crop(other.crop), rect(other.rect), filter(other.filter)
{
    other.picture.release = nullptr;
}

Layer &Layer::operator=(Layer &&other) noexcept
{
    if (this != &other) {
        if (picture.release)
            picture.release(picture.release_param);
        picture = other.picture;
        other.picture.release = nullptr;
        source = std::move(other.source);
        crop = other.crop;
        rect = other.rect;
        filter = other.filter;
    }
    return *this;
}

Layer::~Layer()
{
    if (picture.release)
        picture.release(picture.release_param);
}

bool Layer::sameAs(const Layer &other) const
{
    return source == other.source.Get() && picture.serial == other.picture.serial &&
           crop.left == other.crop.left && crop.top == other.crop.top && crop.right == other.crop.right &&
           crop.bottom == other.crop.bottom && rect.x0 == other.rect.x0 && rect.y0 == other.rect.y0 &&
           rect.x1 == other.rect.x1 && rect.y1 == other.rect.y1 && filter == other.filter;
}

Layer Layer::place() const
{
    Layer place;
    place.picture.serial = picture.serial;
    place.picture.width = picture.width;
    place.picture.height = picture.height;
    place.source = source;
    place.crop = crop;
    place.rect = rect;
    place.filter = filter;
    return place;
}

bool Composition::sameAs(const Composition &other) const
{
    if (layers.size() != other.layers.size())
        return false;
    for (size_t i = 0; i < layers.size(); ++i)
        if (!layers[i].sameAs(other.layers[i]))
            return false;
    return true;
}

Composition Composition::places() const
{
    Composition places;
    for (const Layer &layer : layers)
        places.layers.push_back(layer.place());
    places.timestamp = timestamp;
    places.activation = activation;
    return places;
}

namespace {

// Every item of a scene, bottom first (addref'd).
std::vector<OBSSceneItem> sceneItems(obs_scene_t *scene)
{
    std::vector<OBSSceneItem> items;
    obs_scene_enum_items(
        scene,
        [](obs_scene_t *, obs_sceneitem_t *item, void *param) {
            static_cast<std::vector<OBSSceneItem> *>(param)->emplace_back(item);
            return true;
        },
        &items);
    return items;
}

} // namespace

namespace {

// An item as the log names it.
std::string itemName(obs_sceneitem_t *item)
{
    obs_source_t *source = obs_sceneitem_get_source(item);
    const char *name = obs_source_get_name(source);
    return std::string("'") + (name ? name : "") + "' (" + obs_source_get_id(source) + ")";
}

// The first of the source's filters that changes its picture now, or null
// (a filter that is off, or says it leaves the picture as it is, does not).
obs_source_t *changingFilter(obs_source_t *source)
{
    struct Found {
        obs_source_t *filter = nullptr;
    } found;
    obs_source_enum_filters(
        source,
        [](obs_source_t *, obs_source_t *filter, void *param) {
            auto *f = static_cast<Found *>(param);
            if (f->filter || !obs_source_enabled(filter))
                return;
            uint8_t stack[64];
            calldata_t cd;
            calldata_init_fixed(&cd, stack, sizeof(stack));
            if (!proc_handler_call(obs_source_get_proc_handler(filter), ZENTA_LEAVES_PICTURE_PROC, &cd) ||
                !calldata_bool(&cd, "same"))
                f->filter = filter;
        },
        &found);
    return found.filter;
}

} // namespace

// Graphics thread: the program is a scene of items that all hand over their
// pictures, drawn upright and unmirrored, and nothing reads libobs's video.
// Else `why` says what keeps the frame on the canvas.
bool FramePlanner::planComposition(uint64_t frameTime, Composition &plan, std::string &why)
{
    const obs_video_info &settings = output_.settings();
    if (output_.outFormat() != AV_PIX_FMT_NV12 && output_.outFormat() != AV_PIX_FMT_YUV420P) {
        why = "the output format is neither NV12 nor I420";
        return false;
    }
    if (video_output_active(obs_get_video())) {
        why = "libobs's own video is read too";
        return false;
    }
    OBSSourceAutoRelease program = obs_get_output_source(0);
    obs_scene_t *scene = program ? obs_scene_from_source(program) : nullptr;
    if (!scene) {
        why = "the program is no scene";
        return false;
    }
    if (obs_source_t *filter = changingFilter(program)) {
        why = std::string("the program has the filter '") + obs_source_get_name(filter) + "'";
        return false;
    }
    const double toOutputX = double(settings.output_width) / double(std::max(settings.base_width, 1u));
    const double toOutputY = double(settings.output_height) / double(std::max(settings.base_height, 1u));
    const double outputArea = double(settings.output_width) * double(settings.output_height);
    std::vector<obs_source_t *> drawn;
    for (const OBSSceneItem &item : sceneItems(scene)) {
        if (!obs_sceneitem_visible(item))
            continue;
        auto refuse = [&](const char *what) {
            why = "item " + itemName(item) + " " + what;
            return false;
        };
        if (obs_sceneitem_is_group(item))
            return refuse("is a group");
        if (obs_sceneitem_get_blending_mode(item) != OBS_BLEND_NORMAL ||
            obs_sceneitem_get_blending_method(item) != OBS_BLEND_METHOD_DEFAULT)
            return refuse("is blended in another way");
        obs_source_t *source = obs_sceneitem_get_source(item);
        if (!obs_source_enabled(source))
            return refuse("has its source turned off");
        if (obs_source_t *filter = changingFilter(source)) {
            why = "item " + itemName(item) + " has the filter '" + obs_source_get_name(filter) + "'";
            return false;
        }
        // A source of no size yet (a call's student before the first picture
        // reaches the tick) draws nothing on the canvas either: sending the
        // class there for it would have the renderer build the canvas's
        // textures and code just as the student appears.
        if (obs_source_get_width(source) == 0 || obs_source_get_height(source) == 0)
            continue;
        Layer layer;
        uint8_t stack[128];
        calldata_t cd;
        calldata_init_fixed(&cd, stack, sizeof(stack));
        calldata_set_ptr(&cd, "picture", &layer.picture);
        if (!proc_handler_call(obs_source_get_proc_handler(source), "get_picture", &cd) || !calldata_bool(&cd, "ok"))
            return refuse("hands over no picture");
        // The item is placed for the source's size: the picture must be it.
        if (layer.picture.width != obs_source_get_width(source) ||
            layer.picture.height != obs_source_get_height(source))
            return refuse("has a picture of another size than its source");
        obs_sceneitem_crop crop = {};
        obs_sceneitem_get_crop(item, &crop);
        layer.crop = {crop.left, crop.top, crop.right, crop.bottom};
        if (!compose::canDraw(layer.picture, layer.crop))
            return refuse("has a picture or a crop that is not put together on the CPU");
        // The cut-out picture's corners on the canvas: upright, unmirrored.
        matrix4 draw;
        obs_sceneitem_get_draw_transform(item, &draw);
        const double width = double(layer.picture.width) - crop.left - crop.right;
        const double height = double(layer.picture.height) - crop.top - crop.bottom;
        if (std::fabs(draw.x.y) > 1e-4f || std::fabs(draw.y.x) > 1e-4f || draw.x.x <= 0 || draw.y.y <= 0)
            return refuse("is turned or mirrored");
        layer.rect.x0 = double(draw.t.x) * toOutputX;
        layer.rect.y0 = double(draw.t.y) * toOutputY;
        layer.rect.x1 = (double(draw.t.x) + double(draw.x.x) * width) * toOutputX;
        layer.rect.y1 = (double(draw.t.y) + double(draw.y.y) * height) * toOutputY;
        // Blown up far past the frame: left to the renderer.
        if ((layer.rect.x1 - layer.rect.x0) * (layer.rect.y1 - layer.rect.y0) > 4 * outputArea)
            return refuse("is blown up far past the frame");
        const obs_scale_type own = obs_sceneitem_get_scale_filter(item);
        layer.filter = swsFilter(own == OBS_SCALE_DISABLE ? settings.scale_type : own);
        layer.source = OBSGetWeakRef(source);
        plan.layers.push_back(std::move(layer));
        drawn.push_back(source);
    }
    // Told last: from here the sources leave this frame's canvas alone, once
    // for each of their items. The top item is drawn last: its source lifts
    // the canvas's cut.
    obs_source_t *const top = drawn.empty() ? nullptr : drawn.back();
    std::sort(drawn.begin(), drawn.end());
    for (auto first = drawn.begin(); first != drawn.end();) {
        const auto last = std::upper_bound(first, drawn.end(), *first);
        const bool lifts = *first == top;
        if (skipDrawing(*first, frameTime, int(last - first), lifts) && lifts)
            cutCanvas_ = true;
        first = last;
    }
    plan.timestamp = frameTime;
    plan.activation = output_.activation.load();
    return true;
}

} // namespace videopath
