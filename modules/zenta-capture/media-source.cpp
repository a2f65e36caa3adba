// "ffmpeg_source": plays a media file (or, with "is_local_file" false, an
// input address) with libavformat/libavcodec on a thread of its own, paced
// by the wall clock, with the libobs media controls. A file that cannot be
// opened gives one log line and an empty source.
//
// The picture on show is the decoder's own frame, drawn by the source
// (YUV converted in its effect) only when something draws the source; it
// is also handed over on the CPU (get_picture, see zenta-picture.h), and
// the source leaves the canvas alone in frames put together from such
// pictures (skip_drawing).

#include "imagesize.h"
#include "localmedia.h"
#include "regularfile.h"
#include "urlmask.h"

#include <obs-module.h>
#include <callback/calldata.h>
#include <callback/proc.h>
#include <util/platform.h>
#include <util/threading.h>
#include <zenta-picture.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/buffer.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int64_t kNsPerMs = 1000000;
// A player this far behind has the decoder skip to the next keyframe.
constexpr int64_t kFarBehindNs = 250 * kNsPerMs;
// Sound this late is past any mix's wait; libobs would take a block older
// still as a jump in time and play it now.
constexpr int64_t kStaleSoundNs = 1000 * kNsPerMs;

std::string avError(int err)
{
    char buf[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(err, buf, sizeof(buf));
    return buf;
}

// Protocols an input address may use; what names a local path goes
// through the door of local files instead.
const char *const networkProtocols = "http,https,tls,tcp,udp,rtp,srtp,rtsp,rtmp,rtmps,rtmpt,rtmpts,srt,hls,crypto,httpproxy";

// One open input with its decoders; hands out decoded frames in file order.
class Decoder {
public:
    ~Decoder() { close(); }

    // `abort` is polled by blocking reads (network input) so that closing
    // the source never waits for a stalled server.
    bool open(const std::string &url, bool local, const std::atomic<bool> *abort, std::string &error)
    {
        close();
        // A local file is a regular file, opened without blocking and read
        // through the descriptor that was checked, alone: a FIFO or device
        // would block the open where no abort reaches it (and exit would
        // wait on it), a name such as "pipe:" or "http://" would be taken as
        // another kind of input, and a playlist would have the files it
        // names opened by their paths. An address that names a local path
        // is one.
        std::string path;
        if (local)
            path = url;
        else if (!regularfile::localPathOf(url, path))
            path.clear();
        if (local || !path.empty()) {
            if (!input_.open(path.c_str(), abort, error))
                return false;
            fmt_ = input_.format();
        } else {
            AVDictionary *opts = nullptr;
            av_dict_set(&opts, "rw_timeout", "10000000", 0);
            // Network input only: no protocol that reaches local files or
            // other processes ("file", "pipe", "fd", "subfile", "concat"...).
            av_dict_set(&opts, "protocol_whitelist", networkProtocols, 0);
            fmt_ = avformat_alloc_context();
            if (!fmt_) {
                error = "out of memory";
                return false;
            }
            fmt_->interrupt_callback.callback = [](void *p) -> int {
                return static_cast<const std::atomic<bool> *>(p)->load() ? 1 : 0;
            };
            fmt_->interrupt_callback.opaque = const_cast<std::atomic<bool> *>(abort);
            const int r = avformat_open_input(&fmt_, url.c_str(), nullptr, &opts);
            av_dict_free(&opts);
            if (r < 0) {
                error = avError(r);
                fmt_ = nullptr;
                return false;
            }
        }
        int r;
        // Looking at the streams decodes their first pictures already: the
        // decoders it opens keep to the picture bounds too.
        std::vector<AVDictionary *> streamOpts(fmt_->nb_streams, nullptr);
        for (AVDictionary *&o : streamOpts)
            av_dict_set_int(&o, "max_pixels", int64_t(imagesize::maxPixels), 0);
        r = avformat_find_stream_info(fmt_, streamOpts.empty() ? nullptr : streamOpts.data());
        for (AVDictionary *&o : streamOpts)
            av_dict_free(&o);
        if (r < 0) {
            error = avError(r);
            close();
            return false;
        }
        vidx_ = av_find_best_stream(fmt_, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
        // A picture past the bounds has no size here (its decoder refused
        // it): the sound alone plays, if there is any.
        std::string noPicture;
        if (vidx_ >= 0) {
            const AVCodecParameters *par = fmt_->streams[vidx_]->codecpar;
            if (par->width <= 0 || par->height <= 0 || !imagesize::withinBounds(uint32_t(par->width), uint32_t(par->height))) {
                noPicture = par->width > 0 && par->height > 0
                                ? "its picture of " + std::to_string(par->width) + "x" + std::to_string(par->height) +
                                      " is past the bounds of what is shown"
                                : "its picture is past the bounds of what is shown, or has no size";
                vidx_ = -1;
            }
        }
        aidx_ = av_find_best_stream(fmt_, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
        if (vidx_ >= 0 && !openCodec(vidx_, &vdec_))
            vidx_ = -1;
        if (aidx_ >= 0 && !openCodec(aidx_, &adec_))
            aidx_ = -1;
        if (vidx_ < 0 && aidx_ < 0) {
            error = noPicture.empty() ? "no playable audio or video stream" : noPicture;
            close();
            return false;
        }
        startNs_ = fmt_->start_time != AV_NOPTS_VALUE ? av_rescale(fmt_->start_time, 1000000000, AV_TIME_BASE) : 0;
        pkt_ = av_packet_alloc();
        frame_ = av_frame_alloc();
        eof_ = false;
        return true;
    }

    void close()
    {
        avcodec_free_context(&vdec_);
        avcodec_free_context(&adec_);
        if (fmt_ && fmt_ != input_.format())
            avformat_close_input(&fmt_);
        fmt_ = nullptr;
        input_.close();
        av_packet_free(&pkt_);
        av_frame_free(&frame_);
        vidx_ = aidx_ = -1;
        hurry_ = Hurry::None;
        soundOnly_ = false;
    }

    bool isOpen() const { return fmt_ != nullptr; }
    bool hasVideo() const { return vidx_ >= 0; }
    bool hasAudio() const { return aidx_ >= 0; }

    // From now on only the sound comes out (until a seek): video packets
    // are left out before the decoder, and what it holds is never shown.
    void soundOnly()
    {
        soundOnly_ = true;
        vdrained_ = true;
    }
    bool isSoundOnly() const { return soundOnly_; }

    int64_t durationMs() const
    {
        return fmt_ && fmt_->duration != AV_NOPTS_VALUE ? av_rescale(fmt_->duration, 1000, AV_TIME_BASE) : 0;
    }

    // 1: a frame in frame(), 0: end of input, <0: read error.
    int next(bool &isVideo)
    {
        for (;;) {
            if (vdec_ && !vdrained_) {
                const int r = avcodec_receive_frame(vdec_, frame_);
                // A stream may change its size midway: no picture past the
                // bounds goes on.
                if (r == 0 && !imagesize::withinBounds(uint32_t(frame_->width), uint32_t(frame_->height))) {
                    av_frame_unref(frame_);
                    continue;
                }
                if (r == 0) {
                    isVideo = true;
                    return 1;
                }
                if (r == AVERROR_EOF)
                    vdrained_ = true;
            }
            if (adec_ && !adrained_) {
                const int r = avcodec_receive_frame(adec_, frame_);
                if (r == 0) {
                    isVideo = false;
                    return 1;
                }
                if (r == AVERROR_EOF)
                    adrained_ = true;
            }
            if (eof_) {
                if ((!vdec_ || vdrained_) && (!adec_ || adrained_))
                    return 0;
                continue;
            }
            const int r = av_read_frame(fmt_, pkt_);
            if (r < 0) {
                if (r != AVERROR_EOF)
                    blog(LOG_WARNING, "[ffmpeg_source] read error: %s", avError(r).c_str());
                eof_ = true;
                if (vdec_)
                    avcodec_send_packet(vdec_, nullptr);
                if (adec_)
                    avcodec_send_packet(adec_, nullptr);
                continue;
            }
            if (pkt_->stream_index == vidx_ && !soundOnly_ && !skipped(*pkt_))
                avcodec_send_packet(vdec_, pkt_);
            else if (pkt_->stream_index == aidx_)
                avcodec_send_packet(adec_, pkt_);
            av_packet_unref(pkt_);
        }
    }

    AVFrame *frame() { return frame_; }

    // Position of the current frame in nanoseconds from the start of the input.
    int64_t framePosNs(bool isVideo) const
    {
        const AVStream *st = fmt_->streams[isVideo ? vidx_ : aidx_];
        int64_t ts = frame_->best_effort_timestamp;
        if (ts == AV_NOPTS_VALUE)
            ts = frame_->pts;
        if (ts == AV_NOPTS_VALUE)
            return 0;
        return av_rescale_q(ts, st->time_base, AVRational{1, 1000000000}) - startNs_;
    }

    int64_t frameDurationNs(bool isVideo) const
    {
        if (!isVideo)
            return frame_->sample_rate > 0 ? int64_t(frame_->nb_samples) * 1000000000 / frame_->sample_rate : 0;
        const AVStream *st = fmt_->streams[vidx_];
        AVRational rate = st->avg_frame_rate.num ? st->avg_frame_rate : st->r_frame_rate;
        return rate.num ? av_rescale(1000000000, rate.den, rate.num) : 33333333;
    }

    bool seek(int64_t ms)
    {
        const int64_t ts = av_rescale(ms, AV_TIME_BASE, 1000) + (fmt_->start_time != AV_NOPTS_VALUE ? fmt_->start_time : 0);
        const int r = avformat_seek_file(fmt_, -1, INT64_MIN, ts, ts, 0);
        if (r < 0 && av_seek_frame(fmt_, -1, ts, AVSEEK_FLAG_BACKWARD) < 0)
            return false;
        if (vdec_)
            avcodec_flush_buffers(vdec_);
        if (adec_)
            avcodec_flush_buffers(adec_);
        eof_ = vdrained_ = adrained_ = false;
        soundOnly_ = false;
        setHurry(Hurry::None);
        return true;
    }

    // How much of the video a player that fell behind lets the decoder
    // leave out. Keyframes only is left on until a keyframe came, since the
    // frames after the skipped ones need it.
    enum class Hurry { None, SkipLoopFilterAndUnreferenced, KeyframesOnly };

    void setHurry(Hurry level)
    {
        if (!vdec_ || level == hurry_)
            return;
        if (level == Hurry::KeyframesOnly)
            restartAtKeyframe_ = true;
        hurry_ = level;
        vdec_->skip_loop_filter = level == Hurry::None ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
    }

    Hurry hurry() const { return hurry_; }

private:
    localmedia::Input input_; // a local file's input (fmt_ then is its format)
    // Video packets left out in a hurry. Frames are left out whole, before
    // the decoder, so that it never shows one made from missing references.
    bool skipped(const AVPacket &pkt)
    {
        if (hurry_ == Hurry::None)
            return false;
        if (hurry_ == Hurry::SkipLoopFilterAndUnreferenced)
            return pkt.flags & AV_PKT_FLAG_DISPOSABLE;
        if (!(pkt.flags & AV_PKT_FLAG_KEY))
            return true;
        if (restartAtKeyframe_) {
            // What it holds was made before the gap.
            avcodec_flush_buffers(vdec_);
            restartAtKeyframe_ = false;
        }
        return false;
    }

    bool openCodec(int index, AVCodecContext **ctx)
    {
        const AVCodecParameters *par = fmt_->streams[index]->codecpar;
        const AVCodec *codec = avcodec_find_decoder(par->codec_id);
        if (!codec)
            return false;
        *ctx = avcodec_alloc_context3(codec);
        if (!*ctx || avcodec_parameters_to_context(*ctx, par) < 0) {
            avcodec_free_context(ctx);
            return false;
        }
        // Slice threads only: frame threads hold back several frames, which
        // would put the pictures behind the sound of a paced player.
        (*ctx)->thread_count = 0;
        (*ctx)->thread_type = FF_THREAD_SLICE;
        (*ctx)->max_pixels = int64_t(imagesize::maxPixels);
        if (avcodec_open2(*ctx, codec, nullptr) < 0) {
            avcodec_free_context(ctx);
            return false;
        }
        return true;
    }

    AVFormatContext *fmt_ = nullptr;
    AVCodecContext *vdec_ = nullptr, *adec_ = nullptr;
    AVPacket *pkt_ = nullptr;
    AVFrame *frame_ = nullptr;
    int vidx_ = -1, aidx_ = -1;
    int64_t startNs_ = 0;
    bool eof_ = false, vdrained_ = false, adrained_ = false;
    Hurry hurry_ = Hurry::None;
    bool restartAtKeyframe_ = false;
    bool soundOnly_ = false;
};

enum class Cmd { Reopen, Play, Pause, Stop, Restart, Seek, Activate };

// The frame on show: a reference to the decoder's (or a converted) frame,
// with what its samples mean.
struct Picture {
    AVFrame *frame = nullptr;
    video_format format = VIDEO_FORMAT_NONE;
    video_colorspace colorspace = VIDEO_CS_709;
    bool fullRange = false;
    bool opaque = true;
    uint64_t serial = 0;
};

// The effect that draws the YUV planes (loaded with the module).
gs_effect_t *pictureEffect = nullptr;

struct MediaSource {
    obs_source_t *source = nullptr;

    std::mutex lock;
    std::condition_variable wake;
    std::deque<std::pair<Cmd, int64_t>> commands;
    bool quit = false;
    std::string url;
    bool isLocal = true;
    bool looping = false;
    bool restartOnActivate = true;
    bool clearOnEnd = true;

    std::atomic<bool> aborting{false};
    std::atomic<int> state{OBS_MEDIA_STATE_NONE};
    std::atomic<int64_t> durationMs{0};
    std::atomic<int64_t> timeMs{0};
    // Video frames put on show, of those the ones shown late by half their
    // time or more, and frames left out (late) since the source was made.
    std::atomic<int64_t> shownFrames{0}, lateFrames{0}, droppedFrames{0};
    std::thread thread;

    // Thread side.
    Decoder dec;
    bool pending = false;
    bool pendingVideo = false;
    int64_t baseWall = 0, basePos = 0;
    int64_t lastVideoPos = -1; // of the last video frame shown or left out
    int64_t videoDecodeNs = 0; // what a video frame takes to come out of the decoder, lately
    SwsContext *sws = nullptr;
    AVBufferPool *convPool = nullptr; // pictures of other formats made BGRA
    int convW = 0, convH = 0, convFormat = -1;

    // The picture on show, swapped by the thread, read by anyone.
    std::mutex pictureLock;
    Picture picture;
    uint64_t pictureSerial = 0;
    std::atomic<uint32_t> width{0}, height{0};

    // Graphics thread: the planes of the last picture drawn.
    gs_texture_t *planes[3] = {};
    uint32_t planeWidth = 0, planeHeight = 0;
    video_format planeFormat = VIDEO_FORMAT_NONE;
    uint64_t uploadedSerial = 0;
    zenta::CanvasSkip skip;

    void post(Cmd c, int64_t arg = 0)
    {
        {
            std::lock_guard<std::mutex> g(lock);
            commands.emplace_back(c, arg);
        }
        wake.notify_all();
    }

    void run();
    void handle(Cmd c, int64_t arg);
    void openInput();
    // `wallNs`: when the position sought is due (0: now).
    void seekTo(int64_t ms, int64_t wallNs = 0);
    void startFrom(int64_t ms, bool play, int64_t wallNs = 0);
    int64_t endWall() const { return baseWall + (durationMs.load() * kNsPerMs - basePos); }
    void countSkipped(int64_t pos);
    void playVideo(int64_t pos, int64_t target);
    void outputVideo(int64_t wallNs);
    void outputAudio(int64_t wallNs);
    void show(Picture next);
    void clearPicture() { show(Picture()); }
    void setState(obs_media_state s) { state = s; }
    // The picture on show with a reference of its own (frame null: none).
    Picture current();
    void render();
};

// The formats drawn as they come; anything else is made BGRA first.
video_format mapPixelFormat(int f, bool &full)
{
    full = false;
    switch (f) {
    case AV_PIX_FMT_YUVJ420P:
        full = true;
        return VIDEO_FORMAT_I420;
    case AV_PIX_FMT_YUV420P:
        return VIDEO_FORMAT_I420;
    case AV_PIX_FMT_NV12:
        return VIDEO_FORMAT_NV12;
    case AV_PIX_FMT_RGBA:
        full = true;
        return VIDEO_FORMAT_RGBA;
    case AV_PIX_FMT_BGRA:
        full = true;
        return VIDEO_FORMAT_BGRA;
    case AV_PIX_FMT_BGR0:
        full = true;
        return VIDEO_FORMAT_BGRX;
    default:
        return VIDEO_FORMAT_NONE;
    }
}

audio_format mapSampleFormat(int f)
{
    switch (f) {
    case AV_SAMPLE_FMT_U8:
        return AUDIO_FORMAT_U8BIT;
    case AV_SAMPLE_FMT_S16:
        return AUDIO_FORMAT_16BIT;
    case AV_SAMPLE_FMT_S32:
        return AUDIO_FORMAT_32BIT;
    case AV_SAMPLE_FMT_FLT:
        return AUDIO_FORMAT_FLOAT;
    case AV_SAMPLE_FMT_U8P:
        return AUDIO_FORMAT_U8BIT_PLANAR;
    case AV_SAMPLE_FMT_S16P:
        return AUDIO_FORMAT_16BIT_PLANAR;
    case AV_SAMPLE_FMT_S32P:
        return AUDIO_FORMAT_32BIT_PLANAR;
    case AV_SAMPLE_FMT_FLTP:
        return AUDIO_FORMAT_FLOAT_PLANAR;
    default:
        return AUDIO_FORMAT_UNKNOWN;
    }
}

speaker_layout speakersFor(int channels)
{
    switch (channels) {
    case 1:
        return SPEAKERS_MONO;
    case 2:
        return SPEAKERS_STEREO;
    case 3:
        return SPEAKERS_2POINT1;
    case 4:
        return SPEAKERS_4POINT0;
    case 5:
        return SPEAKERS_4POINT1;
    case 6:
        return SPEAKERS_5POINT1;
    case 8:
        return SPEAKERS_7POINT1;
    default:
        return SPEAKERS_UNKNOWN;
    }
}

void MediaSource::outputVideo(int64_t)
{
    AVFrame *f = dec.frame();
    Picture next;
    bool full = false;
    next.format = mapPixelFormat(f->format, full);
    if (f->color_range == AVCOL_RANGE_JPEG)
        full = true;
    if (next.format == VIDEO_FORMAT_NONE) {
        // Anything else is converted once to BGRA, into buffers that are
        // used again once nobody holds the picture they had.
        const int size = f->width * f->height * 4;
        if (!sws || convW != f->width || convH != f->height || convFormat != f->format) {
            sws_freeContext(sws);
            av_buffer_pool_uninit(&convPool);
            sws = sws_getContext(f->width, f->height, AVPixelFormat(f->format), f->width, f->height, AV_PIX_FMT_BGRA,
                                 SWS_BILINEAR, nullptr, nullptr, nullptr);
            convPool = av_buffer_pool_init(size_t(size), nullptr);
            convW = f->width;
            convH = f->height;
            convFormat = f->format;
        }
        AVFrame *converted = sws && convPool ? av_frame_alloc() : nullptr;
        if (!converted)
            return;
        converted->buf[0] = av_buffer_pool_get(convPool);
        if (!converted->buf[0]) {
            av_frame_free(&converted);
            return;
        }
        converted->data[0] = converted->buf[0]->data;
        converted->linesize[0] = f->width * 4;
        converted->width = f->width;
        converted->height = f->height;
        converted->format = AV_PIX_FMT_BGRA;
        uint8_t *dst[4] = {converted->data[0], nullptr, nullptr, nullptr};
        int dstLines[4] = {converted->linesize[0], 0, 0, 0};
        sws_scale(sws, f->data, f->linesize, 0, f->height, dst, dstLines);
        next.frame = converted;
        next.format = VIDEO_FORMAT_BGRA;
        next.fullRange = true;
        // What came as YUV has no alpha.
        next.opaque = !(av_pix_fmt_desc_get(AVPixelFormat(f->format))->flags & AV_PIX_FMT_FLAG_ALPHA);
    } else {
        next.frame = av_frame_clone(f);
        if (!next.frame)
            return;
        next.fullRange = full;
        next.opaque = next.format != VIDEO_FORMAT_BGRA && next.format != VIDEO_FORMAT_RGBA;
    }
    next.colorspace = (f->colorspace == AVCOL_SPC_BT470BG || f->colorspace == AVCOL_SPC_SMPTE170M ||
                       (f->colorspace == AVCOL_SPC_UNSPECIFIED && f->height < 720))
                          ? VIDEO_CS_601
                          : VIDEO_CS_709;
    show(next);
}

void MediaSource::show(Picture next)
{
    Picture old;
    {
        std::lock_guard<std::mutex> g(pictureLock);
        next.serial = ++pictureSerial;
        old = picture;
        picture = next;
        width = next.frame ? uint32_t(next.frame->width) : 0;
        height = next.frame ? uint32_t(next.frame->height) : 0;
    }
    av_frame_free(&old.frame);
}

Picture MediaSource::current()
{
    std::lock_guard<std::mutex> g(pictureLock);
    Picture p = picture;
    p.frame = picture.frame ? av_frame_clone(picture.frame) : nullptr;
    return p;
}

// Graphics thread: the picture on show, its planes uploaded when it changed.
void MediaSource::render()
{
    if (skip.now())
        return;
    Picture p = current();
    if (!p.frame)
        return;
    const uint32_t w = uint32_t(p.frame->width), h = uint32_t(p.frame->height);
    const bool yuv = p.format == VIDEO_FORMAT_I420 || p.format == VIDEO_FORMAT_NV12;
    if (p.serial != uploadedSerial) {
        if (w != planeWidth || h != planeHeight || p.format != planeFormat) {
            for (gs_texture_t *&t : planes) {
                gs_texture_destroy(t);
                t = nullptr;
            }
            const uint32_t cw = (w + 1) / 2, ch = (h + 1) / 2;
            switch (p.format) {
            case VIDEO_FORMAT_I420:
                planes[0] = gs_texture_create(w, h, GS_R8, 1, nullptr, GS_DYNAMIC);
                planes[1] = gs_texture_create(cw, ch, GS_R8, 1, nullptr, GS_DYNAMIC);
                planes[2] = gs_texture_create(cw, ch, GS_R8, 1, nullptr, GS_DYNAMIC);
                break;
            case VIDEO_FORMAT_NV12:
                planes[0] = gs_texture_create(w, h, GS_R8, 1, nullptr, GS_DYNAMIC);
                planes[1] = gs_texture_create(cw, ch, GS_R8G8, 1, nullptr, GS_DYNAMIC);
                break;
            default:
                planes[0] = gs_texture_create(w, h,
                                              p.format == VIDEO_FORMAT_RGBA   ? GS_RGBA
                                              : p.format == VIDEO_FORMAT_BGRX ? GS_BGRX
                                                                              : GS_BGRA,
                                              1, nullptr, GS_DYNAMIC);
                break;
            }
            planeWidth = w;
            planeHeight = h;
            planeFormat = p.format;
        }
        for (int i = 0; i < 3; ++i)
            if (planes[i])
                gs_texture_set_image(planes[i], p.frame->data[i], uint32_t(p.frame->linesize[i]), false);
        uploadedSerial = p.serial;
    }
    av_frame_free(&p.frame);
    if (!planes[0] || (yuv && (!planes[1] || !pictureEffect)))
        return;

    if (!yuv) {
        gs_effect_t *effect = obs_get_base_effect(OBS_EFFECT_DEFAULT);
        gs_effect_set_texture(gs_effect_get_param_by_name(effect, "image"), planes[0]);
        while (gs_effect_loop(effect, "Draw"))
            gs_draw_sprite(planes[0], 0, w, h);
        return;
    }
    float matrix[16], rangeMin[3], rangeMax[3];
    video_format_get_parameters_for_format(p.colorspace, p.fullRange ? VIDEO_RANGE_FULL : VIDEO_RANGE_PARTIAL,
                                           p.format, matrix, rangeMin, rangeMax);
    gs_effect_set_texture(gs_effect_get_param_by_name(pictureEffect, "image"), planes[0]);
    gs_effect_set_texture(gs_effect_get_param_by_name(pictureEffect, "image1"), planes[1]);
    if (planes[2])
        gs_effect_set_texture(gs_effect_get_param_by_name(pictureEffect, "image2"), planes[2]);
    gs_effect_set_matrix4(gs_effect_get_param_by_name(pictureEffect, "color_matrix"),
                          reinterpret_cast<const matrix4 *>(matrix));
    gs_effect_set_val(gs_effect_get_param_by_name(pictureEffect, "color_range_min"), rangeMin, sizeof(rangeMin));
    gs_effect_set_val(gs_effect_get_param_by_name(pictureEffect, "color_range_max"), rangeMax, sizeof(rangeMax));
    while (gs_effect_loop(pictureEffect, p.format == VIDEO_FORMAT_I420 ? "DrawI420" : "DrawNV12"))
        gs_draw_sprite(planes[0], 0, w, h);
}

// Frames between the last video frame and `pos` that never came out of the
// decoder (skipped by it, or not decoded before the end).
void MediaSource::countSkipped(int64_t pos)
{
    if (lastVideoPos < 0 || !dec.hasVideo())
        return;
    const int64_t frameNs = dec.frameDurationNs(true);
    const int64_t gap = frameNs > 0 ? (pos - lastVideoPos + frameNs / 2) / frameNs - 1 : 0;
    if (gap > 0)
        droppedFrames += gap;
    lastVideoPos = pos;
}

// The clock never waits for the decoder, so the clip keeps its own pace on
// a busy machine: a frame whose time on screen is over (the next one is
// due) is left out while the decoder is quicker than the clip, and while
// the player stays behind the decoder skips work until it catches up. From
// a decoder slower than the clip every frame is the newest there will be
// for a while, so it is shown however late.
void MediaSource::playVideo(int64_t pos, int64_t target)
{
    countSkipped(pos);
    const int64_t now = int64_t(os_gettime_ns());
    const int64_t late = now - target;
    const int64_t frameNs = dec.frameDurationNs(true);
    using Hurry = Decoder::Hurry;
    if (late < frameNs / 2) {
        if (dec.hurry() != Hurry::KeyframesOnly || dec.frame()->key_frame)
            dec.setHurry(Hurry::None);
    } else if (late >= kFarBehindNs) {
        dec.setHurry(Hurry::KeyframesOnly);
    } else if (late >= frameNs && dec.hurry() == Hurry::None) {
        dec.setHurry(Hurry::SkipLoopFilterAndUnreferenced);
    }
    if (late >= frameNs && videoDecodeNs < frameNs) {
        ++droppedFrames;
        return;
    }
    outputVideo(target);
    ++shownFrames;
    if (late >= frameNs / 2)
        ++lateFrames;
}

void MediaSource::outputAudio(int64_t wallNs)
{
    AVFrame *f = dec.frame();
    obs_source_audio out = {};
    out.format = mapSampleFormat(f->format);
    out.speakers = speakersFor(f->ch_layout.nb_channels);
    if (out.format == AUDIO_FORMAT_UNKNOWN || out.speakers == SPEAKERS_UNKNOWN)
        return;
    for (int i = 0; i < MAX_AV_PLANES && i < f->ch_layout.nb_channels; ++i)
        out.data[i] = f->extended_data[i];
    out.frames = uint32_t(f->nb_samples);
    out.samples_per_sec = uint32_t(f->sample_rate);
    out.timestamp = uint64_t(wallNs);
    obs_source_output_audio(source, &out);
}

void MediaSource::openInput()
{
    pending = false;
    std::string target;
    bool local;
    {
        std::lock_guard<std::mutex> g(lock);
        target = url;
        local = isLocal;
    }
    dec.close();
    durationMs = 0;
    timeMs = 0;
    videoDecodeNs = 0;
    if (target.empty()) {
        setState(OBS_MEDIA_STATE_NONE);
        clearPicture();
        return;
    }
    setState(OBS_MEDIA_STATE_OPENING);
    std::string error;
    if (!dec.open(target, local, &aborting, error)) {
        blog(LOG_WARNING, "[ffmpeg_source] '%s': cannot play '%s': %s; the source stays empty",
             obs_source_get_name(source), zenta::maskUrl(target).c_str(), error.c_str());
        setState(OBS_MEDIA_STATE_ERROR);
        clearPicture();
        return;
    }
    durationMs = dec.durationMs();
    startFrom(0, true);
}

// Moves to `ms` and shows the video frame there at once, also when paused.
void MediaSource::seekTo(int64_t ms, int64_t wallNs)
{
    pending = false;
    lastVideoPos = -1;
    if (!dec.isOpen())
        return;
    if (!dec.seek(ms) && ms > 0)
        dec.seek(0);
    const int64_t targetNs = ms * kNsPerMs;
    bool isVideo = false;
    for (;;) {
        const int r = dec.next(isVideo);
        if (r <= 0)
            break;
        const int64_t pos = dec.framePosNs(isVideo);
        if (pos + dec.frameDurationNs(isVideo) <= targetNs)
            continue;
        if (isVideo || !dec.hasVideo()) {
            pending = true;
            pendingVideo = isVideo;
            break;
        }
    }
    timeMs = ms;
    basePos = targetNs;
    const int64_t now = int64_t(os_gettime_ns());
    baseWall = wallNs ? wallNs : now;
    if (pending && pendingVideo) {
        outputVideo(now);
        ++shownFrames;
        lastVideoPos = dec.framePosNs(true);
        pending = false;
    }
}

// The clip's clock starts now (or at `wallNs`), before a slow decoder has
// made the first picture, and the start is signalled then.
void MediaSource::startFrom(int64_t ms, bool play, int64_t wallNs)
{
    const int64_t start = wallNs ? wallNs : int64_t(os_gettime_ns());
    // Whoever sees it playing sees it at its new place.
    timeMs = ms;
    setState(play ? OBS_MEDIA_STATE_PLAYING : OBS_MEDIA_STATE_PAUSED);
    if (play)
        obs_source_media_started(source);
    seekTo(ms, start);
}

void MediaSource::handle(Cmd c, int64_t arg)
{
    const int s = state;
    const bool opened = dec.isOpen();
    switch (c) {
    case Cmd::Reopen:
        openInput();
        break;
    case Cmd::Play:
        if (!opened)
            break;
        if (s == OBS_MEDIA_STATE_PAUSED) {
            basePos = timeMs * kNsPerMs;
            if (pending)
                basePos = dec.framePosNs(pendingVideo);
            baseWall = int64_t(os_gettime_ns());
            setState(OBS_MEDIA_STATE_PLAYING);
        } else if (s == OBS_MEDIA_STATE_STOPPED || s == OBS_MEDIA_STATE_ENDED) {
            startFrom(0, true);
        }
        break;
    case Cmd::Pause:
        if (s == OBS_MEDIA_STATE_PLAYING)
            setState(OBS_MEDIA_STATE_PAUSED);
        break;
    case Cmd::Stop:
        if (!opened)
            break;
        pending = false;
        dec.seek(0);
        timeMs = 0;
        setState(OBS_MEDIA_STATE_STOPPED);
        clearPicture();
        break;
    case Cmd::Restart:
        if (opened)
            startFrom(0, true);
        else if (s == OBS_MEDIA_STATE_ERROR)
            openInput();
        break;
    case Cmd::Activate:
        if (opened && s != OBS_MEDIA_STATE_NONE)
            startFrom(0, true);
        break;
    case Cmd::Seek:
        if (opened) {
            const int64_t ms = std::max<int64_t>(0, std::min<int64_t>(arg, durationMs > 0 ? durationMs.load() : arg));
            // A seek is no new start: a playing file plays on, anything else
            // waits paused on the frame sought.
            seekTo(ms);
            if (s != OBS_MEDIA_STATE_PLAYING)
                setState(OBS_MEDIA_STATE_PAUSED);
        }
        break;
    }
}

void MediaSource::run()
{
    os_set_thread_name("zenta media");
    std::unique_lock<std::mutex> g(lock);
    for (;;) {
        if (quit)
            break;
        if (!commands.empty()) {
            auto [c, arg] = commands.front();
            commands.pop_front();
            g.unlock();
            handle(c, arg);
            g.lock();
            continue;
        }
        if (state != OBS_MEDIA_STATE_PLAYING) {
            wake.wait(g, [&] { return quit || !commands.empty(); });
            continue;
        }
        g.unlock();
        bool ended = false;
        if (!pending) {
            // A picture that would only come out of the decoder after the
            // clip's end is late for good: a slow decoder does not stretch
            // the clip. The sound left is not (the mix waits for late sound,
            // e.g. after this thread was held up on a busy machine): it is
            // handed over without the pictures.
            const int64_t start = int64_t(os_gettime_ns());
            if (durationMs > 0 && start + videoDecodeNs >= endWall() && !dec.isSoundOnly()) {
                if (dec.hasAudio())
                    dec.soundOnly();
                else
                    ended = true;
            }
            if (!ended) {
                const int r = dec.next(pendingVideo);
                if (r > 0)
                    pending = true;
                else
                    ended = true;
                if (r > 0 && pendingVideo)
                    videoDecodeNs = (3 * videoDecodeNs + int64_t(os_gettime_ns()) - start) / 4;
            }
        }
        g.lock();
        if (ended && durationMs > 0) {
            // The last picture keeps its time on screen: the end comes when
            // the clip's duration has run out, not when the decoder runs dry.
            const int64_t endWall = baseWall + (durationMs.load() * kNsPerMs - basePos);
            const int64_t now = int64_t(os_gettime_ns());
            if (endWall > now &&
                wake.wait_for(g, std::chrono::nanoseconds(endWall - now), [&] { return quit || !commands.empty(); }))
                continue;
        }
        if (ended) {
            bool loop = looping;
            g.unlock();
            countSkipped(durationMs.load() * kNsPerMs);
            if (loop && durationMs > 0) {
                // The next round starts when this one ends, unless the
                // player was held up for longer than a round.
                const int64_t end = endWall();
                const bool onTime = int64_t(os_gettime_ns()) - end < durationMs.load() * kNsPerMs;
                startFrom(0, true, onTime ? end : 0);
            } else {
                timeMs = durationMs.load();
                setState(OBS_MEDIA_STATE_ENDED);
                bool clear;
                {
                    std::lock_guard<std::mutex> g2(lock);
                    clear = clearOnEnd;
                }
                if (clear)
                    clearPicture();
                obs_source_media_ended(source);
            }
            g.lock();
            continue;
        }
        const int64_t pos = dec.framePosNs(pendingVideo);
        int64_t target = baseWall + (pos - basePos);
        const int64_t now = int64_t(os_gettime_ns());
        if (target > now) {
            // Wait for the frame's time, or for a command.
            wake.wait_for(g, std::chrono::nanoseconds(target - now), [&] { return quit || !commands.empty(); });
            if (quit || !commands.empty() || int64_t(os_gettime_ns()) < target)
                continue;
        }
        g.unlock();
        if (pendingVideo)
            playVideo(pos, target);
        else if (int64_t(os_gettime_ns()) - target < kStaleSoundNs)
            outputAudio(target);
        pending = false;
        timeMs = std::max<int64_t>(0, pos / kNsPerMs);
        g.lock();
    }
}

const char *getName(void *)
{
    return obs_module_text("MediaSource");
}

void update(void *data, obs_data_t *settings)
{
    auto *m = static_cast<MediaSource *>(data);
    const bool local = obs_data_get_bool(settings, "is_local_file");
    const std::string url = obs_data_get_string(settings, local ? "local_file" : "input");
    bool reopen;
    {
        std::lock_guard<std::mutex> g(m->lock);
        reopen = url != m->url || local != m->isLocal;
        m->url = url;
        m->isLocal = local;
        m->looping = obs_data_get_bool(settings, "looping");
        m->restartOnActivate = obs_data_get_bool(settings, "restart_on_activate");
        m->clearOnEnd = obs_data_get_bool(settings, "clear_on_media_end");
    }
    if (reopen)
        m->post(Cmd::Reopen);
}

void releaseFrame(void *param)
{
    auto *frame = static_cast<AVFrame *>(param);
    av_frame_free(&frame);
}

void getPicture(void *data, calldata_t *cd)
{
    auto *m = static_cast<MediaSource *>(data);
    calldata_set_bool(cd, "ok", false);
    auto *out = static_cast<zenta_picture *>(calldata_ptr(cd, "picture"));
    if (!out)
        return;
    Picture p = m->current();
    if (!p.frame)
        return;
    *out = zenta_picture();
    out->format = p.format;
    for (int i = 0; i < 3; ++i) {
        out->data[i] = p.frame->data[i];
        out->linesize[i] = uint32_t(p.frame->linesize[i]);
    }
    out->width = uint32_t(p.frame->width);
    out->height = uint32_t(p.frame->height);
    out->colorspace = p.colorspace;
    out->range = p.fullRange ? VIDEO_RANGE_FULL : VIDEO_RANGE_PARTIAL;
    out->opaque = p.opaque;
    out->serial = p.serial;
    out->release = releaseFrame;
    out->release_param = p.frame;
    calldata_set_bool(cd, "ok", true);
}

// Video frames put on show (and of those, shown late) and left out since
// the source was made.
void getPlayedFrames(void *data, calldata_t *cd)
{
    auto *m = static_cast<MediaSource *>(data);
    calldata_set_int(cd, "shown", m->shownFrames);
    calldata_set_int(cd, "late", m->lateFrames);
    calldata_set_int(cd, "dropped", m->droppedFrames);
}

void *create(obs_data_t *settings, obs_source_t *source)
{
    auto *m = new MediaSource;
    m->source = source;
    proc_handler_t *procs = obs_source_get_proc_handler(source);
    proc_handler_add(procs, "void get_picture(in ptr picture, out bool ok)", getPicture, m);
    proc_handler_add(procs, "void get_played_frames(out int shown, out int late, out int dropped)", getPlayedFrames, m);
    m->skip.addProc(source);
    m->thread = std::thread([m] { m->run(); });
    update(m, settings);
    return m;
}

void destroy(void *data)
{
    auto *m = static_cast<MediaSource *>(data);
    {
        std::lock_guard<std::mutex> g(m->lock);
        m->quit = true;
    }
    m->aborting = true;
    m->wake.notify_all();
    if (m->thread.joinable())
        m->thread.join();
    m->dec.close();
    sws_freeContext(m->sws);
    m->clearPicture();
    obs_enter_graphics();
    for (gs_texture_t *t : m->planes)
        gs_texture_destroy(t);
    obs_leave_graphics();
    av_buffer_pool_uninit(&m->convPool);
    delete m;
}

uint32_t getWidth(void *data)
{
    return static_cast<MediaSource *>(data)->width;
}

uint32_t getHeight(void *data)
{
    return static_cast<MediaSource *>(data)->height;
}

void videoRender(void *data, gs_effect_t *)
{
    static_cast<MediaSource *>(data)->render();
}

void activate(void *data)
{
    auto *m = static_cast<MediaSource *>(data);
    bool restart;
    {
        std::lock_guard<std::mutex> g(m->lock);
        restart = m->restartOnActivate;
    }
    if (restart)
        m->post(Cmd::Activate);
}

void getDefaults(obs_data_t *settings)
{
    obs_data_set_default_bool(settings, "is_local_file", true);
    obs_data_set_default_bool(settings, "looping", false);
    obs_data_set_default_bool(settings, "restart_on_activate", true);
    obs_data_set_default_bool(settings, "clear_on_media_end", true);
}

bool localFileChanged(obs_properties_t *props, obs_property_t *, obs_data_t *settings)
{
    const bool local = obs_data_get_bool(settings, "is_local_file");
    obs_property_set_visible(obs_properties_get(props, "local_file"), local);
    obs_property_set_visible(obs_properties_get(props, "input"), !local);
    obs_property_set_visible(obs_properties_get(props, "looping"), local);
    return true;
}

obs_properties_t *getProperties(void *)
{
    obs_properties_t *props = obs_properties_create();
    obs_property_t *local = obs_properties_add_bool(props, "is_local_file", obs_module_text("IsLocalFile"));
    obs_property_set_modified_callback(local, localFileChanged);
    std::string filter = obs_module_text("MediaFilter.All");
    filter += " (*.mp4 *.m4v *.ts *.mov *.mxf *.flv *.mkv *.avi *.mp3 *.ogg *.aac *.wav *.gif *.webm *.m4a *.flac);;";
    filter += obs_module_text("AllFiles");
    filter += " (*.*)";
    obs_properties_add_path(props, "local_file", obs_module_text("LocalFile"), OBS_PATH_FILE, filter.c_str(), nullptr);
    obs_properties_add_text(props, "input", obs_module_text("Input"), OBS_TEXT_DEFAULT);
    obs_properties_add_bool(props, "looping", obs_module_text("Looping"));
    obs_properties_add_bool(props, "restart_on_activate", obs_module_text("RestartOnActivate"));
    obs_properties_add_bool(props, "clear_on_media_end", obs_module_text("ClearOnMediaEnd"));
    return props;
}

void playPause(void *data, bool pause)
{
    static_cast<MediaSource *>(data)->post(pause ? Cmd::Pause : Cmd::Play);
}

void restart(void *data)
{
    static_cast<MediaSource *>(data)->post(Cmd::Restart);
}

void stop(void *data)
{
    static_cast<MediaSource *>(data)->post(Cmd::Stop);
}

int64_t getDuration(void *data)
{
    return static_cast<MediaSource *>(data)->durationMs;
}

int64_t getTime(void *data)
{
    return static_cast<MediaSource *>(data)->timeMs;
}

void setTime(void *data, int64_t ms)
{
    static_cast<MediaSource *>(data)->post(Cmd::Seek, ms);
}

obs_media_state getState(void *data)
{
    return obs_media_state(static_cast<MediaSource *>(data)->state.load());
}

} // namespace

void unloadMediaSource()
{
    obs_enter_graphics();
    gs_effect_destroy(pictureEffect);
    pictureEffect = nullptr;
    obs_leave_graphics();
}

void registerMediaSource()
{
    avformat_network_init();
    char *path = obs_module_file("media_picture.effect");
    obs_enter_graphics();
    pictureEffect = path ? gs_effect_create_from_file(path, nullptr) : nullptr;
    obs_leave_graphics();
    if (!pictureEffect)
        blog(LOG_ERROR, "[ffmpeg_source] cannot load '%s'; YUV video stays undrawn", path ? path : "media_picture.effect");
    bfree(path);
    obs_source_info info = {};
    info.id = "ffmpeg_source";
    info.type = OBS_SOURCE_TYPE_INPUT;
    info.output_flags = OBS_SOURCE_VIDEO | OBS_SOURCE_CUSTOM_DRAW | OBS_SOURCE_AUDIO | OBS_SOURCE_DO_NOT_DUPLICATE |
                        OBS_SOURCE_CONTROLLABLE_MEDIA;
    info.get_name = getName;
    info.create = create;
    info.destroy = destroy;
    info.get_width = getWidth;
    info.get_height = getHeight;
    info.video_render = videoRender;
    info.update = update;
    info.activate = activate;
    info.get_defaults = getDefaults;
    info.get_properties = getProperties;
    info.media_play_pause = playPause;
    info.media_restart = restart;
    info.media_stop = stop;
    info.media_get_duration = getDuration;
    info.media_get_time = getTime;
    info.media_set_time = setTime;
    info.media_get_state = getState;
    info.icon_type = OBS_ICON_TYPE_MEDIA;
    obs_register_source(&info);
}
