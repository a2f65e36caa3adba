// "obs_x264": H.264 through libavcodec's libx264 wrapper. Frames come in as
// NV12 (or I420) in libobs's time base; packets go out in Annex B with the
// parameter sets as extra data.
//
// Frames are encoded on a thread of the encoder's own. The video hands each
// frame to all its encoders in turn on one thread, and a frame it cannot
// hand over in time is made up for by handing the one before on again
// later: an encoder slower than the frame rate there would hold every other
// one up, and the class's picture would fall ever further behind. Here
// frames wait for the encoder half a second at most (what the video itself
// kept waiting for a busy encoder): when more come while it is still busy,
// the oldest waiting is dropped. Packets the encoder made ahead of libobs
// taking them (one a frame) are time too: while they wait, frames are
// dropped. A studio that cannot keep up loses pictures, not time.
#include "common.h"

#include <media-io/video-io.h>
#include <util/threading.h>


extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

const char *kRateControls[] = {"CBR", "ABR", "VBR", "CRF"};
const char *kPresets[] = {"ultrafast", "superfast", "veryfast", "faster", "fast", "medium", "slow", "slower"};
const char *kProfiles[] = {"", "baseline", "main", "high"};
const char *kTunes[] = {"", "film", "animation", "grain", "stillimage", "psnr", "ssim", "fastdecode", "zerolatency"};

struct X264Encoder {
    obs_encoder_t *encoder = nullptr;
    AVCodecContext *ctx = nullptr;
    AVPacket *pkt = nullptr;         // the worker's
    std::vector<uint8_t> packetData; // data of the packet handed to libobs last
    // Held while the worker encodes, and while the rate is changed.
    std::mutex codecMutex;

    std::thread worker;
    std::mutex workMutex; // guards what follows
    std::condition_variable workWake;
    std::vector<AVFrame *> frames;  // all of them, owned
    std::deque<AVFrame *> waiting;  // copied in, oldest first
    std::vector<AVFrame *> spare;   // neither waiting nor being encoded
    bool keyframeDropped = false;   // asked for in a frame dropped since
    bool stopping = false;
    bool failed = false;
    std::deque<AVPacket *> ready; // encoded, to be handed to libobs
    size_t readyFrames = 2;       // a fifth of a second of them, at most
    // Frames dropped in this run (see droppedFrames).
    std::shared_ptr<std::atomic<uint64_t>> dropped;

    int fpsNum = 30;
    int fpsDen = 1;
    // The video the encoder reads, and the time of the frame it gets next:
    // a callback of ours on that video comes before the encoder's with each
    // frame.
    video_t *video = nullptr;
    std::atomic<uint64_t> frameTs{0};
    // Keyframes asked for, each at the first frame of that time or later.
    std::mutex keyframesMutex;
    std::vector<uint64_t> keyframesWanted;

    // Whether the frame of `ts` is to be a keyframe; takes the requests it
    // serves.
    bool keyframeAt(uint64_t ts)
    {
        std::lock_guard<std::mutex> lock(keyframesMutex);
        const auto served = std::remove_if(keyframesWanted.begin(), keyframesWanted.end(),
                                           [ts](uint64_t from) { return from <= ts; });
        const bool key = served != keyframesWanted.end();
        keyframesWanted.erase(served, keyframesWanted.end());
        return key;
    }
    static void onFrame(void *param, video_data *frame)
    {
        static_cast<X264Encoder *>(param)->frameTs.store(frame->timestamp);
    }
};

// The encoders that exist, by their libobs encoder: libobs hands outputs no
// way to an encoder's own data.
std::mutex liveEncodersMutex;
std::map<obs_encoder_t *, X264Encoder *> liveEncoders;
// The frames each encoder dropped in its current or last run, kept after
// the run for those who ask once it has ended.
std::map<obs_encoder_t *, std::shared_ptr<std::atomic<uint64_t>>> droppedFrames;

// "a=1 b=2" or "a=1:b=2" -> "a=1:b=2" for libx264's parameter parser.
std::string x264Params(const char *opts)
{
    std::string out;
    std::string cur;
    auto flush = [&] {
        if (!cur.empty()) {
            if (!out.empty())
                out += ':';
            out += cur;
            cur.clear();
        }
    };
    for (const char *p = opts ? opts : ""; *p; ++p) {
        if (*p == ' ' || *p == ':' || *p == '\t' || *p == '\n')
            flush();
        else
            cur += *p;
    }
    flush();
    return out;
}

