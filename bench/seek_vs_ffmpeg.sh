#!/usr/bin/env bash
# Seek latency over a table of targets: just after a key frame, mid-GOP,
# just before the next key frame (the bench media has a key frame every
# 2 s). seek_bench prints ours against libvpx decoding from the key frame
# (in process, the goal's peer); beside it, the wall time of
# `ffmpeg -ss T -frames:v 1` (libvpx, one thread) to the first picture at
# the target, whole process, start-up included.
#
# Usage: bench/seek_vs_ffmpeg.sh [FILE] [RUNS]
#   FILE defaults to build/bench-media/play_1080p_vp9.webm, RUNS to 5.
# SEEK_BENCH=path/to/seek_bench uses a built binary; otherwise the script
# builds one in build/bench (RelWithDebInfo).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
"$ROOT/tests/data/make_bench_media.sh" "$ROOT/build/bench-media" >/dev/null
FILE=${1:-$ROOT/build/bench-media/play_1080p_vp9.webm}
RUNS=${2:-5}
TARGETS=(2.040 3.000 3.960 6.500)

source "$ROOT/bench/bench_lib.sh"
BENCH=${SEEK_BENCH:-$(vp_bench_binary seek_bench)}
codec=$(ffprobe -v error -select_streams v:0 -show_entries stream=codec_name -of csv=p=0 "$FILE")
ffdec=libvpx-vp9
[[ "$codec" == vp8 ]] && ffdec=libvpx

echo "load $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
report=$("$BENCH" "$FILE" "$RUNS" "${TARGETS[@]}")
grep -v '^seek_bench ' <<<"$report"
printf '  %-9s %14s %14s %10s\n' "target s" "ours ms" "ffmpeg -ss ms" "ours/ffmpeg"
for t in "${TARGETS[@]}"; do
  walls=()
  for ((i = 0; i < RUNS; i++)); do
    t0=$(date +%s.%N)
    ffmpeg -hide_banner -nostdin -loglevel error -threads 1 -c:v "$ffdec" -ss "$t" -i "$FILE" \
      -frames:v 1 -f null -
    t1=$(date +%s.%N)
    walls+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.1f", (b - a) * 1000}')")
  done
  ff=$(printf '%s\n' "${walls[@]}" | median)
  ours=$(grep "^seek_bench target=$t " <<<"$report" | grep -o 'ours_ms=[0-9.]*' | cut -d= -f2)
  printf '  %-9s %14s %14s %10s\n' "$t" "$ours" "$ff" "$(awk -v a="$ours" -v b="$ff" 'BEGIN {printf "%.2f", a / b}')"
done
