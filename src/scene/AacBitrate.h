#pragma once

#include <map>
#include <string>

struct config_data;
typedef struct config_data config_t;
struct obs_property;
typedef struct obs_property obs_property_t;

// Which AAC bitrates (kbit/s) the installed libobs AAC encoders offer, and
// which encoder serves each. Built once per process on first use, from the
// encoders' own property descriptions; it needs libobs audio set up and the
// encoder modules loaded by then.
using AacBitrateMap = std::map<int, const char *>;

const AacBitrateMap &aacBitrateMap();

// The bitrate to use for a requested one: the request when offered, else the
// smallest offered above it, else the largest below it, else 192.
int closestAacBitrate(int bitrate);

// The encoder id offered for exactly this bitrate, or null. The text lives as
// long as the process.
const char *aacEncoderForBitrate(int bitrate);

// The main window's "basic.ini": its "Audio"/"SampleRate" shapes the bitrate
// choices of encoders that depend on the sample rate. Read only by the one
// build; the output handler registers its window's configuration before its
// first lookup and clears it when it goes away.
void setAacMapMainConfig(config_t *basicConfig);
void clearAacMapMainConfig(config_t *basicConfig);

// The steps of the build, usable on a map of one's own (tests build maps with
// their own encoder types and channel counts).
namespace aacmap {

extern const char *const encoderIds[4];
constexpr int fallbackBitrate = 192;
constexpr int searchSentinel = 10000;

int channelsOf(int speakerLayout);
int closestBitrate(const AacBitrateMap &map, int bitrate);
void addRangeBitrates(AacBitrateMap &map, obs_property_t *bitrate, const char *id);
void addListBitrates(AacBitrateMap &map, obs_property_t *bitrate, const char *id);
void addEncoderBitrates(AacBitrateMap &map, const char *id, config_t *mainConfig);
void populate(AacBitrateMap &map, int channels, config_t *mainConfig);
std::string mappingText(const AacBitrateMap &map);

} // namespace aacmap