// Settings out of their range are brought into it (with a log line naming
// the setting) rather than handed to libx264, which takes a bitrate of 0 as
// "no rate control" and overflows on huge ones.
constexpr long long kMinBitrate = 50;     // kb/s
constexpr long long kMaxBitrate = 200000; // kb/s
constexpr long long kMaxKeyintSec = 20;

long long clampedInt(obs_data_t *settings, const char *name, long long min, long long max)
{
    const long long value = obs_data_get_int(settings, name);
    if (value >= min && value <= max)
        return value;
    const long long clamped = value < min ? min : max;
    blog(LOG_WARNING, "[obs_x264] %s %lld is out of range [%lld, %lld]; using %lld", name, value, min, max, clamped);
    return clamped;
}

// One of the offered texts, else the fallback (with a log line).
std::string chosenText(obs_data_t *settings, const char *name, const char *const *choices, size_t count,
                       const char *fallback)
{
    const char *value = obs_data_get_string(settings, name);
    for (size_t i = 0; i < count; ++i) {
        if (std::strcmp(value, choices[i]) == 0)
            return value;
    }
    blog(LOG_WARNING, "[obs_x264] unknown %s \"%s\"; using \"%s\"", name, value, fallback);
    return fallback;
}

template <size_t N> std::string chosenText(obs_data_t *settings, const char *name, const char *(&choices)[N], const char *fallback)
{
    return chosenText(settings, name, choices, N, fallback);
}

std::string rateControlOf(obs_data_t *settings)
{
    // An empty rate control is the default CBR, without a warning.
    if (!*obs_data_get_string(settings, "rate_control"))
        return "CBR";
    return chosenText(settings, "rate_control", kRateControls, "CBR");
}

void applyRate(X264Encoder *enc, obs_data_t *settings)
{
    const std::string rc = rateControlOf(settings);
    AVCodecContext *ctx = enc->ctx;
    ctx->bit_rate = 0;
    ctx->rc_max_rate = 0;
    ctx->rc_min_rate = 0;
    ctx->rc_buffer_size = 0;
    if (rc == "CRF") {
        av_opt_set_double(ctx->priv_data, "crf", double(clampedInt(settings, "crf", 0, 51)), 0);
        return;
    }
    const int64_t bitrate = clampedInt(settings, "bitrate", kMinBitrate, kMaxBitrate) * 1000;
    const int64_t bufsize = obs_data_get_bool(settings, "use_bufsize")
                                ? clampedInt(settings, "buffer_size", kMinBitrate, 2 * kMaxBitrate) * 1000
                                : bitrate;
    if (rc == "VBR") {
        ctx->bit_rate = bitrate;
        ctx->rc_max_rate = clampedInt(settings, "max_bitrate", kMinBitrate, 2 * kMaxBitrate) * 1000;
        if (ctx->rc_max_rate < bitrate)
            ctx->rc_max_rate = bitrate;
        ctx->rc_buffer_size = int(bufsize);
    } else if (rc == "ABR") {
        ctx->bit_rate = bitrate;
    } else { // CBR
        ctx->bit_rate = bitrate;
        ctx->rc_max_rate = bitrate;
        ctx->rc_min_rate = bitrate;
        ctx->rc_buffer_size = int(bufsize);
    }
}

const char *getName(void *)
{
    return obs_module_text("x264");
}

void destroy(void *data)
{
    auto *enc = static_cast<X264Encoder *>(data);
    {
        std::lock_guard<std::mutex> lock(liveEncodersMutex);
        liveEncoders.erase(enc->encoder);
    }
    if (enc->video)
        video_output_disconnect(enc->video, &X264Encoder::onFrame, enc);
    if (enc->worker.joinable()) {
        {
            std::lock_guard<std::mutex> lock(enc->workMutex);
            enc->stopping = true;
        }
        enc->workWake.notify_one();
        enc->worker.join();
    }
    if (enc->dropped && enc->dropped->load())
        blog(LOG_INFO, "[obs_x264] '%s': %llu frames dropped: they came while the encoder was still busy",
             obs_encoder_get_name(enc->encoder), (unsigned long long)enc->dropped->load());
    for (AVPacket *p : enc->ready)
        av_packet_free(&p);
    av_packet_free(&enc->pkt);
    for (AVFrame *f : enc->frames)
        av_frame_free(&f);
    avcodec_free_context(&enc->ctx);
    delete enc;
}

