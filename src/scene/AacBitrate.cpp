/*
 * Builds a map from bitrate to the AAC encoder that serves it, and answers lookups in it.
 * aacBitrateMap fills the map on first use through populate, which asks one encoder after another
 * for its bitrate property and turns the range or list into entries. A later encoder overwrites
 * the entries of an earlier one, so the order of calls in populate is the order of preference,
 * lowest first. Afterwards the map is handed out as const.
 */
#include "AacBitrate.h"

#include <obs.h>
#include <util/config-file.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <mutex>

namespace aacmap {

// The order matters: populate asks entry 0 before the other encoders and entries 1 to 3 after
// them. For a bitrate that several offer, the last one asked is kept, so ffmpeg_aac serves only
// what no other asked encoder offers.
const char *const encoderIds[4] = {"ffmpeg_aac", "mf_aac", "libfdk_aac", "CoreAudio_AAC"};

namespace {

std::string encoderDisplayName(const char *id)
{
    const char *name = obs_encoder_get_display_name(id);
    return name ? name : "";
}

// Encoders name their codec in either case ("aac" for ours).
bool isAacEncoder(const char *id)
{
    const char *codec = obs_get_encoder_codec(id);
    return codec && strcasecmp(codec, "aac") == 0;
}

bool isTableId(const char *id)
{
    for (const char *known : encoderIds)
        if (strcmp(id, known) == 0)
            return true;
    return false;
}

// Marking the property as modified runs the encoder's own callback, which may rewrite the bitrate
// choices in the same properties object. It therefore has to happen before the bitrates are read.
// On failure they stay as the encoder first described them.
void applyMainSampleRate(obs_property_t *sampleRate, const char *id, config_t *mainConfig)
{
    obs_data_t *defaults = obs_encoder_defaults(id);
    if (!defaults) {
        blog(LOG_ERROR, "Failed to get defaults for encoder '%s' (%s) while populating bitrate map",
             encoderDisplayName(id).c_str(), id);
        return;
    }
    if (!mainConfig) {
        blog(LOG_ERROR, "Failed to get main window while populating bitrate map");
        obs_data_release(defaults);
        return;
    }
    obs_data_set_int(defaults, "samplerate", (long long)config_get_uint(mainConfig, "Audio", "SampleRate"));
    obs_property_modified(sampleRate, defaults);
    obs_data_release(defaults);
}
} // namespace

int channelsOf(int speakerLayout)
{
    // libobs numbers these layouts by their channel count, so the value can be returned as it is.
    // Anything else, such as 7, gives 0 for unknown.
    if ((speakerLayout >= 1 && speakerLayout <= 6) || speakerLayout == 8)
        return speakerLayout;
    return 0;
}

// With 96, 128 and 192 offered, 100 gives 128, 128 gives itself and 320 gives 192.
int closestBitrate(const AacBitrateMap &map, int bitrate)
{
    if (map.empty())
        return fallbackBitrate;
    // The sentinel stands for "nothing found above"; entries of 10000 or more are passed over.
    int above = searchSentinel;
    int below = 0;
    for (const auto &entry : map) {
        const int k = entry.first;
        if (k >= above)
            continue;
        if (k == bitrate)
            return bitrate;
        if (k > bitrate)
            above = k;
        if (k > below && k < bitrate)
            below = k;
    }
    if (above != searchSentinel)
        return above;
    if (below != 0)
        return below;
    return fallbackBitrate;
}

void addRangeBitrates(AacBitrateMap &map, obs_property_t *bitrate, const char *id)
{
    const int min = obs_property_int_min(bitrate);
    const int max = obs_property_int_max(bitrate);
    const int step = obs_property_int_step(bitrate);
    if (step <= 0) {
        // A range that never advances would never end: keep its one value.
        blog(LOG_WARNING, "Encoder '%s' (%s) returned bitrate range with step %d; using its minimum only",
             encoderDisplayName(id).c_str(), id, step);
        if (min <= max)
            map[min] = id;
        return;
    }
    // The counter is wider than int, so that the step past a `max` near the largest int does not
    // overflow. A range of 64 to 160 with step 32 adds 64, 96, 128 and 160.
    for (long long value = min; value <= max; value += step)
        map[int(value)] = id;
}

void addListBitrates(AacBitrateMap &map, obs_property_t *bitrate, const char *id)
{
    const obs_combo_format format = obs_property_list_format(bitrate);
    if (format != OBS_COMBO_FORMAT_INT) {
        blog(LOG_ERROR, "Encoder '%s' (%s) returned bitrate OBS_PROPERTY_LIST property of unhandled format %d",
             encoderDisplayName(id).c_str(), id, int(format));
        return;
    }
    const size_t count = obs_property_list_item_count(bitrate);
    for (size_t i = 0; i < count; ++i) {
        if (obs_property_list_item_disabled(bitrate, i))
            continue;
        map[int(obs_property_list_item_int(bitrate, i))] = id;
    }
}

void addEncoderBitrates(AacBitrateMap &map, const char *id, config_t *mainConfig)
{
    obs_properties_t *props = obs_get_encoder_properties(id);
    if (!props) {
        blog(LOG_ERROR, "Failed to get properties for encoder '%s' (%s)", encoderDisplayName(id).c_str(), id);
        return;
    }
    if (obs_property_t *sampleRate = obs_properties_get(props, "samplerate"))
        applyMainSampleRate(sampleRate, id, mainConfig);

    obs_property_t *bitrate = obs_properties_get(props, "bitrate");
    const obs_property_type type = bitrate ? obs_property_get_type(bitrate) : OBS_PROPERTY_INVALID;
    switch (type) {
    case OBS_PROPERTY_INT:
        addRangeBitrates(map, bitrate, id);
        break;
    case OBS_PROPERTY_LIST:
        addListBitrates(map, bitrate, id);
        break;
    default:
        blog(LOG_ERROR, "Encoder '%s' (%s) returned bitrate property of unhandled type %d",
             encoderDisplayName(id).c_str(), id, int(type));
        break;
    }
    // The property pointers above belong to `props`, so the range or list has to be read before
    // this.
    obs_properties_destroy(props);
}

void populate(AacBitrateMap &map, int channels, config_t *mainConfig)
{
    addEncoderBitrates(map, encoderIds[0], mainConfig);

    const char *id = nullptr;
    for (size_t i = 0; obs_enum_encoder_types(i, &id); ++i) {
        // ffmpeg_aac was asked above; the rest of the table has to wait, so that it overwrites
        // what is found here.
        if (isTableId(id))
            continue;
        if (!isAacEncoder(id))
            continue;
        addEncoderBitrates(map, id, mainConfig);
    }

    for (size_t i = 1; i < 4; ++i) {
        const char *tableId = encoderIds[i];
        // An encoder that is not installed has no codec, so this check drops it too.
        if (!isAacEncoder(tableId))
            continue;
        // Left out from three channels up. An unknown count arrives as 0 and keeps this encoder
        // in.
        if (strcmp(tableId, "mf_aac") == 0 && channels >= 3)
            continue;
        addEncoderBitrates(map, tableId, mainConfig);
    }

    if (map.empty()) {
        blog(LOG_ERROR, "Could not enumerate any AAC encoder bitrates");
        return;
    }
    blog(LOG_DEBUG, "AAC encoder bitrate mapping:%s", mappingText(map).c_str());
}

std::string mappingText(const AacBitrateMap &map)
{
    std::string text;
    for (const auto &entry : map) {
        // An int takes at most 11 characters, so 16 bytes hold any value and the closing zero.
        char number[16];
        snprintf(number, sizeof(number), "%3d", entry.first);
        text += "\n\t";
        text += number;
        text += " kbit/s: '";
        text += encoderDisplayName(entry.second);
        text += "' (";
        text += entry.second;
        text += ")";
    }
    return text;
}

} // namespace aacmap

