#include "common.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
}

#include <cctype>

namespace zenta {

std::string urlScheme(const std::string &url)
{
    const auto pos = url.find("://");
    if (pos == std::string::npos || pos == 0)
        return {};
    std::string scheme = url.substr(0, pos);
    for (char &c : scheme) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
            return {};
        c = char(std::tolower(static_cast<unsigned char>(c)));
    }
    return scheme;
}

const char *containerForPath(const std::string &path)
{
    const auto slash = path.find_last_of('/');
    const auto dot = path.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return nullptr;
    std::string ext = path.substr(dot + 1);
    for (char &c : ext)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    if (ext == "mp4" || ext == "m4v")
        return "mp4";
    if (ext == "mov")
        return "mov";
    if (ext == "mkv")
        return "matroska";
    if (ext == "flv")
        return "flv";
    if (ext == "ts")
        return "mpegts";
    return nullptr;
}

std::string avError(int code)
{
    char buf[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, buf, sizeof(buf));
    return buf;
}

bool takeEncodedPacket(const char *logTag, AVCodecContext *ctx, int sendRet, AVPacket *scratch,
                       std::deque<AVPacket *> &pending, AVPacket **out)
{
    if (sendRet < 0) {
        blog(LOG_ERROR, "%s encoding failed: %s", logTag, avError(sendRet).c_str());
        return false;
    }
    for (;;) {
        const int ret = avcodec_receive_packet(ctx, scratch);
        if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF)
            break;
        if (ret < 0) {
            blog(LOG_ERROR, "%s encoding failed: %s", logTag, avError(ret).c_str());
            return false;
        }
        pending.push_back(av_packet_clone(scratch));
        av_packet_unref(scratch);
    }
    *out = nullptr;
    if (!pending.empty()) {
        *out = pending.front();
        pending.pop_front();
    }
    return true;
}

} // namespace zenta
