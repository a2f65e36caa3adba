#pragma once

#include <cstdint>
#include <optional>

struct xcb_connection_t;

// The X server's clock: the one in which it stamps the input events it sends
// (milliseconds, wrapping at 2^32). Asked on a connection of its own.
class ServerClock {
public:
    ServerClock() = default;
    ~ServerClock();
    ServerClock(const ServerClock &) = delete;
    ServerClock &operator=(const ServerClock &) = delete;

    // The server's time now; empty when there is no X server to ask.
    std::optional<uint32_t> now();

private:
    bool connect();

    xcb_connection_t *connection = nullptr;
    uint32_t window = 0;
    bool tried = false;
};
