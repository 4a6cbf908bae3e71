#!/usr/bin/env bash
# Makes the subtitle fixtures (see "Subtitle fixtures" in README.md): one
# small picture track with WebVTT and plain-text subtitle tracks, written by
# ffmpeg as WebM and by mkvmerge as Matroska. The results are committed; run
# this only to change one.
#
# Needs: apt-get install -y ffmpeg mkvtoolnix python3
# Usage: tests/data/make_subtitle_fixtures.sh
set -euo pipefail
export PYTHONDONTWRITEBYTECODE=1
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
EDIT=(/usr/bin/python3 "$HERE/webm_edit.py")
FF=(ffmpeg -hide_banner -nostdin -loglevel error -y)
EXACT=(-fflags +bitexact -flags +bitexact -threads 1)
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

# 64x48 at 25 pictures a second for 6 s, a key frame every second; the left
# half's luma is 16 + 4 x (picture number mod 50), the right half's 16 + 10 x
# whole seconds, so a test reads a picture's number from two pixels.
PICTURES="color=c=black:s=64x48:r=25:d=6,format=yuv420p,"`
  `"geq=lum='16+if(lt(X\,32)\,mod(N\,50)*4\,floor(N/25)*10)':cb=128:cr=128"
VIDEO=(-c:v libvpx -b:v 60k -g 25 -keyint_min 25 -auto-alt-ref 0)

# The French cues are the English ones' times with other words.
sed -e 's/WEBVTT - English/WEBVTT - Français/' -e 's/<i>One<\/i>/<i>Un<\/i>/' \
  -e 's/Two &amp; two/Deux \&amp; deux/' -e 's/^Three$/Trois/' -e 's/^Four$/Quatre/' \
  "$HERE/subtitles.en.vtt" >"$WORK/fr.vtt"
printf '1\n00:00:01,000 --> 00:00:02,000\nplain one\n\n2\n00:00:03,000 --> 00:00:03,500\nplain two\n' \
  >"$WORK/plain.srt"

# WebM (D_WEBVTT/SUBTITLES): the cues copied as they are, so identifiers,
# settings and tags reach the blocks.
"${FF[@]}" -f lavfi -i "$PICTURES" -i "$HERE/subtitles.en.vtt" -i "$WORK/fr.vtt" \
  -map 0:v -map 1:s -map 2:s "${VIDEO[@]}" -c:s copy \
  -metadata:s:s:0 language=eng -metadata:s:s:0 title=English \
  -metadata:s:s:1 language=fre -metadata:s:s:1 title=Français \
  "${EXACT[@]}" "$HERE/subtitles.webm"

# Matroska: S_TEXT/WEBVTT (settings and identifier in BlockAdditional) and
# S_TEXT/UTF8, mkvmerge's own. The same file with its DocType renamed to
# webm reaches a reader that takes only WebM.
mkvmerge -q --deterministic 1 -o "$HERE/subtitles.mkv" -A -S "$HERE/subtitles.webm" \
  --language 0:en --track-name "0:English" "$HERE/subtitles.en.vtt" \
  --language 0:de --track-name "0:Plain" "$WORK/plain.srt"
"${EDIT[@]}" doctype "$HERE/subtitles.mkv" "$HERE/subtitles_mkv.webm" webm

ls -l "$HERE"/subtitles.webm "$HERE"/subtitles.mkv "$HERE"/subtitles_mkv.webm
