#!/usr/bin/env bash
# What ./run.sh costs before the player starts, on a built tree whose
# packages are installed. Goal: at most 0.05 CPU seconds.
#
# Usage: bench/run_start_vs_player.sh [RUNS]   (RUNS defaults to 9; medians)
#
# Both commands end in the player's --help, so the difference between them is
# the set-up alone: `./run.sh --help` (the package check, the tree check,
# then the player) against its peer, the same interpreter starting the player
# directly (`/usr/bin/python3 tools/play --help`). A first ./run.sh writes the
# stamps the later ones answer from.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
source "$ROOT/bench/bench_lib.sh"
RUNS=${1:-9}
"$ROOT/run.sh" --help >/dev/null  # builds if needed, writes the stamps

cpu_of() {  # CPU seconds (user + system) of one run of the command
  /usr/bin/time -f '%U %S' "$@" 2>&1 >/dev/null | tail -1 | awk '{print $1 + $2}'
}
run=() peer=()
for _ in $(seq "$RUNS"); do
  run+=("$(cpu_of "$ROOT/run.sh" --help)")
  peer+=("$(PYTHONPATH=$ROOT/build/release/python cpu_of /usr/bin/python3 "$ROOT/tools/play" --help)")
done
r=$(printf '%s\n' "${run[@]}" | median)
p=$(printf '%s\n' "${peer[@]}" | median)
printf 'runs: %s\n' "$RUNS"
printf './run.sh --help                CPU %.3f s (median)\n' "$r"
printf 'peer: the player alone         CPU %.3f s (median)\n' "$p"
printf 'before the player starts       CPU %.3f s (goal <= 0.05)\n' "$(awk -v a="$r" -v b="$p" 'BEGIN {print a - b}')"
