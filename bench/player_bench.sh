#!/usr/bin/env bash
# The script thread's cost of a player (bench/player_bench.py): a tick that
# uploads a 1080p picture against one memcpy of the same 8 MB, and dropping a
# playing player against its teardown on the teardown thread.
#
# Usage: bench/player_bench.sh [MEDIA_DIR]   (default build/bench-media)
# Uses the modules of build/release (built here if missing).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
MEDIA=${1:-$ROOT/build/bench-media}
"$ROOT/tests/data/make_bench_media.sh" "$MEDIA" >/dev/null
if [ ! -f "$ROOT/build/release/python/_videoplayer.so" ]; then
  cmake -S "$ROOT" -B "$ROOT/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$ROOT/build/release" -j "${VP_JOBS:-4}" --target videoplayer_pymodule vell_pymodule quaxel_pymodule >/dev/null
fi
PYTHONPATH="$ROOT/build/release/python" exec /usr/bin/python3 "$ROOT/bench/player_bench.py" "$MEDIA"
