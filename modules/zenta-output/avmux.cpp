/*
 * Writes encoded H.264 and AAC packets into a container through libavformat. connect() may open
 * the I/O ahead of time; open() then builds the streams and writes the header, write() takes the
 * packets one by one, and finish() adds the trailer, while abort() leaves it out. A non-null ctx_
 * means that a container is open, and close() is the shared teardown after which the object can be
 * opened again. The option dictionaries given to connect() and open() are used up, whether the
 * call succeeds or fails.
 */
#include "avmux.h"

#include "common.h"

#include <media-io/audio-io.h>
#include <media-io/video-io.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mem.h>
}

#include <cstring>

namespace zenta {

namespace {

bool copyExtradata(AVCodecParameters *par, obs_encoder_t *encoder)
{
    uint8_t *extra = nullptr;
    size_t size = 0;
    if (!obs_encoder_get_extra_data(encoder, &extra, &size) || !extra || size == 0)
        return false;
    // libavformat frees extradata with its own allocator, so it must come from av_mallocz. The
    // zeroed padding is needed because libav's bit readers may read past the end.
    par->extradata = static_cast<uint8_t *>(av_mallocz(size + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!par->extradata)
        return false;
    std::memcpy(par->extradata, extra, size);
    par->extradata_size = int(size);
    return true;
}

} // namespace

AvMuxer::~AvMuxer()
{
    close();
}

bool AvMuxer::connect(const std::string &url, AVDictionary **ioOptions, const AVIOInterruptCB *interrupt,
                      std::string &error)
{
    // A connection made earlier and never taken over by open() is dropped first.
    if (preopened_)
        avio_closep(&preopened_);
    // avio_open2 leaves the options it did not recognise in the dictionary, so it has to be freed
    // after success too.
    const int ret = avio_open2(&preopened_, url.c_str(), AVIO_FLAG_WRITE, interrupt, ioOptions);
    if (ioOptions)
        av_dict_free(ioOptions);
    connectError_ = ret < 0 ? ret : 0;
    if (ret < 0) {
        error = avError(ret);
        preopened_ = nullptr;
        return false;
    }
    return true;
}

void AvMuxer::close()
{
    if (preopened_)
        avio_closep(&preopened_);
    if (!ctx_)
        return;
    // Formats with AVFMT_NOFILE handle their own I/O, so pb is not closed for them. For the others
    // this must come before the context is freed, as avformat_free_context does not close pb.
    if (ctx_->pb && !(ctx_->oformat->flags & AVFMT_NOFILE))
        avio_closep(&ctx_->pb);
    avformat_free_context(ctx_);
    ctx_ = nullptr;
    // The streams were owned by the context and are gone with it, so these pointers must not
    // outlive it.
    video_ = nullptr;
    for (auto &a : audio_)
        a = nullptr;
}

bool AvMuxer::open(obs_output_t *output, const char *format, const std::string &url, AVDictionary **formatOptions,
                   AVDictionary **ioOptions, const AVIOInterruptCB *interrupt, std::string &error)
{
    // close() would also shut the connection that connect() has just made, so it is set aside
    // while the old container is torn down.
    AVIOContext *pre = preopened_;
    preopened_ = nullptr;
    close();
    preopened_ = pre;
    bytes_ = 0;
    const AVOutputFormat *ofmt = av_guess_format(format, nullptr, nullptr);
    if (!ofmt) {
        error = std::string("the container '") + format + "' is not available";
        av_dict_free(formatOptions);
        if (ioOptions)
            av_dict_free(ioOptions);
        return false;
    }
    if (avformat_alloc_output_context2(&ctx_, ofmt, nullptr, nullptr) < 0 || !ctx_) {
        error = "out of memory";
        av_dict_free(formatOptions);
        if (ioOptions)
            av_dict_free(ioOptions);
        return false;
    }
    // Lets the caller break off blocking I/O inside libavformat, such as a stalled network write.
    if (interrupt)
        ctx_->interrupt_callback = *interrupt;

    obs_encoder_t *venc = obs_output_get_video_encoder(output);
    if (venc) {
        video_ = avformat_new_stream(ctx_, nullptr);
        AVCodecParameters *par = video_->codecpar;
        par->codec_type = AVMEDIA_TYPE_VIDEO;
        par->codec_id = AV_CODEC_ID_H264;
        par->width = int(obs_encoder_get_width(venc));
        par->height = int(obs_encoder_get_height(venc));
        par->format = AV_PIX_FMT_YUV420P;
        const video_output_info *voi = video_output_get_info(obs_encoder_video(venc));
        // One tick per frame: at 30000/1001 frames a second the time base is 1001/30000. It is
        // only a request; avformat_write_header may choose another, which is why write() converts
        // to the stream's final value.
        video_->time_base = AVRational{int(voi->fps_den), int(voi->fps_num)};
        video_->avg_frame_rate = AVRational{int(voi->fps_num), int(voi->fps_den)};
        par->color_range = voi->range == VIDEO_RANGE_FULL ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
        if (!copyExtradata(par, venc)) {
            error = "the video encoder gave no parameter sets";
            close();
            av_dict_free(formatOptions);
            if (ioOptions)
                av_dict_free(ioOptions);
            return false;
        }
    }
    // The slot number is the audio track, not the stream index. With video and tracks 0 and 2 in
    // use, the streams are 0, 1 and 2, but the last one is found under audio_[2].
    for (size_t i = 0; i < MAX_AUDIO_MIXES; ++i) {
        obs_encoder_t *aenc = obs_output_get_audio_encoder(output, i);
        if (!aenc)
            continue;
        AVStream *st = avformat_new_stream(ctx_, nullptr);
        AVCodecParameters *par = st->codecpar;
        par->codec_type = AVMEDIA_TYPE_AUDIO;
        par->codec_id = AV_CODEC_ID_AAC;
        par->sample_rate = int(obs_encoder_get_sample_rate(aenc));
        av_channel_layout_default(&par->ch_layout, int(audio_output_get_channels(obs_encoder_audio(aenc))));
        par->frame_size = int(obs_encoder_get_frame_size(aenc));
        par->format = AV_SAMPLE_FMT_FLTP;
        st->time_base = AVRational{1, par->sample_rate};
        if (!copyExtradata(par, aenc)) {
            error = "the audio encoder gave no configuration";
            close();
            av_dict_free(formatOptions);
            if (ioOptions)
                av_dict_free(ioOptions);
            return false;
        }
        audio_[i] = st;
    }

    // Ownership passes to the context, and clearing preopened_ keeps close() from closing the same
    // connection twice.
    if (preopened_) {
        ctx_->pb = preopened_;
        preopened_ = nullptr;
    } else if (!(ofmt->flags & AVFMT_NOFILE)) {
        const int ret = avio_open2(&ctx_->pb, url.c_str(), AVIO_FLAG_WRITE, interrupt, ioOptions);
        if (ioOptions)
            av_dict_free(ioOptions);
        if (ret < 0) {
            error = avError(ret);
            close();
            av_dict_free(formatOptions);
            return false;
        }
    }
    if (ioOptions)
        av_dict_free(ioOptions);
    // The format options can only be applied here. Streams cannot be added by this class
    // afterwards, so all of them are set up above.
    const int ret = avformat_write_header(ctx_, formatOptions);
    av_dict_free(formatOptions);
    if (ret < 0) {
        error = avError(ret);
        close();
        return false;
    }
    // Sends the header out now instead of leaving it in the buffer until packets fill it.
    avio_flush(ctx_->pb);
    return true;
}

bool AvMuxer::write(const encoder_packet *packet, std::string &error)
{
    if (!ctx_)
        return false;
    AVStream *st = nullptr;
    if (packet->type == OBS_ENCODER_VIDEO)
        st = video_;
    else if (packet->track_idx < MAX_AUDIO_MIXES)
        st = audio_[packet->track_idx];
    if (!st)
        return true; // a track this file does not carry

    // The packet only points at the caller's bytes, which must stay valid during the call;
    // av_packet_free leaves them alone.
    AVPacket *pkt = av_packet_alloc();
    pkt->data = packet->data;
    pkt->size = int(packet->size);
    const AVRational tb{packet->timebase_num, packet->timebase_den};
    // Converts from the encoder's ticks to the stream's: 3 at 1/30 becomes 9000 at 1/90000.
    // PASS_MINMAX lets the special value for a missing timestamp through unchanged.
    pkt->pts = av_rescale_q_rnd(packet->pts, tb, st->time_base, AVRounding(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX));
    pkt->dts = av_rescale_q_rnd(packet->dts, tb, st->time_base, AVRounding(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX));
    if (packet->type == OBS_ENCODER_VIDEO)
        pkt->duration = av_rescale_q(1, AVRational{st->avg_frame_rate.den, st->avg_frame_rate.num}, st->time_base);
    pkt->stream_index = st->index;
    if (packet->keyframe)
        pkt->flags |= AV_PKT_FLAG_KEY;
    // av_write_frame does not reorder between streams, so packets have to arrive already
    // interleaved.
    const int ret = av_write_frame(ctx_, pkt);
    av_packet_free(&pkt);
    if (ret < 0) {
        error = avError(ret);
        return false;
    }
    // Counts the payload only, without what the container adds.
    bytes_ += packet->size;
    if (flushEachPacket_ && ctx_->pb)
        avio_flush(ctx_->pb);
    // Output is buffered, so a failed write can show up here although av_write_frame succeeded.
    if (ctx_->pb && ctx_->pb->error < 0) {
        error = avError(ctx_->pb->error);
        return false;
    }
    return true;
}

bool AvMuxer::finish(std::string &error)
{
    // With nothing open there is nothing to complete, which counts as success.
    if (!ctx_)
        return true;
    bool ok = true;
    int ret = av_write_trailer(ctx_);
    if (ret < 0) {
        error = avError(ret);
        ok = false;
    }
    if (ctx_->pb && !(ctx_->oformat->flags & AVFMT_NOFILE)) {
        // The trailer may still be in the buffer, so errors can be judged only after this flush.
        // An earlier trailer error keeps its message.
        avio_flush(ctx_->pb);
        if (ctx_->pb->error < 0 && ok) {
            error = avError(ctx_->pb->error);
            ok = false;
        }
    }
    close();
    return ok;
}

void AvMuxer::abort()
{
    // Without a trailer, a container that stores its index there remains incomplete. A connection
    // still waiting from connect() is closed as well.
    close();
}

} // namespace zenta