// The worker: encodes the frame waiting, whenever there is one.
void work(X264Encoder *enc)
{
    os_set_thread_name("obs_x264: encode");
    std::deque<AVPacket *> encoded;
    for (;;) {
        AVFrame *frame;
        {
            std::unique_lock<std::mutex> lock(enc->workMutex);
            enc->workWake.wait(lock, [enc] { return enc->stopping || !enc->waiting.empty(); });
            if (enc->stopping)
                return;
            frame = enc->waiting.front();
            enc->waiting.pop_front();
        }
        AVPacket *first = nullptr;
        bool ok;
        {
            std::lock_guard<std::mutex> lock(enc->codecMutex);
            const int ret = avcodec_send_frame(enc->ctx, frame);
            ok = zenta::takeEncodedPacket("[obs_x264]", enc->ctx, ret, enc->pkt, encoded, &first);
        }
        std::lock_guard<std::mutex> lock(enc->workMutex);
        enc->spare.push_back(frame);
        if (!ok) {
            enc->failed = true;
            return;
        }
        if (first)
            enc->ready.push_back(first);
        while (!encoded.empty()) {
            enc->ready.push_back(encoded.front());
            encoded.pop_front();
        }
    }
}

void *create(obs_data_t *settings, obs_encoder_t *encoder)
{
    const AVCodec *codec = avcodec_find_encoder_by_name("libx264");
    if (!codec) {
        blog(LOG_ERROR, "[obs_x264] libavcodec has no libx264 encoder");
        return nullptr;
    }
    video_t *video = obs_encoder_video(encoder);
    const video_output_info *voi = video ? video_output_get_info(video) : nullptr;
    const uint32_t width = obs_encoder_get_width(encoder);
    const uint32_t height = obs_encoder_get_height(encoder);
    if (!voi || voi->fps_num == 0 || voi->fps_den == 0 || voi->fps_num > 1000 * voi->fps_den) {
        blog(LOG_ERROR, "[obs_x264] refusing to start: frame rate %u/%u is not usable", voi ? voi->fps_num : 0,
             voi ? voi->fps_den : 0);
        return nullptr;
    }
    if (width < 16 || height < 16 || width > 8192 || height > 8192 || width % 2 || height % 2) {
        blog(LOG_ERROR, "[obs_x264] refusing to start: picture size %ux%u is not usable (even, 16 to 8192)", width,
             height);
        return nullptr;
    }
    auto *enc = new X264Encoder;
    enc->encoder = encoder;
    enc->fpsNum = int(voi->fps_num);
    enc->fpsDen = int(voi->fps_den);
    enc->ctx = avcodec_alloc_context3(codec);
    AVCodecContext *ctx = enc->ctx;
    ctx->width = int(width);
    ctx->height = int(height);
    ctx->time_base = AVRational{enc->fpsDen, enc->fpsNum};
    ctx->framerate = AVRational{enc->fpsNum, enc->fpsDen};
    ctx->pix_fmt = voi->format == VIDEO_FORMAT_I420 ? AV_PIX_FMT_YUV420P : AV_PIX_FMT_NV12;
    ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    ctx->color_range = voi->range == VIDEO_RANGE_FULL ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
    switch (voi->colorspace) {
    case VIDEO_CS_601:
        ctx->colorspace = AVCOL_SPC_SMPTE170M;
        ctx->color_primaries = AVCOL_PRI_SMPTE170M;
        ctx->color_trc = AVCOL_TRC_SMPTE170M;
        break;
    case VIDEO_CS_SRGB:
        ctx->colorspace = AVCOL_SPC_BT709;
        ctx->color_primaries = AVCOL_PRI_BT709;
        ctx->color_trc = AVCOL_TRC_IEC61966_2_1;
        break;
    default:
        ctx->colorspace = AVCOL_SPC_BT709;
        ctx->color_primaries = AVCOL_PRI_BT709;
        ctx->color_trc = AVCOL_TRC_BT709;
        break;
    }

    const int keyintSec = int(clampedInt(settings, "keyint_sec", 0, kMaxKeyintSec));
    if (keyintSec > 0) {
        ctx->gop_size = int((int64_t(keyintSec) * enc->fpsNum + enc->fpsDen - 1) / enc->fpsDen);
    } else {
        ctx->gop_size = 250;
    }
    ctx->keyint_min = 0;

    const std::string preset =
        *obs_data_get_string(settings, "preset") ? chosenText(settings, "preset", kPresets, "veryfast") : "veryfast";
    av_opt_set(ctx->priv_data, "preset", preset.c_str(), 0);
    const std::string profile = chosenText(settings, "profile", kProfiles, "");
    if (!profile.empty())
        av_opt_set(ctx->priv_data, "profile", profile.c_str(), 0);
    const std::string tune = chosenText(settings, "tune", kTunes, "");
    if (!tune.empty())
        av_opt_set(ctx->priv_data, "tune", tune.c_str(), 0);
    applyRate(enc, settings);
    std::string params = x264Params(obs_data_get_string(settings, "x264opts"));
    const std::string rateControl = rateControlOf(settings);
    if (rateControl == "CBR")
        av_opt_set(ctx->priv_data, "nal-hrd", "cbr", 0);
    if (!params.empty())
        av_opt_set(ctx->priv_data, "x264-params", params.c_str(), 0);
    // A keyframe asked for is an IDR: a file or stream can start at it.
    av_opt_set(ctx->priv_data, "forced-idr", "1", 0);

    const int ret = avcodec_open2(ctx, codec, nullptr);
    if (ret < 0) {
        blog(LOG_ERROR, "[obs_x264] could not open the encoder: %s", zenta::avError(ret).c_str());
        destroy(enc);
        return nullptr;
    }
    enc->readyFrames = size_t(std::max(2, enc->fpsNum / enc->fpsDen / 5));
    // Half a second of frames waiting, and the one being encoded.
    const int waitingFrames = std::max(2, (enc->fpsNum / enc->fpsDen + 1) / 2);
    for (int i = 0; i < waitingFrames + 1; ++i) {
        AVFrame *f = av_frame_alloc();
        if (f) {
            enc->frames.push_back(f);
            f->format = ctx->pix_fmt;
            f->width = ctx->width;
            f->height = ctx->height;
        }
        if (!f || av_frame_get_buffer(f, 0) < 0) {
            blog(LOG_ERROR, "[obs_x264] no memory for %dx%d frames", ctx->width, ctx->height);
            destroy(enc);
            return nullptr;
        }
        enc->spare.push_back(f);
    }
    enc->pkt = av_packet_alloc();
    enc->worker = std::thread(work, enc);
    blog(LOG_INFO,
         "[obs_x264] %dx%d %d/%d fps, rate control %s, bitrate %lld kb/s, keyframe every %d frames, preset %s, profile "
         "%s, tune %s, options '%s'",
         ctx->width, ctx->height, enc->fpsNum, enc->fpsDen, rateControl.c_str(), (long long)(ctx->bit_rate / 1000),
         ctx->gop_size, preset.c_str(), profile.empty() ? "(default)" : profile.c_str(),
         tune.empty() ? "(none)" : tune.c_str(), params.c_str());
    // Connected before libobs connects the encoder, so that each frame's
    // time is known when the encoder gets it.
    if (video_output_connect(video, nullptr, &X264Encoder::onFrame, enc))
        enc->video = video;
    std::lock_guard<std::mutex> lock(liveEncodersMutex);
    liveEncoders[encoder] = enc;
    enc->dropped = droppedFrames[encoder] = std::make_shared<std::atomic<uint64_t>>(0);
    return enc;
}

