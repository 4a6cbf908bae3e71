#!/usr/bin/env bash
# Makes the fixture of the playback controls (see "Control fixtures" in
# README.md): pictures that tell their number, a key frame (and a Cluster)
# every second, and two Vorbis tracks of different tones (440 Hz mono at
# 48 kHz, 660 Hz stereo at 44.1 kHz). The result is
# committed; run this only to change it.
#
# Needs: apt-get install -y ffmpeg
# Usage: tests/data/make_control_fixtures.sh
set -euo pipefail
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
FF=(ffmpeg -hide_banner -nostdin -loglevel error -y)
EXACT=(-fflags +bitexact -flags +bitexact -threads 1)

# As subtitles.webm: 64x48 at 25 pictures a second for 6 s; the left half's
# luma is 16 + 4 x (picture number mod 50), the right half's 16 + 10 x whole
# seconds. ffmpeg starts a Cluster at every key frame (one a second), and
# the Cues point at each.
PICTURES="color=c=black:s=64x48:r=25:d=6,format=yuv420p,"`
  `"geq=lum='16+if(lt(X\,32)\,mod(N\,50)*4\,floor(N/25)*10)':cb=128:cr=128"
"${FF[@]}" -f lavfi -i "$PICTURES" -f lavfi -i "sine=f=440:r=48000:d=6" \
  -f lavfi -i "sine=f=660:r=44100:d=6" -map 0:v -map 1:a -map 2:a \
  -c:v libvpx -b:v 60k -g 25 -keyint_min 25 -auto-alt-ref 0 \
  -c:a libvorbis -q:a 0 -ac:a:0 1 -ac:a:1 2 \
  -metadata:s:a:0 language=eng -metadata:s:a:0 title=Main \
  -metadata:s:a:1 language=fre -metadata:s:a:1 title=Commentaire \
  "${EXACT[@]}" "$HERE/controls.webm"


# ffmpeg's list of the pictures: number, time in ms, key (the tests check
# steps and key-frame seeks against it).
{
  echo "# controls.webm pictures by ffprobe: number pts_ms key"
  ffprobe -v error -select_streams v:0 -show_entries frame=pts_time,key_frame -of csv=p=0 \
    "$HERE/controls.webm" | awk -F, '{ printf "%d %d %d\n", NR - 1, $2 * 1000 + 0.5, $1 }'
} >"$HERE/controls.frames"
