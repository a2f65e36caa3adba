#!/usr/bin/env bash
# The address that the video call's media uses on this machine. The room
# server (Janus) offers no loopback address for media, so a machine whose only
# network interface is loopback needs one more interface for a call; the
# addresses stay on loopback (127.0.0.2) and nothing leaves the machine.
#   call-network.sh address   the IPv4 address of an interface other than
#                             loopback that is up (nothing when there is none)
#   call-network.sh up        that address; when there is none, adds the veth
#                             pair zcall0/zcall1 with 127.0.0.2 (root only) and
#                             prints 127.0.0.2; exits 1 saying what is missing
#                             when it cannot
#   call-network.sh down      removes the pair again
set -euo pipefail
link=zcall0
peer=zcall1
private=127.0.0.2

media_address() {
  ip -o -4 addr show up 2>/dev/null | awk '$2 != "lo" { split($4, a, "/"); print a[1]; exit }'
}

case "${1:-}" in
  address)
    media_address
    ;;
  up)
    if ! command -v ip >/dev/null; then
      echo "the video call cannot work: the program ip (package iproute2) is missing" >&2
      exit 1
    fi
    address=$(media_address)
    if [ -n "$address" ]; then
      echo "$address"
      exit 0
    fi
    if [ "$(id -u)" -ne 0 ]; then
      cat >&2 <<TEXT
the video call cannot work: this machine has no network interface other than
loopback, and the room server offers no loopback address for media.
Run make run as root (it then adds the interface $link with $private for the
call while it runs), or add one yourself as root:
  ip link add $link type veth peer name $peer
  ip addr add $private/32 dev $link
  ip link set $link up && ip link set $peer up
TEXT
      exit 1
    fi
    ip link add $link type veth peer name $peer
    ip addr add $private/32 dev $link
    ip link set $link up
    ip link set $peer up
    echo $private
    ;;
  down)
    if ip link show $link >/dev/null 2>&1; then ip link del $link; fi
    ;;
  *)
    echo "usage: $0 address|up|down" >&2
    exit 2
    ;;
esac