void handOut(X264Encoder *enc, AVPacket *p, encoder_packet *packet)
{
    enc->packetData.assign(p->data, p->data + p->size);
    packet->data = enc->packetData.data();
    packet->size = enc->packetData.size();
    packet->pts = p->pts;
    packet->dts = p->dts;
    packet->type = OBS_ENCODER_VIDEO;
    packet->keyframe = (p->flags & AV_PKT_FLAG_KEY) != 0;
    packet->priority = packet->keyframe ? 3 : 2; // highest, high
}

// libobs's video thread: the frame copied for the worker, and a packet the
// worker made handed out. libobs takes one packet a frame: packets that
// wait beyond that are time the stream trails by, so while more than a
// fifth of a second of them wait after the one handed out (a little, for a
// worker that is late once), the frame that comes is let go instead.
bool encode(void *data, encoder_frame *in, encoder_packet *packet, bool *received)
{
    auto *enc = static_cast<X264Encoder *>(data);
    // Without the frame's time (no callback) every request is for this one.
    bool keyframe = enc->keyframeAt(enc->video ? enc->frameTs.load() : UINT64_MAX);
    AVFrame *f = nullptr;
    AVPacket *p = nullptr;
    {
        std::lock_guard<std::mutex> lock(enc->workMutex);
        if (enc->failed)
            return false;
        if (!enc->ready.empty()) {
            p = enc->ready.front();
            enc->ready.pop_front();
        }
        if (enc->ready.size() > enc->readyFrames) {
            ++*enc->dropped;
            enc->keyframeDropped = enc->keyframeDropped || keyframe;
        } else {
            if (!enc->spare.empty()) {
                f = enc->spare.back();
                enc->spare.pop_back();
            } else {
                // The encoder is behind: the oldest frame waiting goes.
                f = enc->waiting.front();
                enc->waiting.pop_front();
                ++*enc->dropped;
                enc->keyframeDropped = enc->keyframeDropped || f->pict_type == AV_PICTURE_TYPE_I;
            }
            keyframe = keyframe || enc->keyframeDropped;
            enc->keyframeDropped = false;
        }
    }
    // The encoder may still hold a reference to this buffer.
    const bool copied = f && av_frame_make_writable(f) >= 0;
    if (copied) {
        const uint8_t *src[4] = {in->data[0], in->data[1], in->data[2], nullptr};
        const int srcLinesize[4] = {int(in->linesize[0]), int(in->linesize[1]), int(in->linesize[2]), 0};
        av_image_copy(f->data, f->linesize, src, srcLinesize, AVPixelFormat(f->format), f->width, f->height);
        f->pts = in->pts;
        f->pict_type = keyframe ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    }
    // No frame taken: this one was let go for the packets waiting.
    if (f) {
        {
            std::lock_guard<std::mutex> lock(enc->workMutex);
            if (copied)
                enc->waiting.push_back(f);
            else
                enc->spare.push_back(f);
        }
        if (!copied) {
            av_packet_free(&p);
            return false;
        }
        enc->workWake.notify_one();
    }
    *received = false;
    if (p) {
        handOut(enc, p, packet);
        av_packet_free(&p);
        *received = true;
    }
    return true;
}

