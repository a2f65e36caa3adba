/*
 * Serves oversized HTTP answers from plain sockets and threads. listen() opens a loopback port and
 * starts one accepting thread, which gives each connection a thread of its own; that thread reads
 * the request, sends a redirect or a body shaped by the kind, and closes. The threads share atomic
 * counters and a stop flag, and the mutex guards the list of answer threads. A pipe wakes the
 * accepting thread at shutdown, while answer threads notice the flag between polls of 200 ms.
 */
#include "BigAnswerServer.h"

#include <QList>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

// `size` zero bytes as one gzip member.
QByteArray gzipOfZeros(qint64 size)
{
    // Adding 16 to the window bits makes zlib write a gzip wrapper, which "Content-Encoding: gzip"
    // calls for. If the setup fails, the empty result later makes listen() return false.
    z_stream stream = {};
    if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK)
        return {};
    // One block of 1 MiB is fed again and again, so the input never has to exist in memory at full
    // size.
    static const std::vector<unsigned char> zeros(1 << 20, 0);
    std::vector<unsigned char> out(1 << 16);
    QByteArray result;
    qint64 left = size;
    int flush = Z_NO_FLUSH;
    do {
        const qint64 step = std::min<qint64>(left, qint64(zeros.size()));
        stream.next_in = const_cast<unsigned char *>(zeros.data());
        stream.avail_in = uInt(step);
        left -= step;
        // The last step carries Z_FINISH: 2.5 MiB go in as 1, 1 and 0.5 MiB, the third one
        // finishing. A size of 0 finishes at once with an empty step.
        flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
        // A completely filled output buffer may mean that more is pending, so deflate runs again
        // until it leaves room.
        do {
            stream.next_out = out.data();
            stream.avail_out = uInt(out.size());
            deflate(&stream, flush);
            result.append(reinterpret_cast<const char *>(out.data()), int(out.size() - stream.avail_out));
        } while (stream.avail_out == 0);
    } while (flush != Z_FINISH);
    deflateEnd(&stream);
    return result;
}

} // namespace

// The compressed body is built here, before any thread exists, and is just read afterwards, so the
// answer threads need no lock for it.
BigAnswerServer::BigAnswerServer(Kind kind, qint64 size) : kind_(kind), size_(size)
{
    if (kind_ == Kind::Compressed)
        gzip_ = gzipOfZeros(size_);
}

// The order matters: the accepting thread ends first, so that no answer thread can be added, then
// the answers are joined, as they use this object's members. The descriptors are closed last, when
// no thread polls them any more.
BigAnswerServer::~BigAnswerServer()
{
    stopping_ = true;
    if (wake_[1] >= 0) {
        // The accepting thread polls without a timeout, so the flag alone would not wake it.
        const char byte = 0;
        (void)!::write(wake_[1], &byte, 1);
    }
    if (acceptor_.joinable())
        acceptor_.join();
    std::vector<std::thread> answers;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        answers.swap(answers_);
    }
    for (std::thread &t : answers)
        t.join();
    for (int fd : {listener_, wake_[0], wake_[1]})
        if (fd >= 0)
            ::close(fd);
}

QString BigAnswerServer::base() const
{
    return QStringLiteral("http://127.0.0.1:%1/").arg(port_);
}