namespace {
std::atomic<config_t *> mainConfig{nullptr};
std::once_flag buildOnce;
AacBitrateMap bitrateMap;
} // namespace

void setAacMapMainConfig(config_t *basicConfig)
{
    mainConfig.store(basicConfig);
}

void clearAacMapMainConfig(config_t *basicConfig)
{
    // Only the caller's own registration is cleared; a configuration that a newer handler has
    // stored stays. The exchange writes to `expected` on a mismatch, hence the copy.
    config_t *expected = basicConfig;
    mainConfig.compare_exchange_strong(expected, nullptr);
}

const AacBitrateMap &aacBitrateMap()
{
    // One build, even when several threads ask first at the same time. Its result is kept, also
    // when it came out empty or was made without a configuration.
    std::call_once(buildOnce, [] {
        obs_audio_info oai = {};
        const int channels = obs_get_audio_info(&oai) ? aacmap::channelsOf(int(oai.speakers)) : 0;
        aacmap::populate(bitrateMap, channels, mainConfig.load());
    });
    return bitrateMap;
}

int closestAacBitrate(int bitrate)
{
    return aacmap::closestBitrate(aacBitrateMap(), bitrate);
}

const char *aacEncoderForBitrate(int bitrate)
{
    const AacBitrateMap &map = aacBitrateMap();
    auto it = map.find(bitrate);
    // An exact match only. A result of closestAacBitrate is found here unless it was the fallback.
    return it == map.end() ? nullptr : it->second;
}
