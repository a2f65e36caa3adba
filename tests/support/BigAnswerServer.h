#pragma once

#include <QByteArray>
#include <QString>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

// An HTTP server of a test, on 127.0.0.1, that answers every request (any
// path, GET or POST) with 200 and a body far larger than any the program
// takes, the way a broken or hostile platform might; "/redirect/x" is
// first sent on to "/x". It counts the body
// bytes it got out before the client closed the connection: a client that
// stops reading at its bound stops the server there too.
class BigAnswerServer {
public:
    enum class Kind {
        Declared,   // Content-Length of `size`, then the body
        Undeclared, // no length: `size` bytes, then the connection closes
        Endless,    // chunked, without end
        Compressed, // gzip of `size` zero bytes, a small Content-Length
    };

    explicit BigAnswerServer(Kind kind, qint64 size = qint64(2) << 30);
    ~BigAnswerServer();

    bool listen();
    quint16 port() const { return port_; }
    // "http://127.0.0.1:PORT/"
    QString base() const;

    qint64 sentBytes() const { return sent_.load(); }
    int requests() const { return requests_.load(); }
    // Whether every answer has ended (the client closed, or the body was out).
    bool idle() const { return requests_.load() == finished_.load(); }

private:
    void acceptLoop();
    void answer(int client);
    bool sendAll(int client, const char *data, size_t size);

    Kind kind_;
    qint64 size_;
    QByteArray gzip_;
    int listener_ = -1;
    int wake_[2] = {-1, -1};
    quint16 port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<qint64> sent_{0};
    std::atomic<int> requests_{0}, finished_{0};
    std::thread acceptor_;
    std::mutex mutex_;
    std::vector<std::thread> answers_;
};
