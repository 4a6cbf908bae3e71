#!/usr/bin/env bash
# Prints the picture/sound drift figures of both sinks (see audio_sync_bench.py).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-release}
PYTHONPATH="$root/build/$build/python" VP_TEST_DATA_DIR="$root/tests/data" \
  exec /usr/bin/python3 "$root/bench/audio_sync_bench.py"
