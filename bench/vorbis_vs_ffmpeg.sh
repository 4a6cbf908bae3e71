#!/usr/bin/env bash
# Vorbis decoding speed: VorbisDecoder (bench/vorbis_bench) against ffmpeg
# with its decoder forced to libvorbis, on the same 60 s stereo 48 kHz file,
# in the same run. Goal: VorbisDecoder at most 1.1x ffmpeg's time.
#
# Usage: bench/vorbis_vs_ffmpeg.sh [RUNS]   (default 7; medians are reported)
# VORBIS_BENCH=path/to/vorbis_bench uses a built binary; otherwise the script
# builds one in build/bench (RelWithDebInfo, like the tested build).
#
# Runs alternate between the two programs so that both see the same load.
# Each run is a fresh process, so both decode cold (first run in a process):
#  - decode time: ffmpeg's own -benchmark "rtime", which covers its transcode
#    loop (Ogg demuxing, decoding, 16-bit output to the null muxer) but not its
#    start-up, against the bench's "once" mode: from creating the decoder to
#    the end of its PCM queue, with the packets already split out in memory;
#  - whole process: wall time of each program from exec to exit.
# Then the bench's own in-process figures (warm, after a warm-up run):
# VorbisDecoder against libvorbis alone on the same packets, which shows what
# the decode thread and the queues cost: in wall time, and in the CPU time of
# all threads, the cost itself (the goal: at most 1.1x).
set -euo pipefail

RUNS=${1:-7}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

source "$ROOT/bench/bench_lib.sh"
BENCH=${VORBIS_BENCH:-$(vp_bench_binary vorbis_bench)}

# 60 s, 48 kHz, stereo: a tone on each channel under some noise, so that the
# residue coding has real work (a bare sine decodes unusually fast).
FILE="$WORK/tone_noise_60s.ogg"
ffmpeg -hide_banner -loglevel error -nostdin -f lavfi \
  -i "aevalsrc=0.4*sin(2*PI*440*t)+0.1*(random(0)-0.5)|0.4*sin(2*PI*660*t)+0.1*(random(1)-0.5):s=48000:d=60" \
  -c:a libvorbis -q:a 5 "$FILE"

now() { date +%s.%N; }
div() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.6f", a / b}'; }
sub() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.6f", a - b}'; }

ffmpeg_rtime=()
ffmpeg_wall=()
ours_cold=()
ours_wall=()
for ((i = 0; i < RUNS; i++)); do
  t0=$(now)
  out=$(ffmpeg -hide_banner -nostdin -benchmark -c:a libvorbis -i "$FILE" -f null - 2>&1)
  t1=$(now)
  ffmpeg_rtime+=("$(grep -o 'rtime=[0-9.]*' <<<"$out" | tail -1 | cut -d= -f2)")
  ffmpeg_wall+=("$(sub "$t1" "$t0")")
  t0=$(now)
  out=$("$BENCH" "$FILE" once)
  t1=$(now)
  ours_cold+=("$(grep -o 'decoder_s=[0-9.]*' <<<"$out" | cut -d= -f2)")
  ours_wall+=("$(sub "$t1" "$t0")")
done

report=$("$BENCH" "$FILE" "$RUNS")
echo "$report" | grep -v '^vorbis_bench '
line=$(grep '^vorbis_bench ' <<<"$report")
warm_s=$(grep -o 'decoder_s=[0-9.]*' <<<"$line" | cut -d= -f2)
libvorbis_s=$(grep -o ' libvorbis_s=[0-9.]*' <<<"$line" | cut -d= -f2)
warm_cpu=$(grep -o 'decoder_cpu_s=[0-9.]*' <<<"$line" | cut -d= -f2)
libvorbis_cpu=$(grep -o 'libvorbis_cpu_s=[0-9.]*' <<<"$line" | cut -d= -f2)

f_rtime=$(printf '%s\n' "${ffmpeg_rtime[@]}" | median)
f_wall=$(printf '%s\n' "${ffmpeg_wall[@]}" | median)
o_cold=$(printf '%s\n' "${ours_cold[@]}" | median)
o_wall=$(printf '%s\n' "${ours_wall[@]}" | median)

echo
echo "60 s stereo 48 kHz Vorbis, $RUNS alternating runs, medians"
printf '  ffmpeg -c:a libvorbis rtime           %.4f s\n' "$f_rtime"
printf '  VorbisDecoder, cold                   %.4f s\n' "$o_cold"
printf '  ffmpeg whole process                  %.4f s\n' "$f_wall"
printf '  vorbis_bench once, whole process      %.4f s\n' "$o_wall"
printf '  VorbisDecoder, warm (in-process)      %.4f s\n' "$warm_s"
printf '  libvorbis alone, warm (in-process)    %.4f s\n' "$libvorbis_s"
printf 'ratio decode   VorbisDecoder / ffmpeg rtime    %.3f (goal <= 1.1)\n' "$(div "$o_cold" "$f_rtime")"
printf 'ratio process  vorbis_bench / ffmpeg           %.3f\n' "$(div "$o_wall" "$f_wall")"
printf 'ratio warm     VorbisDecoder / libvorbis alone %.3f\n' "$(div "$warm_s" "$libvorbis_s")"
printf 'ratio warm CPU VorbisDecoder / libvorbis alone %.3f (goal <= 1.1)\n' "$(div "$warm_cpu" "$libvorbis_cpu")"
