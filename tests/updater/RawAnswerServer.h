#pragma once

// An HTTP server of a test on 127.0.0.1 that answers every request with 200
// and one body, byte for byte as given (not valid JSON, not valid UTF-8, as
// a faulty service might send it), or that body in chunks cut by a reset:
// once the client's side has taken every byte, before the last chunk, the
// connection is reset. It serves on a thread of its own, so a client that
// blocks its thread in a nested event loop is answered too.

#include <QByteArray>
#include <QString>

#include <atomic>
#include <chrono>
#include <thread>

#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

class RawAnswerServer {
public:
    enum class Ending { Whole, ChunkedThenReset };

    explicit RawAnswerServer(const QByteArray &body, Ending ending = Ending::Whole) : body_(body), ending_(ending)
    {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0
            || ::listen(listener_, 16) != 0
            || ::getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &length) != 0 || ::pipe(wake_) != 0)
            return;
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }

    ~RawAnswerServer()
    {
        if (thread_.joinable()) {
            const char stop = 0;
            (void)::write(wake_[1], &stop, 1);
            thread_.join();
        }
        for (int fd : {listener_, wake_[0], wake_[1]})
            if (fd >= 0)
                ::close(fd);
    }

    bool listening() const { return port_ != 0; }
    // "http://127.0.0.1:PORT/"
    QString base() const { return QStringLiteral("http://127.0.0.1:%1/").arg(port_); }
    int requests() const { return requests_.load(); }

private:
    void serve()
    {
        for (;;) {
            pollfd waits[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
            if (::poll(waits, 2, -1) < 0 || waits[1].revents)
                return;
            const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                continue;
            // The request up to the end of its headers.
            QByteArray request;
            char buffer[4096];
            while (!request.contains("\r\n\r\n")) {
                const ssize_t n = ::read(client, buffer, sizeof buffer);
                if (n <= 0)
                    break;
                request.append(buffer, int(n));
            }
            ++requests_;
            if (ending_ == Ending::Whole) {
                sendAll(client, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
                                    + QByteArray::number(body_.size()) + "\r\nConnection: close\r\n\r\n" + body_);
            } else {
                sendAll(client, "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                                "Transfer-Encoding: chunked\r\n\r\n");
                constexpr int piece = 64 << 10;
                for (int at = 0; at < body_.size(); at += piece) {
                    const QByteArray chunk = body_.mid(at, piece);
                    sendAll(client, QByteArray::number(chunk.size(), 16) + "\r\n" + chunk + "\r\n");
                }
                // Every byte taken by the client's side, then a reset in place
                // of the last chunk.
                for (int wait = 0; wait < 400; ++wait) {
                    int unacknowledged = 0;
                    if (::ioctl(client, SIOCOUTQ, &unacknowledged) != 0 || unacknowledged == 0)
                        break;
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                const linger abortive{1, 0};
                ::setsockopt(client, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
            }
            ::close(client);
        }
    }

    static void sendAll(int client, const QByteArray &data)
    {
        for (qint64 sent = 0; sent < data.size();) {
            const ssize_t n = ::send(client, data.constData() + sent, size_t(data.size() - sent), MSG_NOSIGNAL);
            if (n <= 0)
                return;
            sent += n;
        }
    }

    QByteArray body_;
    Ending ending_;
    int listener_ = -1;
    int wake_[2] = {-1, -1};
    quint16 port_ = 0;
    std::atomic<int> requests_{0};
    std::thread thread_;
};
