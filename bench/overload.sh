#!/usr/bin/env bash
# Several real-time players in one process (overload_bench), each with its
# own sound through a real-time WAV sink:
#  - no load: one 1080p VP9 player, unpinned; goal: no picture shown more
#    than 100 ms after its time;
#  - overload: 16 x 1080p VP9 on 2 cores (taskset -c 0,1); goal: each player
#    shows at least 50% of its pictures, evenly spread, its sound intact;
#  - scale guard: 8 x 720p VP8 and 8 x 1080p VP9 on 2 cores; goal: no drops.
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
