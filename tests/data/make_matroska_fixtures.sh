#!/usr/bin/env bash
# Matroska files (EBML DocType "matroska"): tracks the module plays, remuxed
# from committed WebM fixtures by mkvmerge, and tracks it cannot decode,
# written by ffmpeg (see README.md, "Matroska"). The results are committed.
# Needs: apt-get install -y ffmpeg mkvtoolnix
# Usage: tests/data/make_matroska_fixtures.sh   (from anywhere; safe to rerun)
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
FF=(ffmpeg -hide_banner -nostdin -loglevel error -y)
EXACT=(-fflags +bitexact -flags +bitexact -threads 1)

# VP9 + Opus and AV1 + Opus as mkvmerge writes Matroska: the same frames as
# the WebM files, another DocType and muxer.
mkvmerge --quiet --deterministic 1 -o "$HERE/vp9_opus.mkv" "$HERE/vp9_opus.webm"
mkvmerge --quiet --deterministic 1 -o "$HERE/av1_opus.mkv" "$HERE/av1_opus_odd.webm"

# H.264 + AAC, 1 s at 96x64: neither track is one the module decodes.
"${FF[@]}" -f lavfi -i "testsrc2=s=96x64:r=25:d=1" -f lavfi -i "sine=f=440:r=48000:d=1" \
  -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac -b:a 32k "${EXACT[@]}" \
  -f matroska "$HERE/h264_aac.mkv"
