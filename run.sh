#!/usr/bin/env bash
# Plays WebM files with the Python player, /usr/bin/python3 -m videoplayer (the
# package's videoplayer.play), as an engine script does: a window where there
# is a display, headless otherwise; sound through ovra2 (the ALSA device
# where there is one, else the null device). Plays the bundled sample when no
# file is given. Builds the engine modules first; on a
# tree unchanged since the last build it goes straight to the player.
#   ./run.sh [--headless] [--sink ovra2|waveout|none] [--volume V] [--wav OUT.wav]
#            [--frames DIR] [--sheet FILE.png] [--loop] [--seek S] [--max-seconds S]
#            [--trace FILE.json] [FILE.webm ...]          (--help lists them all)
set -u
root=$(cd "$(dirname "$0")" && pwd)
source "$root/tools/deps.sh"
vp_install_missing || exit 1
build=$root/build/release
stamp=$build/.run.stamp
if vp_tree_changed_since "$stamp" "$root"; then
  mkdir -p "$root/build"
  if [ ! -f "$build/build.ninja" ]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >"$build.run-configure.log" 2>&1 ||
      { tail -30 "$build.run-configure.log"; exit 1; }
  fi
  # The Python modules the player imports (each with the engine libraries it links).
  wanted=(vell_pymodule quaxel_pymodule ovra2_python waveout_python videoplayer_pymodule videoplayer_package)
  known=$(cmake --build "$build" --target help 2>/dev/null)
  targets=()
  for t in "${wanted[@]}"; do grep -q "^$t:" <<<"$known" && targets+=("$t"); done
  if [ ${#targets[@]} -gt 0 ]; then
    cmake --build "$build" --target "${targets[@]}" >"$build.run-build.log" 2>&1 ||
      { tail -30 "$build.run-build.log"; exit 1; }
  fi
  touch "$stamp"
fi
# The build byte-compiles the package, the player included: an interpreter
# told not to write caches would otherwise compile it at every start.
export PYTHONPATH="$build/python${PYTHONPATH:+:$PYTHONPATH}"
exec /usr/bin/python3 -m videoplayer "$@"
