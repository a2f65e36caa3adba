#!/usr/bin/env bash
# Makes the page images of the demo documents (run once; the JPEGs are kept).
# Each page carries a solid marker block in its bottom left corner (the lower
# left quarter of the page's height, a quarter of its width) whose colour
# tells the pages apart in a read-back picture: pages 1, 2, 3, 4 ... take the
# colours below in turn.
set -euo pipefail
cd "$(dirname "$0")"
font=/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf
markers=(0x00C8C8 0xC800C8 0xF0C800 0x202020)
gen() {
  local doc=$1 pages=$2 color=$3
  mkdir -p "$doc"
  for i in $(seq 1 "$pages"); do
    local marker=${markers[$(( (i - 1) % ${#markers[@]} ))]}
    ffmpeg -hide_banner -loglevel error -y -f lavfi -i "color=c=$color:s=640x360" -frames:v 1 \
      -vf "drawbox=x=0:y=240:w=160:h=120:color=$marker:t=fill,drawtext=fontfile=$font:text='Doc $doc':fontcolor=white@0.8:fontsize=28:x=24:y=20,drawtext=fontfile=$font:text='Page $i':fontcolor=white:fontsize=96:x=(w-text_w)/2:y=(h-text_h)/2" \
      -q:v 4 "$doc/$i.jpg"
  done
}
gen 101 3 0x2f5d8a
gen 102 12 0x3d7a4a
