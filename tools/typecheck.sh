#!/usr/bin/env bash
# The type checks of the Python side, each step a line "typecheck STEP: ok"
# or its errors; exits non-zero when any fails. ./test.sh runs it (CTest
# package.typecheck); by hand, once the modules are built:
#   tools/typecheck.sh [BUILD]        BUILD defaults to build/release
# Steps:
#   mypy       mypy --strict over the package and the player (python/videoplayer),
#              the examples (examples/)
#              and the engine modules' stubs (python/stubs)
#   stubtest   the stubs against the built modules in BUILD/python, so that
#              they never drift from them
#   fake       the player tests' scripted engine (tests/play/scripted_engine)
#              against the same stubs: it may leave names out, but what it
#              has must match them
# VP_STUBS_DIR checks another stub folder (the test of the check uses it).
set -u
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build/release}" && pwd) || exit 2
stubs=${VP_STUBS_DIR:-$root/python/stubs}
modules=(_videoplayer vell quaxel ovra2 waveout)
status=0
export MYPY_CACHE_DIR="$build/mypy_cache"

step() {  # step NAME COMMAND...: runs it, prints its output on failure
  local name=$1; shift
  local out
  if out=$("$@" 2>&1); then
    echo "typecheck $name: ok"
  else
    printf '%s\n' "$out" | tail -60
    echo "typecheck $name: FAILED"
    status=1
  fi
}

fake_matches_stubs() {
  # stubtest lists what the stand-ins leave out as "not present at runtime":
  # that is allowed; any other finding is drift.
  local out
  out=$(cd "$root" && MYPYPATH="$stubs" PYTHONPATH="$root/tests/play/scripted_engine" \
        /usr/bin/python3 -m mypy.stubtest --concise "${modules[@]}" 2>&1)
  local drift
  drift=$(grep -E '^[A-Za-z_]' <<<"$out" | grep -v 'is not present at runtime' | grep -v '^Found ' || true)
  [ -z "$drift" ] || { printf '%s\n' "$drift"; return 1; }
}

cd "$root"
step mypy env MYPYPATH="$stubs" /usr/bin/python3 -m mypy --strict python/videoplayer examples "$stubs"
step stubtest env MYPYPATH="$stubs" PYTHONPATH="$build/python" /usr/bin/python3 -m mypy.stubtest "${modules[@]}"
step fake fake_matches_stubs
exit $status
