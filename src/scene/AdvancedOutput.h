#pragma once

#include "BasicOutputHandler.h"

#include <array>
#include <memory>
#include <string>

class CanvasVideo;

// The output handler: an x264 stream encoder shared with the recording by
// default (one encode for both), one AAC encoder per audio mix, the stream output made for the
// service's output type, and the recording output ("ffmpeg_muxer", or the
// general "ffmpeg_output").
struct AdvancedOutput : BasicOutputHandler {
    OBSEncoderAutoRelease streamAudioEncoder;
    OBSEncoderAutoRelease archiveAudioEncoder;
    std::array<OBSEncoderAutoRelease, 6> trackAudioEncoders;
    OBSEncoderAutoRelease streamVideoEncoder;
    OBSEncoderAutoRelease recordVideoEncoder;

    // The encoders' frames scaled on the CPU (software renderer); unset when
    // they read libobs's video.
    std::unique_ptr<CanvasVideo> canvasVideo;

    bool ffmpegOutput = false;
    bool ffmpegRecording = false;
    bool useStreamEncoder = false;
    std::array<std::string, 6> trackEncoderIds;

    // Throws std::runtime_error with the failure's text when an output or
    // encoder cannot be made.
    explicit AdvancedOutput(OutputHandlerHost host);
    ~AdvancedOutput() override;

    bool setupStream(obs_service_t *service) override;
    bool startStream(obs_service_t *service) override;
    bool startRecord() override;
    bool startReplayBuffer() override;
    void stopStream(bool force) override;
    void stopRecord(bool force) override;
    bool pauseRecord(bool pause) override;
    void stopReplayBuffer(bool force) override;
    bool streamActive() override;
    bool recordActive() override;
    bool replayBufferActive() override;
    EncoderFrames encoderFrames() const override;
    void update() override;
    void setupOutputs() override;

    void updateStreamSettings();
    // The stream encoder's settings from the configuration (a new reference).
    obs_data_t *streamVideoSettings();
    void updateRecordSettings();
    void updateAudioSettings();
    void setupRecording();
    // The video the encoders read, for the current video settings: libobs's
    // own, or a CanvasVideo. Only while no output runs.
    video_t *encoderVideo();
    void setupFfmpeg();

    // The track's configured bitrate snapped to an offered AAC bitrate.
    int trackBitrate(size_t track) const;

    std::string outputFileName(const std::string &folder, const std::string &extension, bool noSpace,
                               bool overwrite, const std::string &format, bool ffmpegFile) const;

    // The stream output type for a service: its own, else by its URL.
    static std::string streamOutputTypeFor(const char *serviceOutputType, const char *url);

private:
    void construct();
    std::string text(const char *key) const;
    obs_service_t *currentService() const;
    // "TrackIndex" / "VodTrackIndex" as a track number 1-6 (1 when outside).
    int trackNumber(const char *key) const;
};

// The handler for a main window; a construction error reaches the caller.
AdvancedOutput *createAdvancedOutput(OutputHandlerHost host);

// Creates or replaces an AAC encoder for a bitrate; false (and no encoder)
// when no AAC encoder offers it.
bool updateAudioEncoder(OBSEncoderAutoRelease &encoder, std::string &id, int bitrate, const char *name,
                        size_t mixer);
