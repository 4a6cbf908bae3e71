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
#  - the Python player (/usr/bin/python3 -m videoplayer, what ./run.sh runs) headless with its WAV
#    recording (and once silent, --sink none, which leaves out the engine
#    mixer's WAV device), beside `mpv --vo=null` and ffplay drawing through SDL's dummy
#    video driver (-nodisp would not decode the video), one decoder thread
#    each;
#  - the Python player's window, beside `mpv --vo=x11` and ffplay's window,
#    under the same X server: $DISPLAY, or an Xvfb the script starts. The
#    window stays open at the end, so it is closed by --max-seconds a second
#    after the file's duration (every picture is due by then; the last second
#    is an idle window).
# Each is run RUNS times, in turn; the medians of CPU seconds (user + system)
# and of peak memory are printed, with the ratios, and the median of each
# run's ratio against the paced peer run just before it (which cancels the
# machine's slow swings). Goals: vp-play at most 1.15x vpxdec's CPU at 1080p
# VP9, 1.25x at 720p VP8; the Python player headless at most 1.05x vp-play's
# CPU and 10 MiB over its peak memory; its window at most 1.0x mpv --vo=x11's
# CPU and 1.2x its peak memory, no picture dropped.
#
# Then, in rounds of their own (each peer run beside ours in every round,
# ratios the median of the rounds' ratios):
#  - 4K30 VP9 ($VP_BIG, by default make_bench_media.sh's play_4k30_vp9.webm
#    beside FILE when it exists; VP_BIG=none leaves it out) through the Python
#    player headless, without a texture and with one (--pause-at past the
#    end keeps a texture written every picture), beside `mpv --vo=null` with
#    its own decoder threads (as many as its cores: run with VP_CPUS, two
#    cores, for the goals); CPU, peak memory and drops. Goals: <= 1.1x mpv's
#    CPU and <= 1.0x its peak memory, 0 drops.
#  - memory per extra stream: the Python player headless (no textures) with
#    FILE 1, 4 and 8 times in one process; the step of peak memory from 1 to
#    4 and to 8 players, per extra player, beside one `mpv --vo=null` play's
#    whole peak memory. Goal: <= 30 MiB a stream.
#
# Usage: bench/playback_vs_peers.sh FILE [RUNS]
#   RUNS defaults to 5. VP_BUILD=build/release uses that build's vp-play,
#   vpx_bench and Python modules; otherwise the script builds them in
#   build/bench (RelWithDebInfo). VP_PLAY=path/to/vp-play overrides vp-play.
#   VP_CPUS=12,13 pins every program to those cores (taskset).
# Bench media: tests/data/make_bench_media.sh build/bench-media.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
source "$ROOT/bench/bench_lib.sh"
vp_file_runs_args "$@"
vp_require_tools "vpx-tools ffmpeg pv time" vpxdec ffmpeg pv /usr/bin/time
vp_require_tools "mpv ffmpeg xvfb" mpv ffplay Xvfb
BUILD=${VP_BUILD:-}
if [[ -z "$BUILD" ]]; then
  BUILD="$ROOT/build/bench"
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$BUILD" -j 4 --target vp-play vpx_bench vell_pymodule quaxel_pymodule ovra2_python \
    waveout_python videoplayer_pymodule videoplayer_package >/dev/null
fi
BUILD=$(cd "$BUILD" && pwd)
PLAY=${VP_PLAY:-$BUILD/tools/vp-play/vp-play}
PACED=$BUILD/bench/vpx_bench
PYPLAY=(env PYTHONPATH="$BUILD/python" /usr/bin/python3 -m videoplayer)  # as ./run.sh runs it
PIN=()
[[ -n "${VP_CPUS:-}" ]] && PIN=(taskset -c "$VP_CPUS")

codec=$(ffprobe -v error -select_streams v:0 -show_entries stream=codec_name -of csv=p=0 "$FILE")
duration=$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$FILE")
case "$codec" in
  vp9) ffdec=libvpx-vp9; goal=1.15 ;;
  vp8) ffdec=libvpx; goal=1.25 ;;
  *) echo "$FILE: no VP8/VP9 video" >&2; exit 1 ;;
esac
tmp=$(mktemp -d)
xvfb=
trap '[[ -n "$xvfb" ]] && kill "$xvfb"; rm -rf "$tmp"' EXIT
if [[ -z "${DISPLAY:-}" ]]; then
  for n in $(seq 90 120); do [[ -e /tmp/.X11-unix/X$n || -e /tmp/.X$n-lock ]] || break; done
  Xvfb ":$n" -screen 0 1920x1200x24 -nolisten tcp >"$tmp/xvfb.log" 2>&1 &
  xvfb=$!
  export DISPLAY=":$n"
  for _ in $(seq 50); do [[ -e /tmp/.X11-unix/X$n ]] && break; sleep 0.1; done
