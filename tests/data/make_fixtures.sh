#!/usr/bin/env bash
# Regenerates every media fixture in this folder, its .packets and .vpxmd5
# listings and the fixture list in README.md. The results are committed, so
# tests never need these tools; run this only to change a fixture.
#
# Needs: apt-get install -y ffmpeg mkvtoolnix vpx-tools python3
# Usage: tests/data/make_fixtures.sh        (from anywhere; safe to rerun)
#
# Deterministic with the same tool versions: one encoder thread, ffmpeg's
# bitexact flags (no version strings, fixed UIDs) and mkvmerge
# --deterministic. A second run rewrites byte-identical files.
set -euo pipefail
export PYTHONDONTWRITEBYTECODE=1

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
TOOL=(/usr/bin/python3 "$HERE/webm_tool.py")
EDIT=(/usr/bin/python3 "$HERE/webm_edit.py")

for tool in ffmpeg ffprobe mkvmerge mkvinfo vpxdec /usr/bin/python3; do
  command -v "$tool" >/dev/null || {
    echo "missing $tool: apt-get install -y ffmpeg mkvtoolnix vpx-tools" >&2
    exit 1
  }
done

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
MANIFEST=$WORK/manifest.tsv
: >"$MANIFEST"

FF=(ffmpeg -hide_banner -nostdin -loglevel error -y)
EXACT=(-fflags +bitexact -flags +bitexact -threads 1)
MKVMERGE=(mkvmerge -q --deterministic 1 --webm)
# A key frame every 10 pictures (0.4 s at 25 fps) gives every 2 s file five
# clusters and five cue points to seek between.
GOP=(-g 10 -keyint_min 10)
# Alternate reference frames would add pictures that are never shown.
VP8=(-c:v libvpx -b:v 150k "${GOP[@]}" -auto-alt-ref 0)
VP9=(-c:v libvpx-vp9 -b:v 150k "${GOP[@]}" -row-mt 0 -tile-columns 0)
VORBIS=(-c:a libvorbis -q:a 0)

video() { # SIZE FPS SECONDS
  echo "testsrc2=s=$1:r=$2:d=$3"
}
mono() { # FREQ RATE SECONDS
  echo "sine=f=$1:r=$2:d=$3"
}
stereo() { # LEFT_FREQ RIGHT_FREQ RATE SECONDS
  echo "sine=f=$1:r=$3:d=$4[l];sine=f=$2:r=$3:d=$4[r];"`
    `"[l][r]amerge=inputs=2[out0]"
}
# A ramp that moves 5 levels a picture, repeating only after 256 pictures.
ALPHA="format=yuva420p,geq=lum='lum(X,Y)':cb='cb(X,Y)':cr='cr(X,Y)'"`
  `":a='mod(X*4+N*5,256)'"

note() { # NAME good|broken HOW
  printf '%s\t%s\t%s\n' "$1" "$2" "$3" >>"$MANIFEST"
}

# Writes NAME.packets and, for a video track, NAME.vpxmd5 (and
# NAME.alpha.vpxmd5 when its blocks carry BlockAdditional data).
# VIDEO_TRACK is 0 for audio-only files.
listings() { # NAME VIDEO_TRACK [LAYOUT [ALPHA_CODEC]]
  local name=$1 track=$2 layout=${3:-420} alpha=${4:-} base=${1%.*}
  "${TOOL[@]}" verify "$HERE/$name"
  "${TOOL[@]}" packets "$HERE/$name" >"$HERE/$base.packets"
  [ "$track" = 0 ] && return
  "${TOOL[@]}" vpxmd5 "$HERE/$name" "$layout" >"$HERE/$base.vpxmd5"
  local want got
  want=$(awk -v t="$track" '$1 == t { n += $4 } END { print n + 0 }' \
    "$HERE/$base.packets")
  got=$(grep -vc '^#' "$HERE/$base.vpxmd5")
  [ "$want" = "$got" ] || {
    echo "$name: $got decoded pictures for $want video frames" >&2
    exit 1
  }
  distinct "$base.vpxmd5"
  [ -n "$alpha" ] || return 0
  local fourcc=VP80
  [ "$alpha" = vp9 ] && fourcc=VP90
  "${TOOL[@]}" additional-ivf "$HERE/$name" "$track" "$fourcc" "$WORK/a.ivf"
  "${TOOL[@]}" vpxmd5 "$WORK/a.ivf" 420 >"$HERE/$base.alpha.vpxmd5"
  distinct "$base.alpha.vpxmd5"
}

