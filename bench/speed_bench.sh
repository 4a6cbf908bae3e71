#!/usr/bin/env bash
# Prints the CPU of playing at rate 1.5 against rate 1.0 (see speed_bench.py).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-release}
PYTHONPATH="$root/build/$build/python" VP_TEST_DATA_DIR="$root/tests/data" \
  exec /usr/bin/python3 "$root/bench/speed_bench.py" "${2:-3}"
