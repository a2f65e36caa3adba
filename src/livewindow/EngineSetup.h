#pragma once

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <stdexcept>
#include <string>
#include <vector>

#include <obs.hpp>
#include <util/config-file.h>

// The engine set-up of the class window, on libobs configuration handles so
// that it runs without the window: "basic.ini" defaults, audio and video reset,
// module loading, encoder defaults, the global audio devices, and the push
// address that becomes the RTMP service.
namespace engine {

// Whether libobs knows a type id; unknown ids give placeholder objects or
// abort inside libobs, so every id is checked before use.
bool inputTypeExists(const char *id);
bool encoderTypeExists(const char *id);
bool outputTypeExists(const char *id);
bool serviceTypeExists(const char *id);

// A stored "basic.ini" value that libobs must not see, dropped so that its
// default applies.
struct Correction {
    std::string section;
    std::string key;
    std::string value; // as it was stored
};
using Corrections = std::vector<Correction>;

// Removes every stored number that is not a whole number in its range (read
// signed) and every text that is not one of its choices: frame rate, output
// size, sample rate, channels, colour settings, bitrates, tracks, retries.
Corrections removeInvalidBasicValues(config_t *cfg);
// Removes the recording values that no output here can honour: FFmpeg
// encoders, containers and file extensions this system lacks, a recording
// format the file recorder does not write, and an address to record to that
// cannot be sent to (then the recording goes to a file again).
Corrections removeUnusableRecordingValues(config_t *cfg);
// Removes encoder names that name no encoder of the right kind here; needs
// the modules loaded.
Corrections removeUnknownEncoders(config_t *cfg);
// What the teacher is told, in Chinese; empty when there is nothing to tell.
// asidePath: where a damaged file was kept ("" if none).
QString correctionNotice(const Corrections &corrections, const std::string &asidePath);

// Defaults and the written canvas/output values of "basic.ini" (file at path,
// already open in cfg), after removing the invalid values (returned); cfg is
// saved (saveConfig), so a correction lasts. Throws "At least one monitor is
// required" without a screen and "Failed to save \"<path>\"" when a save
// fails.
Corrections applyBasicDefaults(config_t *cfg, const std::string &path, const std::string &moviesFolder,
                               const std::string &monitoringDeviceName, int screenCount);

// Writes cfg to what it was opened from. The class window's settings are
// opened in memory (IniConfig): it writes them to their file itself, whole.
// Throws "Failed to save \"<path>\"".
void saveConfig(config_t *cfg, const std::string &path);

speaker_layout speakersFromChannelSetup(const char *setup);
// libobs's audio at this rate and layout, its mix waiting a fixed half
// second for sound that comes late; false when libobs refused. Returns once
// the mix delivers sound, so an output started at once keeps its start.
bool resetAudioFormat(uint32_t samplesPerSec, speaker_layout speakers);
// resetAudioFormat from "basic.ini"; throws "Failed to initialize audio".
void resetAudio(config_t *basic);

// The video settings that "basic.ini" and "global.ini" describe, with the
// size guard applied (and written back into basic).
obs_video_info videoInfoFromConfig(config_t *basic, config_t *global);
// obs_reset_video with the fallback to OpenGL; throws the reset's error texts.
void resetVideo(config_t *basic, config_t *global);
// The rate of the previews while libobs renders in software.
constexpr int softwarePreviewFps = 10;

// Adds our module folder (relative to the program) and loads every module,
// once per process; later calls do nothing. Returns true on the run that
// loaded.
bool loadModulesOnce(const std::string &programDir);

void chooseDefaultEncoders(config_t *basic);

void applyAudioDeviceSource(const char *kind, const char *deviceId, const char *name, int channel);
void createDefaultAudioCaptures(const std::string &desktopName, const std::string &auxName);

// Waits, at most timeoutMs, until libobs has destroyed every one of these
// sources (the graphics thread may hold one for a frame longer); false when
// one is still alive.
bool waitUntilSourcesGone(const std::vector<OBSWeakSourceAutoRelease> &sources, int timeoutMs);

// The class information request and its answer.
QUrl pushAddressUrl(const QString &apiBaseUrl, bool openClass, long long userId, int classId);
struct PushAddress {
    QString server;     // up to and including "/live/"
    QString key;        // the rest, query included
    QString streamName; // the key up to its first "?"
};
// Throws "Failed to parse response", "Failed to parse url", "Failed to Split url"
// or "Invalid stream key" (no stream name, or a character that is not printable).
PushAddress parsePushAnswer(const QByteArray &answer);
// Whether an output here can send to the push server (rtmp:// or rtmps://).
bool pushServerSendable(const QString &server);
// Throws "Failed to initialize service" (also when "rtmp_custom" is missing).
OBSService makeRtmpService(const PushAddress &address);

// Asks the platform for the class's push address (answer) and makes the RTMP
// service of it. Throws the text the teacher reads, in the interface's
// language; the library's words go to the log only.
struct PushService {
    QString streamName;
    OBSService service;
};
PushService pushServiceFromAnswer(const QString &answer);

// Throws the text of key for the teacher, in the interface's language; the
// library's words of error go to the log only.
[[noreturn]] void rethrowForTeacher(const char *key, const std::exception &error);

// The text keys of what the teacher reads when something failed: a sentence
// for each kind of failure the teacher can act on, in the language of the
// interface (the library's words go to the log only).
// The class information request failed (a QNetworkError: on the way, or at
// the platform).
const char *classInfoFailureKey(const std::exception &error);
// The stream did not start: by the output's stop code (libobs's are 0 and
// below), or streamStartRefused when the output refused to start at all.
constexpr int streamStartRefused = 1;
const char *streamFailureKey(int code);

} // namespace engine