# Every picture must differ (luma MD5), or a test could not tell when
# pictures come out in the wrong order.
distinct() { # LISTING
  local repeats
  repeats=$(grep -v '^#' "$HERE/$1" | awk '{ print $5 }' | sort | uniq -d)
  [ -z "$repeats" ] || { echo "$1: repeated pictures" >&2; exit 1; }
}

# Fails unless `webm_tool.py summary NAME` has a line matching PATTERN.
expect() { # NAME PATTERN
  "${TOOL[@]}" summary "$HERE/$1" >"$WORK/summary"
  grep -Eq "$2" "$WORK/summary" || {
    echo "$1: no summary line matches '$2'" >&2
    exit 1
  }
}

# ---- the basic files ------------------------------------------------------

make_av() {
  "${FF[@]}" -f lavfi -i "$(video 96x64 25 2)" \
    -f lavfi -i "$(stereo 440 660 48000 2)" \
    "${VP8[@]}" "${VORBIS[@]}" "${EXACT[@]}" "$HERE/vp8_vorbis.webm"
  note vp8_vorbis.webm good "ffmpeg: testsrc2 96x64 25 fps 2 s as VP8 (libvpx 150 kb/s, key frame every 10 pictures) and a stereo 48 kHz Vorbis tone (440 Hz left, 660 Hz right, libvorbis -q:a 0). Source of the container variants and of the broken files."
  listings vp8_vorbis.webm 1

  "${FF[@]}" -f lavfi -i "$(video 96x64 25 2)" \
    -f lavfi -i "$(stereo 330 495 44100 2)" \
    "${VP9[@]}" "${VORBIS[@]}" "${EXACT[@]}" "$HERE/vp9_vorbis.webm"
  note vp9_vorbis.webm good "ffmpeg: testsrc2 96x64 25 fps 2 s as VP9 profile 0 (libvpx-vp9 150 kb/s, key frame every 10 pictures) and a stereo 44.1 kHz Vorbis tone (330 Hz left, 495 Hz right)."
  listings vp9_vorbis.webm 1

  # Scaled down: testsrc2 drawn at 64x48 repeats some pictures.
  "${FF[@]}" -f lavfi -i "$(video 128x96 30 1),scale=64:48" \
    "${VP8[@]}" "${EXACT[@]}" "$HERE/video_only.webm"
  note video_only.webm good "ffmpeg: testsrc2 128x96 scaled to 64x48, 30 fps 1 s, as VP8; no audio track."
  listings video_only.webm 1

  "${FF[@]}" -f lavfi -i "$(mono 440 44100 2)" \
    "${VORBIS[@]}" "${EXACT[@]}" "$HERE/audio_only.webm"
  note audio_only.webm good "ffmpeg: a mono 44.1 kHz 440 Hz Vorbis tone, 2 s, no video track (Cues index the audio track)."
  listings audio_only.webm 0

  "${FF[@]}" -f lavfi -i "$(stereo 440 660 48000 2)" \
    "${VORBIS[@]}" "${EXACT[@]}" "$HERE/tone_lr.webm"
  note tone_lr.webm good "ffmpeg: stereo 48 kHz Vorbis only, 2 s, 440 Hz sine on the LEFT channel and 660 Hz on the RIGHT (sine + amerge), for channel-order checks."
  listings tone_lr.webm 0

  "${FF[@]}" -f lavfi -i "$(video 96x64 25 2)" \
    -f lavfi -i "$(stereo 440 660 48000 2)" \
    "${VP8[@]}" -c:a libopus -b:a 32k "${EXACT[@]}" "$HERE/opus_audio.webm"
  note opus_audio.webm good "ffmpeg: as vp8_vorbis.webm but the audio is Opus (libopus 32 kb/s, A_OPUS, CodecDelay 6.5 ms); the last Opus block is a BlockGroup with DiscardPadding."
  listings opus_audio.webm 1

  "${FF[@]}" -f lavfi -i "$(video 96x64 25 2)" \
    -f lavfi -i "$(stereo 440 440 48000 2)" -f lavfi -i "$(mono 880 44100 2)" \
    -map 0:v -map 1:a -map 2:a \
    "${VP8[@]}" "${VORBIS[@]}" "${EXACT[@]}" "$HERE/two_audio.webm"
  note two_audio.webm good "ffmpeg: the VP8 track of vp8_vorbis.webm (same encode) plus two Vorbis tracks: track 2 stereo 48 kHz 440 Hz, track 3 mono 44.1 kHz 880 Hz (told apart by channels, rate and tone)."
  listings two_audio.webm 1

  "${FF[@]}" -f lavfi -i "$(video 96x64 25 2)" \
    -f lavfi -i "$(stereo 440 660 48000 2)" -map 1:a -map 0:v \
    "${VP8[@]}" "${VORBIS[@]}" "${EXACT[@]}" "$HERE/audio_track_first.webm"
  note audio_track_first.webm good "ffmpeg: the content of vp8_vorbis.webm with the Vorbis track first (track 1) and the VP8 track second (track 2)."
  listings audio_track_first.webm 2

  "${FF[@]}" -f lavfi -i "$(video 320x180 25 4)" \
    -f lavfi -i "sine=f=440:beep_factor=4:r=48000:d=4" -ac 2 \
    -c:v libvpx-vp9 -b:v 300k -g 25 -keyint_min 25 -row-mt 0 \
    "${VORBIS[@]}" "${EXACT[@]}" "$HERE/sample.webm"
  note sample.webm good "ffmpeg: the demo sample, testsrc2 320x180 25 fps 4 s as VP9 (300 kb/s, key frame every second) and a stereo 48 kHz Vorbis 440 Hz tone that beeps once a second."
  listings sample.webm 1
}

