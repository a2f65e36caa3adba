// "ffmpeg_output": the general FFmpeg recording. It takes libobs's raw
// picture (scaled by libobs when asked) and the sound of each chosen mix, and
// encodes them itself with FFmpeg encoders, named or by codec id, or the
// container's own; into a file, whose container follows its extension unless
// one is named, or to a network address.
//
// libobs hands frames over on its video and audio threads; they are copied
// into a queue and one thread of the output encodes and writes them, so a
// slow encoder never holds up libobs. The file or connection is opened on
// that thread as well, before the data capture begins.
#include "common.h"
#include "urlmask.h"

#include <media-io/audio-io.h>
#include <media-io/video-io.h>
#include <util/platform.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr const char *tag = "[ffmpeg_output]";
// Frames waiting for the encoder; beyond this the oldest waiting one is
// left out rather than memory growing without end. The newest always goes
// in: pictures that come in a burst after a stall (a busy machine, a slow
// disk) run up to the stop, and the recording reaches it.
constexpr size_t maxQueuedVideo = 30;
// After the stop time, how long the sound of each mix may still come once
// the picture is in.
constexpr uint64_t audioTailWaitNs = 1000000000ull;
// A busy machine hands the pictures up to the stop time over late; they are
// waited for while they keep coming, and given up only after this long
// without one, or when they fall this far behind the stop.
constexpr uint64_t videoStallWaitNs = 5000000000ull;
constexpr uint64_t stopWaitLimitNs = 15000000000ull;

struct Settings {
    std::string url;
    std::string formatName;
    std::string mimeType;
    std::string muxerSettings;
    std::string videoEncoder;
    int videoEncoderId = 0;
    std::string videoSettings;
    int videoBitrate = 0;
    int gopSize = 0;
    std::string audioEncoder;
    int audioEncoderId = 0;
    std::string audioSettings;
    int audioBitrate = 0;
    int scaleWidth = 0;
    int scaleHeight = 0;
};

Settings readSettings(obs_output_t *output)
{
    obs_data_t *data = obs_output_get_settings(output);
    Settings s;
    s.url = obs_data_get_string(data, "url");
    s.formatName = obs_data_get_string(data, "format_name");
    s.mimeType = obs_data_get_string(data, "format_mime_type");
    s.muxerSettings = obs_data_get_string(data, "muxer_settings");
    s.videoEncoder = obs_data_get_string(data, "video_encoder");
    s.videoEncoderId = int(obs_data_get_int(data, "video_encoder_id"));
    s.videoSettings = obs_data_get_string(data, "video_settings");
    s.videoBitrate = int(obs_data_get_int(data, "video_bitrate"));
    s.gopSize = int(obs_data_get_int(data, "gop_size"));
    s.audioEncoder = obs_data_get_string(data, "audio_encoder");
    s.audioEncoderId = int(obs_data_get_int(data, "audio_encoder_id"));
    s.audioSettings = obs_data_get_string(data, "audio_settings");
    s.audioBitrate = int(obs_data_get_int(data, "audio_bitrate"));
    s.scaleWidth = int(obs_data_get_int(data, "scale_width"));
    s.scaleHeight = int(obs_data_get_int(data, "scale_height"));
    obs_data_release(data);
    return s;
}

// Where the output writes: a file (absolute path or "file:") or one of the
// network protocols a recording can be sent over, each limited to the
// protocols it needs underneath.
struct Target {
    std::string url;       // as FFmpeg opens it
    std::string whitelist; // protocols FFmpeg may use for it
    std::string defaultFormat;
    bool file = false;
};

bool targetFor(const std::string &given, Target &t, std::string &error)
{
    static const struct {
        const char *scheme;
        const char *whitelist;
        const char *format;
    } network[] = {
        {"rtmp", "rtmp,tcp", "flv"},
        {"rtmps", "rtmps,tls,tcp", "flv"},
        {"srt", "srt,udp", "mpegts"},
        {"udp", "udp", "mpegts"},
        {"tcp", "tcp", "mpegts"},
        {"rtp", "rtp,udp", "rtp_mpegts"},
        {"http", "http,tcp", ""},
        {"https", "https,tls,tcp", ""},
    };
    if (given.empty()) {
        error = "No file or address was given for the recording.";
        return false;
    }
    std::string path;
    if (given.front() == '/')
        path = given;
    else if (given.rfind("file:", 0) == 0 && given.size() > 5 && given[5] == '/')
        path = given.substr(5);
    if (!path.empty()) {
        const std::string folder = path.substr(0, path.find_last_of('/') + 1);
        struct stat st = {};
        if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            error = "The recording folder does not exist: " + folder;
            return false;
        }
        t.url = "file:" + path;
        t.whitelist = "file";
        t.file = true;
        return true;
    }
    const std::string scheme = zenta::urlScheme(given);
    for (const auto &n : network) {
        if (scheme == n.scheme) {
            t.url = given;
            t.whitelist = n.whitelist;
            t.defaultFormat = n.format;
            return true;
        }
    }
    error = "The recording address must be an absolute file path or a network address (rtmp, rtmps, srt, udp, "
            "tcp, rtp, http, https), not '" +
            (scheme.empty() ? zenta::maskUrl(given) : scheme + "://") + "'.";
    return false;
}

