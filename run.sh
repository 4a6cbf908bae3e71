#!/usr/bin/env bash
# Plays a WebM file headless in real time through the playback controller
# (the bundled sample when no file is given) and prints a summary.
#   ./run.sh [--frames DIR] [--sheet FILE.png] [--wav OUT.wav] [--loop] [FILE.webm]
set -u
cd "$(dirname "$0")"
source tools/deps.sh
vp_install_missing || exit 1
build=build/release
if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null || exit 1
fi
cmake --build "$build" --target vp-play >"$build.run-build.log" 2>&1 || { tail -30 "$build.run-build.log"; exit 1; }

args=("$@")
has_file=0
for ((i = 0; i < ${#args[@]}; i++)); do
  case "${args[$i]}" in
    --frames|--sheet|--wav|--seek|--max-seconds|--trace) i=$((i + 1)) ;;
    -*) ;;
    *) has_file=1 ;;
  esac
done
[ $has_file -eq 1 ] || args+=(tests/data/sample.webm)
for ((i = 0; i < ${#args[@]}; i++)); do
  if [ "${args[$i]}" = "--frames" ] && [ $((i + 1)) -lt ${#args[@]} ]; then mkdir -p "${args[$((i + 1))]}"; fi
done
exec "$build/tools/player/vp-play" "${args[@]}"
