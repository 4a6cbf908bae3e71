#!/usr/bin/env bash
# Makes the Opus fixtures (see "Opus fixtures" in README.md) and, beside each,
# NAME.opusref: what ffmpeg's libopus decoder makes of the file's audio, the
# reference the decoder tests compare with. The results are committed; run
# this only to change one.
#
# Needs: apt-get install -y ffmpeg mkvtoolnix python3
# Usage: tests/data/make_opus_fixtures.sh
set -euo pipefail
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
FF=(ffmpeg -hide_banner -nostdin -loglevel error -y)
EXACT=(-fflags +bitexact -flags +bitexact -threads 1)
# A key frame every 10 pictures (0.4 s at 25 fps): five clusters and cue
# points in 2 s to seek between, as in the other fixtures.
GOP=(-g 10 -keyint_min 10)
VP8=(-c:v libvpx -b:v 100k "${GOP[@]}" -auto-alt-ref 0)
VP9=(-c:v libvpx-vp9 -b:v 100k "${GOP[@]}" -row-mt 0 -tile-columns 0)
PICTURES="testsrc2=s=96x64:r=25:d=2"
stereo() { # LEFT_FREQ RIGHT_FREQ SECONDS
  echo "sine=f=$1:r=48000:d=$3[l];sine=f=$2:r=48000:d=$3[r];[l][r]amerge=inputs=2[a]"
}

# VP9 and a stereo tone, 440 Hz left and 660 Hz right.
"${FF[@]}" -f lavfi -i "$PICTURES" -filter_complex "$(stereo 440 660 2)" \
  -map 0:v -map "[a]" "${VP9[@]}" -c:a libopus -b:a 64k "${EXACT[@]}" "$HERE/vp9_opus.webm"

# VP8 and a mono 550 Hz tone encoded from 24 kHz: the track says 24000 Hz,
# the decoder still gives 48 kHz.
"${FF[@]}" -f lavfi -i "$PICTURES" -f lavfi -i "sine=f=550:r=24000:d=2" \
  "${VP8[@]}" -c:a libopus -b:a 24k "${EXACT[@]}" "$HERE/vp8_opus_mono.webm"

# VP9 and 5.1 (channel mapping family 1, four streams, two coupled): front
# left 440 Hz, front right 660 Hz, centre 1 kHz, LFE and rears silent, given
# in ffmpeg's order; the encoder writes the Vorbis order FL C FR RL RR LFE.
"${FF[@]}" -f lavfi -i "$PICTURES" \
  -f lavfi -i "sine=f=440:r=48000:d=2" -f lavfi -i "sine=f=660:r=48000:d=2" \
  -f lavfi -i "sine=f=1000:r=48000:d=2" -f lavfi -i "anullsrc=r=48000:cl=mono:d=2" \
  -f lavfi -i "anullsrc=r=48000:cl=mono:d=2" -f lavfi -i "anullsrc=r=48000:cl=mono:d=2" \
  -filter_complex "[1][2][3][4][5][6]join=inputs=6:channel_layout=5.1:map=0.0-FL|1.0-FR|2.0-FC|3.0-LFE|4.0-BL|5.0-BR[a]" \
  -map 0:v -map "[a]" "${VP9[@]}" -c:a libopus -b:a 128k "${EXACT[@]}" "$HERE/vp9_opus51.webm"

# Audio only, exactly one second of 440 Hz left and 660 Hz right: whole
# periods, so the tone looped is seamless when every sample is kept.
"${FF[@]}" -filter_complex "$(stereo 440 660 1)" -map "[a]" -c:a libopus -b:a 64k "${EXACT[@]}" \
  "$HERE/opus_tone_1s.webm"

# The block listings (NAME.packets, as for every fixture; see README.md),
# checked against ffprobe and mkvinfo (apt-get install -y mkvtoolnix).
for name in vp9_opus vp8_opus_mono vp9_opus51 opus_tone_1s; do
  /usr/bin/python3 "$HERE/webm_tool.py" verify "$HERE/$name.webm"
  /usr/bin/python3 "$HERE/webm_tool.py" packets "$HERE/$name.webm" >"$HERE/$name.packets"
done

# The reference: ffmpeg's libopus decoder (not its own Opus decoder), 16-bit,
# with the pre-skip and the end padding removed as ffmpeg removes them, in
# ffmpeg's channel order (5.1: FL FR FC LFE BL BR).
for name in vp9_opus vp8_opus_mono vp9_opus51 opus_tone_1s; do
  raw=$(mktemp)
  "${FF[@]}" -c:a libopus -i "$HERE/$name.webm" -map 0:a -f s16le "$raw"
  channels=$(ffprobe -v error -select_streams a -show_entries stream=channels -of csv=p=0 "$HERE/$name.webm")
  bytes=$(stat -c %s "$raw")
  {
    echo "# ffmpeg -c:a libopus -i $name.webm -f s16le: channels frames md5"
    echo "$channels $((bytes / 2 / channels)) $(md5sum "$raw" | cut -d' ' -f1)"
  } >"$HERE/$name.opusref"
  rm -f "$raw"
done
ls -l "$HERE"/vp9_opus.webm "$HERE"/vp8_opus_mono.webm "$HERE"/vp9_opus51.webm "$HERE"/opus_tone_1s.webm
cat "$HERE"/*.opusref
