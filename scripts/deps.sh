#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing need.
# Only what is missing is installed; nothing comes from outside the registry.
set -euo pipefail

packages=(
  # build
  cmake make g++ pkg-config binutils
  libobs-dev qtbase5-dev qtwebengine5-dev libqt5webchannel5-dev libqt5svg5-dev
  libavcodec-dev libavformat-dev libavutil-dev libswscale-dev libswresample-dev
  libx11-dev libegl-dev libxcb-shm0-dev libxcb-randr0-dev libxcomposite-dev libxcb-composite0-dev libxcb-xfixes0-dev
  libxcb-xtest0-dev
  libpulse-dev libv4l-dev
  libxcb-xtest0-dev
  libfreetype-dev libfontconfig-dev
  libssl-dev
  # "scenes.json" entries written back as read
  libjansson-dev
  # a test's server sends gzip answers
  zlib1g-dev
  # run and test
  xvfb xauth x11-utils libgl1-mesa-dri ffmpeg nginx libnginx-mod-rtmp
  fonts-dejavu-core fonts-noto-cjk python3 pulseaudio procps pci.ids
  pulseaudio-utils
  # Qt's own translations (dialog buttons in the program's language)
  qttranslations5-l10n
  # the preview and source-list tests move the real pointer
  xdotool
  # a test of the windows under a window manager
  openbox
  # the video call: room server, media engine, the student page's script;
  # iproute2 makes the call tests' private network
  janus libjs-janus-gateway libjs-webrtc-adapter
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-nice
  gstreamer1.0-pulseaudio libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev iproute2
  # students in a browser (fake camera and microphone) in the call tests
  chromium
  # the bench's load beside its sides (BENCH_STRESS, BENCH_LOAD)
  stress-ng
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q
$sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