const AVCodec *findEncoder(const std::string &name, int id, AVCodecID fallback, AVMediaType type,
                           std::string &error)
{
    const AVCodec *codec = nullptr;
    if (!name.empty()) {
        codec = avcodec_find_encoder_by_name(name.c_str());
        if (!codec)
            error = "There is no encoder '" + name + "'.";
    } else if (id > 0) {
        codec = avcodec_find_encoder(AVCodecID(id));
        if (!codec)
            error = "There is no encoder for codec " + std::to_string(id) + ".";
    } else if (fallback != AV_CODEC_ID_NONE) {
        // x264 where the container takes H.264: the encoder the studio streams with.
        if (fallback == AV_CODEC_ID_H264)
            codec = avcodec_find_encoder_by_name("libx264");
        if (!codec)
            codec = avcodec_find_encoder(fallback);
        if (!codec)
            error = std::string("There is no encoder for ") + avcodec_get_name(fallback) + ".";
    } else {
        error = type == AVMEDIA_TYPE_VIDEO ? "The container holds no video." : "The container holds no sound.";
    }
    if (codec && codec->type != type) {
        error = std::string("'") + codec->name + "' is not " + (type == AVMEDIA_TYPE_VIDEO ? "a video" : "an audio") +
                " encoder.";
        codec = nullptr;
    }
    return codec;
}

// The libobs form of an FFmpeg sample format; AUDIO_FORMAT_UNKNOWN when
// libobs has none.
audio_format obsAudioFormat(AVSampleFormat f)
{
    switch (f) {
    case AV_SAMPLE_FMT_U8: return AUDIO_FORMAT_U8BIT;
    case AV_SAMPLE_FMT_S16: return AUDIO_FORMAT_16BIT;
    case AV_SAMPLE_FMT_S32: return AUDIO_FORMAT_32BIT;
    case AV_SAMPLE_FMT_FLT: return AUDIO_FORMAT_FLOAT;
    case AV_SAMPLE_FMT_U8P: return AUDIO_FORMAT_U8BIT_PLANAR;
    case AV_SAMPLE_FMT_S16P: return AUDIO_FORMAT_16BIT_PLANAR;
    case AV_SAMPLE_FMT_S32P: return AUDIO_FORMAT_32BIT_PLANAR;
    case AV_SAMPLE_FMT_FLTP: return AUDIO_FORMAT_FLOAT_PLANAR;
    default: return AUDIO_FORMAT_UNKNOWN;
    }
}

struct AudioTrack {
    size_t mix = 0;
    AVCodecContext *ctx = nullptr;
    AVStream *stream = nullptr;
    AVAudioFifo *fifo = nullptr;
    int64_t nextPts = -1;     // in samples; -1 until the first sound
    uint64_t lastEndNs = 0;   // end of the last sound libobs gave (output thread's view)
};

struct Item {
    AVFrame *frame = nullptr;
    int track = -1; // -1 the picture, else the index into the audio tracks
};

struct FfmpegOutput {
    obs_output_t *output = nullptr;
    std::thread worker;

    // Shared with libobs's threads.
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Item> queue;
    size_t queuedVideo = 0;
    bool capturing = false;     // frames are taken
    bool stopAt = false;        // stop once everything up to stopTs is in
    uint64_t stopTs = 0;
    bool stopNow = false;       // force stop: end without waiting
    bool videoEnded = false;    // a picture past the stop time came
    uint64_t lastVideoNs = 0;   // when libobs last handed over a picture
    bool haveStart = false;
    uint64_t startTs = 0;
    uint64_t droppedVideo = 0;
    std::vector<AudioTrack> tracks; // fixed once capturing begins
    std::atomic<bool> abortIo{false};
    std::atomic<uint64_t> bytes{0};

    // The worker's own.
    Settings settings;
    Target target;
    const AVOutputFormat *format = nullptr;
    const AVCodec *videoCodec = nullptr;
    const AVCodec *audioCodec = nullptr;
    AVFormatContext *ctx = nullptr;
    AVCodecContext *videoCtx = nullptr;
    AVStream *videoStream = nullptr;
    SwsContext *sws = nullptr;
    int width = 0, height = 0;
    uint32_t fpsNum = 30, fpsDen = 1;
    AVPixelFormat pixFmt = AV_PIX_FMT_YUV420P;
    AVSampleFormat sampleFmt = AV_SAMPLE_FMT_FLTP;
    int sampleRate = 48000;
    int channels = 2;
};

