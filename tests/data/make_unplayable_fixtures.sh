#!/usr/bin/env bash
# Fixtures of tracks the module cannot play and of a corrupt timestamp:
# each says what it does to the player's log and to script (see README.md,
# "Unplayable tracks"). ffmpeg and webm_edit.py only; the results are
# committed. Needs: apt-get install -y ffmpeg python3
# Usage: tests/data/make_unplayable_fixtures.sh   (from anywhere; safe to rerun)
set -euo pipefail
export PYTHONDONTWRITEBYTECODE=1

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
EDIT=(/usr/bin/python3 "$HERE/webm_edit.py")
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

FF=(ffmpeg -hide_banner -nostdin -loglevel error -y)
EXACT=(-fflags +bitexact -flags +bitexact -threads 1)
VIDEO=(-f lavfi -i "testsrc2=s=96x64:r=25:d=2")
TONE=(-f lavfi -i "sine=f=440:r=48000:d=2")
VP9=(-c:v libvpx-vp9 -b:v 150k -row-mt 0 -tile-columns 0)

# VP9 + AAC: the webm muxer refuses AAC, so ffmpeg writes Matroska and the
# DocType is renamed; every other byte is ffmpeg's.
"${FF[@]}" "${VIDEO[@]}" "${TONE[@]}" "${VP9[@]}" -g 10 -keyint_min 10 \
  -c:a aac -b:a 64k "${EXACT[@]}" -f matroska "$WORK/aac.mkv"
"${EDIT[@]}" doctype "$WORK/aac.mkv" "$HERE/aac_audio.webm" webm

# MPEG-4 Visual (ASP) video + Vorbis, the same way.
"${FF[@]}" "${VIDEO[@]}" "${TONE[@]}" -c:v mpeg4 -q:v 20 -c:a libvorbis -q:a 0 \
  "${EXACT[@]}" -f matroska "$WORK/mpeg4.mkv"
"${EDIT[@]}" doctype "$WORK/mpeg4.mkv" "$HERE/mpeg4_video.webm" webm

# Vorbis tracks no Vorbis decoder can start.
"${EDIT[@]}" vorbis-setup "$HERE/vp9_vorbis.webm" "$HERE/vorbis_bad_setup.webm"
"${EDIT[@]}" void "$HERE/vp9_vorbis.webm" "$HERE/vorbis_no_private.webm" 63A2 0 1

# One key frame for the whole file and a Cluster every 0.4 s, so the blocks
# of Cluster 1 are references for every picture after them.
"${FF[@]}" "${VIDEO[@]}" -f lavfi -i "sine=f=330:r=44100:d=2" "${VP9[@]}" \
  -g 100 -c:a libvorbis -q:a 0 "${EXACT[@]}" -cluster_time_limit 400 \
  "$WORK/one_key.webm"
"${EDIT[@]}" cluster-time "$WORK/one_key.webm" "$HERE/corrupt_cluster_time.webm" 1 22900

# Vorbis whose every packet fails to decode: the decoder gives up after
# playback has started.
"${EDIT[@]}" audio-not-audio "$HERE/vp9_vorbis.webm" "$HERE/vorbis_not_audio.webm"
