# Sourced by the comparison scripts (with ROOT set to the repository).

# vp_file_runs_args "$@": FILE is the first argument (usage and exit 2
# without it), RUNS the second (default 5).
vp_file_runs_args() {
  [ $# -ge 1 ] || { echo "usage: $0 FILE [RUNS]" >&2; exit 2; }
  FILE=$1
  RUNS=${2:-5}
}

# vp_require_tools "PACKAGES" TOOL...: exits 1, naming the Debian packages
# to install, when a TOOL is not on PATH.
vp_require_tools() {
  local packages=$1 tool
  shift
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "missing $tool: apt-get install -y $packages" >&2; exit 1; }
  done
}

# vp_bench_binary TARGET: builds TARGET (RelWithDebInfo, build/bench) and
# prints its path.
vp_bench_binary() {
  cmake -S "$ROOT" -B "$ROOT/build/bench" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$ROOT/build/bench" --target "$1" >/dev/null
  echo "$ROOT/build/bench/bench/$1"
}

# The median of the numbers on stdin, one a line.
median() { sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }

# vp_play_binary: $VP_PLAY when set, else vp-play built in build/bench
# (RelWithDebInfo); prints its path.
vp_play_binary() {
  if [[ -n "${VP_PLAY:-}" ]]; then
    echo "$VP_PLAY"
    return
  fi
  cmake -S "$ROOT" -B "$ROOT/build/bench" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$ROOT/build/bench" --target vp-play >/dev/null
  echo "$ROOT/build/bench/tools/vp-play/vp-play"
}

# The per-run measures of the whole-process comparisons, kept in $tmp.
# vp_measure NAME COMMAND...: appends "cpu_seconds peak_kib" (user + system
# CPU, peak resident memory) to $tmp/NAME; stdout and stderr go to
# $tmp/NAME.out and $tmp/NAME.err.
vp_measure() {
  local name=$1
  shift
  /usr/bin/time -f '%U %S %M' -o "$tmp/one" "$@" >"$tmp/$name.out" 2>"$tmp/$name.err" || {
    echo "$name failed:" >&2; tail -5 "$tmp/$name.err" >&2; exit 1; }
  awk '{printf "%.3f %d\n", $1 + $2, $3}' "$tmp/one" >>"$tmp/$name"
}
# vp_column NAME N: the median of column N of $tmp/NAME.
vp_column() { awk -v c="$2" '{print $c}' "$tmp/$1" | median; }
# vp_div A B: A / B to three places.
vp_div() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.3f", a / b}'; }