const char *getName(void *)
{
    return obs_module_text("FFmpegOutput");
}

void *create(obs_data_t *, obs_output_t *output)
{
    auto *out = new FfmpegOutput;
    out->output = output;
    return out;
}

void closeAll(FfmpegOutput *out)
{
    for (AudioTrack &t : out->tracks) {
        avcodec_free_context(&t.ctx);
        if (t.fifo)
            av_audio_fifo_free(t.fifo);
        t.fifo = nullptr;
    }
    avcodec_free_context(&out->videoCtx);
    sws_freeContext(out->sws);
    out->sws = nullptr;
    if (out->ctx) {
        if (out->ctx->pb)
            avio_closep(&out->ctx->pb);
        avformat_free_context(out->ctx);
        out->ctx = nullptr;
    }
    out->videoStream = nullptr;
}

void clearQueue(FfmpegOutput *out)
{
    for (Item &item : out->queue)
        av_frame_free(&item.frame);
    out->queue.clear();
    out->queuedVideo = 0;
}

void destroy(void *data)
{
    auto *out = static_cast<FfmpegOutput *>(data);
    {
        std::lock_guard<std::mutex> lock(out->mutex);
        out->stopNow = true;
        out->abortIo = true;
    }
    out->wake.notify_all();
    if (out->worker.joinable())
        out->worker.join();
    clearQueue(out);
    closeAll(out);
    delete out;
}

bool fail(FfmpegOutput *out, const std::string &msg)
{
    blog(LOG_WARNING, "%s %s", tag, msg.c_str());
    obs_output_set_last_error(out->output, msg.c_str());
    return false;
}

// Options "key=value key2=value2" into a dictionary; false when unreadable.
bool parseOptions(const std::string &text, AVDictionary **dict)
{
    return text.empty() || av_dict_parse_string(dict, text.c_str(), "=", " ", 0) >= 0;
}

int checkAbort(void *opaque)
{
    return static_cast<FfmpegOutput *>(opaque)->abortIo.load() ? 1 : 0;
}

// Opens the encoder with the options given before and those of the
// settings text (which win); takes the options.
bool openEncoder(AVCodecContext *c, const AVCodec *codec, const char *kind, const std::string &settings,
                 AVDictionary *opts, std::string &error)
{
    if (!parseOptions(settings, &opts)) {
        av_dict_free(&opts);
        error = std::string("The ") + kind + " encoder settings could not be read: " + settings;
        return false;
    }
    const int ret = avcodec_open2(c, codec, &opts);
    av_dict_free(&opts);
    if (ret < 0) {
        error = std::string("The ") + kind + " encoder '" + codec->name + "' could not start: " + zenta::avError(ret);
        return false;
    }
    return true;
}

bool openVideo(FfmpegOutput *out, std::string &error)
{
    const AVCodec *codec = out->videoCodec;
    AVCodecContext *c = avcodec_alloc_context3(codec);
    out->videoCtx = c;
    c->width = out->width;
    c->height = out->height;
    c->time_base = AVRational{int(out->fpsDen), int(out->fpsNum)};
    c->framerate = AVRational{int(out->fpsNum), int(out->fpsDen)};
    c->pix_fmt = out->pixFmt;
    if (out->settings.videoBitrate > 0)
        c->bit_rate = int64_t(out->settings.videoBitrate) * 1000;
    if (out->settings.gopSize > 0)
        c->gop_size = out->settings.gopSize;
    const video_output_info *voi = video_output_get_info(obs_output_video(out->output));
    c->color_range = voi && voi->range == VIDEO_RANGE_FULL ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
    if (voi && voi->colorspace == VIDEO_CS_601) {
        c->colorspace = AVCOL_SPC_SMPTE170M;
        c->color_primaries = AVCOL_PRI_SMPTE170M;
        c->color_trc = AVCOL_TRC_SMPTE170M;
    } else {
        c->colorspace = AVCOL_SPC_BT709;
        c->color_primaries = AVCOL_PRI_BT709;
        c->color_trc = AVCOL_TRC_BT709;
    }
    if (out->format->flags & AVFMT_GLOBALHEADER)
        c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    AVDictionary *opts = nullptr;
    // x264 keeps up in real time only with a fast preset, unless told otherwise.
    if (!strcmp(codec->name, "libx264"))
        av_dict_set(&opts, "preset", "veryfast", 0);
    if (!openEncoder(c, codec, "video", out->settings.videoSettings, opts, error))
        return false;
    out->videoStream = avformat_new_stream(out->ctx, nullptr);
    out->videoStream->time_base = c->time_base;
    out->videoStream->avg_frame_rate = c->framerate;
    avcodec_parameters_from_context(out->videoStream->codecpar, c);
    if (out->pixFmt != AV_PIX_FMT_YUV420P) {
        out->sws = sws_getContext(out->width, out->height, AV_PIX_FMT_YUV420P, out->width, out->height, out->pixFmt,
                                  SWS_POINT, nullptr, nullptr, nullptr);
        if (!out->sws) {
            error = "The picture cannot be converted for the video encoder.";
            return false;
        }
    }
    return true;
}

