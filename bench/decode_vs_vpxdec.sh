#!/usr/bin/env bash
# The whole video decode path against vpxdec (Debian vpx-tools) on the same
# files, in the same run: a 1080p VP9 and a 720p VP8 file made by
# tests/data/make_bench_media.sh. Goal: VpxDecoder's path (demuxing, libvpx on
# one thread, the copy out of libvpx and the BGRA8 conversion on the convert
# thread, the picture queue drained with no clock) at most 1.05x the wall time
# of `vpxdec --noblit -t 1`.
#
# Usage: bench/decode_vs_vpxdec.sh [RUNS] [MEDIA_DIR]
#   RUNS defaults to 7 (medians are reported); MEDIA_DIR to build/bench-media.
# VPX_BENCH=path/to/vpx_bench uses a built binary; otherwise the script
# builds one in build/bench (RelWithDebInfo, like the tested build).
#
# Two comparisons per file, both printed:
#  - whole process: wall time of each program from exec to exit (the bench in
#    its "once" mode: read the file, demux, decode, convert), against vpxdec;
#  - in process: the bench's own medians of its decode path and of libvpx
#    alone on the same demuxed packets, plus its count of tracked
#    allocations per picture in steady state (goal 0).
set -euo pipefail

RUNS=${1:-7}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
MEDIA=${2:-$ROOT/build/bench-media}

command -v vpxdec >/dev/null || {
  echo "missing vpxdec: apt-get install -y vpx-tools" >&2
  exit 1
}
"$ROOT/tests/data/make_bench_media.sh" "$MEDIA" >/dev/null

source "$ROOT/bench/bench_lib.sh"
BENCH=${VPX_BENCH:-$(vp_bench_binary vpx_bench)}

now() { date +%s.%N; }
div() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.3f", a / b}'; }
sub() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.6f", a - b}'; }

compare() { # FILE
  local file=$1 vpxdec_wall=() bench_wall=() t0 t1
  for ((i = 0; i < RUNS; i++)); do
    t0=$(now)
    vpxdec --noblit -t 1 "$file"
    t1=$(now)
    vpxdec_wall+=("$(sub "$t1" "$t0")")
    t0=$(now)
    "$BENCH" "$file" once >/dev/null
    t1=$(now)
    bench_wall+=("$(sub "$t1" "$t0")")
  done
  local v b
  v=$(printf '%s\n' "${vpxdec_wall[@]}" | median)
  b=$(printf '%s\n' "${bench_wall[@]}" | median)

  local report line
  report=$("$BENCH" "$file" "$RUNS")
  line=$(grep '^vpx_bench ' <<<"$report")
  echo "== $(basename "$file")"
  grep -v '^vpx_bench ' <<<"$report"
  printf '  vpxdec --noblit -t 1, whole process           %.4f s\n' "$v"
  printf '  vpx_bench once, whole process                 %.4f s\n' "$b"
  printf 'ratio process vpx_bench / vpxdec   %s (goal <= 1.05)\n' "$(div "$b" "$v")"
  printf 'ratio in-process VpxDecoder / libvpx alone   %s\n' \
    "$(grep -o ' ratio=[0-9.]*' <<<"$line" | cut -d= -f2)"
  printf 'decoder allocations per steady picture   %s (goal 0)\n' \
    "$(grep -o 'decoder_allocs_per_picture=[0-9.]*' <<<"$line" | cut -d= -f2)"
  echo
}

compare "$MEDIA/bench_1080p_vp9.webm"
compare "$MEDIA/bench_720p_vp8.webm"
