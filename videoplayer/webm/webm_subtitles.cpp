// Subtitle tracks: what the parser offers of them and how their blocks become
// cues in the store. Outside loop mode and in it, a block of a subtitle track
// goes to the store as it is read, never into a queue: the cues are few and
// small, and the player looks them up by time.
#include "videoplayer/webm/webm_subtitles.h"

#include <cstring>

#include "videoplayer/core/log_channel.h"
#include "videoplayer/webm/webm_parser.h"

namespace {

// A hostile file can hold a malformed cue in every block: each is told, up to
// this many, and then once that the rest go untold.
constexpr uint32_t kToldMalformedCues = 20;

// Cuts `rest` at its first line feed: the line (without it) goes to `line`.
bool TakeLine(const uint8_t** rest, size_t* size, SubtitleText* line) {
  const void* feed = *size ? std::memchr(*rest, '\n', *size) : nullptr;
  if (!feed) return false;
  const size_t length = size_t(static_cast<const uint8_t*>(feed) - *rest);
  *line = {reinterpret_cast<const char*>(*rest), length};
  *rest += length + 1;
  *size -= length + 1;
  return true;
}

bool IsCueTextPart(const SubtitleText& part) {
  return IsCueText(reinterpret_cast<const uint8_t*>(part.data), part.size);
}

}  // namespace

bool IsCueText(const uint8_t* data, size_t size) {
  size_t i = 0;
  while (i < size) {
    const uint8_t lead = data[i];
    if (lead == 0) return false;
    if (lead < 0x80) {
      ++i;
      continue;
    }
    size_t extra = 0;
    uint32_t value = 0;
    if ((lead & 0xE0) == 0xC0) {
      extra = 1;
      value = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      extra = 2;
      value = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      extra = 3;
      value = lead & 0x07;
    } else {
      return false;
    }
    if (size - i <= extra) return false;
    for (size_t k = 1; k <= extra; ++k) {
      if ((data[i + k] & 0xC0) != 0x80) return false;
      value = (value << 6) | (data[i + k] & 0x3F);
    }
    static const uint32_t kSmallest[4] = {0, 0x80, 0x800, 0x10000};
    if (value < kSmallest[extra] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
      return false;
    }
    i += extra + 1;
  }
  return true;
}

bool SplitSubtitleBlock(int codec, const uint8_t* data, size_t size, const uint8_t* additional,
                        size_t additionalSize, SubtitleBlockParts* parts, const char** why) {
  *parts = SubtitleBlockParts();
  const char* text = reinterpret_cast<const char*>(data);
  switch (codec) {
    case WDM_CODEC_WEBVTT_WEBM:
      // "identifier\nsettings\ntext", either line possibly empty.
      if (!TakeLine(&data, &size, &parts->identifier) || !TakeLine(&data, &size, &parts->settings)) {
        *why = "it lacks the identifier and settings lines of a WebM WebVTT block";
        return false;
      }
      parts->text = {reinterpret_cast<const char*>(data), size};
      break;
    case WDM_CODEC_WEBVTT:
      parts->text = {text, size};
      // "settings\nidentifier\n" and comments after them, each part optional.
      if (additional && additionalSize) {
        const uint8_t* rest = additional;
        size_t left = additionalSize;
        if (!TakeLine(&rest, &left, &parts->settings)) {
          parts->settings = {reinterpret_cast<const char*>(rest), left};
        } else if (!TakeLine(&rest, &left, &parts->identifier)) {
          parts->identifier = {reinterpret_cast<const char*>(rest), left};
        }
      }
      break;
    case WDM_CODEC_TEXT_UTF8:
      parts->text = {text, size};
      break;
    default:
      *why = "its track is not a subtitle format this player reads";
      return false;
  }
  if (!IsCueTextPart(parts->identifier) || !IsCueTextPart(parts->settings) ||
      !IsCueTextPart(parts->text)) {
    *why = "it is not UTF-8 text";
    return false;
  }
  return true;
}