bool openAudio(FfmpegOutput *out, AudioTrack &t, std::string &error)
{
    const AVCodec *codec = out->audioCodec;
    AVCodecContext *c = avcodec_alloc_context3(codec);
    t.ctx = c;
    c->sample_fmt = out->sampleFmt;
    c->sample_rate = out->sampleRate;
    av_channel_layout_default(&c->ch_layout, out->channels);
    c->time_base = AVRational{1, out->sampleRate};
    if (out->settings.audioBitrate > 0)
        c->bit_rate = int64_t(out->settings.audioBitrate) * 1000;
    if (out->format->flags & AVFMT_GLOBALHEADER)
        c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (!openEncoder(c, codec, "audio", out->settings.audioSettings, nullptr, error))
        return false;
    if (c->frame_size <= 0)
        c->frame_size = 1024;
    t.fifo = av_audio_fifo_alloc(c->sample_fmt, out->channels, c->frame_size * 4);
    t.stream = avformat_new_stream(out->ctx, nullptr);
    t.stream->time_base = c->time_base;
    avcodec_parameters_from_context(t.stream->codecpar, c);
    return true;
}

// Opens the encoders, the file or connection and writes the header.
bool openOutput(FfmpegOutput *out, std::string &error)
{
    if (avformat_alloc_output_context2(&out->ctx, out->format, nullptr, nullptr) < 0 || !out->ctx) {
        error = "out of memory";
        return false;
    }
    out->ctx->interrupt_callback = AVIOInterruptCB{checkAbort, out};
    if (!openVideo(out, error))
        return false;
    for (AudioTrack &t : out->tracks)
        if (!openAudio(out, t, error))
            return false;

    AVDictionary *io = nullptr;
    av_dict_set(&io, "protocol_whitelist", out->target.whitelist.c_str(), 0);
    int ret = avio_open2(&out->ctx->pb, out->target.url.c_str(), AVIO_FLAG_WRITE, &out->ctx->interrupt_callback, &io);
    av_dict_free(&io);
    if (ret < 0) {
        error = (out->target.file ? "Could not create the recording file: " : "Could not connect: ") +
                zenta::avError(ret);
        return false;
    }
    AVDictionary *fmt = nullptr;
    // A file in fragments: a crash keeps what was recorded.
    if (out->target.file && (!strcmp(out->format->name, "mp4") || !strcmp(out->format->name, "mov")))
        av_dict_set(&fmt, "movflags", "frag_keyframe+empty_moov+default_base_moof", 0);
    if (!parseOptions(out->settings.muxerSettings, &fmt)) {
        av_dict_free(&fmt);
        error = "The muxer settings could not be read: " + out->settings.muxerSettings;
        return false;
    }
    if (!out->settings.mimeType.empty())
        av_dict_set(&out->ctx->metadata, "mime_type", out->settings.mimeType.c_str(), 0);
    ret = avformat_write_header(out->ctx, &fmt);
    av_dict_free(&fmt);
    if (ret < 0) {
        error = "Could not write the beginning of the recording: " + zenta::avError(ret);
        return false;
    }
    return true;
}

// Writes what the encoder has ready; false when writing failed.
bool drain(FfmpegOutput *out, AVCodecContext *c, AVStream *stream, std::string &error)
{
    AVPacket *pkt = av_packet_alloc();
    bool ok = true;
    for (;;) {
        int ret = avcodec_receive_packet(c, pkt);
        if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF)
            break;
        if (ret < 0) {
            error = "Encoding failed: " + zenta::avError(ret);
            ok = false;
            break;
        }
        av_packet_rescale_ts(pkt, c->time_base, stream->time_base);
        pkt->stream_index = stream->index;
        out->bytes += uint64_t(pkt->size);
        ret = av_interleaved_write_frame(out->ctx, pkt);
        if (ret < 0) {
            error = "Writing the recording failed: " + zenta::avError(ret);
            ok = false;
            break;
        }
    }
    av_packet_free(&pkt);
    return ok;
}

