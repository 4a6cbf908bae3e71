#!/usr/bin/env bash
# Fuzzing campaigns: builds the libFuzzer targets (clang, as ./test.sh does)
# and runs each of them, or those named, for SECONDS each, from the seeds of
# fuzz/make_seeds.py and a corpus kept under build/fuzz/corpus between runs.
# Findings land in build/fuzz/findings/NAME/ and the script exits non-zero.
#
# Usage: tools/fuzz-long.sh SECONDS [FUZZER...]
#        tools/fuzz-long.sh 600 pipeline_fuzzer vorbis_fuzzer
# VP_JOBS bounds the build; VP_FUZZ_WORKERS runs that many processes of each
# fuzzer at once (libFuzzer -fork), 1 by default.
set -u
cd "$(dirname "$0")/.."
root=$(pwd)
seconds=${1:?usage: tools/fuzz-long.sh SECONDS [FUZZER...]}
shift
jobs=${VP_JOBS:-4}
workers=${VP_FUZZ_WORKERS:-1}
fdir="$root/build/fuzz"

mkdir -p build
CC=clang CXX=clang++ cmake -S "$root" -B "$fdir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  >"$fdir.configure.log" 2>&1 || { cat "$fdir.configure.log"; exit 1; }
all=$(cmake --build "$fdir" --target help | sed -nE 's/^([a-z_]+_fuzzer):.*/\1/p')
fuzzers=${*:-$all}
cmake --build "$fdir" -j "$jobs" --target $fuzzers >"$fdir.build.log" 2>&1 ||
  { grep -E 'error' -A5 "$fdir.build.log" | head -40; exit 1; }
/usr/bin/python3 fuzz/make_seeds.py "$fdir/seeds" || exit 1

status=0
for name in $fuzzers; do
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
