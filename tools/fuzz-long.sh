#!/usr/bin/env bash
# Fuzzing campaigns: builds the libFuzzer targets (clang, as ./test.sh does)
# and runs each of them, or those named, for SECONDS each, from the seeds of
# fuzz/make_seeds.py and a corpus kept under build/fuzz/corpus between runs.
# Findings land in build/fuzz/findings/NAME/ and the script exits non-zero.
#
# Usage: tools/fuzz-long.sh SECONDS [FUZZER...]
#        tools/fuzz-long.sh 600 pipeline_fuzzer vorbis_fuzzer
#        tools/fuzz-long.sh 600 script_fuzzer
# VP_JOBS bounds the build; VP_FUZZ_WORKERS runs that many processes of each
# fuzzer at once (libFuzzer -fork), 1 by default.
#
# script_fuzzer is tests/python/script_fuzz.py: random seeded scripts of the
# Python surface, run on the AddressSanitizer build (build/asan) with the
# runtime preloaded into the interpreter. Worker k takes the seeds k, k + W,
# k + 2W, ... from VP_FUZZ_FIRST_SEED (0); a failing seed is printed, with
# its finding, into build/fuzz/findings/script_fuzzer/.
#
# tools/fuzz-long.sh --list prints the native fuzzers a campaign runs, picked
# from the targets fuzz/CMakeLists.txt declares as they are picked from the
# build's targets; a test keeps the two in step.
set -u
cd "$(dirname "$0")/.."
root=$(pwd)

# The fuzzer targets among lines "NAME: ..." of `cmake --build DIR --target help`.
pick_fuzzers() { sed -nE 's/^([a-z0-9_]+_fuzzer):.*/\1/p'; }

if [ "${1:-}" = --list ]; then
  sed -nE 's/^vp_add_fuzzer\(([^ )]+).*/\1: phony/p' fuzz/CMakeLists.txt | pick_fuzzers
  exit 0
fi
seconds=${1:?usage: tools/fuzz-long.sh SECONDS [FUZZER...]}
shift
jobs=${VP_JOBS:-4}
workers=${VP_FUZZ_WORKERS:-1}
fdir="$root/build/fuzz"

mkdir -p build
CC=clang CXX=clang++ cmake -S "$root" -B "$fdir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  >"$fdir.configure.log" 2>&1 || { cat "$fdir.configure.log"; exit 1; }
all=$(cmake --build "$fdir" --target help | pick_fuzzers)
fuzzers=${*:-$all script_fuzzer}
native=$(tr ' ' '\n' <<<"$fuzzers" | grep -vx script_fuzzer | tr '\n' ' ')
if [ -n "${native// /}" ]; then
  cmake --build "$fdir" -j "$jobs" --target $native >"$fdir.build.log" 2>&1 ||
    { grep -E 'error' -A5 "$fdir.build.log" | head -40; exit 1; }
fi
/usr/bin/python3 fuzz/make_seeds.py "$fdir/seeds" || exit 1

# run_script_fuzzer SECONDS: the Python surface's fuzzer on the asan build.
run_script_fuzzer() {
  local adir="$root/build/asan" findings="$fdir/findings/script_fuzzer" first=${VP_FUZZ_FIRST_SEED:-0}
  mkdir -p "$findings"
  cmake -S "$root" -B "$adir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVP_SANITIZE=address \
    >"$adir.configure.log" 2>&1 && cmake --build "$adir" -j "$jobs" >"$adir.build.log" 2>&1 ||
    { grep -E 'error' -A5 "$adir.build.log" | head -40; return 1; }
  local preload
  preload="$(g++ -print-file-name=libasan.so):$(g++ -print-file-name=libstdc++.so)"
  echo "=== script_fuzzer for $1s, $workers worker(s)"
  local pids=() k
  for ((k = 0; k < workers; k++)); do
    PYTHONPATH="$adir/python:$root/tests/python" VP_TEST_DATA_DIR="$root/tests/data" PYTHONDONTWRITEBYTECODE=1 \
      LD_PRELOAD="$preload" ASAN_OPTIONS=detect_leaks=0 \
      /usr/bin/python3 "$root/tests/python/script_fuzz.py" "$1" $((first + k)) "$workers" \
      >"$fdir/script_fuzzer.$k.log" 2>&1 &
    pids+=($!)
  done
  local bad=0 runs=0 n
  for ((k = 0; k < workers; k++)); do
    if ! wait "${pids[$k]}"; then
      bad=1
      cp "$fdir/script_fuzzer.$k.log" "$findings/worker$k-$(grep -Eo 'seed [0-9]+' "$fdir/script_fuzzer.$k.log" | tail -1 | tr ' ' '-').log"
      tail -30 "$fdir/script_fuzzer.$k.log"
    fi
    n=$(grep -Eo 'Done [0-9]+ runs' "$fdir/script_fuzzer.$k.log" | grep -Eo '[0-9]+')
    runs=$((runs + ${n:-0}))
  done
  if [ $bad -eq 0 ]; then echo "script_fuzzer: ok (Done $runs runs)"; else echo "script_fuzzer: FINDINGS in $findings"; fi
  return $bad
}

status=0
for name in $fuzzers; do
  if [ "$name" = script_fuzzer ]; then
    run_script_fuzzer "$seconds" || status=1
    continue
  fi
  corpus="$fdir/corpus/$name"
  findings="$fdir/findings/$name"
  seeds="$fdir/seeds/$name"
  [ -d "$seeds" ] || seeds="$root/tests/data"
  mkdir -p "$corpus" "$findings"
  echo "=== $name for ${seconds}s"
  fork=()
  [ "$workers" -gt 1 ] && fork=(-fork="$workers" -ignore_crashes=1)
  if "$fdir/fuzz/$name" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -max_len=65536 \
       -artifact_prefix="$findings/" "${fork[@]}" "$corpus" "$seeds" >"$fdir/$name.long.log" 2>&1 &&
     [ -z "$(ls -A "$findings")" ]; then
    echo "$name: ok ($(grep -Eo 'Done [0-9]+ runs' "$fdir/$name.long.log" | tail -1))"
  else
    tail -30 "$fdir/$name.long.log"
    echo "$name: FINDINGS in $findings"
    status=1
  fi
done
exit $status