bool encodeVideo(FfmpegOutput *out, AVFrame *frame, std::string &error)
{
    AVFrame *send = frame;
    AVFrame *converted = nullptr;
    if (out->sws) {
        converted = av_frame_alloc();
        converted->format = out->pixFmt;
        converted->width = out->width;
        converted->height = out->height;
        av_frame_get_buffer(converted, 0);
        sws_scale(out->sws, frame->data, frame->linesize, 0, out->height, converted->data, converted->linesize);
        converted->pts = frame->pts;
        send = converted;
    }
    const int ret = avcodec_send_frame(out->videoCtx, send);
    av_frame_free(&converted);
    if (ret < 0) {
        error = "Encoding the picture failed: " + zenta::avError(ret);
        return false;
    }
    return drain(out, out->videoCtx, out->videoStream, error);
}

// Sends whole encoder frames from the track's buffer; at the end also the
// rest, padded with silence where the encoder needs whole frames.
bool encodeAudio(FfmpegOutput *out, AudioTrack &t, bool last, std::string &error)
{
    const int size = t.ctx->frame_size;
    const bool variable = t.ctx->codec->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE;
    while (av_audio_fifo_size(t.fifo) >= size || (last && av_audio_fifo_size(t.fifo) > 0)) {
        const int take = std::min(size, av_audio_fifo_size(t.fifo));
        AVFrame *f = av_frame_alloc();
        f->format = t.ctx->sample_fmt;
        av_channel_layout_copy(&f->ch_layout, &t.ctx->ch_layout);
        f->sample_rate = t.ctx->sample_rate;
        f->nb_samples = variable ? take : size;
        av_frame_get_buffer(f, 0);
        if (take < f->nb_samples)
            av_samples_set_silence(f->data, take, f->nb_samples - take, out->channels, t.ctx->sample_fmt);
        av_audio_fifo_read(t.fifo, reinterpret_cast<void **>(f->data), take);
        f->pts = t.nextPts;
        t.nextPts += f->nb_samples;
        const int ret = avcodec_send_frame(t.ctx, f);
        av_frame_free(&f);
        if (ret < 0) {
            error = "Encoding the sound failed: " + zenta::avError(ret);
            return false;
        }
        if (!drain(out, t.ctx, t.stream, error))
            return false;
    }
    return true;
}

bool process(FfmpegOutput *out, Item &item, std::string &error)
{
    if (item.track < 0)
        return encodeVideo(out, item.frame, error);
    AudioTrack &t = out->tracks[size_t(item.track)];
    if (t.nextPts < 0)
        t.nextPts = item.frame->pts;
    av_audio_fifo_write(t.fifo, reinterpret_cast<void **>(item.frame->data), item.frame->nb_samples);
    return encodeAudio(out, t, false, error);
}

bool finishEncoding(FfmpegOutput *out, std::string &error)
{
    bool ok = true;
    for (AudioTrack &t : out->tracks) {
        ok = ok && encodeAudio(out, t, true, error);
        ok = ok && avcodec_send_frame(t.ctx, nullptr) >= 0 && drain(out, t.ctx, t.stream, error);
    }
    ok = ok && avcodec_send_frame(out->videoCtx, nullptr) >= 0 && drain(out, out->videoCtx, out->videoStream, error);
    const int ret = av_write_trailer(out->ctx);
    if (ok && ret < 0) {
        error = "Could not finish the recording: " + zenta::avError(ret);
        ok = false;
    }
    if (out->ctx->pb) {
        avio_flush(out->ctx->pb);
        if (ok && out->ctx->pb->error < 0) {
            error = "Could not finish the recording: " + zenta::avError(out->ctx->pb->error);
            ok = false;
        }
    }
    return ok;
}

// Whether everything up to the stop time is in: the picture has passed it
// and each mix's sound reached it, or the sound stopped coming.
bool stopReached(FfmpegOutput *out)
{
    if (out->stopNow)
        return true;
    if (!out->stopAt)
        return false;
    const uint64_t now = os_gettime_ns();
    if (now > out->stopTs + stopWaitLimitNs)
        return true;
    const uint64_t waitFrom = std::max(out->stopTs, out->lastVideoNs);
    if (!out->videoEnded && now <= waitFrom + videoStallWaitNs)
        return false;
    if (now > waitFrom + audioTailWaitNs)
        return true;
    for (const AudioTrack &t : out->tracks)
        if (t.lastEndNs < out->stopTs)
            return false;
    return true;
}

