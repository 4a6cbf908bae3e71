#!/usr/bin/env bash
# Demuxing speed: the WebM layer (bench/demux_bench, file held in memory)
# against ffmpeg's stream copy of the same file to the null muxer, in the
# same run. Prints both in packets per second and their ratio (ours/ffmpeg;
# above 1 means the layer is faster).
#
# Usage: bench/demux_vs_ffmpeg.sh FILE [RUNS]   (default 5; medians reported)
# DEMUX_BENCH=path/to/demux_bench uses a built binary; otherwise the script
# builds one in build/bench (RelWithDebInfo, like the tested build).
# A 1080p file: tests/data/make_bench_media.sh OUTDIR (bench_1080p_vp9.webm).
#
# ffmpeg's figure is its own -benchmark "rtime": its demux-and-copy loop,
# reading the file through the page cache, without its start-up. Ours is the
# bench's in-process loop, open to end, repeated for at least a second.
set -euo pipefail

FILE=${1:?usage: $0 FILE [RUNS]}
RUNS=${2:-5}
ROOT=$(cd "$(dirname "$0")/.." && pwd)

source "$ROOT/bench/bench_lib.sh"
BENCH=${DEMUX_BENCH:-$(vp_bench_binary demux_bench)}


packets=$(ffprobe -v error -count_packets -show_entries stream=nb_read_packets -of csv=p=0 "$FILE" |
  awk '{s+=$1} END {print s}')

ours=()
ffmpeg_pps=()
for ((i = 0; i < RUNS; i++)); do
  ours+=("$("$BENCH" "$FILE" 1 | awk '/^packets_per_second/ {print $2}')")
  rtime=$(ffmpeg -hide_banner -nostdin -benchmark -i "$FILE" -map 0 -c copy -f null - 2>&1 |
    grep -o 'rtime=[0-9.]*' | tail -1 | cut -d= -f2)
  ffmpeg_pps+=("$(awk -v p="$packets" -v t="$rtime" 'BEGIN {printf "%.0f", p / t}')")
done

ours_median=$(printf '%s\n' "${ours[@]}" | median)
ffmpeg_median=$(printf '%s\n' "${ffmpeg_pps[@]}" | median)
echo "file                 $FILE ($(stat -c %s "$FILE") bytes, $packets packets)"
echo "webm layer           $ours_median packets/s"
echo "ffmpeg -c copy       $ffmpeg_median packets/s"
awk -v a="$ours_median" -v b="$ffmpeg_median" 'BEGIN {printf "ratio (layer/ffmpeg) %.2f\n", a / b}'
