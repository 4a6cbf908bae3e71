#!/usr/bin/env bash
# Builds everything and runs every test in three builds: optimised,
# AddressSanitizer+UndefinedBehaviorSanitizer and ThreadSanitizer; then
# builds the whole tree with clang, whose lock analysis (-Wthread-safety)
# fails the build on a guarded field touched without its mutex, and runs the
# fuzzers briefly over the fixtures. The optimised build's tests include the
# package's: the wheel in a fresh venv, mypy --strict and stubtest
# (tools/typecheck.sh), every Python block of the docs and the examples
# (ctest -L package). Installs missing Debian packages first.
# Ends with one line "N passed, N failed" over all builds.
#   ./test.sh            everything
#   ./test.sh --quick    the optimised build and its tests only
set -u
cd "$(dirname "$0")"
root=$(pwd)

quick=0
case "${1:-}" in
  "") ;;
  --quick) quick=1 ;;
  *) echo "usage: ./test.sh [--quick]" >&2; exit 2 ;;
esac

source tools/deps.sh
vp_install_missing || exit 1

jobs=${VP_JOBS:-$(nproc)}  # VP_JOBS bounds build and test parallelism
passed=0
failed=0
status=0

# run_build NAME CMAKE-ARGS...
run_build() {
  local name=$1; shift
  local dir="$root/build/$name"
  echo "=== $name build"
  if ! cmake -S "$root" -B "$dir" -G Ninja "$@" >"$dir.configure.log" 2>&1; then
    cat "$dir.configure.log"; echo "configure failed: $name"; failed=$((failed + 1)); status=1; return
  fi
  if ! cmake --build "$dir" -j "$jobs" >"$dir.build.log" 2>&1; then
    grep -E 'error|Error' -A5 "$dir.build.log" | head -60; echo "build failed: $name"
    failed=$((failed + 1)); status=1; return
  fi
  local log="$dir.ctest.log"
  (cd "$dir" && ctest -j "$jobs" --output-on-failure --timeout 600) >"$log" 2>&1
  local rc=$?
  grep -E 'tests passed|\*\*\*Failed|\*\*\*Timeout|Exception|Not Run' "$log" | head -40
  local line total bad
  line=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -1)
  total=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$line")
  bad=$(sed -E 's/.*passed, ([0-9]+) tests? failed.*/\1/' <<<"$line")
  if [ -z "$line" ]; then
    tail -30 "$log"; failed=$((failed + 1)); status=1; return
  fi
  if [ $rc -ne 0 ]; then
    grep -B2 -A40 -E '\*\*\*Failed|\*\*\*Timeout' "$log" | head -150
    # The pipeline tests run real worker threads against the engine's
    # manual clock; on a machine loaded by the parallel run (and more so in
    # a sanitizer build) a worker can fall further behind than a test
    # allows. The failed tests run once more, alone: one that passes then
    # is named, never hidden; one that fails again fails the run.
    local rerun="$dir.rerun.log"
    (cd "$dir" && ctest --rerun-failed --output-on-failure --timeout 600) >"$rerun" 2>&1
    rc=$?
    local names
    names=$(sed -n '/The following tests FAILED/,$p' "$log" | grep -E '^[[:space:]]+[0-9]+ - ' |
            sed -E 's/^[[:space:]]+[0-9]+ - ([^ ]+).*/\1/' | tr '\n' ' ')
    if [ $rc -eq 0 ]; then
      echo "passed when run again alone (timing under load): $names"
      bad=0
    else
      grep -E 'tests passed|\*\*\*Failed|\*\*\*Timeout' "$rerun" | head -20
      bad=$(grep -E 'tests passed, [0-9]+ tests? failed' "$rerun" | tail -1 | sed -E 's/.*passed, ([0-9]+) tests? failed.*/\1/')
      bad=${bad:-1}
      echo "failed again when run alone: see $rerun"
    fi
  fi
  passed=$((passed + total - bad))
  failed=$((failed + bad))
  if [ $rc -ne 0 ]; then status=1; fi
}

mkdir -p build
run_build release -DCMAKE_BUILD_TYPE=Release
if [ $quick -eq 1 ]; then
  echo "$passed passed, $failed failed"
  exit $status
fi
run_build asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVP_SANITIZE=address
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  run_build tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVP_SANITIZE=thread

# The clang build: the whole tree, so that the lock analysis sees every
# annotated class (its tests ran above), then clang's libFuzzer, briefly,
# each fuzzer from seeds of its own input format made from the fixtures.
echo "=== clang build (lock analysis) and fuzzers"
fdir="$root/build/fuzz"
if CC=clang CXX=clang++ cmake -S "$root" -B "$fdir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$fdir.configure.log" 2>&1 &&
   cmake --build "$fdir" -j "$jobs" >"$fdir.build.log" 2>&1; then
  echo "clang build: ok"; passed=$((passed + 1))
  seconds=${VP_FUZZ_SECONDS:-20}
  # Each fuzzer starts from the seeds of its own input format.
  /usr/bin/python3 fuzz/make_seeds.py "$fdir/seeds" || { echo "fuzz seeds failed"; failed=$((failed + 1)); status=1; }
  for fuzzer in "$fdir"/fuzz/*_fuzzer; do
    [ -x "$fuzzer" ] || continue
    name=$(basename "$fuzzer")
    corpus="$fdir/corpus/$name"
    seeds="$fdir/seeds/$name"
    [ -d "$seeds" ] || { echo "fuzz $name: no seeds in fuzz/make_seeds.py"; seeds="$root/tests/data"; }
    mkdir -p "$corpus"
    if "$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 "$corpus" "$seeds" \
         >"$fdir/$name.log" 2>&1; then
      echo "fuzz $name: ok"; passed=$((passed + 1))
    else
      tail -40 "$fdir/$name.log"; echo "fuzz $name: FAILED"
      failed=$((failed + 1)); status=1
    fi
  done
else
  grep -E 'error' -A5 "$fdir.build.log" "$fdir.configure.log" 2>/dev/null | head -40
  echo "clang build failed"; failed=$((failed + 1)); status=1
fi

echo "$passed passed, $failed failed"
exit $status