make_alpha() {
  "${FF[@]}" -f lavfi -i "$(video 96x64 25 2),$ALPHA" -pix_fmt yuva420p \
    "${VP8[@]}" "${EXACT[@]}" "$HERE/vp8_alpha.webm"
  note vp8_alpha.webm good "ffmpeg: testsrc2 96x64 25 fps 2 s with a moving alpha ramp (geq), yuva420p into libvpx (VP8): AlphaMode 1, every Block in a BlockGroup whose BlockAdditional (BlockAddID 1) holds the alpha plane coded as VP8."
  listings vp8_alpha.webm 1 420 vp8

  "${EDIT[@]}" void "$HERE/vp8_alpha.webm" "$HERE/vp8_alpha_late.webm" \
    75A1 0 10 >"$WORK/how"
  note vp8_alpha_late.webm good "$(cat "$WORK/how") So the first 10 pictures (up to the second key frame) carry no alpha; alpha data starts with an alpha key frame at picture 10."
  listings vp8_alpha_late.webm 1 420 vp8

  "${FF[@]}" -f lavfi -i "$(video 96x64 25 2),$ALPHA" -pix_fmt yuva420p \
    "${VP9[@]}" "${EXACT[@]}" "$HERE/vp9_alpha.webm"
  note vp9_alpha.webm good "ffmpeg: as vp8_alpha.webm but into libvpx-vp9: VP9 pictures whose BlockAdditional alpha is coded as VP9 (a VP8 decoder cannot decode it)."
  listings vp9_alpha.webm 1 420 vp9
}

make_layouts() {
  local fmt
  for fmt in 444 422 440; do
    "${FF[@]}" -f lavfi -i "$(video 96x64 25 1)" -pix_fmt "yuv${fmt}p" \
      "${VP9[@]}" "${EXACT[@]}" "$HERE/vp9_$fmt.webm"
    note "vp9_$fmt.webm" good "ffmpeg: testsrc2 96x64 25 fps 1 s as VP9 profile 1, pix_fmt yuv${fmt}p (4:${fmt:1:1}:${fmt:2:1} chroma); .vpxmd5 from vpxdec --rawvideo."
    listings "vp9_$fmt.webm" 1 "$fmt"
  done

  # testsrc2 makes even sizes only; scaling the whole pattern down keeps
  # every picture different.
  local odd="$(video 96x64 25 1),scale=33:17"
  "${FF[@]}" -f lavfi -i "$odd" "${VP9[@]}" "${EXACT[@]}" "$HERE/odd_size.webm"
  note odd_size.webm good "ffmpeg: testsrc2 96x64 scaled to 33x17 (odd width and height), 25 fps 1 s, as VP9 4:2:0; vpxdec's chroma planes are 17x9."
  listings odd_size.webm 1

  "${FF[@]}" -f lavfi -i "$odd" "${VP8[@]}" "${EXACT[@]}" \
    "$HERE/odd_size_vp8.webm"
  note odd_size_vp8.webm good "ffmpeg: as odd_size.webm but VP8."
  listings odd_size_vp8.webm 1
}

