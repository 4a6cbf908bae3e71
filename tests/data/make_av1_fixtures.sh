#!/usr/bin/env bash
# Makes the AV1 fixtures (see "AV1 fixtures" in README.md), their .packets
# listings and their .vpxmd5 listings of the dav1d CLI's own output. The
# results are committed; run this only to change one.
#
# Needs: apt-get install -y ffmpeg dav1d python3
# Usage: tests/data/make_av1_fixtures.sh
#
# libaom is run with one thread and fixed tiles, so the same tool versions
# make the same files.
set -euo pipefail
export PYTHONDONTWRITEBYTECODE=1

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
TOOL=(/usr/bin/python3 "$HERE/webm_tool.py")
AV1=(/usr/bin/python3 "$HERE/av1_tool.py")
for tool in ffmpeg ffprobe dav1d /usr/bin/python3; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }
done
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

FF=(ffmpeg -hide_banner -nostdin -loglevel error -y)
EXACT=(-fflags +bitexact -flags +bitexact -threads 1)
# A key frame every 10 pictures; libaom's look-ahead stays on, so the
# streams hold hidden frames shown later (show_existing_frame).
AOM=(-c:v libaom-av1 -cpu-used 8 -b:v 100k -g 10 -keyint_min 10 -row-mt 0
     -tiles 1x1)
VORBIS=(-c:a libvorbis -q:a 0)
video() { echo "testsrc2=s=$1:r=$2:d=$3"; }
stereo() {
  echo "sine=f=$1:r=$3:d=$4[l];sine=f=$2:r=$3:d=$4[r];[l][r]amerge=inputs=2[out0]"
}

# Writes NAME.packets and NAME.vpxmd5: dav1d over the track copied out to
# IVF, split per picture at the sizes ffprobe reports.
listings() { # NAME LAYOUT
  local name=$1 layout=$2 base=${1%.*}
  "${TOOL[@]}" verify "$HERE/$name"
  "${TOOL[@]}" packets "$HERE/$name" >"$HERE/$base.packets"
  "${FF[@]}" -i "$HERE/$name" -map 0:v -c copy -f ivf "$WORK/v.ivf"
  ffprobe -v error -select_streams v:0 -show_entries frame=width,height \
    -of csv=p=0 "$HERE/$name" >"$WORK/sizes"
  "${AV1[@]}" dav1dmd5 "$WORK/v.ivf" "$layout" "$WORK/sizes" \
    >"$HERE/$base.vpxmd5"
  local want got
  want=$(awk '$1 == 1 { n += $4 } END { print n + 0 }' "$HERE/$base.packets")
  got=$(grep -vc '^#' "$HERE/$base.vpxmd5")
  [ "$want" = "$got" ] || { echo "$name: $got pictures for $want frames" >&2; exit 1; }
}

"${FF[@]}" -f lavfi -i "$(video 96x64 25 2)" -f lavfi -i "$(stereo 440 660 48000 2)" \
  "${AOM[@]}" "${VORBIS[@]}" "${EXACT[@]}" "$HERE/av1_vorbis.webm"
listings av1_vorbis.webm 420

# testsrc2 draws even sizes only: scaled down to an odd size.
"${FF[@]}" -f lavfi -i "$(video 150x106 25 2),scale=75:53" \
  -f lavfi -i "$(stereo 440 660 48000 2)" \
  "${AOM[@]}" -c:a libopus -b:a 32k "${EXACT[@]}" "$HERE/av1_opus_odd.webm"
listings av1_opus_odd.webm 420

for fmt in 422 444; do
  "${FF[@]}" -f lavfi -i "$(video 96x64 25 1)" -pix_fmt "yuv${fmt}p" \
    "${AOM[@]}" "${EXACT[@]}" "$HERE/av1_$fmt.webm"
  listings "av1_$fmt.webm" "$fmt"
done

# Two encodes of different sizes, each starting with a key frame and its
# own sequence header, joined into one track (the track header keeps the
# first size).
"${FF[@]}" -f lavfi -i "$(video 96x64 25 1)" "${AOM[@]}" "${EXACT[@]}" "$WORK/a.ivf"
"${FF[@]}" -f lavfi -i "$(video 128x80 25 1)" "${AOM[@]}" "${EXACT[@]}" "$WORK/b.ivf"
printf "file '%s'\nfile '%s'\n" "$WORK/a.ivf" "$WORK/b.ivf" >"$WORK/list"
"${FF[@]}" -f concat -safe 0 -i "$WORK/list" -c copy "${EXACT[@]}" "$HERE/av1_size_change.webm"
listings av1_size_change.webm 420

# Alpha: the colour and the alpha ramp (in luma, chroma flat) as two AV1
# streams; av1_tool.py mux-alpha puts each alpha unit into its picture's
# BlockAdditional.
RAMP="geq=lum='mod(X*4+N*5\,256)':cb=128:cr=128"
"${FF[@]}" -f lavfi -i "$(video 96x64 25 2)" "${AOM[@]}" "${EXACT[@]}" "$WORK/color.webm"
"${FF[@]}" -f lavfi -i "$(video 96x64 25 2),format=yuv420p,$RAMP" "${AOM[@]}" \
  -lag-in-frames 0 "${EXACT[@]}" "$WORK/alpha.ivf"
"${AV1[@]}" mux-alpha "$WORK/color.webm" "$WORK/alpha.ivf" "$HERE/av1_alpha.webm"
listings av1_alpha.webm 420
printf '96,64\n%.0s' $(seq 50) >"$WORK/alpha_sizes"
"${AV1[@]}" dav1dmd5 "$WORK/alpha.ivf" 420 "$WORK/alpha_sizes" >"$HERE/av1_alpha.alpha.vpxmd5"

# Pictures the module cannot show: no listings.
"${FF[@]}" -f lavfi -i "$(video 96x64 25 1)" -pix_fmt yuv420p10le \
  "${AOM[@]}" "${EXACT[@]}" "$HERE/av1_10bit.webm"
"${TOOL[@]}" packets "$HERE/av1_10bit.webm" >"$HERE/av1_10bit.packets"
"${FF[@]}" -f lavfi -i "$(video 96x64 25 1)" -pix_fmt gray \
  "${AOM[@]}" "${EXACT[@]}" "$HERE/av1_mono.webm"
"${TOOL[@]}" packets "$HERE/av1_mono.webm" >"$HERE/av1_mono.packets"

ls -l "$HERE"/av1_*.webm