bool update(void *data, obs_data_t *settings)
{
    // A running encoder takes a new bitrate (libx264 reconfigures itself on
    // the next frame); other settings apply at the next start.
    auto *enc = static_cast<X264Encoder *>(data);
    std::lock_guard<std::mutex> lock(enc->codecMutex);
    applyRate(enc, settings);
    return true;
}

bool extraData(void *data, uint8_t **extra, size_t *size)
{
    auto *enc = static_cast<X264Encoder *>(data);
    if (!enc->ctx || enc->ctx->extradata_size <= 0)
        return false;
    *extra = enc->ctx->extradata;
    *size = size_t(enc->ctx->extradata_size);
    return true;
}

void videoInfo(void *, video_scale_info *info)
{
    if (info->format != VIDEO_FORMAT_NV12 && info->format != VIDEO_FORMAT_I420)
        info->format = VIDEO_FORMAT_NV12;
}

void defaults(obs_data_t *settings)
{
    obs_data_set_default_int(settings, "bitrate", 2500);
    obs_data_set_default_bool(settings, "use_bufsize", false);
    obs_data_set_default_int(settings, "buffer_size", 2500);
    obs_data_set_default_int(settings, "max_bitrate", 5000);
    obs_data_set_default_int(settings, "keyint_sec", 0);
    obs_data_set_default_int(settings, "crf", 23);
    obs_data_set_default_string(settings, "rate_control", "CBR");
    obs_data_set_default_string(settings, "preset", "veryfast");
    obs_data_set_default_string(settings, "profile", "");
    obs_data_set_default_string(settings, "tune", "");
    obs_data_set_default_string(settings, "x264opts", "");
}