# Files the player must not be fooled by: a track it does not play in front
# of the video, and pictures it cannot show.
make_unusual() {
  printf 'WEBVTT\n\n00:00:00.000 --> 00:00:01.000\nfirst line\n\n'`
    `'00:00:01.000 --> 00:00:02.000\nsecond line\n' >"$WORK/subtitles.vtt"
  "${FF[@]}" -f lavfi -i "$(video 96x64 25 2)" \
    -f lavfi -i "$(stereo 440 660 48000 2)" -i "$WORK/subtitles.vtt" \
    -map 2:s -map 0:v -map 1:a -c:s webvtt \
    "${VP8[@]}" "${VORBIS[@]}" "${EXACT[@]}" "$HERE/subtitles_first.webm"
  note subtitles_first.webm good "ffmpeg: a WebVTT subtitle track (track 1, TrackType 17 = 0x11, D_WEBVTT/SUBTITLES, two cues) in front of the VP8 video (track 2) and Vorbis audio (track 3) of vp8_vorbis.webm's recipe. TrackType 17 has bit 0 set: a reader that tests bits takes the subtitles for video."
  expect subtitles_first.webm '^track 1: type=17 '
  listings subtitles_first.webm 2

  "${FF[@]}" -f lavfi -i "$(video 96x64 25 1)" -pix_fmt yuv420p10le \
    "${VP9[@]}" -profile:v 2 "${EXACT[@]}" "$HERE/vp9_10bit.webm"
  note vp9_10bit.webm good "ffmpeg: testsrc2 96x64 25 fps 1 s as VP9 profile 2, pix_fmt yuv420p10le (10-bit samples), no audio. The module shows 8-bit pictures only, so its decoder must say it cannot show these; no .vpxmd5 (vpxdec writes 16-bit samples)."
  listings vp9_10bit.webm 0
}

# ---- other structures around the frames of vp8_vorbis.webm ---------------

make_containers() {
  local src=$HERE/vp8_vorbis.webm
  "${MKVMERGE[@]}" --no-cues --disable-lacing -o "$HERE/no_cues.webm" "$src"
  note no_cues.webm good "mkvmerge --deterministic 1 --webm --no-cues --disable-lacing vp8_vorbis.webm: no Cues element, so no seek can be served."
  expect no_cues.webm '^cues: absent'
  listings no_cues.webm 1

  "${FF[@]}" -i "$src" -c copy -cues_to_front 1 "${EXACT[@]}" \
    "$HERE/cues_front.webm"
  note cues_front.webm good "ffmpeg -c copy -cues_to_front 1 vp8_vorbis.webm: the Cues element precedes the first Cluster."
  expect cues_front.webm '^cues: before_clusters'
  listings cues_front.webm 1

  "${EDIT[@]}" void "$src" "$HERE/no_duration.webm" 4489 0 1 >"$WORK/how"
  note no_duration.webm good "$(cat "$WORK/how") That element is the Info's Duration; Cues are intact."
  expect no_duration.webm '^duration_ns: absent'
  listings no_duration.webm 1

  "${EDIT[@]}" void "$src" "$HERE/no_bit_depth.webm" 6264 0 1 >"$WORK/how"
  note no_bit_depth.webm good "$(cat "$WORK/how") That element is the Vorbis track's BitDepth (32 as ffmpeg writes it), so the track gives no bit depth."
  listings no_bit_depth.webm 1

  "${FF[@]}" -i "$src" -c copy -live 1 "${EXACT[@]}" "$HERE/live.webm"
  note live.webm good "ffmpeg -c copy -live 1 vp8_vorbis.webm: a live WebM as ffmpeg writes one, with an unknown-size Segment, no Duration and no Cues (its Clusters still have known sizes)."
  expect live.webm '^duration_ns: absent'
  expect live.webm '^cues: absent'
  listings live.webm 1

  "${EDIT[@]}" unknown-sizes "$src" "$HERE/unknown_size_clusters.webm" \
    >"$WORK/how"
  note unknown_size_clusters.webm good "$(cat "$WORK/how") Duration and Cues are kept."
  expect unknown_size_clusters.webm '^unknown_size_clusters: [1-9]'
  listings unknown_size_clusters.webm 1

  "${MKVMERGE[@]}" -o "$HERE/laced_vorbis.webm" "$src"
  note laced_vorbis.webm good "mkvmerge --deterministic 1 --webm vp8_vorbis.webm: mkvmerge laces the Vorbis frames, up to 8 a SimpleBlock, with EBML lacing (it would pick fixed-size lacing for frames of equal size)."
  expect laced_vorbis.webm '^blocks 2: .*lacing=.*ebml'
  listings laced_vorbis.webm 1

  "${MKVMERGE[@]}" --engage lacing_xiph -o "$HERE/laced_xiph.webm" "$src"
  note laced_xiph.webm good "mkvmerge --deterministic 1 --webm --engage lacing_xiph vp8_vorbis.webm: every laced Vorbis SimpleBlock uses Xiph lacing."
  expect laced_xiph.webm '^blocks 2: .*lacing=xiph$'
  listings laced_xiph.webm 1

  # Constant-bitrate Opus frames are all the same size, the one case where
  # mkvmerge picks fixed-size lacing.
  "${FF[@]}" -f lavfi -i "$(video 96x64 25 2)" \
    -f lavfi -i "$(stereo 440 660 48000 2)" \
    "${VP8[@]}" -c:a libopus -b:a 32k -vbr off "${EXACT[@]}" "$WORK/cbr.webm"
  "${MKVMERGE[@]}" -o "$HERE/laced_fixed.webm" "$WORK/cbr.webm"
  note laced_fixed.webm good "ffmpeg: the video of vp8_vorbis.webm with constant-bitrate Opus (libopus 32 kb/s -vbr off, 80-byte frames), then mkvmerge --deterministic 1 --webm: the Opus frames are laced with fixed-size lacing (the last Opus frame stays an unlaced BlockGroup with DiscardPadding)."
  expect laced_fixed.webm '^blocks 2: .*lacing=fixed'
  listings laced_fixed.webm 1

  "${MKVMERGE[@]}" --engage no_simpleblocks --disable-lacing \
    -o "$HERE/blockgroups.webm" "$src"
  note blockgroups.webm good "mkvmerge --deterministic 1 --webm --engage no_simpleblocks --disable-lacing vp8_vorbis.webm: every frame is a Block inside a BlockGroup (non-key video Blocks have a ReferenceBlock)."
  expect blockgroups.webm '^blocks 1: .*simple=0 '
  expect blockgroups.webm '^blocks 2: .*simple=0 '
  listings blockgroups.webm 1

  "${FF[@]}" -i "$src" -c copy -f matroska "${EXACT[@]}" \
    "$HERE/matroska_doctype.mkv"
  note matroska_doctype.mkv good "ffmpeg -c copy -f matroska vp8_vorbis.webm: the same packets with EBML DocType \"matroska\" (the WebM parser must refuse it)."
  expect matroska_doctype.mkv '^doctype: matroska$'
  listings matroska_doctype.mkv 1
}

