# Sourced: starts an Xvfb of our own unless a display is usable, and stops it
# on exit. Sets DISPLAY.
zenta_start_xvfb() {
  if [ -n "${DISPLAY:-}" ] && xdpyinfo >/dev/null 2>&1 && [ "${ZENTA_FORCE_XVFB:-0}" != 1 ]; then
    return 0
  fi
  local fifo
  fifo=$(mktemp -u)
  mkfifo "$fifo"
  Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$fifo" >/dev/null 2>&1 &
  ZENTA_XVFB_PID=$!
  local num
  read -r num <"$fifo"
  rm -f "$fifo"
  export DISPLAY=":$num"
  trap 'kill $ZENTA_XVFB_PID 2>/dev/null || true' EXIT
}
