#!/usr/bin/env bash
# Several real-time players in one process (overload_bench), each with its
# own sound through a real-time WAV sink:
#  - no load: one 1080p VP9 player, unpinned; goal: no picture shown more
#    than 100 ms after its time;
#  - overload: 16 x 1080p VP9 on 2 cores (taskset -c 0,1); goal: each player
#    shows at least 50% of its pictures, evenly spread, its sound intact;
#  - scale guard: 8 x 720p VP8 and 8 x 1080p VP9 on 2 cores; goal: no drops.
#  - memory: every run prints its peak RSS per player; goals: a 1080p
#    player <= 60 MiB, a 4K player <= 200 MiB (one 4K30 player, below);
#  - decode threads: 8K30 (more than one core decodes in real time) on 4
#    cores, with the codec on its own thread (--one-thread, the peer) and
#    with the threads the budget gives it; goal: drops on one thread, none
#    (or a few at the start) with the budget. 1080p30 stays on one thread
#    (codec_threads=1 in every run above).
# The 4K and 8K files are made by ffmpeg in a temporary directory
# (OVERLOAD_BIG=0 leaves those runs out).
# The peer is the same file played by one player on an idle core set; the
# machine's load is printed with each run, since other work on cores 0 and 1
# takes from what the players get.
#
# Usage: bench/overload.sh [MEDIA_DIR]   (default build/bench-media)
# OVERLOAD_BENCH=path/to/overload_bench uses a built binary; otherwise the
# script builds one in build/bench (RelWithDebInfo).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
MEDIA=${1:-$ROOT/build/bench-media}
"$ROOT/tests/data/make_bench_media.sh" "$MEDIA" >/dev/null

source "$ROOT/bench/bench_lib.sh"
BENCH=${OVERLOAD_BENCH:-$(vp_bench_binary overload_bench)}

run() { # TITLE PIN PLAYERS FILE
  local title=$1 pin=$2 players=$3 file=$4
  echo "== $title (load $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores)"
  if [[ -n "$pin" ]]; then
    taskset -c "$pin" "$BENCH" "$file" "$players"
  else
    "$BENCH" "$file" "$players"
  fi
  echo
}

run "no load: 1 x 1080p VP9" "" 1 "$MEDIA/play_1080p_vp9.webm"
run "overload: 16 x 1080p VP9 on cores 0,1" 0,1 16 "$MEDIA/play_1080p_vp9.webm"
run "scale: 8 x 720p VP8 on cores 0,1" 0,1 8 "$MEDIA/play_720p_vp8.webm"
run "scale: 8 x 1080p VP9 on cores 0,1" 0,1 8 "$MEDIA/play_1080p_vp9.webm"

[[ "${OVERLOAD_BIG:-1}" == 0 ]] && exit 0
BIG=$(mktemp -d)
trap 'rm -rf "$BIG"' EXIT
big() { # NAME SIZE RATE SECONDS BITRATE TILE_COLUMNS
  ffmpeg -hide_banner -nostdin -loglevel error -y -f lavfi -i "testsrc2=s=$2:r=$3:d=$4" \
    -f lavfi -i "sine=f=440:r=48000:d=$4" -c:v libvpx-vp9 -deadline realtime -cpu-used 8 \
    -row-mt 1 -tile-columns "$6" -threads 8 -b:v "$5" -g 60 -c:a libvorbis -q:a 3 "$BIG/$1"
}
big 4k30.webm 3840x2160 30 10 12M 2
big 8k30.webm 7680x4320 30 6 30M 4
run "memory: 1 x 4K30 VP9 on cores 2,3" 2,3 1 "$BIG/4k30.webm"
echo "== decode threads: 1 x 8K30 VP9 on cores 2-5, the codec on one thread (peer)"
taskset -c 2-5 "$BENCH" "$BIG/8k30.webm" 1 --one-thread
echo
run "decode threads: 1 x 8K30 VP9 on cores 2-5, threads from the budget" 2-5 1 "$BIG/8k30.webm"
