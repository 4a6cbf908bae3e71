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

ROOT=$(cd "$(dirname "$0")/.." && pwd)
source "$ROOT/bench/bench_lib.sh"
vp_file_runs_args "$@"
vp_require_tools "dav1d ffmpeg time" dav1d ffmpeg ffprobe /usr/bin/time
PLAY=$(vp_play_binary)

codec=$(ffprobe -v error -select_streams v:0 -show_entries stream=codec_name -of csv=p=0 "$FILE")
duration=$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$FILE")
[[ $codec == av1 ]] || { echo "$FILE: no AV1 video" >&2; exit 1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
ffmpeg -hide_banner -nostdin -loglevel error -i "$FILE" -map 0:v:0 -c copy -f ivf "$tmp/video.ivf"
DAV1D=(dav1d -q --threads 1 --framedelay 1 --muxer null -i "$tmp/video.ivf" -o /dev/null)

for ((i = 0; i < RUNS; i++)); do
  vp_measure paced "${DAV1D[@]}" --realtime
  vp_measure vp-play "$PLAY" --wav "$tmp/out.wav" "$FILE"
  paste -d' ' <(tail -1 "$tmp/paced") <(tail -1 "$tmp/vp-play") | awk '{print $3 / $1}' >>"$tmp/per-run"
  vp_measure dav1d "${DAV1D[@]}"
done

echo "== $(basename "$FILE") ($codec, ${duration} s), $RUNS runs each, medians; load $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
printf '  %-40s %10s %14s %10s\n' "" "CPU s" "CPU s/media s" "peak MiB"
for name in vp-play paced dav1d; do
  cpu=$(vp_column "$name" 1)
  kib=$(vp_column "$name" 2)
  label=$name
  [[ $name == paced ]] && label="dav1d --threads 1 at the file's pace"
  [[ $name == dav1d ]] && label="dav1d --threads 1, flat out"
  printf '  %-40s %10.3f %14.3f %10.1f\n' "$label" "$cpu" "$(vp_div "$cpu" "$duration")" "$(vp_div "$kib" 1024)"
done
play=$(vp_column vp-play 1)
printf 'ratio CPU vp-play / dav1d at the pace      %s (median of the runs: %s)\n' \
  "$(vp_div "$play" "$(vp_column paced 1)")" "$(median <"$tmp/per-run")"
printf 'ratio CPU vp-play / dav1d flat out         %s\n' "$(vp_div "$play" "$(vp_column dav1d 1)")"
printf 'ratio CPU paced / flat out                 %s (what the pace alone costs dav1d here)\n' \
  "$(vp_div "$(vp_column paced 1)" "$(vp_column dav1d 1)")"
printf 'ratio peak vp-play / dav1d at the pace     %s\n' "$(vp_div "$(vp_column vp-play 2)" "$(vp_column paced 2)")"
echo "vp-play, last run:"
grep -E '^pictures|^audio' "$tmp/vp-play.out" | sed 's/^/  /' || true
