// "image_source": a picture file (PNG, JPEG, BMP, GIF with animation...)
// decoded by libobs's image loader. A still picture is also handed over on
// the CPU (get_picture, skip_drawing: see zenta-picture.h).
#include "common.h"

#include "imagesize.h"

#include <graphics/image-file.h>
#include <zenta-picture.h>

#include <cstdlib>
#include <string>

#include <strings.h>
#include <unistd.h>

namespace {

// Loads a picture file into a texture and draws it, handing a still picture's pixels to `kept` on
// the way. A settings change goes from update to load, which drops the old picture, checks the new
// file, decodes it, passes on the pixels and only then uploads them. Drawing, animation and size
// read the result, so they depend on two flags: `loaded` says a decode was tried, `image.loaded`
// that it succeeded.
struct ImageSource {
    obs_source_t *source = nullptr;
    std::string file;
    gs_image_file_t image = {};
    bool loaded = false;
    // Frame time of the last animated tick in nanoseconds; zero until the first one.
    uint64_t lastTime = 0;
    zenta::KeptPicture kept;
    zenta::CanvasSkip skip;
};

const char *getName(void *)
{
    return obs_module_text("ImageInput");
}

// Frees only after a decode was tried, so repeated calls are harmless. The texture must be
// destroyed inside the graphics context. `kept` is left alone: load clears it.
void unload(ImageSource *src)
{
    if (!src->loaded)
        return;
    obs_enter_graphics();
    gs_image_file_free(&src->image);
    obs_leave_graphics();
    src->loaded = false;
}

// The decoded pixels of a still picture, before they go into the texture.
void keepStill(ImageSource *src)
{
    const gs_image_file_t &image = src->image;
    const video_format format = image.format == GS_BGRA   ? VIDEO_FORMAT_BGRA
                                : image.format == GS_BGRX ? VIDEO_FORMAT_BGRX
                                : image.format == GS_RGBA ? VIDEO_FORMAT_RGBA
                                                          : VIDEO_FORMAT_NONE;
    // An animated GIF, a failed decode or another pixel format leaves nothing kept.
    if (!image.loaded || image.is_animated_gif || !image.texture_data || format == VIDEO_FORMAT_NONE) {
        src->kept.clear();
        return;
    }
    zenta_picture picture = {};
    picture.format = format;
    picture.data[0] = image.texture_data;
    // Four bytes a pixel and no padding: a width of 1920 gives 7680.
    picture.linesize[0] = image.cx * 4;
    picture.width = image.cx;
    picture.height = image.cy;
    picture.opaque = format == VIDEO_FORMAT_BGRX;
    if (!picture.opaque) {
        picture.opaque = true;
        // Alpha is the fourth byte in both BGRA and RGBA: a 2x1 picture has bytes 3 and 7 looked
        // at. One value below 255 settles it. The size_t cast comes first because 40000 x 40000 x
        // 4 would overflow 32 bits.
        for (size_t i = 3; i < size_t(image.cx) * image.cy * 4; i += 4)
            if (image.texture_data[i] != 255) {
                picture.opaque = false;
                break;
            }
    }
    const uint32_t rows[3] = {image.cy, 0, 0};
    src->kept.keep(picture, rows);
}

// libobs's loader tells an animated GIF by its name's ending: a GIF is
// read through a link of that ending, in a folder of our own, to the file.
void decodeThrough(const regularfile::File &file, const std::string &name, gs_image_file_t *image)
{
    const bool gif = name.size() > 4 && strcasecmp(name.c_str() + name.size() - 4, ".gif") == 0;
    if (!gif) {
        gs_image_file_init(image, file.procPath().c_str());
        return;
    }
    const char *runtime = getenv("XDG_RUNTIME_DIR");
    std::string folder = std::string(runtime && *runtime ? runtime : "/tmp") + "/zenta-picture-XXXXXX";
    // mkdtemp writes the final name over the X's in place. If it fails, the file is read directly,
    // without the ending that marks an animation.
    if (!mkdtemp(&folder[0])) {
        gs_image_file_init(image, file.procPath().c_str());
        return;
    }
    const std::string link = folder + "/picture.gif";
    if (symlink(file.procPath().c_str(), link.c_str()) == 0) {
        gs_image_file_init(image, link.c_str());
        // The link has to go first, since rmdir removes only an empty folder.
        unlink(link.c_str());
    } else {
        gs_image_file_init(image, file.procPath().c_str());
    }
    rmdir(folder.c_str());
}

void load(ImageSource *src)
{
    unload(src);
    // Cleared before the early returns, so an emptied or refused path keeps no earlier picture.
    src->kept.clear();
    if (src->file.empty())
        return;
    // The decoder opens the file blocking and decodes whatever size it
    // claims: only a regular file of a sane size and picture goes there, and
    // the decoder reads that very file, whatever the path names meanwhile.
    regularfile::File file(src->file.c_str(), imagesize::maxFileBytes);
    // A file that did not open reports its own verdict, and its content is not checked.
    const regularfile::Verdict verdict = file.ok() ? imagesize::check(file.procPath().c_str()) : file.verdict();
    if (verdict != regularfile::Verdict::Ok) {
        blog(LOG_WARNING, "[image_source] '%s': '%s' is %s; nothing is shown", obs_source_get_name(src->source),
             src->file.c_str(), imagesize::describe(verdict));
        return;
    }
    decodeThrough(file, src->file, &src->image);
    // Must come before the texture is made: libobs frees texture_data once it is uploaded.
    keepStill(src);
    obs_enter_graphics();
    gs_image_file_init_texture(&src->image);
    obs_leave_graphics();
    // Set after a failed decode too, so that unload cleans up and update does not retry the same
    // path.
    src->loaded = true;
    if (!src->image.loaded)
        blog(LOG_WARNING, "[image_source] could not load '%s'", src->file.c_str());
}

void update(void *data, obs_data_t *settings)
{
    auto *src = static_cast<ImageSource *>(data);
    const std::string file = obs_data_get_string(settings, "file");
    // An empty or refused path leaves `loaded` false, so it goes through load again even when
    // unchanged.
    if (file == src->file && src->loaded)
        return;
    src->file = file;
    load(src);
}

void *create(obs_data_t *settings, obs_source_t *source)
{
    auto *src = new ImageSource;
    src->source = source;
    src->kept.addProc(source);
    src->skip.addProc(source);
    // libobs does not call update for a new source, so the first picture is loaded here.
    update(src, settings);
    return src;
}

void destroy(void *data)
{
    auto *src = static_cast<ImageSource *>(data);
    unload(src);
    delete src;
}

void render(void *data, gs_effect_t *)
{
    auto *src = static_cast<ImageSource *>(data);
    // Stays null after a failed decode, and nothing is drawn.
    gs_texture_t *tex = src->loaded ? src->image.texture : nullptr;
    if (src->skip.now() || !tex)
        return;
    gs_effect_t *effect = obs_get_base_effect(OBS_EFFECT_DEFAULT);
    gs_eparam_t *image = gs_effect_get_param_by_name(effect, "image");
    gs_effect_set_texture(image, tex);
    while (gs_effect_loop(effect, "Draw"))
        gs_draw_sprite(tex, 0, src->image.cx, src->image.cy);
}

void tick(void *data, float)
{
    auto *src = static_cast<ImageSource *>(data);
    if (!src->loaded || !src->image.is_animated_gif)
        return;
    const uint64_t now = obs_get_video_frame_time();
    // The first tick only starts the clock, with zero time elapsed.
    if (!src->lastTime)
        src->lastTime = now;
    // True only when the animation moves to another frame, so the graphics context is not entered
    // for nothing: at 60 ticks a second, a GIF with 100 ms frames uploads about every sixth tick.
    if (gs_image_file_tick(&src->image, now - src->lastTime)) {
        obs_enter_graphics();
        gs_image_file_update_texture(&src->image);
        obs_leave_graphics();
    }
    src->lastTime = now;
}

uint32_t width(void *data)
{
    auto *src = static_cast<ImageSource *>(data);
    // Zero when the decode failed, as image.cx counts only for a loaded picture.
    return src->loaded && src->image.loaded ? src->image.cx : 0;
}

uint32_t height(void *data)
{
    auto *src = static_cast<ImageSource *>(data);
    return src->loaded && src->image.loaded ? src->image.cy : 0;
}

obs_properties_t *properties(void *data)
{
    auto *src = static_cast<ImageSource *>(data);
    std::string folder;
    // libobs may ask for the properties of the type without a source, and then data is null.
    // "/home/a/b.png" gives "/home/a"; a path without a folder part passes null below.
    if (src && !src->file.empty()) {
        const auto slash = src->file.find_last_of('/');
        if (slash != std::string::npos)
            folder = src->file.substr(0, slash);
    }
    std::string filter = obs_module_text("ImageFilter");
    // The formats whose size is read before decoding (imagesize.h).
    filter += " (*.bmp *.png *.jpeg *.jpg *.gif *.psd *.webp);;";
    filter += obs_module_text("AllFiles");
    filter += " (*.*)";
    obs_properties_t *props = obs_properties_create();
    obs_properties_add_path(props, "file", obs_module_text("File"), OBS_PATH_FILE, filter.c_str(),
                            folder.empty() ? nullptr : folder.c_str());
    return props;
}

} // namespace

namespace zenta {

void registerImageSource()
{
    obs_source_info info = {};
    info.id = "image_source";
    info.type = OBS_SOURCE_TYPE_INPUT;
    // Custom draw because render runs its own effect loop and ignores the effect it is given.
    info.output_flags = OBS_SOURCE_VIDEO | OBS_SOURCE_CUSTOM_DRAW;
    info.get_name = getName;
    info.create = create;
    info.destroy = destroy;
    info.update = update;
    info.video_render = render;
    info.video_tick = tick;
    info.get_width = width;
    info.get_height = height;
    info.get_properties = properties;
    info.icon_type = OBS_ICON_TYPE_IMAGE;
    obs_register_source(&info);
}

} // namespace zenta
