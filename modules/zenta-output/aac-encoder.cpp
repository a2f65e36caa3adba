// "ffmpeg_aac": AAC through libavcodec's native encoder, planar float in,
// packets in samples of the output's rate with the AudioSpecificConfig as
// extra data.
#include "common.h"

#include <media-io/audio-io.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

#include <cstring>
#include <deque>
#include <vector>

namespace {

// The bitrates offered for stereo and surround AAC, in kbit/s.
const int kBitrates[] = {32, 48, 64, 80, 96, 112, 128, 160, 192, 224, 256, 288, 320};

// The state of one encoder instance. Input is copied into frame, goes through ctx and comes out as
// packets, which may wait in pending. packetData keeps the bytes last handed to libobs alive after
// their AVPacket is freed.
struct AacEncoder {
    obs_encoder_t *encoder = nullptr;
    AVCodecContext *ctx = nullptr;
    AVFrame *frame = nullptr;
    AVPacket *pkt = nullptr;
    int channels = 2;
    std::vector<uint8_t> packetData;
    std::deque<AVPacket *> pending;
};

const char *getName(void *)
{
    return obs_module_text("FFmpegAAC");
}

void destroy(void *data)
{
    // Also used by create() on a half-built instance, where frame and pkt may still be null; the
    // libav free functions accept that. The waiting packets need freeing by hand, because the
    // deque holds bare pointers.
    auto *enc = static_cast<AacEncoder *>(data);
    for (AVPacket *p : enc->pending)
        av_packet_free(&p);
    av_packet_free(&enc->pkt);
    av_frame_free(&enc->frame);
    avcodec_free_context(&enc->ctx);
    delete enc;
}

void *create(obs_data_t *settings, obs_encoder_t *encoder)
{
    const AVCodec *codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (!codec) {
        blog(LOG_ERROR, "[ffmpeg_aac] libavcodec has no AAC encoder");
        return nullptr;
    }
    audio_t *audio = obs_encoder_audio(encoder);
    auto *enc = new AacEncoder;
    enc->encoder = encoder;
    enc->channels = int(audio_output_get_channels(audio));
    enc->ctx = avcodec_alloc_context3(codec);
    // All of these fields must be set before avcodec_open2, which reads them to configure the
    // encoder.
    AVCodecContext *ctx = enc->ctx;
    ctx->sample_rate = int(audio_output_get_sample_rate(audio));
    ctx->sample_fmt = AV_SAMPLE_FMT_FLTP;
    av_channel_layout_default(&ctx->ch_layout, enc->channels);
    // The setting is in kbit/s and libavcodec wants bit/s, so 128 becomes 128000.
    ctx->bit_rate = obs_data_get_int(settings, "bitrate") * 1000;
    // One tick is one sample, so timestamps can pass through encode() without conversion.
    ctx->time_base = AVRational{1, ctx->sample_rate};
    // Asks for the configuration in ctx->extradata, where extraData() picks it up.
    ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    const int ret = avcodec_open2(ctx, codec, nullptr);
    if (ret < 0) {
        blog(LOG_ERROR, "[ffmpeg_aac] could not open the encoder: %s", zenta::avError(ret).c_str());
        destroy(enc);
        return nullptr;
    }
    enc->frame = av_frame_alloc();
    enc->frame->format = AV_SAMPLE_FMT_FLTP;
    // The frame size is known only once the encoder is open. The buffers are allocated for exactly
    // this many samples, so encode() must not be given more.
    enc->frame->nb_samples = ctx->frame_size;
    av_channel_layout_copy(&enc->frame->ch_layout, &ctx->ch_layout);
    enc->frame->sample_rate = ctx->sample_rate;
    if (av_frame_get_buffer(enc->frame, 0) < 0) {
        destroy(enc);
        return nullptr;
    }
    enc->pkt = av_packet_alloc();
    blog(LOG_INFO, "[ffmpeg_aac] %d Hz, %d channels, %lld kb/s", ctx->sample_rate, enc->channels,
         (long long)(ctx->bit_rate / 1000));
    return enc;
}

bool encode(void *data, encoder_frame *in, encoder_packet *packet, bool *received)
{
    auto *enc = static_cast<AacEncoder *>(data);
    // The encoder may still hold a reference to the buffers of the last frame; this gives the
    // frame its own before they are overwritten.
    if (av_frame_make_writable(enc->frame) < 0)
        return false;
    const size_t bytes = size_t(in->frames) * sizeof(float);
    enc->frame->nb_samples = int(in->frames);
    // Planar audio has one buffer per channel, each of bytes length: 1024 samples make 4096 bytes
    // per channel.
    for (int ch = 0; ch < enc->channels; ++ch)
        std::memcpy(enc->frame->data[ch], in->data[ch], bytes);
    enc->frame->pts = in->pts;
    const int ret = avcodec_send_frame(enc->ctx, enc->frame);
    AVPacket *p = nullptr;
    // The result of sending is passed along so that errors from both steps are handled in one
    // place. p may stay null without a failure, as the encoder can take in input before it gives a
    // packet; received then stays false.
    if (!zenta::takeEncodedPacket("[ffmpeg_aac]", enc->ctx, ret, enc->pkt, enc->pending, &p))
        return false;
    *received = false;
    if (p) {
        // The packet is freed a few lines down, so its bytes are copied first. What packet->data
        // points to is valid until the next packet is encoded or the encoder destroyed.
        enc->packetData.assign(p->data, p->data + p->size);
        packet->data = enc->packetData.data();
        packet->size = enc->packetData.size();
        packet->pts = p->pts;
        packet->dts = p->dts;
        packet->type = OBS_ENCODER_AUDIO;
        packet->keyframe = true;
        av_packet_free(&p);
        *received = true;
    }
    return true;
}

size_t frameSize(void *data)
{
    return size_t(static_cast<AacEncoder *>(data)->ctx->frame_size);
}

bool extraData(void *data, uint8_t **extra, size_t *size)
{
    auto *enc = static_cast<AacEncoder *>(data);
    // The caller gets a pointer into ctx, not a copy, so it must not free it or use it after
    // destroy().
    if (enc->ctx->extradata_size <= 0)
        return false;
    *extra = enc->ctx->extradata;
    *size = size_t(enc->ctx->extradata_size);
    return true;
}

void audioInfo(void *, audio_convert_info *info)
{
    // Tells libobs to deliver planar float, the layout that the per-channel copy in encode() and
    // the encoder's sample format depend on.
    info->format = AUDIO_FORMAT_FLOAT_PLANAR;
}

void defaults(obs_data_t *settings)
{
    // In kbit/s, like the list entries; create() does the scaling.
    obs_data_set_default_int(settings, "bitrate", 128);
}

obs_properties_t *properties(void *)
{
    obs_properties_t *props = obs_properties_create();
    obs_property_t *p = obs_properties_add_list(props, "bitrate", obs_module_text("Bitrate"), OBS_COMBO_TYPE_LIST,
                                                OBS_COMBO_FORMAT_INT);
    for (int kbps : kBitrates) {
        char name[16];
        snprintf(name, sizeof(name), "%d", kbps);
        obs_property_list_add_int(p, name, kbps);
    }
    return props;
}

} // namespace

namespace zenta {

void registerAacEncoder()
{
    // Zeroing the structure leaves the callbacks that are not set here null, which marks them as
    // not provided.
    obs_encoder_info info = {};
    info.id = "ffmpeg_aac";
    info.type = OBS_ENCODER_AUDIO;
    info.codec = "aac";
    info.get_name = getName;
    info.create = create;
    info.destroy = destroy;
    info.encode = encode;
    info.get_frame_size = frameSize;
    info.get_defaults = defaults;
    info.get_properties = properties;
    info.get_extra_data = extraData;
    info.get_audio_info = audioInfo;
    obs_register_encoder(&info);
}

} // namespace zenta
