#!/usr/bin/env bash
# Real-time playback of one AV1 file, whole process, against dav1d in the
# same run:
#  - the player (`/usr/bin/python3 -m videoplayer --headless --wav`, what ./run.sh
#    runs, without a window): reader, dav1d on the decode thread with one
#    thread and a frame delay of 1, decoding into the pipeline's own picture
#    buffers, which the conversion to BGRA8 reads in place, pictures taken
#    at their time, the sound through the engine mixer into a WAV file;
#  - `vp-play --wav`: the same pipeline from C++, the sound through the
#    tool's own real-time sink (what the player costs without Python);
#  - `dav1d --threads 1 --framedelay 1 --realtime`: dav1d alone, the same
#    settings, each picture decoded at the file's own frame rate, as a
#    real-time player must (dav1d cannot read a pipe, so its own pacing
#    stands in for feeding it at the file's rate): the peer the goal is
#    against (the player at most 1.2x its CPU), so that the ratio is the
#    player's own overhead (demuxing, conversion, sound);
#  - `dav1d --threads 1 --framedelay 1`: as fast as it goes, what decoding
#    itself costs without waking once a frame.
# Each is run RUNS times, in turn; the medians of CPU seconds (user +
# system) and of peak memory are printed, with the ratios, and the median of
# each run's ratio against the paced peer run just before it (which cancels
# the machine's slow swings).
#
# Usage: bench/av1_vs_dav1d.sh [FILE] [RUNS]
#   FILE defaults to build/bench-media/play_1080p_av1.webm (made by
#   tests/data/make_bench_media.sh), RUNS to 5. VP_BUILD=build/release uses
#   that build's vp-play and Python modules; otherwise the script builds
#   them in build/bench (RelWithDebInfo). VP_CPUS=12,13 pins every program
#   to those cores (taskset).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
source "$ROOT/bench/bench_lib.sh"
if [[ $# -eq 0 ]]; then
  "$ROOT/tests/data/make_bench_media.sh" "$ROOT/build/bench-media" >/dev/null
  set -- "$ROOT/build/bench-media/play_1080p_av1.webm"
fi
vp_file_runs_args "$@"
vp_require_tools "dav1d ffmpeg time" dav1d ffmpeg ffprobe /usr/bin/time
BUILD=${VP_BUILD:-}
if [[ -z "$BUILD" ]]; then
  BUILD="$ROOT/build/bench"
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$BUILD" -j 3 --target vp-play vell_pymodule quaxel_pymodule ovra2_python \
    waveout_python videoplayer_pymodule videoplayer_package >/dev/null
fi
BUILD=$(cd "$BUILD" && pwd)
PLAY=$BUILD/tools/vp-play/vp-play
PYPLAY=(env PYTHONPATH="$BUILD/python" /usr/bin/python3 -m videoplayer)  # as ./run.sh runs it
PIN=()
[[ -n "${VP_CPUS:-}" ]] && PIN=(taskset -c "$VP_CPUS")

codec=$(ffprobe -v error -select_streams v:0 -show_entries stream=codec_name -of csv=p=0 "$FILE")
duration=$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$FILE")
[[ $codec == av1 ]] || { echo "$FILE: no AV1 video" >&2; exit 1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
ffmpeg -hide_banner -nostdin -loglevel error -i "$FILE" -map 0:v:0 -c copy -f ivf "$tmp/video.ivf"
DAV1D=(dav1d -q --threads 1 --framedelay 1 --muxer null -i "$tmp/video.ivf" -o /dev/null)

for ((i = 0; i < RUNS; i++)); do
  vp_measure paced "${PIN[@]}" "${DAV1D[@]}" --realtime
  vp_measure player "${PIN[@]}" "${PYPLAY[@]}" --headless --wav "$tmp/play.wav" "$FILE"
  paste -d' ' <(tail -1 "$tmp/paced") <(tail -1 "$tmp/player") | awk '{print $3 / $1}' >>"$tmp/per-run"
  vp_measure vp-play "${PIN[@]}" "$PLAY" --wav "$tmp/out.wav" "$FILE"
  paste -d' ' <(tail -1 "$tmp/paced") <(tail -1 "$tmp/vp-play") | awk '{print $3 / $1}' >>"$tmp/per-run-vp-play"
  vp_measure dav1d "${PIN[@]}" "${DAV1D[@]}"
done

echo "== $(basename "$FILE") ($codec, ${duration} s), $RUNS runs each, medians; load $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
printf '  %-40s %10s %14s %10s\n' "" "CPU s" "CPU s/media s" "peak MiB"
for name in player vp-play paced dav1d; do
  cpu=$(vp_column "$name" 1)
  kib=$(vp_column "$name" 2)
  label=$name
  [[ $name == player ]] && label="/usr/bin/python3 -m videoplayer --headless --wav"
  [[ $name == vp-play ]] && label="vp-play --wav"
  [[ $name == paced ]] && label="dav1d --threads 1 at the file's pace"
  [[ $name == dav1d ]] && label="dav1d --threads 1, flat out"
  printf '  %-40s %10.3f %14.3f %10.1f\n' "$label" "$cpu" "$(vp_div "$cpu" "$duration")" "$(vp_div "$kib" 1024)"
done
paced=$(vp_column paced 1)
printf 'ratio CPU player / dav1d at the pace       %s (median of the runs: %s; goal <= 1.2)\n' \
  "$(vp_div "$(vp_column player 1)" "$paced")" "$(median <"$tmp/per-run")"
printf 'ratio CPU vp-play / dav1d at the pace      %s (median of the runs: %s)\n' \
  "$(vp_div "$(vp_column vp-play 1)" "$paced")" "$(median <"$tmp/per-run-vp-play")"
printf 'ratio CPU vp-play / dav1d flat out         %s\n' "$(vp_div "$(vp_column vp-play 1)" "$(vp_column dav1d 1)")"
printf 'ratio CPU paced / flat out                 %s (what the pace alone costs dav1d here)\n' \
  "$(vp_div "$paced" "$(vp_column dav1d 1)")"
printf 'ratio peak player / dav1d at the pace      %s\n' "$(vp_div "$(vp_column player 2)" "$(vp_column paced 2)")"
echo "vp-play, last run:"
grep -E '^pictures|^audio' "$tmp/vp-play.out" | sed 's/^/  /' || true