// Reader thread, holding m_metadataMutex: every subtitle track whose codec
// is one of the three, in file order.
void WebMParser::DescribeSubtitleTracks() {
  unsigned int count = 0;
  if (wdm_track_count(m_context, &count) != 0) return;
  for (unsigned int index = 0; index < count; ++index) {
    if (wdm_track_type(m_context, index) != WDM_TRACK_SUBTITLE) continue;
    SubtitleTrack track;
    switch (wdm_track_codec_id(m_context, index)) {
      case WDM_CODEC_WEBVTT_WEBM:
      case WDM_CODEC_WEBVTT: track.format = SubtitleFormatWebVtt; break;
      case WDM_CODEC_TEXT_UTF8: track.format = SubtitleFormatText; break;
      default: continue;
    }
    track.demuxTrack = index;
    std::strncpy(track.codecId, wdm_track_codec_name(m_context, index), sizeof(track.codecId) - 1);
    std::strncpy(track.language, wdm_track_language(m_context, index), sizeof(track.language) - 1);
    std::strncpy(track.name, wdm_track_name(m_context, index), sizeof(track.name) - 1);
    if (!m_subtitles.AddTrack(track)) return;  // the tracks so far are offered
  }
}

// Reader thread. True when the packet belonged to a subtitle track (its cue
// is then in the store, or was told as malformed); the packet stays the
// caller's either way.
bool WebMParser::StoreSubtitle(wdm_packet* packet) {
  if (m_subtitles.TrackCount() == 0) return false;
  const int32_t demuxTrack = PacketTrack(packet);
  const int32_t track = demuxTrack < 0 ? -1 : m_subtitles.IndexOfDemuxTrack(uint32_t(demuxTrack));
  if (track < 0) return false;
  const MediaTime start = PacketTime(packet);
  uint64_t duration = 0;
  unsigned int frames = 0;
  unsigned char* data = nullptr;
  size_t size = 0;
  unsigned char* additional = nullptr;
  size_t additionalSize = 0;
  const char* why = nullptr;
  SubtitleBlockParts parts;
  if (wdm_packet_duration(packet, &duration) != 0) {
    why = "it has no BlockDuration";
  } else if (wdm_packet_count(packet, &frames) != 0 || frames != 1 ||
             wdm_packet_data(packet, 0, &data, &size) != 0) {
    why = "it is not one frame";
  } else {
    if (wdm_packet_additional_data(packet, 1, &additional, &additionalSize) != 0) {
      additional = nullptr;
      additionalSize = 0;
    }
    const int codec = wdm_track_codec_id(m_context, m_subtitles.Track(size_t(track)).demuxTrack);
    SplitSubtitleBlock(codec, data, size, additional, additionalSize, &parts, &why);
  }
  if (!why) {
    const MediaTime end = start + duration < start ? ~MediaTime(0) : start + duration;
    switch (m_subtitles.AddCue(uint32_t(track), start, end, parts.identifier, parts.settings, parts.text)) {
      case SubtitleStore::AddResult::kAdded:
      case SubtitleStore::AddResult::kAlreadyKept:
      case SubtitleStore::AddResult::kNoMemory:  // a lost cue, not a fault of the file
        return true;
      case SubtitleStore::AddResult::kTooLarge:
        why = "it is larger than 64 KB";
        break;
    }
  }
  TellMalformedCue(start, why);
  return true;
}

void WebMParser::TellMalformedCue(MediaTime start, const char* why) {
  // A cue read again after a seek is told again; the count bounds the lines.
  if (m_malformedCuesTold > kToldMalformedCues) return;
  if (m_malformedCuesTold++ == kToldMalformedCues) {
    KIV::LogFuncChannel(kVideoPlayerLogChannel, 0, 0,
                        "WebMParser: more malformed subtitle cues are skipped without a word");
    return;
  }
  KIV::LogFuncChannel(kVideoPlayerLogChannel, 0, 0,
                      "WebMParser: the subtitle cue at %llu ms is skipped: %s",
                      static_cast<unsigned long long>(start / kNanosecondsPerMillisecond), why);
}
