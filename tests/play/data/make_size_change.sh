#!/usr/bin/env bash
# Writes size_change.webm: one VP8 track whose picture size changes midway
# (1 s of testsrc2 at 96x64, then 1 s at 64x48, 25 fps, key frame every 10
# pictures), no audio. VP8 key frames carry their own size, so appending the
# second encode keeps a valid stream; vpxdec and ffprobe show 25 pictures of
# each size. Needs ffmpeg and mkvtoolnix.
set -eu
cd "$(dirname "$0")"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
for size in 96x64 64x48; do
  ffmpeg -v error -f lavfi -i "testsrc2=size=$size:rate=25" -t 1 -c:v libvpx -b:v 150k -g 10 \
    -pix_fmt yuv420p -fflags +bitexact -flags:v +bitexact "$tmp/$size.webm"
done
mkvmerge -q --deterministic 1 --webm -o size_change.webm "$tmp/96x64.webm" + "$tmp/64x48.webm"