// On failure, descriptors already opened stay in the members for the destructor to close. Once
// this returns true, a client can connect even if the thread has not run yet, because the kernel
// queues the connection.
bool BigAnswerServer::listen()
{
    if (kind_ == Kind::Compressed && gzip_.isEmpty())
        return false;
    if (::pipe(wake_) != 0)
        return false;
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0)
        return false;
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free one; getsockname() below finds out which.
    address.sin_port = 0;
    if (::bind(listener_, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0 ||
        ::listen(listener_, 16) != 0)
        return false;
    socklen_t length = sizeof(address);
    if (::getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        return false;
    port_ = ntohs(address.sin_port);
    // Started last, because the loop reads listener_ and wake_ without a lock.
    acceptor_ = std::thread([this] { acceptLoop(); });
    return true;
}

void BigAnswerServer::acceptLoop()
{
    while (!stopping_) {
        pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        // An interrupted poll leaves both revents at their initial 0, so the loop simply comes
        // round again.
        if (::poll(fds, 2, -1) < 0 && errno != EINTR)
            return;
        if (stopping_ || fds[1].revents)
            return;
        if (!(fds[0].revents & POLLIN))
            continue;
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            continue;
        // Counted before the answer starts, and finished_ after the close, so idle() stays false
        // in between. Connections are what is counted: a client that follows a redirect makes two.
        ++requests_;
        std::lock_guard<std::mutex> lock(mutex_);
        answers_.emplace_back([this, client] {
            answer(client);
            ::close(client);
            ++finished_;
        });
    }
}

// Returns true once all bytes are handed to the kernel, false when the server is stopping or the
// connection broke.
bool BigAnswerServer::sendAll(int client, const char *data, size_t size)
{
    while (size > 0) {
        if (stopping_)
            return false;
        pollfd fd = {client, POLLOUT, 0};
        // Wakes now and then to see whether the test is ending.
        if (::poll(&fd, 1, 200) <= 0)
            continue;
        // MSG_NOSIGNAL turns a send to a closed connection into an error; otherwise SIGPIPE could
        // end the whole test process. A partial send is carried on from where it stopped.
        const ssize_t n = ::send(client, data, size, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            return false;
        }
        data += n;
        size -= size_t(n);
    }
    return true;
}

void BigAnswerServer::answer(int client)
{
    // The request's head, and a posted body as far as it declares one.
    QByteArray request;
    char buffer[4096];
    while (!request.contains("\r\n\r\n")) {
        pollfd fd = {client, POLLIN, 0};
        if (stopping_)
            return;
        if (::poll(&fd, 1, 200) <= 0)
            continue;
        const ssize_t n = ::recv(client, buffer, sizeof(buffer), 0);
        if (n <= 0)
            return;
        request.append(buffer, int(n));
    }
    // The 4 steps over the blank line's "\r\n\r\n", so headEnd is where a body begins.
    const int headEnd = request.indexOf("\r\n\r\n") + 4;
    qint64 bodyLeft = 0;
    for (const QByteArray &line : request.left(headEnd).split('\n'))
        if (line.toLower().startsWith("content-length:"))
            bodyLeft = line.mid(15).trimmed().toLongLong();
    // Part of the body may have arrived with the head: with a head of 100 bytes, 130 received and
    // a declared length of 50, 20 are left. They are read because closing a socket with unread
    // input can reset the connection before the client has the answer.
    bodyLeft -= request.size() - headEnd;
    while (bodyLeft > 0 && !stopping_) {
        const ssize_t n = ::recv(client, buffer, sizeof(buffer), 0);
        if (n <= 0)
            return;
        bodyLeft -= n;
    }

    // A request for "/redirect..." is sent on to the same path without it.
    const QByteArray path = request.left(request.indexOf("\r\n")).split(' ').value(1);
    // "/redirect" has 9 characters, so "/redirect/x" leads to "/x". Nothing is added to sent_ for
    // this answer.
    if (path.startsWith("/redirect")) {
        const QByteArray redirect = "HTTP/1.1 302 Found\r\nLocation: " + path.mid(9) +
                                    "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        sendAll(client, redirect.constData(), size_t(redirect.size()));
        return;
    }

    // A web page takes it for a download.
    QByteArray head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                      "Content-Disposition: attachment; filename=\"answer.png\"\r\n";
    switch (kind_) {
    case Kind::Declared:
        head += "Content-Length: " + QByteArray::number(size_) + "\r\n";
        break;
    case Kind::Undeclared:
        head += "Connection: close\r\n";
        break;
    case Kind::Endless:
        head += "Transfer-Encoding: chunked\r\n";
        break;
    case Kind::Compressed:
        head += "Content-Encoding: gzip\r\nContent-Length: " + QByteArray::number(gzip_.size()) + "\r\n";
        break;
    }
    head += "\r\n";
    if (!sendAll(client, head.constData(), size_t(head.size())))
        return;

    // Here sent_ counts compressed bytes, and just when the whole body went out.
    if (kind_ == Kind::Compressed) {
        if (sendAll(client, gzip_.constData(), size_t(gzip_.size())))
            sent_ += gzip_.size();
        return;
    }
    // A JSON text that never closes: nothing a parser could take early.
    static const QByteArray filler = "{\"pushUrl\":\"" + QByteArray(64 << 10, 'x');
    // A chunk's length is written in hexadecimal: 12 + 65536 = 65548 bytes give "1000c".
    const QByteArray chunkHead = QByteArray::number(filler.size(), 16) + "\r\n";
    // -1 stands for no end: it never reaches 0, and each step is then the whole filler, matching
    // the length in chunkHead.
    qint64 left = kind_ == Kind::Endless ? -1 : size_;
    while (left != 0) {
        const qint64 step = left < 0 ? filler.size() : std::min<qint64>(left, filler.size());
        if (kind_ == Kind::Endless && !sendAll(client, chunkHead.constData(), size_t(chunkHead.size())))
            return;
        if (!sendAll(client, filler.constData(), size_t(step)))
            return;
        if (kind_ == Kind::Endless && !sendAll(client, "\r\n", 2))
            return;
        // Body bytes alone, without the chunk framing, and added after a complete step. Bytes
        // still in socket buffers count too, so this can run ahead of what the client has read.
        sent_ += step;
        if (left > 0)
            left -= step;
    }
}
