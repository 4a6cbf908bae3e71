"""The summary printed per file at the end, from the player's own counts."""
from __future__ import annotations

TYPE_CHECKING = False  # names for annotations only: nothing of typing is imported at run time
if TYPE_CHECKING:
    from collections.abc import Iterable, Iterator

    from videoplayer._records import VideoInfo
    from videoplayer.play.session import Playback
    from videoplayer.play.sound import Audio

# A Matroska CodecID as the module's log lines name a track it cannot play:
# a word "A_..." or "V_..." of capitals, digits, "_", "/" and ".".
# Scanned by hand, not with re (nor string, which imports it): re is +0.29 MiB of peak (bench/README.md).
_CODEC_FIRST = frozenset("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789")
_CODEC_REST = _CODEC_FIRST | frozenset("_/.")


def _codec_ids(text: str) -> Iterator[str]:
    i = 0
    while i < len(text) - 2:
        if (text[i] in "AV" and text[i + 1] == "_" and text[i + 2] in _CODEC_FIRST
                and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_"))):
            end = i + 3
            while end < len(text) and text[end] in _CODEC_REST:
                end += 1
            yield text[i:end]
            i = end
        else:
            i += 1


def unsupported_codec(log_texts: Iterable[str], kind: str) -> str | None:
    """The CodecID ('A_AAC') of a track of `kind` ('A' or 'V') that a log
    line says cannot be played, or None."""
    for text in log_texts:
        for codec in _codec_ids(text):
            if codec.startswith(kind + "_"):
                return codec
    return None


def codecs_text(info: VideoInfo) -> str:
    """The codecs line: "video VP9, audio Vorbis, 2 ch, 48000 Hz"."""
    video = info.video_codec or ("not supported" if info.width else "none")
    if info.audio_codec:
        audio = "%s, %s ch, %s Hz" % (info.audio_codec, info.audio_channels, info.audio_rate)
    elif info.audio_channels:
        audio = "not supported"
    else:
        audio = "none"
    return "video %s, audio %s" % (video, audio)


def audio_text(pb: Playback, info: VideoInfo | None, audio: Audio, log_texts: Iterable[str]) -> str:
    """The audio line: the sink and its device, or why nothing played."""
    if info is not None and info.codecs_known and not info.audio_codec:
        if not info.audio_channels:
            return "not played (no audio track)"
        codec = unsupported_codec(log_texts, "A") or "its codec"
        return "not played (%s is not supported)" % codec
    return audio.describe()


def summary_lines(pb: Playback, audio: Audio, log_texts: Iterable[str]) -> list[str]:
    """The lines printed for one file once it closed."""
    assert pb.final is not None, "summary of a playback that was not closed"
    duration, stats, info = pb.final
    lines = []
    if duration is None:
        lines.append("file:              %s, live (no duration)" % pb.path)
    else:
        lines.append("file:              %s (%.2f s)" % (pb.path, duration))
    if info is not None and info.codecs_known:
        lines.append("codecs:            %s" % codecs_text(info))
    lines.append("pictures shown:    %d (%dx%d)" % (pb.shown, pb.size[0], pb.size[1]))
    if info is not None and info.width and info.codecs_known and not info.video_codec:
        codec = unsupported_codec(log_texts, "V") or "its codec"
        lines.append("pictures dropped:  none; not decoded (%s is not supported)" % codec)
    elif info is not None and info.width:
        due = stats.shown + stats.dropped
        lines.append("pictures dropped:  %d late, of %d due (%d by the decoder, %d by the converter, "
                     "%d by the player); %d shown late" % (stats.dropped, due, stats.dropped_by_decoder,
                                                         stats.dropped_by_converter, stats.dropped_by_player,
                                                         stats.shown_late))
    lines.append("audio:             %s" % audio_text(pb, info, audio, log_texts))
    if stats.largest_gap is not None:
        lines.append("picture to sound:  %.1f ms largest gap" % (stats.largest_gap * 1e3))
    lines.append("initial buffering: %d ms" % round(stats.initial_buffering * 1e3))
    lines.append("rebuffering:       %d times, %d ms" % (stats.rebufferings, round(stats.rebuffering * 1e3)))
    if stats.truncated:
        lines.append("truncated:         the data ends at %.2f s, short of the file's end; "
                     "it played as far as it goes" % (stats.error_time or 0.0))
    if pb.error:
        lines.append("error:             %s" % pb.error)
    return lines
