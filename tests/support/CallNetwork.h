#pragma once

#include <QString>

// A private network for call tests. The room server never offers a loopback
// address for media, so the test process moves itself into a network
// namespace of its own, with loopback up and a veth pair inside it carrying
// 127.0.0.2 (the room server's media address) and 127.0.0.3 (the peers').
// Everything the test starts inherits it, and it goes away with the process,
// so there is nothing to tear down. As root it is made directly; otherwise in
// a user namespace of the process's own, where the kernel allows one. Call it
// first in main, before any thread starts.
namespace callnet {

constexpr const char *kServerAddress = "127.0.0.2";
constexpr const char *kPeerAddress = "127.0.0.3";

// True when the process is now in its private network; else `error` says why.
bool enterPrivateNetwork(QString *error);

// Drops UDP between the peers' and the room server's addresses (a firewall
// in the way of the media; signalling over TCP still passes), or lets it
// through again.
bool blockMedia(bool block, QString *error);

// The line a call test prints when it cannot test the call (ctest lists the
// test as skipped: the shell test by this line, the test programs by their
// skip, see tests/counted_skips.sh).
constexpr const char *kSkipMarker = "CALL TEST SKIPPED: no private network";

} // namespace callnet
