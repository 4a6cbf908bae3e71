#!/usr/bin/env bash
# Real-time playback of one file, whole process, against two peers in the
# same run:
#  - `vp-play --wav` (our pipeline: reader, VP8/VP9 and Vorbis decoding,
#    conversion to BGRA8, pictures taken at their time, the sound through the
#    tool's own real-time sink into a WAV file);
#  - `ffmpeg -re` with libvpx on one thread and libvorbis, pictures converted
#    to BGRA and both streams thrown away at real-time pace: what a user would
#    pick instead;
#  - `vpxdec --noblit -t 1`: libvpx alone, as fast as it goes, what decoding
#    itself costs;
#  - `vpx_bench FILE paced`: libvpx alone again, one thread, but each packet
#    decoded at its time, as a real-time player must: what decoding alone
#    costs at the pace of playback. Waking once a frame to cold caches (and,
#    on a shared machine, to a core that others used meanwhile) costs libvpx
#    much more than decoding back to back; this peer shows how much, so that
#    the ratio against it is the player's own overhead;
#  - `vpxdec --noblit -t 1` once more, fed the video track (as IVF) at the
#    file's own byte rate through `pv -L`: vpxdec itself at about the pace
#    of playback (pv's own CPU, a few hundredths of a second, is included).
# Each is run RUNS times, in turn; the medians of CPU seconds (user + system)
# and of peak memory are printed, with the ratios, and the median of each
# run's ratio against the paced peer run just before it (which cancels the
# machine's slow swings). Goals: vp-play at most 1.15x vpxdec's CPU at 1080p
# VP9, 1.25x at 720p VP8.
#
# Usage: bench/playback_vs_peers.sh FILE [RUNS]
#   RUNS defaults to 5. VP_PLAY=path/to/vp-play uses a built binary;
#   otherwise the script builds one in build/bench (RelWithDebInfo).
# Bench media: tests/data/make_bench_media.sh build/bench-media.
set -euo pipefail

[ $# -ge 1 ] || { echo "usage: $0 FILE [RUNS]" >&2; exit 2; }
FILE=$1
RUNS=${2:-5}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
for tool in vpxdec ffmpeg pv /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "missing $tool: apt-get install -y vpx-tools ffmpeg pv time" >&2; exit 1; }
done

source "$ROOT/bench/bench_lib.sh"
PLAY=${VP_PLAY:-}
if [[ -z "$PLAY" ]]; then
  cmake -S "$ROOT" -B "$ROOT/build/bench" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$ROOT/build/bench" --target vp-play >/dev/null
  PLAY="$ROOT/build/bench/tools/vp-play/vp-play"
fi
PACED=$(vp_bench_binary vpx_bench)

codec=$(ffprobe -v error -select_streams v:0 -show_entries stream=codec_name -of csv=p=0 "$FILE")
duration=$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$FILE")
case "$codec" in
  vp9) ffdec=libvpx-vp9; goal=1.15 ;;
  vp8) ffdec=libvpx; goal=1.25 ;;
  *) echo "$FILE: no VP8/VP9 video" >&2; exit 1 ;;
esac
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
ffmpeg -hide_banner -nostdin -loglevel error -i "$FILE" -map 0:v:0 -c copy -f ivf "$tmp/video.ivf"
ivf_rate=$(awk -v b="$(stat -c %s "$tmp/video.ivf")" -v d="$duration" 'BEGIN {printf "%d", b / d}')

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
  measure paced "$PACED" "$FILE" paced
  measure vp-play "$PLAY" --wav "$tmp/out.wav" "$FILE"
  paste -d' ' <(tail -1 "$tmp/paced") <(tail -1 "$tmp/vp-play") | awk '{print $3 / $1}' >>"$tmp/per-run"
  measure ffmpeg ffmpeg -hide_banner -nostdin -loglevel error -re -threads 1 -c:v "$ffdec" \
    -c:a libvorbis -i "$FILE" -map 0:v:0 -pix_fmt bgra -f null - -map 0:a:0? -f null -
  measure vpxdec vpxdec --noblit -t 1 "$FILE"
  measure vpxdec-fed sh -c 'pv -q -L "$1" "$2" | vpxdec --noblit -t 1 -' sh "$ivf_rate" "$tmp/video.ivf"
done

echo "== $(basename "$FILE") ($codec, ${duration} s), $RUNS runs each, medians; load $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
printf '  %-34s %10s %14s %10s\n' "" "CPU s" "CPU s/media s" "peak MiB"
for name in vp-play ffmpeg vpxdec paced vpxdec-fed; do
  cpu=$(column "$name" 1)
  kib=$(column "$name" 2)
  label=$name
  [[ $name == paced ]] && label="libvpx alone, paced (vpx_bench)"
  [[ $name == vpxdec-fed ]] && label="vpxdec fed at the file's rate"
  printf '  %-34s %10.3f %14.3f %10.1f\n' "$label" "$cpu" "$(div "$cpu" "$duration")" "$(div "$kib" 1024)"
done
play=$(column vp-play 1)
printf 'ratio CPU vp-play / vpxdec --noblit -t 1   %s (goal <= %s)\n' "$(div "$play" "$(column vpxdec 1)")" "$goal"
printf 'ratio CPU vp-play / ffmpeg -re             %s\n' "$(div "$play" "$(column ffmpeg 1)")"
printf 'ratio CPU vp-play / libvpx alone, paced    %s (median of the runs: %s)\n' \
  "$(div "$play" "$(column paced 1)")" "$(median <"$tmp/per-run")"
printf 'ratio CPU paced / vpxdec --noblit -t 1     %s (what the pace alone costs libvpx here)\n' \
  "$(div "$(column paced 1)" "$(column vpxdec 1)")"
printf 'ratio CPU vpxdec fed / vpxdec              %s (the same, measured on vpxdec itself)\n' \
  "$(div "$(column vpxdec-fed 1)" "$(column vpxdec 1)")"
printf 'ratio peak vp-play / ffmpeg -re            %s\n' "$(div "$(column vp-play 2)" "$(column ffmpeg 2)")"
echo "vp-play, last run:"
grep -E '^pictures|^audio' "$tmp/vp-play.out" | sed 's/^/  /' || true
