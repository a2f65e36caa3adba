/*
 * Turns stored settings into a running libobs and the platform's answers into a stream service.
 * Stored values that fail a check are removed so that the defaults show through, and the removals
 * travel as Corrections to correctionNotice(), which words them for the user. The audio and video
 * resets read the config as it stands, so applyBasicDefaults() has to run before them. Whatever
 * asks for a registered type (encoder checks, default captures, the RTMP service) depends on
 * loadModulesOnce() having run. Failures that stop the setup are thrown as exceptions; lesser ones
 * are logged and passed over.
 */
#include "EngineSetup.h"

#include "app/LocaleQText.h"
#include "QNetworkError.h"

#include "platform/urlmask.h"
#include "scene/CanvasVideo.h"

#include <QDebug>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSemaphore>
#include <QStringList>
#include <QUrlQuery>

#include <util/platform.h>

#include <algorithm>
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>

namespace engine {

namespace {

// Asks the enumerator for index 0, 1, 2 and so on until it returns false, comparing the listed ids
// with `id`. A null or empty id is reported as not listed without a walk.
template<typename Enum> bool typeListed(Enum enumerate, const char *id)
{
    if (!id || !*id)
        return false;
    const char *listed = nullptr;
    for (size_t i = 0; enumerate(i, &listed); ++i) {
        if (listed && std::strcmp(listed, id) == 0)
            return true;
    }
    return false;
}

// A null `a` compares as different, which lets callers pass config strings unchecked; `b` has to
// be a real string. In the if-chains below, a missing value therefore falls through to the last
// branch.
bool equals(const char *a, const char *b)
{
    return a && std::strcmp(a, b) == 0;
}

const char *const openGlModule = "libobs-opengl";

// Both limits are inclusive. `even` is set for the output size: NV12 and I420 keep one colour
// sample for two pixels in each direction, so an odd side does not divide.
struct NumberRule {
    const char *section;
    const char *key;
    long long min;
    long long max;
    bool even;
};

// Every number of "basic.ini" that reaches libobs or an encoder.
const NumberRule numberRules[] = {
    {"Video", "ZentaFPS", 1, 120, false},
    {"Video", "OutputCX", 64, 3840, true},
    {"Video", "OutputCY", 64, 2160, true},
    {"Video", "AdapterIdx", 0, 15, false},
    {"Output", "ZentaBitrate", 50, 50000, false},
    {"Output", "MaxRetries", 0, 10000, false},
    {"Output", "RetryDelay", 0, 3600, false},
    {"Output", "DelaySec", 0, 3600, false},
    {"SimpleOutput", "VBitrate", 50, 50000, false},
    {"SimpleOutput", "ABitrate", 16, 1024, false},
    {"AdvOut", "TrackIndex", 1, 6, false},
    {"AdvOut", "VodTrackIndex", 1, 6, false},
    {"AdvOut", "FLVTrack", 1, 6, false},
    {"AdvOut", "RecTracks", 1, 63, false},
    {"AdvOut", "FFVBitrate", 50, 50000, false},
    {"AdvOut", "FFABitrate", 16, 1024, false},
    {"AdvOut", "FFVGOPSize", 0, 1000, false},
    {"AdvOut", "FFAudioMixes", 1, 63, false},
    {"AdvOut", "RecRBTime", 1, 21600, false},
    {"AdvOut", "RecRBSize", 1, 1048576, false},
    {"AdvOut", "Track1Bitrate", 16, 1024, false},
    {"AdvOut", "Track2Bitrate", 16, 1024, false},
    {"AdvOut", "Track3Bitrate", 16, 1024, false},
    {"AdvOut", "Track4Bitrate", 16, 1024, false},
    {"AdvOut", "Track5Bitrate", 16, 1024, false},
    {"AdvOut", "Track6Bitrate", 16, 1024, false},
};

// Choices are matched exactly, case included: a stored "nv12" is not "NV12" and gets removed.
struct ChoiceRule {
    const char *section;
    const char *key;
    std::vector<const char *> choices;
};

// The texts here are the ones speakersFromChannelSetup() and videoInfoFromConfig() compare with. A
// choice added here without a branch there would pass the check and then act as the fallback, as
// "Stereo" and "bicubic" do on purpose.
const ChoiceRule choiceRules[] = {
    {"Audio", "SampleRate", {"44100", "48000"}},
    {"Audio", "ChannelSetup", {"Mono", "Stereo", "2.1", "4.0", "4.1", "5.1", "7.1"}},
    {"Video", "ColorFormat", {"NV12", "I420", "I444", "RGBA"}},
    {"Video", "ColorSpace", {"601", "709", "sRGB"}},
    {"Video", "ColorRange", {"Partial", "Full"}},
    {"Video", "ScaleType", {"bicubic", "bilinear", "lanczos", "area"}},
};

// A whole number, read signed, with nothing else around it.
bool parseWhole(const char *text, long long *value)
{
    if (!text || !*text)
        return false;
    // strtoll() sets errno on overflow but does not clear it on success, so an old ERANGE would
    // make a good number look too large.
    errno = 0;
    char *end = nullptr;
    const long long parsed = std::strtoll(text, &end, 10);
    // `end` has to stand on the closing zero: "30fps" stops at the "f" and is refused, and "abc"
    // leaves `end` at the start. `*value` is written only on success. Reading signed keeps "-1" as
    // -1, which the minimum then catches, where an unsigned reading would wrap to a huge number.
    if (errno == ERANGE || end == text || *end != '\0')
        return false;
    *value = parsed;
    return true;
}

void removeValue(config_t *cfg, const char *section, const char *key, Corrections &out)
{
    // `stored` points into the config's own memory, so it is copied and logged before
    // config_remove_value() releases it. The removal touches the user's value alone; a default for
    // the key, set earlier or later, is what reads return afterwards.
    const char *stored = config_get_string(cfg, section, key);
    out.push_back({section, key, stored ? stored : ""});
    blog(LOG_WARNING, "basic.ini: [%s] %s=\"%s\" is invalid; using the default", section, key, stored ? stored : "");
    config_remove_value(cfg, section, key);
}

// Finds the settings label by key alone, without the section, so a key used in two sections gets
// one label. Several keys share a label on purpose; correctionNotice() then names it once.
QString labelOf(const Correction &c)
{
    static const std::pair<const char *, const char *> labels[] = {
        {"ZentaFPS", "FPS"},
        {"OutputCX", "OutputResolution"},
        {"OutputCY", "OutputResolution"},
        {"AdapterIdx", "Adapter"},
        {"ZentaBitrate", "VideoBitrate"},
        {"VBitrate", "VideoBitrate"},
        {"FFVBitrate", "RecVideoBitrate"},
        {"ABitrate", "AudioBitrate"},
        {"FFABitrate", "RecAudioBitrate"},
        {"MaxRetries", "Retries"},
        {"RetryDelay", "RetryDelay"},
        {"DelaySec", "Delay"},
        {"SampleRate", "SampleRate"},
        {"ChannelSetup", "Channels"},
        {"ColorFormat", "ColorFormat"},
        {"ColorSpace", "ColorSpace"},
        {"ColorRange", "ColorRange"},
        {"ScaleType", "ScaleType"},
        {"Encoder", "Encoder"},
        {"RecEncoder", "RecEncoder"},
        {"FFVGOPSize", "KeyframeInterval"},
        {"RecRBTime", "ReplayBuffer"},
        {"RecRBSize", "ReplayBuffer"},
        {"FFVEncoder", "RecVideoEncoder"},
        {"FFVEncoderId", "RecVideoEncoder"},
        {"FFAEncoder", "RecAudioEncoder"},
        {"FFAEncoderId", "RecAudioEncoder"},
        {"FFFormat", "RecFormat"},
        {"FFExtension", "RecFormat"},
        {"RecFormat", "RecFormat"},
        {"FFOutputToFile", "RecPath"},
    };
    auto label = [](const char *name) { return localeQText((std::string("ClassSettings.") + name).c_str()); };
    for (const auto &each : labels) {
        if (c.key == each.first)
            return label(each.second);
    }
    // Covers the six per-track keys: "Track1Bitrate" starts with "Track" and its last 7 characters
    // are "Bitrate". "TrackIndex" passes the first test, fails the last and gets the track label
    // below.
    if (c.key.rfind("Track", 0) == 0 && c.key.size() > 7 && c.key.compare(c.key.size() - 7, 7, "Bitrate") == 0)
        return label("AudioBitrate");
    // Reached by TrackIndex, VodTrackIndex, FLVTrack, RecTracks and FFAudioMixes. A new rule whose
    // key has no entry in `labels` would be called a track too, so add its label with the rule.
    return label("Track");
}

} // namespace

// Looks at values the user's file holds and skips keys that have just a default. The removals stay
// in memory until the config is saved; applyBasicDefaults() does that after calling this.
Corrections removeInvalidBasicValues(config_t *cfg)
{
    Corrections out;
    for (const NumberRule &rule : numberRules) {
        if (!config_has_user_value(cfg, rule.section, rule.key))
            continue;
        long long value = 0;
        // The order matters: `value` means something only after parseWhole() succeeded. For
        // OutputCX, 1280 stays, 1281 is within 64 to 3840 but odd and goes, and 4000 goes for
        // exceeding the maximum.
        if (!parseWhole(config_get_string(cfg, rule.section, rule.key), &value) || value < rule.min ||
            value > rule.max || (rule.even && value % 2 != 0))
            removeValue(cfg, rule.section, rule.key, out);
    }
    for (const ChoiceRule &rule : choiceRules) {
        if (!config_has_user_value(cfg, rule.section, rule.key))
            continue;
        const char *value = config_get_string(cfg, rule.section, rule.key);
        bool known = false;
        for (const char *choice : rule.choices)
            known = known || equals(value, choice);
        if (!known)
            removeValue(cfg, rule.section, rule.key, out);
    }
    return out;
}

namespace {

// A given name wins and `id` is then ignored; with a null name the id decides. The type check
// refuses an encoder of the wrong kind, such as "aac" stored under the video key. The answer
// depends on the FFmpeg libraries in use.
bool hasEncoder(const char *name, long long id, AVMediaType type)
{
    const AVCodec *codec = name ? avcodec_find_encoder_by_name(name) : avcodec_find_encoder(AVCodecID(id));
    return codec && codec->type == type;
}

// Returns false and leaves `text` alone when the user stored nothing. Callers reuse one string for
// several keys, so they have to test the result before looking at `text`, or they would see the
// previous key's value.
bool storedText(config_t *cfg, const char *section, const char *key, std::string &text)
{
    if (!config_has_user_value(cfg, section, key))
        return false;
    const char *value = config_get_string(cfg, section, key);
    text = value ? value : "";
    return true;
}

} // namespace

// Checks the FFmpeg recording settings against what libavcodec and libavformat offer here. It
// needs no libobs modules, so it can run with the other basic checks before they are loaded.
Corrections removeUnusableRecordingValues(config_t *cfg)
{
    Corrections out;
    std::string text;
    for (const auto &[key, type] : {std::pair{"FFVEncoder", AVMEDIA_TYPE_VIDEO}, {"FFAEncoder", AVMEDIA_TYPE_AUDIO}}) {
        // An empty encoder name counts as no choice and stays. The id passed is 0 because
        // hasEncoder() does not look at it when it has a name.
        if (storedText(cfg, "AdvOut", key, text) && !text.empty() && !hasEncoder(text.c_str(), 0, type))
            removeValue(cfg, "AdvOut", key, out);
    }
    for (const auto &[key, type] :
         {std::pair{"FFVEncoderId", AVMEDIA_TYPE_VIDEO}, {"FFAEncoderId", AVMEDIA_TYPE_AUDIO}}) {
        long long id = 0;
        // The range is checked before hasEncoder() casts the number to AVCodecID, so a value
        // beyond int never reaches the cast. Id 0 is AV_CODEC_ID_NONE: it stays without a lookup,
        // since no encoder could be found for it.
        if (storedText(cfg, "AdvOut", key, text) &&
            (!parseWhole(text.c_str(), &id) || id < 0 || id > INT_MAX || (id != 0 && !hasEncoder(nullptr, id, type))))
            removeValue(cfg, "AdvOut", key, out);
    }
    // As with the encoder names, an empty format is kept; a name libavformat has no muxer for is
    // removed.
    if (storedText(cfg, "AdvOut", "FFFormat", text) && !text.empty() && !av_guess_format(text.c_str(), nullptr, nullptr))
        removeValue(cfg, "AdvOut", "FFFormat", out);
    // libavformat guesses from a whole file name, so "mp4" is tried as "recording.mp4"; no file is
    // opened. Unlike the format name, an empty extension is removed, which brings back the default
    // "mp4".
    if (storedText(cfg, "AdvOut", "FFExtension", text) &&
        (text.empty() || !av_guess_format(nullptr, ("recording." + text).c_str(), nullptr)))
        removeValue(cfg, "AdvOut", "FFExtension", out);
    // The formats the file recorder writes.
    if (storedText(cfg, "AdvOut", "RecFormat", text)) {
        // Lower case is for the comparison only: a stored "MP4" passes and stays written as it
        // was.
        const QString format = QString::fromStdString(text).toLower();
        if (!QStringList{"mp4", "m4v", "mov", "mkv", "flv", "ts"}.contains(format))
            removeValue(cfg, "AdvOut", "RecFormat", out);
    }
    // Sending the recording elsewhere needs an address the FFmpeg output can send to.
    if (config_has_user_value(cfg, "AdvOut", "FFOutputToFile") && !config_get_bool(cfg, "AdvOut", "FFOutputToFile")) {
        const char *url = config_get_string(cfg, "AdvOut", "FFURL");
        // A missing address becomes an empty URL with an empty scheme, which is not in the list.
        // An address that starts with "/" is accepted as a local path. Otherwise the stored false
        // is removed and the default, true, sends the recording to a file again.
        const QString scheme = QUrl(QString::fromUtf8(url ? url : "")).scheme().toLower();
        const QStringList sendable{"rtmp", "rtmps", "srt", "udp", "tcp", "rtp", "http", "https"};
        if (!sendable.contains(scheme) && !(url && url[0] == '/'))
            removeValue(cfg, "AdvOut", "FFOutputToFile", out);
    }
    return out;
}

// Encoder ids come from libobs modules, so this has to run after they are loaded; before that,
// good ids would look unknown and be removed. This is why applyBasicDefaults() does not call it.
Corrections removeUnknownEncoders(config_t *cfg)
{
    Corrections out;
    auto isVideoEncoder = [](const char *id) {
        // Existence is tested first, so the type is asked only for a registered id. An audio
        // encoder stored as a stream or recording encoder fails the second test.
        return encoderTypeExists(id) && obs_get_encoder_type(id) == OBS_ENCODER_VIDEO;
    };
    if (config_has_user_value(cfg, "AdvOut", "Encoder") && !isVideoEncoder(config_get_string(cfg, "AdvOut", "Encoder")))
        removeValue(cfg, "AdvOut", "Encoder", out);
    if (config_has_user_value(cfg, "AdvOut", "RecEncoder")) {
        const char *id = config_get_string(cfg, "AdvOut", "RecEncoder");
        // "none" is no encoder id but a valid setting for recording, and its default as well, so
        // it is let through before the lookup. The stream encoder above has no such exception.
        if (!equals(id, "none") && !isVideoEncoder(id))
            removeValue(cfg, "AdvOut", "RecEncoder", out);
    }
    return out;
}

// Builds at most two paragraphs: one for a damaged file with the path it was put aside to, one
// naming the settings that fell back to defaults. With no path and no corrections the result is an
// empty string, meaning there is nothing to show.
QString correctionNotice(const Corrections &corrections, const std::string &asidePath)
{
    QStringList parts;
    if (!asidePath.empty())
        parts << localeQText("ClassSettings.Damaged") + QStringLiteral("\n") + QString::fromStdString(asidePath);
    QStringList names;
    for (const Correction &c : corrections) {
        const QString label = labelOf(c);
        // Keys can share a label: when OutputCX and OutputCY are both removed, the output
        // resolution is named once. The names keep the order in which the corrections were made.
        if (!names.contains(label))
            names << label;
    }
    if (!names.isEmpty())
        parts << localeQText("ClassSettings.Invalid").arg(names.join(localeQText("Scenes.Notice.NameSeparator")));
    return parts.join(QStringLiteral("\n"));
}

// These four ask libobs anew at each call and keep nothing, so an answer given before the modules
// are loaded can differ from one given after.
bool inputTypeExists(const char *id) { return typeListed(obs_enum_input_types, id); }
bool encoderTypeExists(const char *id) { return typeListed(obs_enum_encoder_types, id); }
bool outputTypeExists(const char *id) { return typeListed(obs_enum_output_types, id); }
bool serviceTypeExists(const char *id) { return typeListed(obs_enum_service_types, id); }

// config_save() writes to the file the config was opened from; `path` serves the error text and
// does not choose the target.
void saveConfig(config_t *cfg, const std::string &path)
{
    if (config_save(cfg) != CONFIG_SUCCESS)
        throw std::runtime_error("Failed to save \"" + path + "\"");
}

// Cleans the stored values, fills in defaults, fixes the canvas and corrects the output size,
// saving on the way. The returned corrections are what the caller can show through
// correctionNotice(). Throws when there is no screen or a save fails.
Corrections applyBasicDefaults(config_t *cfg, const std::string &path, const std::string &moviesFolder,
                               const std::string &monitoringDeviceName, int screenCount)
{
    const char *movies = moviesFolder.c_str();
    // The checks come first, so the saves below write a cleaned file and the output size rule does
    // not judge by a number that is about to be dropped.
    Corrections corrections = removeInvalidBasicValues(cfg);
    const Corrections recording = removeUnusableRecordingValues(cfg);
    corrections.insert(corrections.end(), recording.begin(), recording.end());

    // Defaults live in memory and are not written by config_save(). Changing one here therefore
    // changes the setting for everyone whose file holds no value of their own.
    config_set_default_string(cfg, "Output", "Mode", "Advanced");
    config_set_default_bool(cfg, "Stream1", "IgnoreRecommended", false);

    config_set_default_string(cfg, "SimpleOutput", "FilePath", movies);
    config_set_default_string(cfg, "SimpleOutput", "RecFormat", "mp4");
    config_set_default_uint(cfg, "SimpleOutput", "VBitrate", 2500);
    config_set_default_uint(cfg, "SimpleOutput", "ABitrate", 160);
    config_set_default_bool(cfg, "SimpleOutput", "UseAdvanced", false);
    config_set_default_string(cfg, "SimpleOutput", "Preset", "veryfast");
    config_set_default_string(cfg, "SimpleOutput", "NVENCPreset", "hq");
    config_set_default_string(cfg, "SimpleOutput", "RecQuality", "Stream");
    config_set_default_bool(cfg, "SimpleOutput", "RecRB", false);
    config_set_default_int(cfg, "SimpleOutput", "RecRBTime", 20);
    config_set_default_int(cfg, "SimpleOutput", "RecRBSize", 512);
    config_set_default_string(cfg, "SimpleOutput", "RecRBPrefix", "Replay");

    config_set_default_bool(cfg, "AdvOut", "ApplyServiceSettings", true);
    config_set_default_bool(cfg, "AdvOut", "UseRescale", false);
    config_set_default_uint(cfg, "AdvOut", "TrackIndex", 1);
    config_set_default_uint(cfg, "AdvOut", "VodTrackIndex", 2);
    config_set_default_string(cfg, "AdvOut", "Encoder", "obs_x264");
    config_set_default_string(cfg, "AdvOut", "RecType", "Standard");
    config_set_default_string(cfg, "AdvOut", "RecFilePath", movies);
    config_set_default_string(cfg, "AdvOut", "RecFormat", "mp4");
    config_set_default_bool(cfg, "AdvOut", "RecUseRescale", false);
    config_set_default_uint(cfg, "AdvOut", "RecTracks", 1);
    config_set_default_string(cfg, "AdvOut", "RecEncoder", "none");
    config_set_default_uint(cfg, "AdvOut", "FLVTrack", 1);
    config_set_default_bool(cfg, "AdvOut", "FFOutputToFile", true);
    config_set_default_string(cfg, "AdvOut", "FFFilePath", movies);
    config_set_default_string(cfg, "AdvOut", "FFExtension", "mp4");
    config_set_default_uint(cfg, "AdvOut", "FFVBitrate", 2500);
    config_set_default_uint(cfg, "AdvOut", "FFVGOPSize", 250);
    config_set_default_bool(cfg, "AdvOut", "FFUseRescale", false);
    config_set_default_bool(cfg, "AdvOut", "FFIgnoreCompat", false);
    config_set_default_uint(cfg, "AdvOut", "FFABitrate", 160);
    config_set_default_uint(cfg, "AdvOut", "FFAudioMixes", 1);
    // Makes the keys Track1Bitrate to Track6Bitrate, the same six that `numberRules` checks and
    // labelOf() recognises by their pattern.
    for (int track = 1; track <= 6; ++track) {
        const std::string key = "Track" + std::to_string(track) + "Bitrate";
        config_set_default_uint(cfg, "AdvOut", key.c_str(), 160);
    }
    config_set_default_bool(cfg, "AdvOut", "RecRB", false);
    config_set_default_uint(cfg, "AdvOut", "RecRBTime", 20);
    config_set_default_int(cfg, "AdvOut", "RecRBSize", 512);

    // Thrown before the first save: the removals made above are then lost with the config in
    // memory, and the file on disk stays as it was.
    if (screenCount <= 0)
        throw std::runtime_error("At least one monitor is required");

    // The canvas is fixed; it is written on every start.
    config_set_uint(cfg, "Video", "BaseCX", 1920);
    config_set_uint(cfg, "Video", "BaseCY", 1080);
    // This save also makes the removals above permanent, so a bad value is reported on one start
    // and not again on the next.
    saveConfig(cfg, path);

    config_set_default_uint(cfg, "Video", "OutputCX", 1280);
    config_set_default_uint(cfg, "Video", "OutputCY", 720);

    // Older versions kept 1080p output at the low default bitrate: bring them
    // back to 720p. Only the stored bitrate counts (its default comes later).
    bool resetOutput = false;
    // If either side is missing, both are written. Say the file has OutputCX=1920 and
    // OutputCY=1081: the odd height was removed above, and keeping 1920 beside the default 720
    // would distort the picture. The size defaults just set do not count here, since
    // config_has_user_value() ignores them.
    if (!config_has_user_value(cfg, "Video", "OutputCX") || !config_has_user_value(cfg, "Video", "OutputCY")) {
        resetOutput = true;
    } else if (config_get_uint(cfg, "Video", "OutputCX") > 1280 &&
               (!config_has_user_value(cfg, "Output", "ZentaBitrate") ||
                config_get_uint(cfg, "Output", "ZentaBitrate") == 600)) {
        // For example, width 1920 with a stored bitrate of 600, or with none, goes back to
        // 1280x720; width 1920 with 2500 is left as the user set it.
        resetOutput = true;
    }
    if (resetOutput) {
        config_set_uint(cfg, "Video", "OutputCX", 1280);
        config_set_uint(cfg, "Video", "OutputCY", 720);
        saveConfig(cfg, path);
    }

    config_set_default_string(cfg, "Output", "FilenameFormatting", "%CCYY-%MM-%DD %hh-%mm-%ss");
    config_set_default_bool(cfg, "Output", "DelayEnable", false);
    config_set_default_uint(cfg, "Output", "DelaySec", 20);
    config_set_default_bool(cfg, "Output", "DelayPreserve", true);
    config_set_default_bool(cfg, "Output", "Reconnect", true);
    config_set_default_uint(cfg, "Output", "RetryDelay", 10);
    config_set_default_uint(cfg, "Output", "MaxRetries", 20);
    config_set_default_string(cfg, "Output", "BindIP", "default");
    config_set_default_bool(cfg, "Output", "NewSocketLoopEnable", false);
    config_set_default_bool(cfg, "Output", "LowLatencyEnable", false);
    config_set_default_uint(cfg, "Output", "ZentaBitrate", 600);

    // Of the frame rate settings, ZentaFPS is the one videoInfoFromConfig() reads; changing the
    // FPS values below does not alter the rate it asks libobs for.
    config_set_default_uint(cfg, "Video", "ZentaFPS", 30);
    config_set_default_uint(cfg, "Video", "FPSType", 0);
    config_set_default_string(cfg, "Video", "FPSCommon", "30");
    config_set_default_uint(cfg, "Video", "FPSInt", 30);
    config_set_default_uint(cfg, "Video", "FPSNum", 30);
    config_set_default_uint(cfg, "Video", "FPSDen", 1);
    config_set_default_string(cfg, "Video", "ScaleType", "bicubic");
    config_set_default_string(cfg, "Video", "ColorFormat", "NV12");
    config_set_default_string(cfg, "Video", "ColorSpace", "709");
    config_set_default_string(cfg, "Video", "ColorRange", "Partial");

    config_set_default_string(cfg, "Audio", "MonitoringDeviceId", "default");
    config_set_default_string(cfg, "Audio", "MonitoringDeviceName", monitoringDeviceName.c_str());
    config_set_default_uint(cfg, "Audio", "SampleRate", 48000);
    config_set_default_string(cfg, "Audio", "ChannelSetup", "Stereo");
    // The cast cuts the fraction off, so the default that is kept is 23.
    config_set_default_int(cfg, "Audio", "MeterDecayRate", int64_t(23.53));
    config_set_default_uint(cfg, "Audio", "PeakMeterType", 0);
    return corrections;
}

// "Stereo" has no test of its own: it reaches the last line, as do a null and any text not listed,
// so the result is a usable layout for whatever is stored.
speaker_layout speakersFromChannelSetup(const char *setup)
{
    if (equals(setup, "Mono"))
        return SPEAKERS_MONO;
    if (equals(setup, "2.1"))
        return SPEAKERS_2POINT1;
    if (equals(setup, "4.0"))
        return SPEAKERS_4POINT0;
    if (equals(setup, "4.1"))
        return SPEAKERS_4POINT1;
    if (equals(setup, "5.1"))
        return SPEAKERS_5POINT1;
    if (equals(setup, "7.1"))
        return SPEAKERS_7POINT1;
    return SPEAKERS_STEREO;
}

namespace {

// Returns once libobs's mix has handed out its first sound, or after
// `limitMs`. An output's encoders drop picture until their sound encoder has
// had some, and with the fixed wait the first mix comes half a second after
// the reset: a recording started in that time would lose its start.
bool waitForFirstMix(int limitMs)
{
    // Lives on this function's stack while libobs holds its address, so the callback has to be
    // taken out before the function returns, on a timeout as well.
    struct FirstMix {
        std::mutex mutex;
        std::condition_variable arrived;
        bool heard = false;
        static void take(void *param, size_t, audio_data *)
        {
            auto *self = static_cast<FirstMix *>(param);
            // Called on libobs's audio thread. Setting `heard` under the mutex means the waiting
            // side cannot test it, miss the change and then sleep through the notification. Later
            // mixes may call this again, which changes nothing.
            std::lock_guard<std::mutex> lock(self->mutex);
            self->heard = true;
            self->arrived.notify_all();
        }
    } first;
    // Registered for mix 0; the null conversion leaves the sound in libobs's own format.
    obs_add_raw_audio_callback(0, nullptr, FirstMix::take, &first);
    bool heard;
    {
        // The block ends the lock before the callback is removed. Removal waits for a running
        // take(), and take() may be waiting for this mutex: with the lock still held, the two
        // would block each other.
        std::unique_lock<std::mutex> lock(first.mutex);
        // The predicate covers a mix that arrived before the wait began and wakes without cause.
        // On a timeout the result is the last value of `heard`.
        heard = first.arrived.wait_for(lock, std::chrono::milliseconds(limitMs), [&] { return first.heard; });
    }
    // Returns only once no call of `take` is running.
    obs_remove_raw_audio_callback(0, FirstMix::take, &first);
    return heard;
}

} // namespace

// Returns false when libobs refuses the reset, as it does while an output is active. After a
// successful reset it blocks the caller until the first mix, for up to 5 s; a mix that stays away
// is logged and still counts as success.
bool resetAudioFormat(uint32_t samplesPerSec, speaker_layout speakers)
{
    // By default libobs mixes with no wait and lengthens the wait only once
    // a source's sound has come too late for the mix: the sound mixed
    // without it is lost, a hole in the class's sound each time a busy
    // machine holds a capture back. A fixed wait loses nothing that comes
    // up to half a second late (the capture's own limit); the class hears
    // it that much later, picture and sound together.
    obs_audio_info2 info = {};
    info.samples_per_sec = samplesPerSec;
    info.speakers = speakers;
    // With fixed buffering this is the wait itself and not just its upper limit: the mix runs 500
    // ms behind from the start.
    info.max_buffering_ms = 500;
    info.fixed_buffering = true;
    if (!obs_reset_audio2(&info))
        return false;
    // A mix that never starts still lets the studio open; its outputs then
    // report what fails.
    if (!waitForFirstMix(5000))
        blog(LOG_WARNING, "The audio mix gave no sound within 5 s of its reset");
    return true;
}

// Takes the sample rate as stored, without a check. A config that has not been through
// applyBasicDefaults() would give 0 here when the key is missing.
void resetAudio(config_t *basic)
{
    if (!resetAudioFormat(uint32_t(config_get_uint(basic, "Audio", "SampleRate")),
                          speakersFromChannelSetup(config_get_string(basic, "Audio", "ChannelSetup"))))
        throw std::runtime_error("Failed to initialize audio");
}

// Fills the libobs video settings from `basic`. It is not a plain read: a canvas or output size
// that is too small is replaced in the result and in `basic` too, in memory, without a save.
obs_video_info videoInfoFromConfig(config_t *basic, config_t *global)
{
    obs_video_info ovi = {};
    // OpenGL is the one renderer here; a "Direct3D 11" left in "global.ini"
    // by another system gets it too.
    (void)global;
    ovi.graphics_module = openGlModule;
    // The rate is a whole number of frames per second, so the fraction is always over 1: a setting
    // of 30 becomes 30/1.
    ovi.fps_num = uint32_t(config_get_uint(basic, "Video", "ZentaFPS"));
    ovi.fps_den = 1;
    ovi.base_width = uint32_t(config_get_uint(basic, "Video", "BaseCX"));
    ovi.base_height = uint32_t(config_get_uint(basic, "Video", "BaseCY"));
    ovi.output_width = uint32_t(config_get_uint(basic, "Video", "OutputCX"));
    ovi.output_height = uint32_t(config_get_uint(basic, "Video", "OutputCY"));

    const char *format = config_get_string(basic, "Video", "ColorFormat");
    // A null or unknown text ends as RGBA, while the default written by applyBasicDefaults() is
    // NV12. The fallback thus differs from the default and applies to configs that were not
    // prepared there.
    ovi.output_format = equals(format, "I420")   ? VIDEO_FORMAT_I420
                        : equals(format, "NV12") ? VIDEO_FORMAT_NV12
                        : equals(format, "I444") ? VIDEO_FORMAT_I444
                                                 : VIDEO_FORMAT_RGBA;
    ovi.adapter = uint32_t(config_get_uint(basic, "Video", "AdapterIdx"));
    ovi.gpu_conversion = true;
    const char *space = config_get_string(basic, "Video", "ColorSpace");
    ovi.colorspace = equals(space, "601")   ? VIDEO_CS_601
                     : equals(space, "709") ? VIDEO_CS_709
                                            : video_colorspace(3);
    // "Full" alone selects the full range; a missing value or any other text means partial.
    ovi.range = equals(config_get_string(basic, "Video", "ColorRange"), "Full") ? VIDEO_RANGE_FULL
                                                                                : VIDEO_RANGE_PARTIAL;
    const char *scale = config_get_string(basic, "Video", "ScaleType");
    ovi.scale_type = equals(scale, "bilinear")  ? OBS_SCALE_BILINEAR
                     : equals(scale, "lanczos") ? OBS_SCALE_LANCZOS
                     : equals(scale, "area")    ? OBS_SCALE_AREA
                                                : OBS_SCALE_BICUBIC;

    // A missing size reads as 0 and is caught here. The canvas is repaired before the output
    // because the output falls back to the canvas size: with both missing, the result is 1920x1080
    // for each.
    if (ovi.base_width < 8 || ovi.base_height < 8) {
        ovi.base_width = 1920;
        ovi.base_height = 1080;
        config_set_uint(basic, "Video", "BaseCX", 1920);
        config_set_uint(basic, "Video", "BaseCY", 1080);
    }
    if (ovi.output_width < 8 || ovi.output_height < 8) {
        ovi.output_width = ovi.base_width;
        ovi.output_height = ovi.base_height;
        config_set_uint(basic, "Video", "OutputCX", ovi.base_width);
        config_set_uint(basic, "Video", "OutputCY", ovi.base_height);
    }
    return ovi;
}

namespace {

// Compares field by field because the module name is a pointer, whose text counts and not its
// address. The list matches the fields videoInfoFromConfig() sets; one set there but left out here
// would let resetVideo() skip a reset the new value needs.
bool sameVideo(const obs_video_info &a, const obs_video_info &b)
{
    return equals(a.graphics_module, b.graphics_module) && a.fps_num == b.fps_num && a.fps_den == b.fps_den &&
           a.base_width == b.base_width && a.base_height == b.base_height && a.output_width == b.output_width &&
           a.output_height == b.output_height && a.output_format == b.output_format && a.adapter == b.adapter &&
           a.gpu_conversion == b.gpu_conversion && a.colorspace == b.colorspace && a.range == b.range &&
           a.scale_type == b.scale_type;
}

} // namespace

// Leaves libobs with video as `basic` asks or throws. videopath::onVideoReset() is called on
// success whether or not a reset took place, so what it does also happens for a class that keeps
// the former video.
void resetVideo(config_t *basic, config_t *global)
{
    obs_video_info ovi = videoInfoFromConfig(basic, global);
    // Every reset leaves some of the renderer's memory behind (about 1 MB of
    // textures under Mesa's software renderer): a class whose settings are
    // those in force keeps the video as it is.
    obs_video_info current = {};
    // obs_get_video_info() returns false while there is no video, so the first call goes on to a
    // real reset.
    if (obs_get_video_info(&current) && sameVideo(current, ovi)) {
        videopath::onVideoReset();
        return;
    }
    int result = obs_reset_video(&ovi);
    // libobs refuses a reset while an output uses the video. That is a mistake in the order of
    // calls and not a fault of the machine, hence logic_error: outputs have to be stopped first.
    if (result == OBS_VIDEO_CURRENTLY_ACTIVE)
        throw std::logic_error("Tried to reset video when already active");
    if (result != OBS_VIDEO_SUCCESS && !equals(ovi.graphics_module, openGlModule)) {
        blog(LOG_WARNING, "Video reset with %s failed (%d), trying OpenGL", ovi.graphics_module, result);
        ovi.graphics_module = openGlModule;
        result = obs_reset_video(&ovi);
    }
    // The exception types differ, but all derive from std::exception, so a caller that wants one
    // handler can catch that.
    switch (result) {
    case OBS_VIDEO_SUCCESS:
        videopath::onVideoReset();
        return;
    case OBS_VIDEO_MODULE_NOT_FOUND:
        throw std::runtime_error("Failed to initialize video: Graphics module not found");
    case OBS_VIDEO_INVALID_PARAM:
        throw std::invalid_argument("Failed to initialize video: Invalid parameters");
    case OBS_VIDEO_NOT_SUPPORTED:
        throw std::runtime_error("Failed to initialize video: Required graphics API functionality "
                                 "not found. Your GPU may not be supported.");
    default:
        throw std::runtime_error("Failed to initialize video: Your GPU may not be supported, or "
                                 "your graphics drivers may need to be updated.");
    }
}

namespace {

// Passed through libobs's void pointer to loadFoundModule(). `programBin` has to be an absolute
// path, as it is compared with one; `programData` has to end in "/", as the module's name is
// appended directly.
struct ModuleWalk {
    std::string programBin;
    std::string programData;
};

// A path that cannot be resolved comes back as given, so comparisons still have a text to work
// with. The string from libobs has to go back through bfree(), which accepts null.
std::string absolutePath(const std::string &path)
{
    char *real = os_get_abs_path_ptr(path.c_str());
    std::string result = real ? real : path;
    bfree(real);
    return result;
}

// Called by obs_find_modules2() for each module it finds. It settles the data folder, opens the
// module and initializes it; a failure is logged and the walk goes on, so one broken module does
// not keep the others from loading.
void loadFoundModule(void *param, const obs_module_info2 *info)
{
    auto *walk = static_cast<ModuleWalk *>(param);
    std::string folder = info->bin_path;
    // "../../obs-plugins/64bit/sample.so" gives "../../obs-plugins/64bit"; a bare file name has no
    // slash and stands for the current folder, ".".
    const size_t slash = folder.find_last_of('/');
    folder = slash == std::string::npos ? "." : folder.substr(0, slash);
    // libobs pairs its own "../../obs-plugins/64bit" with a system data
    // folder: modules beside the program (or the working folder) keep their
    // data (locale files, effects) in "../../data/obs-plugins" beside it too.
    std::string dataPath = info->data_path ? info->data_path : "";
    const std::string besideWorkingFolder = std::string("../../data/obs-plugins/") + info->name;
    // Resolved paths are compared, so the program's folder is recognised however it was spelled. A
    // module "sample" there gets `programData` + "sample". The second case applies to the working
    // folder and needs the data folder to exist; otherwise the path from libobs stays.
    if (absolutePath(folder) == walk->programBin)
        dataPath = walk->programData + info->name;
    else if (folder == "../../obs-plugins/64bit" && os_file_exists(besideWorkingFolder.c_str()))
        dataPath = besideWorkingFolder;
    obs_module_t *module = nullptr;
    const int code = obs_open_module(&module, info->bin_path, dataPath.c_str());
    // Missing exports mean that the library is not an OBS module, for instance a helper library
    // lying in the same folder, so this is logged at debug level. Other codes are real load
    // failures and get a warning.
    if (code != MODULE_SUCCESS) {
        blog(code == MODULE_MISSING_EXPORTS ? LOG_DEBUG : LOG_WARNING, "Failed to load module file '%s': %d",
             info->bin_path, code);
        return;
    }
    if (!obs_init_module(module))
        blog(LOG_WARNING, "Failed to initialize module '%s'", info->name);
}

// What obs_load_all_modules does, with the data folder of our own modules
// corrected.
void loadFoundModules(const std::string &programBin, const std::string &programData)
{
    // `programBin` is resolved once here; loadFoundModule() resolves the folder of each module it
    // is given and compares the two.
    ModuleWalk walk{absolutePath(programBin), programData};
    obs_find_modules2(loadFoundModule, &walk);
}

} // namespace

// Returns true for the one call that did the loading. Later calls return false, which means
// "already done" and not a failure, and their `programDir` is ignored. A second thread calling
// meanwhile waits until the loading is complete.
bool loadModulesOnce(const std::string &programDir)
{
    static std::once_flag once;
    bool loaded = false;
    std::call_once(once, [&]() {
        // libobs itself looks in "../../obs-plugins/64bit" of the working
        // folder; the same folder added again would load every module twice.
        const std::string bin = programDir + "/../../obs-plugins/64bit";
        // "%module%" is libobs's placeholder: it puts each module's name there while searching.
        const std::string data = programDir + "/../../data/obs-plugins/%module%";
        char *binReal = os_get_abs_path_ptr(bin.c_str());
        char *cwdReal = os_get_abs_path_ptr("../../obs-plugins/64bit");
        // If either path cannot be resolved, the two count as different; the existence test below
        // then decides whether the folder is added.
        const bool sameAsBuiltIn = binReal && cwdReal && std::strcmp(binReal, cwdReal) == 0;
        bfree(binReal);
        bfree(cwdReal);
        if (os_file_exists(bin.c_str()) && !sameAsBuiltIn)
            obs_add_module_path(bin.c_str(), data.c_str());
        // Runs even when no folder was added, because libobs's built-in search paths are walked as
        // well.
        loadFoundModules(bin, programDir + "/../../data/obs-plugins/");
        const std::string dashes(33, '-');
        blog(LOG_INFO, "%s", dashes.c_str());
        obs_log_loaded_modules();
        blog(LOG_INFO, "%s", dashes.c_str());
        // Comes after the whole walk: post-load hooks may look for other modules, which have to be
        // initialized by then.
        obs_post_load_modules();
        loaded = true;
    });
    return loaded;
}

// Needs the modules loaded, since NVENC shows up as a registered encoder type. Defaults alone are
// set, so an encoder the user stored still wins.
void chooseDefaultEncoders(config_t *basic)
{
    const char *encoder = "x264";
    const char *id = nullptr;
    for (size_t i = 0; obs_enum_encoder_types(i, &id); ++i) {
        if (equals(id, "ffmpeg_nvenc")) {
            encoder = "nvenc";
            break;
        }
    }
    config_set_default_string(basic, "SimpleOutput", "StreamEncoder", encoder);
    config_set_default_string(basic, "SimpleOutput", "RecEncoder", encoder);
}

// Brings one output channel in line with the wanted device. An empty channel stays empty for
// "disabled" and otherwise gets a new source; an occupied one is cleared for "disabled" and
// otherwise has its device changed. `kind` and `name` matter only when a source is created.
void applyAudioDeviceSource(const char *kind, const char *deviceId, const char *name, int channel)
{
    const bool disabled = equals(deviceId, "disabled");
    // obs_get_output_source() adds a reference, which the auto-release type gives back on each of
    // the returns below.
    OBSSourceAutoRelease current = obs_get_output_source(uint32_t(channel));
    if (!current) {
        if (disabled)
            return;
        if (!inputTypeExists(kind)) {
            blog(LOG_ERROR, "Audio source type '%s' is not available", kind);
            return;
        }
        OBSDataAutoRelease settings = obs_data_create();
        obs_data_set_string(settings, "device_id", deviceId);
        // The channel takes its own reference, so the source lives on after this one is released.
        // If creation fails, the channel stays empty without an error.
        OBSSourceAutoRelease source = obs_source_create(kind, name, settings, nullptr);
        if (source)
            obs_set_output_source(uint32_t(channel), source);
        return;
    }
    if (disabled) {
        // Setting null drops the channel's reference; the source goes once nobody else holds one.
        obs_set_output_source(uint32_t(channel), nullptr);
        return;
    }
    OBSDataAutoRelease settings = obs_source_get_settings(current);
    // The update is made only for a different device, so calling this again with the same setting
    // does not disturb a running capture.
    if (!equals(obs_data_get_string(settings, "device_id"), deviceId)) {
        obs_data_set_string(settings, "device_id", deviceId);
        obs_source_update(current, settings);
    }
}

// Fills channel 1 with desktop sound and channel 3 with the microphone, both on the "default"
// device. A channel that already has a source keeps it and is switched to "default" by
// applyAudioDeviceSource().
void createDefaultAudioCaptures(const std::string &desktopName, const std::string &auxName)
{
    struct Kind {
        const char *id;
        // Refers to the caller's strings without copying, which holds because `kinds` does not
        // outlive the call.
        const std::string &name;
        int channel;
    };
    const Kind kinds[] = {
        {"wasapi_output_capture", desktopName, 1},
        {"wasapi_input_capture", auxName, 3},
    };
    for (const Kind &kind : kinds) {
        if (!inputTypeExists(kind.id)) {
            blog(LOG_ERROR, "Audio source type '%s' is not available", kind.id);
            continue;
        }
        obs_properties_t *props = obs_get_source_properties(kind.id);
        if (!props)
            continue;
        obs_property_t *devices = obs_properties_get(props, "device_id");
        // An empty device list means there is nothing to capture, so no source is made for that
        // channel.
        if (devices && obs_property_get_type(devices) == OBS_PROPERTY_LIST &&
            obs_property_list_item_count(devices) > 0)
            applyAudioDeviceSource(kind.id, "default", kind.name.c_str(), kind.channel);
        // `devices` belongs to `props`, so the properties are destroyed only after the last use of
        // it.
        obs_properties_destroy(props);
    }
}

// Takes just the host and port from `apiBaseUrl`; its path and query are dropped. The kind of
// class selects the path, and for user 7 and class 12 the query reads uid=7&schedule_id=12.
QUrl pushAddressUrl(const QString &apiBaseUrl, bool openClass, long long userId, int classId)
{
    const QUrl base(apiBaseUrl);
    QUrl url;
    url.setScheme("http");
    url.setHost(base.host());
    // QUrl gives -1 when the address names no port; the new URL then has none either.
    if (base.port() != -1)
        url.setPort(base.port());
    url.setPath(openClass ? "/getOpenClassMsg" : "/getRoomMsg");
    QUrlQuery query;
    query.addQueryItem("uid", QString::number(userId));
    query.addQueryItem("schedule_id", QString::number(classId));
    url.setQuery(query);
    return url;
}

// Splits the platform's JSON answer into server, key and stream name. Each refusal throws a
// runtime_error with a technical text; pushServiceFromAnswer() logs that text and replaces it with
// one for the teacher.
PushAddress parsePushAnswer(const QByteArray &answer)
{
    const QJsonDocument document = QJsonDocument::fromJson(answer);
    if (document.isNull() || !document.isObject()) {
        qDebug() << "Parse response failed";
        throw std::runtime_error("Failed to parse response");
    }
    const QJsonValue pushUrl = document.object().value("pushUrl");
    if (!pushUrl.isString()) {
        qDebug() << "Parse url failed";
        throw std::runtime_error("Failed to parse url");
    }
    const QString address = pushUrl.toString();
    const QStringList parts = address.split("/live/", Qt::KeepEmptyParts, Qt::CaseSensitive);
    // Exactly one "/live/" is accepted: without it there is 1 part, with two of them 3. Empty
    // parts are kept, so an address that ends in "/live/" passes here with an empty key and is
    // refused below for its missing name.
    if (parts.size() != 2) {
        qDebug() << "Split url failed";
        throw std::runtime_error("Failed to Split url");
    }
    PushAddress result;
    // split() drops the separator, so it is put back: the server address has to end in "/live/".
    result.server = parts[0] + "/live/";
    // The key is the stream's secret, and the server may carry a user and
    // password: neither is printed.
    qDebug().noquote() << "Push URL:" << QString::fromStdString(zenta::maskUrl(result.server.toStdString())) + "<key>";
    result.key = parts[1];
    const int query = result.key.indexOf('?');
    // The key keeps its query while the name stops before it: "lesson5?a=1" is sent whole as the
    // key and gives the name "lesson5". A key of "?a=1" has an empty name and is refused.
    result.streamName = query == -1 ? result.key : result.key.left(query);
    // What goes into the stream address is printable text, and the stream
    // has a name.
    const bool printable = std::all_of(address.begin(), address.end(), [](QChar c) { return c.isPrint(); });
    if (result.streamName.isEmpty() || !printable) {
        qDebug() << "Invalid stream key";
        throw std::runtime_error("Invalid stream key");
    }
    return result;
}

// Judges by the scheme alone, whatever the case of its letters. An address without a scheme gives
// an empty text and is refused.
bool pushServerSendable(const QString &server)
{
    const QString scheme = QUrl(server).scheme().toLower();
    return scheme == QLatin1String("rtmp") || scheme == QLatin1String("rtmps");
}

// Throws when the service type is not registered, which is the case until the modules are loaded,
// or when libobs cannot create the service.
OBSService makeRtmpService(const PushAddress &address)
{
    if (!serviceTypeExists("rtmp_custom")) {
        blog(LOG_ERROR, "Service type 'rtmp_custom' is not available");
        throw std::runtime_error("Failed to initialize service");
    }
    OBSDataAutoRelease settings = obs_data_create();
    obs_data_set_string(settings, "server", address.server.toLocal8Bit().constData());
    obs_data_set_string(settings, "key", address.key.toLocal8Bit().constData());
    OBSServiceAutoRelease service = obs_service_create("rtmp_custom", "default_service", settings, nullptr);
    if (!service)
        throw std::runtime_error("Failed to initialize service");
    // OBSService adds a reference of its own before `service` releases the one from creation, so
    // the caller ends up holding the service.
    return OBSService(service.Get());
}

// Chooses the text key for a failed class info request. An error that is not a QNetworkError is
// reported like a connection problem.
const char *classInfoFailureKey(const std::exception &error)
{
    const auto *failed = dynamic_cast<const QNetworkError *>(&error);
    if (!failed)
        return "ClassOpening.ClassInfo";
    // Qt numbers its errors by layer: HostNotFoundError (3) lies below ContentAccessDenied (201)
    // and counts as the connection, ContentNotFoundError (203) as the platform. The two redirect
    // errors are numbered below 201 as well, so they need cases of their own ahead of the
    // comparison.
    switch (failed->code()) {
    // The platform's own answer: a redirect it should not give.
    case QNetworkReply::TooManyRedirectsError:
    case QNetworkReply::InsecureRedirectError:
        return "ClassOpening.PlatformError";
    default:
        // Below the content errors: the connection, its proxy.
        return failed->code() < QNetworkReply::ContentAccessDenied ? "ClassOpening.ClassInfo"
                                                                    : "ClassOpening.PlatformError";
    }
}

// Maps a libobs output code to a text key. OBS_OUTPUT_SUCCESS also ends in the default branch, so
// this is to be asked only after a failure.
const char *streamFailureKey(int code)
{
    switch (code) {
    case OBS_OUTPUT_CONNECT_FAILED:
        return "Stream.Failed.Network";
    case OBS_OUTPUT_INVALID_STREAM:
    case OBS_OUTPUT_BAD_PATH:
        return "Stream.Failed.Refused";
    case OBS_OUTPUT_DISCONNECTED:
        return "Stream.Failed.Lost";
    case OBS_OUTPUT_ENCODE_ERROR:
        return "Stream.Failed.Encoder";
    default:
        return "Output.StartFailedGeneric";
    }
}

// Returns true once no listed source is alive, at once for an empty list, and false when the time
// is up. Weak references are needed: strong ones in the list would keep alive what is being waited
// for.
bool waitUntilSourcesGone(const std::vector<OBSWeakSourceAutoRelease> &sources, int timeoutMs)
{
    // Woken when libobs destroys a source rather than sleeping in turns.
    QSemaphore destroyed;
    // Connected before the first check, so a source destroyed between check and wait leaves a
    // permit and the wait ends at once. The handler may run on another thread, which QSemaphore
    // allows. `destroyed` is declared first so that it outlives the connection.
    OBSSignal onDestroy(obs_get_signal_handler(), "source_destroy",
                        [](void *data, calldata_t *) { static_cast<QSemaphore *>(data)->release(); }, &destroyed);
    QElapsedTimer waited;
    waited.start();
    for (;;) {
        bool alive = false;
        for (const auto &entry : sources) {
            // The strong reference taken for the test is released at the end of each turn, before
            // the wait, so the check itself does not hold a source back.
            OBSSourceAutoRelease source = obs_weak_source_get_source(entry);
            alive = alive || source;
        }
        if (!alive)
            return true;
        // With a timeout of 0 the sources are still checked once before false is returned.
        const qint64 left = timeoutMs - waited.elapsed();
        if (left <= 0)
            return false;
        // The signal comes for any source, listed or not, so the loop checks the whole list again
        // after a wake. The cap of 100 ms bounds the delay if no signal comes: with 250 ms left,
        // the waits are about 100, 100 and 50.
        destroyed.tryAcquire(1, int(qMin<qint64>(left, 100)));
    }
}

// Logs the technical reason and throws the localized text in its place. It does not return; its
// callers count on that, since they would otherwise go on with an unfilled result.
void rethrowForTeacher(const char *key, const std::exception &error)
{
    blog(LOG_WARNING, "The class cannot be opened (%s): %s", key, error.what());
    throw std::runtime_error(localeQText(key).toStdString());
}

// Takes the platform's answer through parsing, the scheme check and service creation. What it
// throws for these carries text meant for the teacher.
PushService pushServiceFromAnswer(const QString &answer)
{
    PushAddress address;
    try {
        address = parsePushAnswer(answer.toUtf8());
    } catch (const std::exception &error) {
        rethrowForTeacher("ClassOpening.BadPushAddress", error);
    }
    // Refused now rather than at the first press of the stream button.
    if (!pushServerSendable(address.server)) {
        const QString scheme = QUrl(address.server).scheme();
        throw std::runtime_error(
            localeQText("ClassOpening.PushScheme")
                .arg(scheme.isEmpty() ? localeQText("ClassOpening.NoScheme") : scheme + QStringLiteral("://"))
                .toStdString());
    }
    PushService push;
    try {
        // The name is handed on separately because the service is given the whole key, query
        // included.
        push.streamName = address.streamName;
        push.service = makeRtmpService(address);
    } catch (const std::exception &error) {
        rethrowForTeacher("ClassOpening.StreamService", error);
    }
    return push;
}

} // namespace engine
