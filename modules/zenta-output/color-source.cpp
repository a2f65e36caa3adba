// "color_source": a rectangle of one colour, drawn with libobs's solid effect.
#include "common.h"

#include <graphics/vec4.h>

namespace {

struct ColorSource {
    obs_source_t *source = nullptr;
    uint32_t color = 0xFFFFFFFF;
    uint32_t width = 0;
    uint32_t height = 0;
};

const char *getName(void *)
{
    return obs_module_text("ColorSource");
}

void update(void *data, obs_data_t *settings)
{
    auto *src = static_cast<ColorSource *>(data);
    src->color = uint32_t(obs_data_get_int(settings, "color"));
    src->width = uint32_t(obs_data_get_int(settings, "width"));
    src->height = uint32_t(obs_data_get_int(settings, "height"));
}

void *create(obs_data_t *settings, obs_source_t *source)
{
    auto *src = new ColorSource;
    src->source = source;
    update(src, settings);
    return src;
}

void destroy(void *data)
{
    delete static_cast<ColorSource *>(data);
}

void render(void *data, gs_effect_t *)
{
    auto *src = static_cast<ColorSource *>(data);
    if (!src->width || !src->height)
        return;
    gs_effect_t *solid = obs_get_base_effect(OBS_EFFECT_SOLID);
    gs_eparam_t *color = gs_effect_get_param_by_name(solid, "color");
    gs_technique_t *tech = gs_effect_get_technique(solid, "Solid");
    vec4 c;
    vec4_from_rgba(&c, src->color);
    gs_effect_set_vec4(color, &c);
    gs_technique_begin(tech);
    gs_technique_begin_pass(tech, 0);
    gs_draw_sprite(nullptr, 0, src->width, src->height);
    gs_technique_end_pass(tech);
    gs_technique_end(tech);
}

uint32_t width(void *data)
{
    return static_cast<ColorSource *>(data)->width;
}

uint32_t height(void *data)
{
    return static_cast<ColorSource *>(data)->height;
}

void defaults(obs_data_t *settings)
{
    obs_video_info ovi = {};
    const bool haveVideo = obs_get_video_info(&ovi);
    obs_data_set_default_int(settings, "color", 0xFFFFFFFF);
    obs_data_set_default_int(settings, "width", haveVideo ? ovi.base_width : 1920);
    obs_data_set_default_int(settings, "height", haveVideo ? ovi.base_height : 1080);
}

obs_properties_t *properties(void *)
{
    obs_properties_t *props = obs_properties_create();
    obs_properties_add_color_alpha(props, "color", obs_module_text("Color"));
    obs_properties_add_int(props, "width", obs_module_text("Width"), 1, 16384, 1);
    obs_properties_add_int(props, "height", obs_module_text("Height"), 1, 16384, 1);
    return props;
}

} // namespace

namespace zenta {

void registerColorSource()
{
    obs_source_info info = {};
    info.id = "color_source";
    info.type = OBS_SOURCE_TYPE_INPUT;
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
    info.icon_type = OBS_ICON_TYPE_COLOR;
    obs_register_source(&info);
}

} // namespace zenta
