#!/usr/bin/env bash
# Seek latency over a table of targets: just after a key frame, mid-GOP,
# just before the next key frame, in another GOP (the bench media have a key
# frame every 2 s), for 1080p and 4K, VP9 and AV1. seek_bench prints ours
# (a warm player: from Seek to the first picture at the target on screen)
# against the codec alone decoding from the key frame in process, with the
# pictures the player decoded only for the target (its decoder's count: the
# seek starts at the last key frame at or before the target). Beside it, the
# wall time of `ffmpeg -ss T -frames:v 1` to the first picture at the
# target, whole process, start-up included: libvpx or libdav1d on one thread
# at 1080p and on two at 4K (a user's ffmpeg decodes 4K with threads).
#
# The file with a key frame every 10 s is also sought to the key frame
# (Seek(t, false)), set beside the exact seek to the same target.
#
# Each round runs seek_bench once over the file's targets, then ffmpeg once
# per target; the figures are the medians over the rounds and the ratio is
# the median of the rounds' ratios (which cancels the machine's slow swings).
#
# Usage: bench/seek_vs_ffmpeg.sh [FILE [RUNS]]
#   Without FILE (or with FILE "all"), every file of the table below (made
#   in build/bench-media); RUNS (rounds) defaults to 5.
# SEEK_BENCH=path/to/seek_bench uses a built binary; otherwise the script
# builds one in build/bench (RelWithDebInfo).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
source "$ROOT/bench/bench_lib.sh"
vp_require_tools "ffmpeg" ffmpeg ffprobe
MEDIA=$ROOT/build/bench-media
"$ROOT/tests/data/make_bench_media.sh" "$MEDIA" >/dev/null
RUNS=${2:-5}
BENCH=${SEEK_BENCH:-$(vp_bench_binary seek_bench)}
TARGETS=(2.040 3.000 3.960 6.500)
GOP10_TARGETS=(0.500 5.000 9.900 15.000)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# seek_file FILE TARGET...: the table of one file.
seek_file() {
  local file=$1
  shift
  local targets=("$@") fast=() codec ffdec threads=1 width t r ours ff t0 t1
  codec=$(ffprobe -v error -select_streams v:0 -show_entries stream=codec_name -of csv=p=0 "$file")
  width=$(ffprobe -v error -select_streams v:0 -show_entries stream=width -of csv=p=0 "$file")
  case "$codec" in
    vp8) ffdec=libvpx ;;
    vp9) ffdec=libvpx-vp9 ;;
    av1) ffdec=libdav1d ;;
    *) echo "$file: no VP8, VP9 or AV1 video" >&2; return 1 ;;
  esac
  ((width > 1920)) && threads=2
  [[ "$file" == *gop10s* ]] && fast=(--fast)
  rm -f "$tmp"/*
  for ((r = 0; r < RUNS; r++)); do
    "$BENCH" "$file" 1 "${fast[@]}" "${targets[@]}" >"$tmp/report"
    for t in "${targets[@]}"; do
      ours=$(grep "^seek_bench target=$t " "$tmp/report" | grep -o 'ours_ms=[0-9.]*' | cut -d= -f2)
      t0=$(date +%s.%N)
      ffmpeg -hide_banner -nostdin -loglevel error -threads "$threads" -c:v "$ffdec" -ss "$t" -i "$file" \
        -frames:v 1 -f null -
      t1=$(date +%s.%N)
      ff=$(awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.1f", (b - a) * 1000}')
      echo "$ours" >>"$tmp/ours-$t"
      echo "$ff" >>"$tmp/ff-$t"
      awk -v a="$ours" -v b="$ff" 'BEGIN {printf "%.3f\n", a / b}' >>"$tmp/ratio-$t"
      grep "^seek_bench target=$t " "$tmp/report" | grep -o 'peer_ms=[0-9.]*' | cut -d= -f2 >>"$tmp/peer-$t"
      grep "^seek_bench target=$t " "$tmp/report" | grep -o 'decoded_before=[0-9]*' | cut -d= -f2 >>"$tmp/decoded-$t"
      if [[ ${#fast[@]} -gt 0 ]]; then
        grep "^seek_bench target=$t " "$tmp/report" | grep -o 'to_key_ms=[0-9.]*' | cut -d= -f2 >>"$tmp/key-$t"
      fi
    done
  done
  echo "== $(basename "$file") ($codec, ${width} wide; ffmpeg -threads $threads), $RUNS rounds, medians (ms)"
  printf '  %-9s %8s %10s %10s %14s %12s' "target s" "decoded" "codec" "ours" "ffmpeg -ss" "ours/ffmpeg"
  [[ ${#fast[@]} -gt 0 ]] && printf ' %12s %10s' "to key" "key/exact"
  printf '\n'
  for t in "${targets[@]}"; do
    printf '  %-9s %8s %10s %10s %14s %12s' "$t" "$(median <"$tmp/decoded-$t")" "$(median <"$tmp/peer-$t")" \
      "$(median <"$tmp/ours-$t")" "$(median <"$tmp/ff-$t")" "$(median <"$tmp/ratio-$t")"
    if [[ ${#fast[@]} -gt 0 ]]; then
      printf ' %12s %10s' "$(median <"$tmp/key-$t")" \
        "$(vp_div "$(median <"$tmp/key-$t")" "$(median <"$tmp/ours-$t")")"
    fi
    printf '\n'
  done
}

echo "load $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
if [[ -n "${1:-}" && "$1" != all ]]; then
  seek_file "$1" "${TARGETS[@]}"
  exit 0
fi
for name in play_1080p_vp9 play_1080p_av1 seek_1080p_av1_opus seek_4k_vp9 seek_4k_av1; do
  seek_file "$MEDIA/$name.webm" "${TARGETS[@]}"
done
seek_file "$MEDIA/seek_1080p_vp9_gop10s.webm" "${GOP10_TARGETS[@]}"
