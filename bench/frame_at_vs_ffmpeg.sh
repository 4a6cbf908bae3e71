#!/usr/bin/env bash
# The cost of one thumbnail: videoplayer.frame_at(FILE, T) against
# `ffmpeg -ss T -i FILE -frames:v 1` writing one BGRA picture, over a table
# of targets (the bench media has a key frame every 2 s: just after one,
# mid-GOP, just before the next). Two figures for ours: the call alone, in
# a process that has imported the package (median of RUNS calls), and the
# whole process (interpreter start, import and the call), which is what the
# ffmpeg figure is (libvpx, one thread, start-up included).
#
# Usage: bench/frame_at_vs_ffmpeg.sh [FILE] [RUNS]
#   FILE defaults to build/bench-media/play_1080p_vp9.webm, RUNS to 5.
# Uses the modules in build/release/python (./run.sh or ./test.sh --quick).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
"$ROOT/tests/data/make_bench_media.sh" "$ROOT/build/bench-media" >/dev/null
FILE=${1:-$ROOT/build/bench-media/play_1080p_vp9.webm}
RUNS=${2:-5}
TARGETS=(2.040 3.000 3.960 6.500)
export PYTHONPATH=$ROOT/build/release/python

source "$ROOT/bench/bench_lib.sh"
codec=$(ffprobe -v error -select_streams v:0 -show_entries stream=codec_name -of csv=p=0 "$FILE")
ffdec=libvpx-vp9
[[ "$codec" == vp8 ]] && ffdec=libvpx

wall_ms() { # COMMAND...: whole-process wall time in ms
  local t0 t1
  t0=$(date +%s.%N)
  "$@" >/dev/null
  t1=$(date +%s.%N)
  awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.1f", (b - a) * 1000}'
}

echo "load $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores; $(basename "$FILE")"
printf '  %-9s %12s %14s %14s %12s\n' "target s" "call ms" "process ms" "ffmpeg -ss ms" "ours/ffmpeg"
for t in "${TARGETS[@]}"; do
  call=$(/usr/bin/python3 - "$FILE" "$t" "$RUNS" <<'PY'
import statistics, sys, time, videoplayer
path, t, runs = sys.argv[1], float(sys.argv[2]), int(sys.argv[3])
times = []
for _ in range(runs):
    t0 = time.perf_counter()
    videoplayer.frame_at(path, t)
    times.append((time.perf_counter() - t0) * 1000)
print("%.1f" % statistics.median(times))
PY
)
  ours=() ff=()
  for ((i = 0; i < RUNS; i++)); do
    ours+=("$(wall_ms /usr/bin/python3 -c "import sys, videoplayer; videoplayer.frame_at(sys.argv[1], float(sys.argv[2]))" "$FILE" "$t")")
    ff+=("$(wall_ms ffmpeg -hide_banner -nostdin -loglevel error -threads 1 -c:v "$ffdec" -ss "$t" -i "$FILE" \
      -frames:v 1 -pix_fmt bgra -f rawvideo -)")
  done
  o=$(printf '%s\n' "${ours[@]}" | median)
  f=$(printf '%s\n' "${ff[@]}" | median)
  printf '  %-9s %12s %14s %14s %12s\n' "$t" "$call" "$o" "$f" "$(awk -v a="$o" -v b="$f" 'BEGIN {printf "%.2f", a / b}')"
done
