// "color_key_filter_v2": makes a key colour of its source transparent, with
// our own effect file.

#include <obs-module.h>
#include <graphics/vec3.h>

#include <algorithm>
#include <cstring>

namespace {

// Runs a colour key as an OBS video filter: it turns the user's settings into shader numbers and
// has an effect file draw the source with them. create loads the effect and looks up its
// parameters once, then calls update, which converts the stored settings into the fields of
// ColorKey. videoRender only copies those fields to the effect, so a settings change shows up with
// the next frame drawn. Without an effect the filter stays alive and passes its source through
// unchanged.
struct ColorKey {
    obs_source_t *context = nullptr;
    gs_effect_t *effect = nullptr;
    gs_eparam_t *keyParam = nullptr, *similarityParam = nullptr, *smoothnessParam = nullptr,
                *contrastParam = nullptr, *brightnessParam = nullptr, *gammaParam = nullptr,
                *opacityParam = nullptr;
    vec3 key = {};
    float similarity = 0.08f, smoothness = 0.05f, contrast = 1.0f, brightness = 0.0f, gamma = 1.0f,
          opacity = 1.0f;
};

const char *getName(void *)
{
    return obs_module_text("ColorKey");
}

// An unknown or empty type falls through to green, so the result is always a usable colour.
// `custom` counts only when the type is "custom".
uint32_t keyColorFor(const char *type, uint32_t custom)
{
    // Blue sits in bits 16 to 23, so 0xFFFF0000 is blue here, not red.
    if (strcmp(type, "blue") == 0)
        return 0xFFFF0000;
    if (strcmp(type, "magenta") == 0)
        return 0xFFFF00FF;
    if (strcmp(type, "custom") == 0)
        return custom;
    return 0xFF00FF00; // green
}

void update(void *data, obs_data_t *settings)
{
    auto *f = static_cast<ColorKey *>(data);
    // Colours are stored as 0xAABBGGRR.
    const uint32_t c = keyColorFor(obs_data_get_string(settings, "key_color_type"),
                                   uint32_t(obs_data_get_int(settings, "key_color")));
    // The alpha byte is dropped. Green, 0xFF00FF00, becomes (0, 1, 0).
    vec3_set(&f->key, float(c & 0xFF) / 255.0f, float((c >> 8) & 0xFF) / 255.0f, float((c >> 16) & 0xFF) / 255.0f);
    f->similarity = float(obs_data_get_int(settings, "similarity")) / 1000.0f;
    // The floor equals the slider's lowest step, 1 / 1000, and keeps a stored 0 or negative value
    // from reaching the effect.
    f->smoothness = std::max(float(obs_data_get_int(settings, "smoothness")) / 1000.0f, 0.001f);
    const double contrast = obs_data_get_double(settings, "contrast");
    // Zero is neutral and opposite settings give reciprocal factors: 1 gives 2, -1 gives 0.5. The
    // divisor is above 1 for negative settings, so it cannot reach zero.
    f->contrast = float(contrast >= 0.0 ? 1.0 + contrast : 1.0 / (1.0 - contrast));
    f->brightness = float(obs_data_get_double(settings, "brightness"));
    const double gamma = obs_data_get_double(settings, "gamma");
    // Same idea as contrast but turned round, as an exponent would need: 1 gives 0.5, -1 gives 2.
    f->gamma = float(gamma >= 0.0 ? 1.0 / (1.0 + gamma) : 1.0 - gamma);
    f->opacity = float(std::clamp(obs_data_get_double(settings, "opacity"), 0.0, 1.0));
}

void *create(obs_data_t *settings, obs_source_t *context)
{
    auto *f = new ColorKey;
    f->context = context;
    char *path = obs_module_file("color_key_filter_v2.effect");
    if (path) {
        char *errors = nullptr;
        // Creating an effect needs the graphics context, which create does not hold on entry.
        obs_enter_graphics();
        f->effect = gs_effect_create_from_file(path, &errors);
        obs_leave_graphics();
        if (!f->effect)
            blog(LOG_ERROR, "[color_key_filter_v2] cannot load '%s': %s", path, errors ? errors : "unknown error");
        // Both strings come from the libobs allocator, and the log line above still reads them, so
        // they are released only here.
        bfree(errors);
        bfree(path);
    } else {
        blog(LOG_ERROR, "[color_key_filter_v2] effect file color_key_filter_v2.effect not found");
    }
    if (f->effect) {
        // The handles belong to the effect and go with it; destroy does not release them one by
        // one.
        f->keyParam = gs_effect_get_param_by_name(f->effect, "key_rgb");
        f->similarityParam = gs_effect_get_param_by_name(f->effect, "similarity");
        f->smoothnessParam = gs_effect_get_param_by_name(f->effect, "smoothness");
        f->contrastParam = gs_effect_get_param_by_name(f->effect, "contrast");
        f->brightnessParam = gs_effect_get_param_by_name(f->effect, "brightness");
        f->gammaParam = gs_effect_get_param_by_name(f->effect, "gamma");
        f->opacityParam = gs_effect_get_param_by_name(f->effect, "opacity");
    }
    // Fills the fields before the first render; it touches no effect, so it also works when
    // loading failed.
    update(f, settings);
    return f;
}

void destroy(void *data)
{
    auto *f = static_cast<ColorKey *>(data);
    if (f->effect) {
        obs_enter_graphics();
        gs_effect_destroy(f->effect);
        obs_leave_graphics();
    }
    delete f;
}

void videoRender(void *data, gs_effect_t *)
{
    auto *f = static_cast<ColorKey *>(data);
    if (!f->effect) {
        obs_source_skip_video_filter(f->context);
        return;
    }
    // When begin returns false there is nothing to finish, so end must not be called.
    if (!obs_source_process_filter_begin(f->context, GS_RGBA, OBS_ALLOW_DIRECT_RENDERING))
        return;
    // The values have to be in place before end, which is the call that draws with the effect.
    gs_effect_set_vec3(f->keyParam, &f->key);
    gs_effect_set_float(f->similarityParam, f->similarity);
    gs_effect_set_float(f->smoothnessParam, f->smoothness);
    gs_effect_set_float(f->contrastParam, f->contrast);
    gs_effect_set_float(f->brightnessParam, f->brightness);
    gs_effect_set_float(f->gammaParam, f->gamma);
    gs_effect_set_float(f->opacityParam, f->opacity);
    // A width and height of 0 make libobs use the size of the filtered source.
    obs_source_process_filter_end(f->context, f->effect, 0, 0);
}

bool keyTypeChanged(obs_properties_t *props, obs_property_t *, obs_data_t *settings)
{
    const bool custom = strcmp(obs_data_get_string(settings, "key_color_type"), "custom") == 0;
    obs_property_set_visible(obs_properties_get(props, "key_color"), custom);
    // True tells the properties view to rebuild, which makes the changed visibility appear.
    return true;
}

obs_properties_t *getProperties(void *)
{
    obs_properties_t *props = obs_properties_create();
    obs_property_t *type = obs_properties_add_list(props, "key_color_type", obs_module_text("KeyColorType"),
                                                   OBS_COMBO_TYPE_LIST, OBS_COMBO_FORMAT_STRING);
    obs_property_list_add_string(type, obs_module_text("Green"), "green");
    obs_property_list_add_string(type, obs_module_text("Blue"), "blue");
    obs_property_list_add_string(type, obs_module_text("Magenta"), "magenta");
    obs_property_list_add_string(type, obs_module_text("Custom"), "custom");
    obs_property_set_modified_callback(type, keyTypeChanged);
    obs_properties_add_color(props, "key_color", obs_module_text("KeyColor"));
    // Whole thousandths, divided by 1000 in update: 80 becomes 0.08.
    obs_properties_add_int_slider(props, "similarity", obs_module_text("Similarity"), 1, 1000, 1);
    obs_properties_add_int_slider(props, "smoothness", obs_module_text("Smoothness"), 1, 1000, 1);
    obs_properties_add_float_slider(props, "opacity", obs_module_text("Opacity"), 0.0, 1.0, 0.01);
    // After the conversion in update, this range spans factors from 0.2 to 5.
    obs_properties_add_float_slider(props, "contrast", obs_module_text("Contrast"), -4.0, 4.0, 0.01);
    obs_properties_add_float_slider(props, "brightness", obs_module_text("Brightness"), -1.0, 1.0, 0.01);
    obs_properties_add_float_slider(props, "gamma", obs_module_text("Gamma"), -1.0, 1.0, 0.01);
    return props;
}

void getDefaults(obs_data_t *settings)
{
    // These match the initial values in ColorKey once converted, so keep the two in step. They
    // apply only where the user has set nothing.
    obs_data_set_default_string(settings, "key_color_type", "green");
    obs_data_set_default_int(settings, "key_color", 0xFF00FF00);
    obs_data_set_default_int(settings, "similarity", 80);
    obs_data_set_default_int(settings, "smoothness", 50);
    obs_data_set_default_double(settings, "opacity", 1.0);
    obs_data_set_default_double(settings, "contrast", 0.0);
    obs_data_set_default_double(settings, "brightness", 0.0);
    obs_data_set_default_double(settings, "gamma", 0.0);
}

} // namespace

void registerColorKeyFilter()
{
    obs_source_info info = {};
    // Saved scenes refer to the filter by this id, so changing it would orphan them.
    info.id = "color_key_filter_v2";
    info.type = OBS_SOURCE_TYPE_FILTER;
    info.output_flags = OBS_SOURCE_VIDEO;
    info.get_name = getName;
    info.create = create;
    info.destroy = destroy;
    info.update = update;
    info.video_render = videoRender;
    info.get_properties = getProperties;
    info.get_defaults = getDefaults;
    // libobs copies the structure, so a local one is enough.
    obs_register_source(&info);
}
