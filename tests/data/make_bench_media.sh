#!/usr/bin/env bash
# Makes the large media that the benchmarks read; never committed.
#
# Usage: tests/data/make_bench_media.sh OUTDIR
# Needs: apt-get install -y ffmpeg
#
# A file already in OUTDIR is kept, so reruns cost nothing. Each file is
# written under a temporary name and renamed when complete, so an
# interrupted run leaves no half-written file behind.
set -euo pipefail

[ $# -eq 1 ] || { echo "usage: $0 OUTDIR" >&2; exit 2; }
OUT=$1
mkdir -p "$OUT"
command -v ffmpeg >/dev/null || {
  echo "missing ffmpeg: apt-get install -y ffmpeg" >&2
  exit 1
}

FF=(ffmpeg -hide_banner -nostdin -loglevel error -y)
THREADS=$(nproc)
VORBIS=(-c:a libvorbis -q:a 3)
# Realtime presets keep the 1080p encode well under a minute; the content
# (testsrc2 moves everywhere) still makes every picture a real decode.
VP9=(-c:v libvpx-vp9 -deadline realtime -cpu-used 8 -row-mt 1
  -tile-columns 2 -threads "$THREADS" -b:v 4M -g 60)
VP8=(-c:v libvpx -deadline realtime -cpu-used 8 -threads "$THREADS"
  -b:v 3M -g 60)

make() { # NAME FFMPEG_ARGS...
  local name=$1
  shift
  if [ -s "$OUT/$name" ]; then
    echo "kept $OUT/$name"
    return
  fi
  local tmp="$OUT/.$name.partial.webm"
  "${FF[@]}" "$@" -f webm "$tmp"
  mv -f "$tmp" "$OUT/$name"
  echo "made $OUT/$name"
}

tone() { # SECONDS: 440 Hz left, 660 Hz right
  echo "sine=f=440:r=48000:d=$1[l];sine=f=660:r=48000:d=$1[r];"`
    `"[l][r]amerge=inputs=2[out0]"
}

make bench_1080p_vp9.webm -f lavfi -i "testsrc2=s=1920x1080:r=30:d=5" \
  -f lavfi -i "$(tone 5)" "${VP9[@]}" "${VORBIS[@]}"
make bench_720p_vp8.webm -f lavfi -i "testsrc2=s=1280x720:r=30:d=5" \
  -f lavfi -i "$(tone 5)" "${VP8[@]}" "${VORBIS[@]}"
# Ten seconds (300 pictures) for real-time playback: playback_vs_peers.sh and
# overload.sh.
make play_1080p_vp9.webm -f lavfi -i "testsrc2=s=1920x1080:r=30:d=10" \
  -f lavfi -i "$(tone 10)" "${VP9[@]}" "${VORBIS[@]}"
make play_720p_vp8.webm -f lavfi -i "testsrc2=s=1280x720:r=30:d=10" \
  -f lavfi -i "$(tone 10)" "${VP8[@]}" "${VORBIS[@]}"
# 4K30 for playback_vs_peers.sh's 4K rounds: 12 Mb/s, two tile columns.
make play_4k30_vp9.webm -f lavfi -i "testsrc2=s=3840x2160:r=30:d=10" \
  -f lavfi -i "$(tone 10)" "${VP9[@]}" -b:v 12M "${VORBIS[@]}"
# AV1 for av1_vs_dav1d.sh: SVT-AV1's fastest preset keeps the
# 1080p encode under a minute; a key frame every 2 s as for the others.
make play_1080p_av1.webm -f lavfi -i "testsrc2=s=1920x1080:r=30:d=10" \
  -f lavfi -i "$(tone 10)" -c:v libsvtav1 -preset 12 -b:v 4M -g 60 "${VORBIS[@]}"
# 1080p60, 8-bit and 10-bit (VP9 profile 2, BT.709) and 10-bit PQ: whether
# the deeper pictures play without drops where the 8-bit ones do.
make play_1080p60_vp9.webm -f lavfi -i "testsrc2=s=1920x1080:r=60:d=10" \
  -f lavfi -i "$(tone 10)" "${VP9[@]}" -g 120 -colorspace bt709 -color_range tv \
  -color_primaries bt709 -color_trc bt709 "${VORBIS[@]}"
make play_1080p60_vp9_10bit.webm -f lavfi -i "testsrc2=s=1920x1080:r=60:d=10" \
  -f lavfi -i "$(tone 10)" -pix_fmt yuv420p10le "${VP9[@]}" -g 120 -colorspace bt709 \
  -color_range tv -color_primaries bt709 -color_trc bt709 "${VORBIS[@]}"
make play_1080p60_vp9_pq.webm -f lavfi -i "testsrc2=s=1920x1080:r=60:d=10" \
  -f lavfi -i "$(tone 10)" -pix_fmt yuv420p10le "${VP9[@]}" -g 120 -colorspace bt2020nc \
  -color_range tv -color_primaries bt2020 -color_trc smpte2084 "${VORBIS[@]}"
make bench_audio_60s.webm -f lavfi -i "$(tone 60)" "${VORBIS[@]}"
# 60 s of stereo Opus (libopus 128 kb/s) over a tone with some noise, so the
# codec has real work: bench/opus_bench.
make bench_opus_60s.webm -f lavfi \
  -i "aevalsrc=0.4*sin(2*PI*440*t)+0.1*(random(0)-0.5)|0.4*sin(2*PI*660*t)+0.1*(random(1)-0.5):s=48000:d=60" \
  -c:a libopus -b:a 128k
# Seeks (seek_vs_ffmpeg.sh): AV1 with Opus, whose 80 ms pre-roll starts the
# reading before a key frame just ahead of the target; 4K30 VP9 (tile
# columns, as for overload.sh) and AV1; and 20 s of 1080p VP9 with a key
# frame every 10 s, where a seek to the key frame and an exact seek differ
# by up to 300 pictures of decoding.
make seek_1080p_av1_opus.webm -f lavfi -i "testsrc2=s=1920x1080:r=30:d=10" \
  -f lavfi -i "$(tone 10)" -c:v libsvtav1 -preset 12 -b:v 4M -g 60 -c:a libopus -b:a 96k
make seek_4k_vp9.webm -f lavfi -i "testsrc2=s=3840x2160:r=30:d=10" \
  -f lavfi -i "$(tone 10)" -c:v libvpx-vp9 -deadline realtime -cpu-used 8 -row-mt 1 \
  -tile-columns 2 -threads "$THREADS" -b:v 12M -g 60 "${VORBIS[@]}"
make seek_4k_av1.webm -f lavfi -i "testsrc2=s=3840x2160:r=30:d=10" \
  -f lavfi -i "$(tone 10)" -c:v libsvtav1 -preset 12 -b:v 12M -g 60 "${VORBIS[@]}"
make seek_1080p_vp9_gop10s.webm -f lavfi -i "testsrc2=s=1920x1080:r=30:d=20" \
  -f lavfi -i "$(tone 20)" "${VP9[@]}" -g 300 -keyint_min 300 -c:a libopus -b:a 96k
