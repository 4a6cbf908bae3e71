#!/usr/bin/env bash
# tools/fuzz_list_check.sh: fails unless tools/fuzz-long.sh --list names
# exactly the fuzzers in fuzz/ (one NAME_fuzzer.cpp each) and, given a build
# directory whose build has fuzz targets, exactly those targets.
set -u
cd "$(dirname "$0")/.."
listed=$(tools/fuzz-long.sh --list | sort)
sources=$(ls fuzz/*_fuzzer.cpp | xargs -n1 basename | sed 's/\.cpp$//' | sort)
status=0
if [ "$listed" != "$sources" ]; then
  echo "fuzz-long.sh --list and the fuzzers in fuzz/ differ:"; diff <(echo "$listed") <(echo "$sources")
  status=1
fi
if [ -n "${1:-}" ]; then
  targets=$(cmake --build "$1" --target help | sed -nE 's/^([^ :]+_fuzzer):.*/\1/p' | sort)
  if [ -n "$targets" ] && [ "$listed" != "$targets" ]; then
    echo "fuzz-long.sh --list and the build's fuzz targets differ:"; diff <(echo "$listed") <(echo "$targets")
    status=1
  fi
fi
[ $status -eq 0 ] && echo "fuzz-long.sh runs all $(echo "$listed" | wc -l) fuzzers"
exit $status
