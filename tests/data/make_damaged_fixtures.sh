#!/usr/bin/env bash
# Fixtures damaged in the middle of their data, and what ffmpeg decodes from
# them: a player shows every picture before the damage and goes on at the
# next key frame after it (see README.md, "Damaged data"). ffmpeg and
# webm_edit.py only; the results are committed.
# Needs: apt-get install -y ffmpeg python3
# Usage: tests/data/make_damaged_fixtures.sh   (from anywhere; safe to rerun)
set -euo pipefail
export PYTHONDONTWRITEBYTECODE=1

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
EDIT=(/usr/bin/python3 "$HERE/webm_edit.py")
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

FF=(ffmpeg -hide_banner -nostdin -loglevel error -y)
EXACT=(-fflags +bitexact -flags +bitexact -threads 1)

# 4 s of 96x64 VP9 at 25 fps with a key frame every second (so a Cluster
# every second, each starting at one) and a mono 48 kHz Opus tone.
"${FF[@]}" -f lavfi -i "testsrc2=s=96x64:r=25:d=4" -f lavfi -i "sine=f=440:r=48000:d=4" \
  -c:v libvpx-vp9 -b:v 60k -row-mt 0 -tile-columns 0 -g 25 -keyint_min 25 \
  -c:a libopus -b:a 24k -ac 1 "${EXACT[@]}" "$WORK/base.webm"

# 600 bytes overwritten in the middle of Cluster 1 (1 s to 2 s): the reader
# goes on at Cluster 2, whose key frame starts the pictures again.
"${EDIT[@]}" damage "$WORK/base.webm" "$HERE/damaged_mid.webm" 1 600
# The same in the last Cluster: no key frame follows, so the damage ends
# the pictures.
"${EDIT[@]}" damage "$WORK/base.webm" "$HERE/damaged_end.webm" 3 600

# The pictures ffmpeg decodes from each, one presentation time in ms per
# line, for the tests to compare against the pictures shown before the
# damage.
for name in damaged_mid damaged_end; do
  "${FF[@]}" -i "$HERE/$name.webm" -an -f framemd5 "$WORK/$name.md5" 2>/dev/null || true
  awk -F'[ ,/]+' '/^#tb 0:/ { num = $3; den = $4 } !/^#/ { print int($3 * 1000 * num / den + 0.5) }' \
    "$WORK/$name.md5" > "$HERE/$name.ffmpeg"
done
