#!/usr/bin/env bash
# Makes the page images of the demo documents (run once; the JPEGs are kept).
set -euo pipefail
cd "$(dirname "$0")"
font=/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf
gen() {
  local doc=$1 pages=$2 color=$3
  mkdir -p "$doc"
  for i in $(seq 1 "$pages"); do
    ffmpeg -hide_banner -loglevel error -y -f lavfi -i "color=c=$color:s=640x360" -frames:v 1 \
      -vf "drawtext=fontfile=$font:text='Doc $doc':fontcolor=white@0.8:fontsize=28:x=24:y=20,drawtext=fontfile=$font:text='Page $i':fontcolor=white:fontsize=96:x=(w-text_w)/2:y=(h-text_h)/2" \
      -q:v 6 "$doc/$i.jpg"
  done
}
gen 101 3 0x2f5d8a
gen 102 12 0x3d7a4a
