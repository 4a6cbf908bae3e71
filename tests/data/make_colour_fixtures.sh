#!/usr/bin/env bash
# Makes the colour fixtures (see "Colour fixtures" in README.md): small VP9
# and AV1 files tagged with each matrix, range, depth and transfer the
# converter takes. The results are committed; run this only to change one.
#
# Needs: apt-get install -y ffmpeg mkvtoolnix
# Usage: tests/data/make_colour_fixtures.sh
#
# The tags travel twice: in the track's Colour element (ffmpeg's muxer
# writes it from the stream's tags) and in the bitstream where the codec has
# room for them (VP9's colour space and range, AV1's sequence header).
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
for tool in ffmpeg mkvmerge; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }
done
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

FF=(ffmpeg -hide_banner -nostdin -loglevel error -y)
EXACT=(-fflags +bitexact -flags +bitexact -threads 1)
VP9=(-c:v libvpx-vp9 -b:v 300k -deadline good -cpu-used 8 -g 10 -row-mt 0 -tile-columns 0)
AOM=(-c:v libaom-av1 -cpu-used 8 -b:v 200k -g 10 -row-mt 0 -tiles 1x1)
# 64 x 64, 5 pictures: testsrc2's bars, ramps and moving shapes.
SRC=(-f lavfi -i "testsrc2=s=64x64:r=25:d=0.2")
# Four flat patches: red, green, blue and mid grey.
PATCHES="color=c=0xFF0000:s=32x32:r=25:d=0.2[a];color=c=0x00FF00:s=32x32:r=25:d=0.2[b];\
color=c=0x0000FF:s=32x32:r=25:d=0.2[c];color=c=0x808080:s=32x32:r=25:d=0.2[d];\
[a][b]hstack[t];[c][d]hstack[u];[t][u]vstack"

tags() { # MATRIX RANGE [PRIMARIES TRANSFER]
  echo "-colorspace $1 -color_range $2 -color_primaries ${3:-$1} -color_trc ${4:-bt709}"
}

vp9() { # NAME PIX_FMT TAGS... (writes NAME.webm here)
  local name=$1 fmt=$2
  shift 2
  # shellcheck disable=SC2046
  "${FF[@]}" "${SRC[@]}" -pix_fmt "$fmt" "${VP9[@]}" $(tags "$@") "${EXACT[@]}" "$HERE/$name.webm"
}

vp9 colour_vp9_bt709_tv yuv420p bt709 tv
vp9 colour_vp9_bt709_pc yuv420p bt709 pc
vp9 colour_vp9_bt470bg_tv yuv420p bt470bg tv bt470bg gamma28
vp9 colour_vp9_bt470bg_pc yuv420p bt470bg pc bt470bg gamma28
vp9 colour_vp9_smpte240m_tv yuv420p smpte240m tv smpte240m smpte240m
vp9 colour_vp9_bt2020nc_tv yuv420p bt2020nc tv bt2020 bt2020-10
# G'B'R' 4:4:4 (VP9 profile 1, its sRGB colour space): full range.
"${FF[@]}" "${SRC[@]}" -pix_fmt gbrp "${VP9[@]}" -colorspace rgb -color_range pc \
  -color_primaries bt709 -color_trc iec61966-2-1 "${EXACT[@]}" "$HERE/colour_vp9_gbr.webm"
# Profile 2 (10-bit 4:2:0) and profile 3 (12-bit 4:4:4).
vp9 colour_vp9_10bit yuv420p10le bt709 tv
vp9 colour_vp9_12bit_444 yuv444p12le bt2020nc tv bt2020 bt2020-12
# HLG: BT.2020, 10-bit.
vp9 colour_vp9_hlg yuv420p10le bt2020nc tv bt2020 arib-std-b67
# Flat patches, BT.709 limited.
# shellcheck disable=SC2046
"${FF[@]}" -f lavfi -i "$PATCHES" -pix_fmt yuv420p "${VP9[@]}" $(tags bt709 tv) "${EXACT[@]}" \
  "$HERE/colour_vp9_patches.webm"
# A smooth horizontal ramp over the 10-bit luma range, grey.
"${FF[@]}" -f lavfi -i "nullsrc=s=256x16:r=25:d=0.2,format=yuv420p10le,geq=lum='64+X*876/255':cb=512:cr=512" \
  -pix_fmt yuv420p10le -c:v libvpx-vp9 -lossless 1 -deadline good -cpu-used 8 -row-mt 0 \
  $(tags bt709 tv) "${EXACT[@]}" "$HERE/colour_vp9_ramp_10bit.webm"

# AV1: 10-bit, 12-bit (profile 2) and monochrome, through libaom.
# shellcheck disable=SC2046
"${FF[@]}" "${SRC[@]}" -pix_fmt yuv420p10le "${AOM[@]}" $(tags bt709 tv) "${EXACT[@]}" \
  "$HERE/colour_av1_10bit.webm"
# shellcheck disable=SC2046
"${FF[@]}" "${SRC[@]}" -pix_fmt yuv420p12le "${AOM[@]}" $(tags bt709 pc) "${EXACT[@]}" \
  "$HERE/colour_av1_12bit.webm"
# shellcheck disable=SC2046
"${FF[@]}" "${SRC[@]}" -pix_fmt gray10le "${AOM[@]}" $(tags bt709 tv) "${EXACT[@]}" \
  "$HERE/colour_av1_mono.webm"
# PQ, 10-bit BT.2020, with the mastering display (1000 cd/m2) and content
# light levels (MaxCLL 800) in the bitstream's metadata, through SVT-AV1.
"${FF[@]}" "${SRC[@]}" -pix_fmt yuv420p10le -c:v libsvtav1 -preset 12 -g 10 \
  -svtav1-params "mastering-display=G(0.17,0.797)B(0.131,0.046)R(0.708,0.292)WP(0.3127,0.329)L(1000,0.0001):content-light=800,400" \
  -colorspace bt2020nc -color_range tv -color_primaries bt2020 -color_trc smpte2084 "${EXACT[@]}" \
  "$HERE/colour_av1_pq.webm"
# PQ in VP9 (profile 2, BT.2020), with MaxCLL 600, MaxFALL 300 and the
# mastering display (peak 2000 cd/m2) in the track's Colour element, which
# mkvmerge writes (VP9's bitstream has no room for them).
vp9 pq_source yuv420p10le bt2020nc tv bt2020 smpte2084
mv "$HERE/pq_source.webm" "$WORK/pq_source.webm"
mkvmerge --webm -q -o "$HERE/colour_vp9_pq.webm" --max-content-light 0:600 --max-frame-light 0:300 \
  --max-luminance 0:2000 --min-luminance 0:0.005 \
  --chromaticity-coordinates 0:0.708,0.292,0.17,0.797,0.131,0.046 \
  --white-colour-coordinates 0:0.3127,0.329 "$WORK/pq_source.webm"