void run(FfmpegOutput *out)
{
    std::string error;
    if (!openOutput(out, error)) {
        closeAll(out);
        // Stopped while connecting: no failure.
        if (out->abortIo) {
            obs_output_signal_stop(out->output, OBS_OUTPUT_SUCCESS);
            return;
        }
        fail(out, error);
        obs_output_signal_stop(out->output, out->target.file ? OBS_OUTPUT_ERROR : OBS_OUTPUT_CONNECT_FAILED);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(out->mutex);
        if (out->stopNow) {
            closeAll(out);
            obs_output_signal_stop(out->output, OBS_OUTPUT_SUCCESS);
            return;
        }
        out->capturing = true;
    }
    if (!obs_output_begin_data_capture(out->output, 0)) {
        {
            std::lock_guard<std::mutex> lock(out->mutex);
            out->capturing = false;
        }
        fail(out, "The recording could not start capturing.");
        closeAll(out);
        obs_output_signal_stop(out->output, OBS_OUTPUT_ERROR);
        return;
    }
    blog(LOG_INFO, "%s recording to %s", tag, zenta::maskUrl(out->target.url).c_str());

    bool ok = true;
    for (;;) {
        Item item;
        {
            std::unique_lock<std::mutex> lock(out->mutex);
            out->wake.wait_for(lock, std::chrono::milliseconds(100),
                               [out] { return !out->queue.empty() || out->stopNow; });
            if (out->queue.empty() || out->stopNow) {
                if (stopReached(out)) {
                    out->capturing = false;
                    clearQueue(out);
                    break;
                }
                continue;
            }
            item = out->queue.front();
            out->queue.pop_front();
            if (item.track < 0)
                --out->queuedVideo;
        }
        if (ok && !process(out, item, error)) {
            ok = false;
            std::lock_guard<std::mutex> lock(out->mutex);
            out->stopNow = true;
        }
        av_frame_free(&item.frame);
    }
    if (ok && !finishEncoding(out, error))
        ok = false;
    if (!ok)
        fail(out, error);
    if (out->droppedVideo)
        blog(LOG_WARNING, "%s %llu pictures were left out: the encoder could not keep up", tag,
             (unsigned long long)out->droppedVideo);
    closeAll(out);
    blog(LOG_INFO, "%s recording ended", tag);
    obs_output_signal_stop(out->output, ok ? OBS_OUTPUT_SUCCESS : OBS_OUTPUT_ERROR);
}