obs_properties_t *properties(void *)
{
    obs_properties_t *props = obs_properties_create();
    obs_property_t *p = obs_properties_add_list(props, "rate_control", obs_module_text("RateControl"),
                                                OBS_COMBO_TYPE_LIST, OBS_COMBO_FORMAT_STRING);
    for (const char *rc : kRateControls)
        obs_property_list_add_string(p, rc, rc);
    p = obs_properties_add_int(props, "bitrate", obs_module_text("Bitrate"), 50, 10000000, 50);
    obs_property_int_set_suffix(p, " Kbps");
    obs_properties_add_bool(props, "use_bufsize", obs_module_text("CustomBufsize"));
    p = obs_properties_add_int(props, "buffer_size", obs_module_text("BufferSize"), 0, 10000000, 1);
    obs_property_int_set_suffix(p, " Kbps");
    p = obs_properties_add_int(props, "max_bitrate", obs_module_text("MaxBitrate"), 50, 10000000, 50);
    obs_property_int_set_suffix(p, " Kbps");
    obs_properties_add_int(props, "crf", "CRF", 0, 51, 1);
    p = obs_properties_add_int(props, "keyint_sec", obs_module_text("KeyframeIntervalSec"), 0, 20, 1);
    obs_property_int_set_suffix(p, " s");
    p = obs_properties_add_list(props, "preset", obs_module_text("CPUPreset"), OBS_COMBO_TYPE_LIST,
                                OBS_COMBO_FORMAT_STRING);
    for (const char *v : kPresets)
        obs_property_list_add_string(p, v, v);
    p = obs_properties_add_list(props, "profile", obs_module_text("Profile"), OBS_COMBO_TYPE_LIST,
                                OBS_COMBO_FORMAT_STRING);
    for (const char *v : kProfiles)
        obs_property_list_add_string(p, *v ? v : obs_module_text("None"), v);
    p = obs_properties_add_list(props, "tune", obs_module_text("Tune"), OBS_COMBO_TYPE_LIST, OBS_COMBO_FORMAT_STRING);
    for (const char *v : kTunes)
        obs_property_list_add_string(p, *v ? v : obs_module_text("None"), v);
    obs_properties_add_text(props, "x264opts", obs_module_text("EncoderOptions"), OBS_TEXT_DEFAULT);
    return props;
}

} // namespace

namespace zenta {

void requestKeyframe(obs_encoder_t *encoder, uint64_t timeNs)
{
    if (!encoder || strcmp(obs_encoder_get_id(encoder), "obs_x264") != 0)
        return;
    std::lock_guard<std::mutex> lock(liveEncodersMutex);
    const auto found = liveEncoders.find(encoder);
    if (found == liveEncoders.end())
        return;
    X264Encoder *enc = found->second;
    std::lock_guard<std::mutex> wanted(enc->keyframesMutex);
    enc->keyframesWanted.push_back(timeNs);
}

void registerX264Encoder()
{
    // The frames an encoder dropped in its current or last run (see the
    // top of this file): pictures that reached none of its outputs, beside
    // those libobs counts.
    proc_handler_add(obs_get_proc_handler(), "void obs_x264_dropped_frames(in ptr encoder, out int frames)",
                     [](void *, calldata_t *cd) {
                         auto *encoder = static_cast<obs_encoder_t *>(calldata_ptr(cd, "encoder"));
                         std::lock_guard<std::mutex> lock(liveEncodersMutex);
                         const auto found = droppedFrames.find(encoder);
                         calldata_set_int(cd, "frames",
                                          found == droppedFrames.end() ? 0 : (long long)found->second->load());
                     },
                     nullptr);
    obs_encoder_info info = {};
    info.id = "obs_x264";
    info.type = OBS_ENCODER_VIDEO;
    info.codec = "h264";
    info.get_name = getName;
    info.create = create;
    info.destroy = destroy;
    info.encode = encode;
    info.update = update;
    info.get_defaults = defaults;
    info.get_properties = properties;
    info.get_extra_data = extraData;
    info.get_video_info = videoInfo;
    info.caps = OBS_ENCODER_CAP_DYN_BITRATE;
    obs_register_encoder(&info);
}

} // namespace zenta
