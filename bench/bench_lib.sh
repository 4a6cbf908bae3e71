# Sourced by the comparison scripts (with ROOT set to the repository).

# vp_bench_binary TARGET: builds TARGET (RelWithDebInfo, build/bench) and
# prints its path.
vp_bench_binary() {
  cmake -S "$ROOT" -B "$ROOT/build/bench" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$ROOT/build/bench" --target "$1" >/dev/null
  echo "$ROOT/build/bench/bench/$1"
}

# The median of the numbers on stdin, one a line.
median() { sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