bool start(void *data)
{
    auto *out = static_cast<FfmpegOutput *>(data);
    if (out->worker.joinable())
        out->worker.join();
    out->settings = readSettings(out->output);
    std::string error;
    if (!targetFor(out->settings.url, out->target, error))
        return fail(out, error);

    // A container named is that one; else the address's own, or the file
    // name's (and the mime type's).
    const std::string name = !out->settings.formatName.empty() ? out->settings.formatName : out->target.defaultFormat;
    if (!name.empty())
        out->format = av_guess_format(name.c_str(), nullptr, nullptr);
    else
        out->format = av_guess_format(nullptr, out->target.file ? out->target.url.c_str() : nullptr,
                                      out->settings.mimeType.empty() ? nullptr : out->settings.mimeType.c_str());
    if (!out->format)
        return fail(out, name.empty() ? "No container is known for " + zenta::maskUrl(out->settings.url) + "."
                                      : "There is no container '" + name + "'.");
    out->videoCodec = findEncoder(out->settings.videoEncoder, out->settings.videoEncoderId, out->format->video_codec,
                                  AVMEDIA_TYPE_VIDEO, error);
    if (!out->videoCodec)
        return fail(out, error);
    const uint32_t mixers = uint32_t(obs_output_get_mixers(out->output)) & ((1u << MAX_AUDIO_MIXES) - 1);
    out->audioCodec = nullptr;
    if (mixers) {
        out->audioCodec = findEncoder(out->settings.audioEncoder, out->settings.audioEncoderId,
                                      out->format->audio_codec, AVMEDIA_TYPE_AUDIO, error);
        if (!out->audioCodec)
            return fail(out, error);
    }

    video_t *video = obs_output_video(out->output);
    audio_t *audio = obs_output_audio(out->output);
    const video_output_info *voi = video ? video_output_get_info(video) : nullptr;
    const audio_output_info *aoi = audio ? audio_output_get_info(audio) : nullptr;
    if (!voi || (mixers && !aoi))
        return fail(out, "The recording has no picture or sound to take.");
    const bool scaled = out->settings.scaleWidth > 0 && out->settings.scaleHeight > 0;
    // Even sizes: 4:2:0 pictures cannot be odd.
    out->width = (scaled ? out->settings.scaleWidth : int(voi->width)) & ~1;
    out->height = (scaled ? out->settings.scaleHeight : int(voi->height)) & ~1;
    out->fpsNum = voi->fps_num;
    out->fpsDen = voi->fps_den;
    out->pixFmt = AV_PIX_FMT_YUV420P;
    if (const AVPixelFormat *fmts = out->videoCodec->pix_fmts) {
        bool has420 = false;
        for (const AVPixelFormat *f = fmts; *f != AV_PIX_FMT_NONE; ++f)
            has420 = has420 || *f == AV_PIX_FMT_YUV420P;
        out->pixFmt = has420 ? AV_PIX_FMT_YUV420P : fmts[0];
    }
    video_scale_info vsi = {};
    vsi.format = VIDEO_FORMAT_I420;
    vsi.width = uint32_t(out->width);
    vsi.height = uint32_t(out->height);
    vsi.range = voi->range;
    vsi.colorspace = voi->colorspace;
    obs_output_set_video_conversion(out->output, &vsi);

    out->tracks.clear();
    if (mixers) {
        out->sampleFmt = AV_SAMPLE_FMT_NONE;
        if (const AVSampleFormat *fmts = out->audioCodec->sample_fmts) {
            for (const AVSampleFormat *f = fmts; *f != AV_SAMPLE_FMT_NONE && out->sampleFmt == AV_SAMPLE_FMT_NONE; ++f)
                if (obsAudioFormat(*f) != AUDIO_FORMAT_UNKNOWN)
                    out->sampleFmt = *f;
        } else {
            out->sampleFmt = AV_SAMPLE_FMT_FLTP;
        }
        if (out->sampleFmt == AV_SAMPLE_FMT_NONE)
            return fail(out, std::string("The audio encoder '") + out->audioCodec->name + "' takes no sound format here.");
        out->sampleRate = int(aoi->samples_per_sec);
        if (const int *rates = out->audioCodec->supported_samplerates) {
            bool found = false;
            for (const int *r = rates; *r; ++r)
                found = found || *r == out->sampleRate;
            if (!found)
                out->sampleRate = rates[0];
        }
        out->channels = int(get_audio_channels(aoi->speakers));
        audio_convert_info aci = {};
        aci.samples_per_sec = uint32_t(out->sampleRate);
        aci.format = obsAudioFormat(out->sampleFmt);
        aci.speakers = aoi->speakers;
        obs_output_set_audio_conversion(out->output, &aci);
        for (size_t mix = 0; mix < MAX_AUDIO_MIXES; ++mix) {
            if (mixers & (1u << mix)) {
                AudioTrack t;
                t.mix = mix;
                out->tracks.push_back(t);
            }
        }
    }
    if (!obs_output_can_begin_data_capture(out->output, 0))
        return false;

    {
        std::lock_guard<std::mutex> lock(out->mutex);
        clearQueue(out);
        out->capturing = false;
        out->stopAt = false;
        out->stopNow = false;
        out->videoEnded = false;
        out->lastVideoNs = 0;
        out->haveStart = false;
        out->droppedVideo = 0;
        out->abortIo = false;
        out->bytes = 0;
    }
    out->worker = std::thread(run, out);
    return true;
}

void stop(void *data, uint64_t ts)
{
    auto *out = static_cast<FfmpegOutput *>(data);
    {
        std::lock_guard<std::mutex> lock(out->mutex);
        if (ts == 0 || !out->capturing) {
            out->stopNow = true;
            out->abortIo = true;
        } else {
            out->stopAt = true;
            out->stopTs = ts;
        }
    }
    out->wake.notify_all();
}

void rawVideo(void *data, video_data *frame)
{
    auto *out = static_cast<FfmpegOutput *>(data);
    std::lock_guard<std::mutex> lock(out->mutex);
    if (!out->capturing || out->stopNow)
        return;
    out->lastVideoNs = os_gettime_ns();
    if (out->stopAt && frame->timestamp >= out->stopTs) {
        // Past the stop: what is queued is all there is of the picture.
        out->videoEnded = true;
        out->wake.notify_all();
        return;
    }
    if (!out->haveStart) {
        out->startTs = frame->timestamp;
        out->haveStart = true;
    }
    if (out->queuedVideo >= maxQueuedVideo) {
        for (auto it = out->queue.begin(); it != out->queue.end(); ++it) {
            if (it->track < 0) {
                av_frame_free(&it->frame);
                out->queue.erase(it);
                --out->queuedVideo;
                ++out->droppedVideo;
                break;
            }
        }
    }
    AVFrame *f = av_frame_alloc();
    f->format = AV_PIX_FMT_YUV420P;
    f->width = out->width;
    f->height = out->height;
    if (av_frame_get_buffer(f, 0) < 0) {
        av_frame_free(&f);
        return;
    }
    for (int plane = 0; plane < 3; ++plane) {
        const int rows = plane == 0 ? out->height : out->height / 2;
        const int bytes = plane == 0 ? out->width : out->width / 2;
        av_image_copy_plane(f->data[plane], f->linesize[plane], frame->data[plane], int(frame->linesize[plane]),
                            bytes, rows);
    }
    const double seconds = double(frame->timestamp - out->startTs) / 1e9;
    f->pts = int64_t(seconds * out->fpsNum / out->fpsDen + 0.5);
    out->queue.push_back({f, -1});
    ++out->queuedVideo;
    out->wake.notify_all();
}

