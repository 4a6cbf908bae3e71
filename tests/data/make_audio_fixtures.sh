#!/usr/bin/env bash
# Makes the sound-output fixtures (see "Sound-output fixtures" in README.md).
# The results are committed; run this only to change one.
#
# Needs: apt-get install -y ffmpeg
# Usage: tests/data/make_audio_fixtures.sh
set -euo pipefail
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
FF=(ffmpeg -hide_banner -nostdin -loglevel error -y)
EXACT=(-fflags +bitexact -flags +bitexact -threads 1)

# 64x48 at 50 pictures a second; the left half's luma is 16 + 4 x (picture
# number mod 50), the right half's 16 + 10 x whole seconds (inside the video
# range, so no level clips), and a test reads a picture's time from two
# pixels. A key frame every second.
PICTURES="color=c=black:s=64x48:r=50:d=20,format=yuv420p,"`
  `"geq=lum='16+if(lt(X\,32)\,mod(N\,50)*4\,floor(N/50)*10)':cb=128:cr=128"
VIDEO=(-c:v libvpx -b:v 60k -g 50 -keyint_min 50 -auto-alt-ref 0)
# A 1 kHz beep of 50 ms at every whole second: sharp onsets a test finds in
# what the device played.
beeps() { # RATE
  echo "aevalsrc='if(lt(mod(t\,1)\,0.05)\,0.5*sin(2*PI*1000*t)\,0)':s=$1:d=20"
}

"${FF[@]}" -f lavfi -i "$PICTURES" -f lavfi -i "$(beeps 48000)" -ac 2 \
  "${VIDEO[@]}" -c:a libvorbis -q:a 0 "${EXACT[@]}" "$HERE/sync_48k.webm"
"${FF[@]}" -f lavfi -i "$PICTURES" -f lavfi -i "$(beeps 44100)" -ac 1 \
  "${VIDEO[@]}" -c:a libvorbis -q:a 0 "${EXACT[@]}" "$HERE/sync_44k_mono.webm"

# 5.1 at 48 kHz, 2 s: front left 440 Hz, front right 660 Hz, centre 1 kHz,
# LFE and both rears silent (given in ffmpeg's order; the encoder writes
# the Vorbis order FL C FR RL RR LFE).
"${FF[@]}" -f lavfi -i "sine=f=440:r=48000:d=2" -f lavfi -i "sine=f=660:r=48000:d=2" \
  -f lavfi -i "sine=f=1000:r=48000:d=2" -f lavfi -i "anullsrc=r=48000:cl=mono:d=2" \
  -f lavfi -i "anullsrc=r=48000:cl=mono:d=2" -f lavfi -i "anullsrc=r=48000:cl=mono:d=2" \
  -filter_complex "[0][1][2][3][4][5]join=inputs=6:channel_layout=5.1:map=0.0-FL|1.0-FR|2.0-FC|3.0-LFE|4.0-BL|5.0-BR[a]" \
  -map "[a]" -c:a libvorbis -q:a 2 "${EXACT[@]}" "$HERE/surround51.webm"
ls -l "$HERE"/sync_48k.webm "$HERE"/sync_44k_mono.webm "$HERE"/surround51.webm
