#pragma once

// The media side of the call layer on GStreamer: the camera capture, the
// publishing peer and one receiving peer per remote user, each its own
// pipeline. Callbacks marked "media thread" run on GStreamer threads; the
// others are posted to the owner's thread through a Link.

#include <QObject>
#include <QPointer>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

typedef struct _GstElement GstElement;
typedef struct _GstSample GstSample;
typedef struct _GstBuffer GstBuffer;
typedef struct _GstCaps GstCaps;
typedef struct _GstPad GstPad;

namespace zcall {

// Hands work from media threads to the owner's thread until it is cut.
class Link : public std::enable_shared_from_this<Link> {
public:
    explicit Link(QObject *owner) : owner(owner) {}
    void post(std::function<void()> work);
    void cut();
    bool alive();
    QObject *target() { return owner; } // only where it runs, after alive()

private:
    std::mutex mutex;
    QObject *owner;
};

// Calls `tick` every `intervalMs` on a thread of its own until destroyed,
// for what must go on while the owner's thread is held.
class Ticker {
public:
    Ticker(int intervalMs, std::function<void()> tick);
    ~Ticker(); // waits for a tick under way

private:
    std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;
    std::thread thread;
};

// Runs `work` on a detached thread of the given name (at most 15 bytes) that
// may outlive whoever started it. What it holds is released before it counts
// as done; the program's exit waits a little for such threads.
void runInBackground(const char *name, std::function<void()> work);

bool ensureGstreamer(QString *error);
uint64_t monotonicMs();

// The pixel layout of the videoflip element that gives a rotation by 0 or
// 180 degrees followed by an optional horizontal mirror.
int flipDirection(bool rotate180, bool mirror);

class CameraCapture {
public:
    using FrameSink = std::function<void(const uint8_t *rgba, uint32_t length, int width, int height)>;
    using SampleSink = std::function<void(GstSample *sample)>;

    explicit CameraCapture(QObject *owner);
    ~CameraCapture();

    // device: a V4L2 path or "zenta-test-pattern".
    bool start(const QString &device, int width, int height, QString *error);
    void stop();
    bool running() const { return pipeline != nullptr; }
    void setRenderDirection(int direction);
    void setEncodeDirection(int direction);

    FrameSink onRenderFrame;   // media thread: RGBA at the capture size
    SampleSink onEncodeSample; // media thread: the picture to send
    std::function<void(int code, const QString &text)> onError;

private:
    std::shared_ptr<Link> link;
    GstElement *pipeline = nullptr;
    GstElement *renderFlip = nullptr;
    GstElement *encodeFlip = nullptr;
    int renderDirection = 0;
    int encodeDirection = 0;
};

struct PublisherConfig {
    QString micDevice;        // "default", "zenta-test-tone" or a sound server source name
    int width = 640;          // size sent
    int height = 360;
    int fps = 30;
    int bitrateKbps = 900;
    QString iceAddresses;     // comma-separated local addresses for ICE (empty: all interfaces)
    bool micMuted = false;    // from the start
};

class Publisher {
public:
    Publisher(QObject *owner, const PublisherConfig &config);
    ~Publisher();

    void setConfig(const PublisherConfig &c) { config = c; }
    bool start(QString *error); // any thread
    void stop();
    // Nobody wants this sending side any more (any thread): from now on it
    // reports nothing to the owner, and a start under way gives up before
    // building its pipeline.
    void abandon();
    void setRemoteAnswer(const QString &sdp);
    void pushSample(GstSample *sample);          // any thread
    void pushFrame(const uint8_t *data, uint32_t length, int width, int height, bool rgba); // any thread
    void setMicMuted(bool muted);
    void setEncoder(int width, int height, int fps, int bitrateKbps);
    // A black frame when no picture went out for a while: the stream can be
    // negotiated before the camera runs, and the other side sees the peer
    // alive while the camera is off. Checked on a ticker of its own once
    // started, so that a held owner thread does not look like a peer gone.
    void keepVideoAlive();
    // The ICE gathering and connection states, in words (for the log).
    QString iceState();

    std::function<void(const QString &sdp)> onOffer;
    std::function<void(int mline, const QString &candidate)> onCandidate;
    std::function<void(int code, const QString &text)> onError;
    std::function<void(double peakDb)> onMicLevel; // media thread

    GstElement *webrtc = nullptr; // for the promise callbacks

private:
    friend struct PublisherAccess;
    bool build(bool silentMic, QString *error);
    void relayMicLevel(double peakDb);
    PublisherConfig config;
    std::atomic<bool> abandoned{false};
    std::mutex levelMutex; // held while onMicLevel runs
    std::function<void(double)> micLevelRelay = [this](double peakDb) { relayMicLevel(peakDb); };
    std::shared_ptr<Link> link;
    GstElement *pipeline = nullptr;
    GstElement *videoSrc = nullptr;
    GstElement *scaleCaps = nullptr;
    GstElement *encoder = nullptr;
    GstElement *micVolume = nullptr;
    GstCaps *lastCaps = nullptr;
    std::unique_ptr<Ticker> aliveTicker;
    std::mutex pushMutex;
    std::atomic<uint64_t> lastPushMs{0};
};

// Whether a sound server answers, asked in the background.
class SoundServerQuestion {
public:
    static std::shared_ptr<SoundServerQuestion> ask();
    // Waits a little for the answer; no answer yet counts as no.
    bool answers();

    static constexpr int kSoundServerWaitMs = 2000;

private:
    std::mutex mutex;
    std::condition_variable answered;
    int answer = -1;
};

class Subscriber {
public:
    Subscriber(QObject *owner, const QString &userId, const QString &iceAddresses);
    ~Subscriber();

    bool start(QString *error);
    void stop();
    void setRemoteOffer(const QString &sdp);
    void setAudioMuted(bool muted);
    // Milliseconds (monotonicMs) of the last media packet; 0 before the first.
    uint64_t lastMediaMs() const { return lastMedia.load(); }

    std::function<void(const QString &sdp)> onAnswer;
    std::function<void(int mline, const QString &candidate)> onCandidate;
    std::function<void(int code, const QString &text)> onError;
    std::function<void(const uint8_t *rgba, uint32_t length, int width, int height)> onVideoFrame; // media thread
    std::function<void(double peakDb)> onAudioLevel; // media thread

    GstElement *webrtc = nullptr;
    GstElement *pipeline = nullptr;
    std::atomic<uint64_t> lastMedia{0};
    std::shared_ptr<Link> link;
    std::atomic<GstElement *> volume{nullptr};
    std::atomic<bool> audioMuted{false};
    std::atomic<bool> pictureRefused{false}; // the last key frame was past the picture bounds
    std::shared_ptr<SoundServerQuestion> soundServer;
    QString iceAddresses;
    QString userId;
};

} // namespace zcall