void rawAudio(void *data, size_t mix, audio_data *frames)
{
    auto *out = static_cast<FfmpegOutput *>(data);
    std::lock_guard<std::mutex> lock(out->mutex);
    if (!out->capturing || out->stopNow || !out->haveStart)
        return;
    int track = -1;
    for (size_t i = 0; i < out->tracks.size(); ++i)
        if (out->tracks[i].mix == mix)
            track = int(i);
    if (track < 0)
        return;
    AudioTrack &t = out->tracks[size_t(track)];
    const uint64_t nsPerSecond = 1000000000ull;
    const uint64_t endTs = frames->timestamp + uint64_t(frames->frames) * nsPerSecond / uint64_t(out->sampleRate);
    t.lastEndNs = endTs;
    int64_t first = 0, count = int64_t(frames->frames);
    if (frames->timestamp < out->startTs)
        first = int64_t((out->startTs - frames->timestamp) * uint64_t(out->sampleRate) / nsPerSecond);
    if (out->stopAt && endTs > out->stopTs)
        count = frames->timestamp >= out->stopTs
                    ? 0
                    : int64_t((out->stopTs - frames->timestamp) * uint64_t(out->sampleRate) / nsPerSecond);
    if (count - first <= 0) {
        out->wake.notify_all();
        return;
    }
    AVFrame *f = av_frame_alloc();
    f->format = out->sampleFmt;
    av_channel_layout_default(&f->ch_layout, out->channels);
    f->sample_rate = out->sampleRate;
    f->nb_samples = int(count - first);
    if (av_frame_get_buffer(f, 0) < 0) {
        av_frame_free(&f);
        return;
    }
    const int bytesPerSample = av_get_bytes_per_sample(out->sampleFmt);
    if (av_sample_fmt_is_planar(out->sampleFmt)) {
        for (int ch = 0; ch < out->channels; ++ch)
            std::memcpy(f->data[ch], frames->data[ch] + first * bytesPerSample, size_t(f->nb_samples) * bytesPerSample);
    } else {
        const size_t frameBytes = size_t(bytesPerSample) * out->channels;
        std::memcpy(f->data[0], frames->data[0] + first * frameBytes, size_t(f->nb_samples) * frameBytes);
    }
    const uint64_t firstTs = frames->timestamp + uint64_t(first) * nsPerSecond / uint64_t(out->sampleRate);
    f->pts = int64_t((firstTs - out->startTs) * uint64_t(out->sampleRate) / nsPerSecond);
    out->queue.push_back({f, track});
    out->wake.notify_all();
}

uint64_t totalBytes(void *data)
{
    return static_cast<FfmpegOutput *>(data)->bytes.load();
}

void defaults(obs_data_t *settings)
{
    obs_data_set_default_int(settings, "video_bitrate", 2500);
    obs_data_set_default_int(settings, "audio_bitrate", 160);
    obs_data_set_default_int(settings, "gop_size", 250);
}

obs_properties_t *properties(void *)
{
    obs_properties_t *props = obs_properties_create();
    obs_properties_add_text(props, "url", obs_module_text("FilePathOrUrl"), OBS_TEXT_DEFAULT);
    obs_properties_add_text(props, "format_name", obs_module_text("Format"), OBS_TEXT_DEFAULT);
    obs_properties_add_int(props, "video_bitrate", obs_module_text("VideoBitrate"), 0, 100000, 50);
    obs_properties_add_int(props, "audio_bitrate", obs_module_text("AudioBitrate"), 0, 1024, 16);
    obs_properties_add_int(props, "gop_size", obs_module_text("KeyframeInterval"), 0, 1000, 1);
    return props;
}

} // namespace

namespace zenta {

void registerFfmpegOutput()
{
    obs_output_info info = {};
    info.id = "ffmpeg_output";
    info.flags = OBS_OUTPUT_AV | OBS_OUTPUT_MULTI_TRACK;
    info.get_name = getName;
    info.create = create;
    info.destroy = destroy;
    info.start = start;
    info.stop = stop;
    info.raw_video = rawVideo;
    info.raw_audio2 = rawAudio;
    info.get_total_bytes = totalBytes;
    info.get_defaults = defaults;
    info.get_properties = properties;
    obs_register_output(&info);
}

} // namespace zenta
