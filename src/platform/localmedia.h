#pragma once

// A local media file as FFmpeg reads it: through the descriptor that
// regularfile.h checked, and nothing else. Some kinds of file only name
// others (a playlist, a concatenation list, a manifest, a session
// description): their demuxers would open what they name by its path,
// around the checked descriptor (a FIFO there blocks the open for good, a
// link to a device reads without end). Here every such open is refused,
// whatever the demuxer, so those files do not play. Header-only: the media
// source and the studio's check of a class's files share it (both link
// FFmpeg).

#include "regularfile.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

#include <atomic>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace localmedia {

class Input {
public:
    Input() = default;
    Input(const Input &) = delete;
    Input &operator=(const Input &) = delete;
    ~Input() { close(); }

    // Opens the local file `path` and reads its header; `abort`, when set,
    // ends a read under way. False with the reason in `error` (for logs)
    // and the file's verdict in verdict() (Ok when the file is a regular
    // one that FFmpeg cannot play on its own).
    bool open(const char *path, const std::atomic<bool> *abort, std::string &error)
    {
        close();
        file_ = regularfile::File(path, -1);
        if (!file_.ok()) {
            error = regularfile::describe(file_.verdict());
            return false;
        }
        abort_ = abort;
        constexpr int bufferBytes = 1 << 16;
        auto *buffer = static_cast<unsigned char *>(av_malloc(bufferBytes));
        pb_ = buffer ? avio_alloc_context(buffer, bufferBytes, 0, this, &Input::read, nullptr, &Input::seek) : nullptr;
        fmt_ = pb_ ? avformat_alloc_context() : nullptr;
        if (!fmt_) {
            if (!pb_)
                av_free(buffer);
            close();
            error = "out of memory";
            return false;
        }
        fmt_->pb = pb_;
        fmt_->flags |= AVFMT_FLAG_CUSTOM_IO;
        // No other file by its name: neither through the demuxer's own
        // opening nor through a protocol (a nested input takes the list).
        fmt_->io_open = [](AVFormatContext *, AVIOContext **, const char *, int, AVDictionary **) {
            return AVERROR(EPERM);
        };
        fmt_->interrupt_callback.callback = [](void *p) -> int { return static_cast<Input *>(p)->aborted() ? 1 : 0; };
        fmt_->interrupt_callback.opaque = this;
        AVDictionary *opts = nullptr;
        av_dict_set(&opts, "protocol_whitelist", "", 0);
        const int r = avformat_open_input(&fmt_, "", nullptr, &opts);
        av_dict_free(&opts);
        if (r < 0) {
            char text[AV_ERROR_MAX_STRING_SIZE] = {};
            av_strerror(r, text, sizeof text);
            error = std::string(text) + " (a local file plays on its own: files it names are not opened)";
            fmt_ = nullptr; // freed by FFmpeg
            close();
            return false;
        }
        return true;
    }

    AVFormatContext *format() const { return fmt_; }
    regularfile::Verdict verdict() const { return file_.verdict(); }

    void close()
    {
        if (fmt_)
            avformat_close_input(&fmt_);
        if (pb_) {
            av_freep(&pb_->buffer);
            avio_context_free(&pb_);
        }
        file_.close();
        abort_ = nullptr;
    }

private:
    bool aborted() const { return abort_ && abort_->load(); }

    static int read(void *opaque, uint8_t *buffer, int size)
    {
        auto *self = static_cast<Input *>(opaque);
        for (;;) {
            if (self->aborted())
                return AVERROR_EXIT;
            const ssize_t got = ::read(self->file_.fd(), buffer, size_t(size));
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0)
                return AVERROR(errno);
            return got == 0 ? AVERROR_EOF : int(got);
        }
    }

    static int64_t seek(void *opaque, int64_t offset, int whence)
    {
        auto *self = static_cast<Input *>(opaque);
        if (whence & AVSEEK_SIZE) {
            struct stat st {};
            return ::fstat(self->file_.fd(), &st) == 0 ? int64_t(st.st_size) : AVERROR(errno);
        }
        const off_t at = ::lseek(self->file_.fd(), off_t(offset), whence & ~AVSEEK_FORCE);
        return at < 0 ? AVERROR(errno) : int64_t(at);
    }

    regularfile::File file_;
    AVIOContext *pb_ = nullptr;
    AVFormatContext *fmt_ = nullptr;
    const std::atomic<bool> *abort_ = nullptr;
};

// Whether a local media file plays on its own: a regular file whose header
// FFmpeg reads without opening anything else. For telling the teacher.
inline regularfile::Verdict check(const char *path)
{
    Input input;
    std::string error;
    if (input.open(path, nullptr, error))
        return regularfile::Verdict::Ok;
    return input.verdict() == regularfile::Verdict::Ok ? regularfile::Verdict::Unreadable : input.verdict();
}

} // namespace localmedia
