#!/usr/bin/env bash
# Real-time playback of one AV1 file, whole process, against dav1d in the
# same run:
#  - `vp-play --wav` (our pipeline: reader, dav1d on the decode thread with
#    one thread and a frame delay of 1, conversion to BGRA8, pictures taken
#    at their time, the sound through the tool's real-time sink into a WAV);
#  - `dav1d --threads 1 --framedelay 1 --realtime`: dav1d alone, the same
#    settings, each picture decoded at the file's own frame rate, as a
#    real-time player must (dav1d cannot read a pipe, so its own pacing
#    stands in for feeding it at the file's rate): the peer the goal is
#    against, so that the ratio is the player's own overhead (demuxing,
#    conversion, sound);
#  - `dav1d --threads 1 --framedelay 1`: as fast as it goes, what decoding
#    itself costs without waking once a frame.
# Each is run RUNS times, in turn; the medians of CPU seconds (user +
# system) and of peak memory are printed, with the ratios, and the median of
# each run's ratio against the paced peer run just before it (which cancels
# the machine's slow swings).
#
# Usage: bench/av1_playback_vs_dav1d.sh FILE [RUNS]
#   RUNS defaults to 5. VP_PLAY=path/to/vp-play uses a built binary;
#   otherwise the script builds one in build/bench (RelWithDebInfo).
# Bench media: tests/data/make_bench_media.sh build/bench-media
#   (play_1080p_av1.webm).
set -euo pipefail

[ $# -ge 1 ] || { echo "usage: $0 FILE [RUNS]" >&2; exit 2; }
FILE=$1
RUNS=${2:-5}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
for tool in dav1d ffmpeg ffprobe /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "missing $tool: apt-get install -y dav1d ffmpeg time" >&2; exit 1; }
done

source "$ROOT/bench/bench_lib.sh"
PLAY=${VP_PLAY:-}
if [[ -z "$PLAY" ]]; then
  cmake -S "$ROOT" -B "$ROOT/build/bench" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$ROOT/build/bench" --target vp-play >/dev/null
  PLAY="$ROOT/build/bench/tools/vp-play/vp-play"
fi

codec=$(ffprobe -v error -select_streams v:0 -show_entries stream=codec_name -of csv=p=0 "$FILE")
duration=$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$FILE")
[[ $codec == av1 ]] || { echo "$FILE: no AV1 video" >&2; exit 1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
ffmpeg -hide_banner -nostdin -loglevel error -i "$FILE" -map 0:v:0 -c copy -f ivf "$tmp/video.ivf"
DAV1D=(dav1d -q --threads 1 --framedelay 1 --muxer null -i "$tmp/video.ivf" -o /dev/null)

# measure NAME COMMAND...: appends "cpu_seconds peak_kib" to $tmp/NAME.
measure() {
  local name=$1
  shift
  /usr/bin/time -f '%U %S %M' -o "$tmp/one" "$@" >"$tmp/$name.out" 2>"$tmp/$name.err" || {
    echo "$name failed:" >&2; tail -5 "$tmp/$name.err" >&2; exit 1; }
  awk '{printf "%.3f %d\n", $1 + $2, $3}' "$tmp/one" >>"$tmp/$name"
}

column() { awk -v c="$2" '{print $c}' "$tmp/$1" | median; }
div() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.3f", a / b}'; }

for ((i = 0; i < RUNS; i++)); do
  measure paced "${DAV1D[@]}" --realtime
  measure vp-play "$PLAY" --wav "$tmp/out.wav" "$FILE"
  paste -d' ' <(tail -1 "$tmp/paced") <(tail -1 "$tmp/vp-play") | awk '{print $3 / $1}' >>"$tmp/per-run"
  measure dav1d "${DAV1D[@]}"
done

echo "== $(basename "$FILE") ($codec, ${duration} s), $RUNS runs each, medians; load $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
printf '  %-40s %10s %14s %10s\n' "" "CPU s" "CPU s/media s" "peak MiB"
for name in vp-play paced dav1d; do
  cpu=$(column "$name" 1)
  kib=$(column "$name" 2)
  label=$name
  [[ $name == paced ]] && label="dav1d --threads 1 at the file's pace"
  [[ $name == dav1d ]] && label="dav1d --threads 1, flat out"
  printf '  %-40s %10.3f %14.3f %10.1f\n' "$label" "$cpu" "$(div "$cpu" "$duration")" "$(div "$kib" 1024)"
done
play=$(column vp-play 1)
printf 'ratio CPU vp-play / dav1d at the pace      %s (median of the runs: %s)\n' \
  "$(div "$play" "$(column paced 1)")" "$(median <"$tmp/per-run")"
printf 'ratio CPU vp-play / dav1d flat out         %s\n' "$(div "$play" "$(column dav1d 1)")"
printf 'ratio CPU paced / flat out                 %s (what the pace alone costs dav1d here)\n' \
  "$(div "$(column paced 1)" "$(column dav1d 1)")"
printf 'ratio peak vp-play / dav1d at the pace     %s\n' "$(div "$(column vp-play 2)" "$(column paced 2)")"
echo "vp-play, last run:"
grep -E '^pictures|^audio' "$tmp/vp-play.out" | sed 's/^/  /' || true