# ---- broken copies of vp8_vorbis.webm --------------------------------------

make_broken() {
  local src=$HERE/vp8_vorbis.webm where name
  for where in ebml-header:trunc_ebml_header tracks:trunc_tracks \
    before-clusters:trunc_before_clusters cluster:2:trunc_cluster; do
    name=${where##*:}.webm
    "${EDIT[@]}" truncate "$src" "$HERE/$name" "${where%:*}" >"$WORK/how"
    note "$name" broken "$(cat "$WORK/how")"
  done

  "${EDIT[@]}" not-ebml "$HERE/not_ebml.bin" >"$WORK/how"
  note not_ebml.bin broken "$(cat "$WORK/how")"

  "${EDIT[@]}" garbage-payload "$src" "$HERE/garbage_payload.webm" \
    >"$WORK/how"
  note garbage_payload.webm broken "$(cat "$WORK/how") It demuxes like vp8_vorbis.webm (garbage_payload.packets); the damaged frames must fail to decode or decode to wrong pictures, never crash."
  "${TOOL[@]}" packets "$HERE/garbage_payload.webm" \
    >"$HERE/garbage_payload.packets"

  "${EDIT[@]}" garbage-cluster "$src" "$HERE/garbage_in_cluster.webm" \
    >"$WORK/how"
  note garbage_in_cluster.webm broken "$(cat "$WORK/how") The blocks before the damaged header demux normally; a strict reader fails there (ffmpeg reports the 0x00 byte \"invalid as first byte of an EBML number\" and resynchronises at the next Cluster)."

  "${EDIT[@]}" huge-size "$src" "$HERE/huge_cluster_size.webm" cluster \
    >"$WORK/how"
  note huge_cluster_size.webm broken "$(cat "$WORK/how")"

  # 2^32 + 16 bytes: a size kept in 32 bits would look like a 16-byte block.
  "${EDIT[@]}" huge-size "$src" "$HERE/huge_block_size.webm" block \
    >"$WORK/how"
  note huge_block_size.webm broken "$(cat "$WORK/how") A size truncated to 32 bits would read as 16."
}

make_av
make_alpha
make_layouts
make_unusual
make_containers
make_broken

"${TOOL[@]}" readme "$HERE/README.md" "$MANIFEST"
echo "fixtures written to $HERE"