fi
window_seconds=$(awk -v d="$duration" 'BEGIN {printf "%.2f", d + 1}')
ffmpeg -hide_banner -nostdin -loglevel error -i "$FILE" -map 0:v:0 -c copy -f ivf "$tmp/video.ivf"
ivf_rate=$(awk -v b="$(stat -c %s "$tmp/video.ivf")" -v d="$duration" 'BEGIN {printf "%d", b / d}')

# measure NAME COMMAND...: appends "cpu_seconds peak_kib" to $tmp/NAME.
measure() {
  local name=$1
  shift
  /usr/bin/time -f '%U %S %M' -o "$tmp/one" "${PIN[@]}" "$@" >"$tmp/$name.out" 2>"$tmp/$name.err" || {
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
  measure play-headless "${PYPLAY[@]}" --headless --wav "$tmp/play.wav" "$FILE"
  paste -d' ' <(tail -1 "$tmp/vp-play") <(tail -1 "$tmp/play-headless") | awk '{print $3 / $1}' >>"$tmp/per-run-headless"
  measure play-silent "${PYPLAY[@]}" --headless --sink none "$FILE"
  measure mpv-null mpv --no-config --vo=null --ao=null --vd-lavc-threads=1 --really-quiet "$FILE"
  # silent / paced, silent / mpv, headless with sound / mpv
  paste -d' ' <(tail -1 "$tmp/paced") <(tail -1 "$tmp/play-silent") <(tail -1 "$tmp/mpv-null") \
    <(tail -1 "$tmp/play-headless") | awk '{printf "%.3f %.3f %.3f\n", $3 / $1, $3 / $5, $7 / $5}' >>"$tmp/per-run-null"
  measure ffplay-dummy env SDL_AUDIODRIVER=dummy SDL_VIDEODRIVER=dummy ffplay -hide_banner -loglevel error \
    -autoexit -threads 1 "$FILE"
  measure play-window "${PYPLAY[@]}" --max-seconds "$window_seconds" "$FILE"
  grep -E '^pictures dropped' "$tmp/play-window.out" >>"$tmp/window-drops" || true
  measure mpv-x11 mpv --no-config --vo=x11 --ao=null --vd-lavc-threads=1 --really-quiet "$FILE"
  paste -d' ' <(tail -1 "$tmp/mpv-x11") <(tail -1 "$tmp/play-window") | awk '{print $3 / $1}' >>"$tmp/per-run-window"
  measure ffplay-window env SDL_AUDIODRIVER=dummy ffplay -hide_banner -loglevel error -autoexit -threads 1 "$FILE"
done

echo "== $(basename "$FILE") ($codec, ${duration} s), $RUNS runs each, medians; load $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
printf '  %-34s %10s %14s %10s\n' "" "CPU s" "CPU s/media s" "peak MiB"
for name in vp-play ffmpeg vpxdec paced vpxdec-fed play-headless play-silent mpv-null ffplay-dummy play-window mpv-x11 \
  ffplay-window; do
  cpu=$(column "$name" 1)
  kib=$(column "$name" 2)
  label=$name
  [[ $name == paced ]] && label="libvpx alone, paced (vpx_bench)"
  [[ $name == vpxdec-fed ]] && label="vpxdec fed at the file's rate"
  [[ $name == play-headless ]] && label="tools/play --headless --wav"
  [[ $name == play-silent ]] && label="tools/play --headless --sink none"
  [[ $name == mpv-null ]] && label="mpv --vo=null"
  [[ $name == ffplay-dummy ]] && label="ffplay, SDL dummy video driver"
  [[ $name == play-window ]] && label="tools/play window ($DISPLAY)"
  [[ $name == mpv-x11 ]] && label="mpv --vo=x11"
  [[ $name == ffplay-window ]] && label="ffplay window"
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
hl=$(column play-headless 1)
win=$(column play-window 1)
printf 'ratio CPU tools/play headless / vp-play    %s (median of the runs: %s; goal <= 1.05)\n' \
  "$(div "$hl" "$play")" "$(median <"$tmp/per-run-headless")"
printf 'peak tools/play headless - vp-play         %s MiB (goal <= 10)\n' \
  "$(awk -v a="$(column play-headless 2)" -v b="$(column vp-play 2)" 'BEGIN {printf "%.1f", (a - b) / 1024}')"
printf 'ratio CPU tools/play --sink none / vp-play %s (the engine mixer recording WAV left out)\n' \
  "$(div "$(column play-silent 1)" "$play")"
printf 'ratio CPU tools/play headless / mpv null   %s\n' "$(div "$hl" "$(column mpv-null 1)")"
nr() { awk -v c="$1" '{print $c}' "$tmp/per-run-null" | median; }
printf 'per round: tools/play --sink none / paced %s (goal <= 1.1), / mpv null %s (goal <= 0.9); --wav / mpv null %s\n' \
  "$(nr 1)" "$(nr 2)" "$(nr 3)"
printf 'ratio CPU tools/play window / mpv --vo=x11 %s (median of the runs: %s; goal <= 1.0)\n' \
  "$(div "$win" "$(column mpv-x11 1)")" "$(median <"$tmp/per-run-window")"
printf 'ratio peak tools/play window / mpv x11     %s (goal <= 1.2)\n' \
  "$(div "$(column play-window 2)" "$(column mpv-x11 2)")"
printf 'ratio CPU tools/play window / ffplay win   %s\n' "$(div "$win" "$(column ffplay-window 1)")"
echo "tools/play window, each run:"
sed 's/^/  /' "$tmp/window-drops"
echo "vp-play, last run:"
grep -E '^pictures|^audio' "$tmp/vp-play.out" | sed 's/^/  /' || true

# ---- 4K and memory per stream ------------------------------------------------
BIG=${VP_BIG:-$(dirname "$FILE")/play_4k30_vp9.webm}
drops() { # NAME: the pictures dropped in its last run, from the player's summary
  awk '/^pictures dropped/ {print $3; found = 1} END {if (!found) print "?"}' "$tmp/$1.out"
}
if [[ "$BIG" != none && -s "$BIG" ]]; then
  big_seconds=$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$BIG")
  pause_past=$(awk -v d="$big_seconds" 'BEGIN {printf "%.0f", d + 100}')
  for ((i = 0; i < RUNS; i++)); do
    measure big-mpv mpv --no-config --vo=null --ao=null --really-quiet "$BIG"
    measure big-headless "${PYPLAY[@]}" --headless "$BIG"
    drops big-headless >>"$tmp/big-headless-drops"
    measure big-texture "${PYPLAY[@]}" --headless --pause-at "$pause_past" "$BIG"
    drops big-texture >>"$tmp/big-texture-drops"
    paste -d' ' <(tail -1 "$tmp/big-mpv") <(tail -1 "$tmp/big-headless") <(tail -1 "$tmp/big-texture") |
      awk '{printf "%.3f %.3f %.3f %.3f\n", $3 / $1, $4 / $2, $5 / $1, $6 / $2}' >>"$tmp/big-ratios"
  done
  echo "== $(basename "$BIG") (${big_seconds} s), $RUNS rounds, medians"
  printf '  %-34s %10s %10s %s\n' "" "CPU s" "peak MiB" "drops (each round)"
  for name in big-mpv big-headless big-texture; do
    label=$name
    [[ $name == big-mpv ]] && label="mpv --vo=null (its threads)"
    [[ $name == big-headless ]] && label="tools/play --headless"
    [[ $name == big-texture ]] && label="tools/play --headless, texture"
    d=""
    [[ -f "$tmp/$name-drops" ]] && d=$(tr '\n' ' ' <"$tmp/$name-drops")
    printf '  %-34s %10.3f %10.1f %s\n' "$label" "$(column "$name" 1)" "$(div "$(column "$name" 2)" 1024)" "$d"
  done
  r() { awk -v c="$1" '{print $c}' "$tmp/big-ratios" | median; }
  printf 'ratio 4K headless / mpv: CPU %s, peak %s; with a texture: CPU %s, peak %s (goals <= 1.1, <= 1.0)\n' \
    "$(r 1)" "$(r 2)" "$(r 3)" "$(r 4)"
fi

for ((i = 0; i < RUNS; i++)); do
  for n in 1 4 8; do
    files=()
    for ((k = 0; k < n; k++)); do files+=("$FILE"); done
    measure "streams-$n" "${PYPLAY[@]}" --headless "${files[@]}"
  done
  paste -d' ' <(tail -1 "$tmp/streams-1") <(tail -1 "$tmp/streams-4") <(tail -1 "$tmp/streams-8") |
    awk '{printf "%.1f %.1f\n", ($4 - $2) / 3 / 1024, ($6 - $2) / 7 / 1024}' >>"$tmp/streams-step"
done
echo "== memory per extra stream: $(basename "$FILE") x 1, 4, 8 in one process (headless, no textures), $RUNS rounds"
printf '  peak MiB: 1 player %.1f, 4 players %.1f, 8 players %.1f\n' "$(div "$(column streams-1 2)" 1024)" \
  "$(div "$(column streams-4 2)" 1024)" "$(div "$(column streams-8 2)" 1024)"
printf 'per extra stream: 1 -> 4 %s MiB, 1 -> 8 %s MiB (goal <= 30); mpv --vo=null, one play: %s MiB\n' \
  "$(awk '{print $1}' "$tmp/streams-step" | median)" "$(awk '{print $2}' "$tmp/streams-step" | median)" \
  "$(awk -v k="$(column mpv-null 2)" 'BEGIN {printf "%.1f", k / 1024}')"
