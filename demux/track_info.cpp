// Track entries: conversion from the library's TrackEntry into the layer's
// tracked table, the Vorbis header split, and the track getters.
#include <cstring>

#include "demux/demux_internal.h"

namespace wdm {

namespace {

// Whole-string, case-sensitive matches, apart from the one prefix test. An ID not listed gives
// WDM_CODEC_UNKNOWN, which stays distinct from the -1 that MakeTrack stores when there is no
// CodecID at all.
int CodecFromId(const std::string& id) {
  if (id == "V_VP8") return WDM_CODEC_VP8;
  if (id == "V_VP9") return WDM_CODEC_VP9;
  if (id == "V_AV1") return WDM_CODEC_AV1;
  if (id == "A_VORBIS") return WDM_CODEC_VORBIS;
  if (id == "A_OPUS") return WDM_CODEC_OPUS;
  // WebM names the kind after the slash (SUBTITLES, CAPTIONS, DESCRIPTIONS, ...).
  if (id.compare(0, 9, "D_WEBVTT/") == 0) return WDM_CODEC_WEBVTT_WEBM;
  if (id == "S_TEXT/WEBVTT") return WDM_CODEC_WEBVTT;
  if (id == "S_TEXT/UTF8") return WDM_CODEC_TEXT_UTF8;
  return WDM_CODEC_UNKNOWN;
}

// By the exact TrackType: 1 video, 2 audio, 17 subtitles. Testing bits would
// take a WebVTT track (17) for video and a complex track (3) for video too.
int TypeFromEntry(const webm::TrackEntry& entry) {
  // -1 means the element is missing; a type that is present but not listed below becomes
  // WDM_TRACK_UNKNOWN instead.
  if (!entry.track_type.is_present()) return -1;
  uint64_t type = uint64_t(entry.track_type.value());
  if (type == 1) return WDM_TRACK_VIDEO;
  if (type == 2) return WDM_TRACK_AUDIO;
  if (type == 17) return WDM_TRACK_SUBTITLE;
  return WDM_TRACK_UNKNOWN;
}

// Copies at most size - 1 bytes, never ending inside a UTF-8 sequence.
template <size_t N>
void CopyText(const std::string& text, char (&out)[N]) {
  size_t length = text.size() < N - 1 ? text.size() : N - 1;
  // Only a cut text needs this. text[length] is the first byte dropped; while it is a continuation
  // byte, its character began earlier and must go too. With N = 16 and a three-byte character at
  // bytes 14 to 16, length goes from 15 to 14 and the whole character is left out.
  if (length < text.size()) {
    while (length > 0 && (uint8_t(text[length]) & 0xC0) == 0x80) --length;
  }
  std::memcpy(out, text.data(), length);
  out[length] = '\0';
}

// Refuses a value that does not fit rather than cutting it: 0x100000280 would otherwise turn into
// a believable 640. On failure *out keeps what it had.
bool Narrow(uint64_t value, unsigned int* out) {
  if (value > 0xFFFFFFFFu) return false;
  *out = static_cast<unsigned int>(value);
  return true;
}

// A code point as the file writes it, or `absent` beyond what a byte holds.
template <class E>
unsigned int CodePoint(const webm::Element<E>& element, unsigned int absent) {
  const uint64_t value = uint64_t(element.value());
  return element.is_present() && value <= 255 ? unsigned(value) : absent;
}

// Absent and oversized both read as 0, so unlike Narrow this cannot make the track's params
// invalid.
unsigned int Count(const webm::Element<uint64_t>& element) {
  return element.is_present() && element.value() <= 0xFFFFFFFFu ? unsigned(element.value()) : 0;
}

// Luminance in cd/m2; NaN, negative or absurd values read as absent.
unsigned int Luminance(const webm::Element<double>& element) {
  const double value = element.value();
  // The range test comes before the cast because converting an out-of-range double to unsigned is
  // undefined; NaN fails both comparisons. Adding 0.5 rounds to nearest: 999.6 gives 1000, and
  // anything below 0.5 gives 0, the same as absent.
  return element.is_present() && value >= 0 && value <= 100000 ? unsigned(value + 0.5) : 0;
}

void FillColour(const webm::Video& video, wdm_video_params* out) {
  // Every colour field gets its fallback first, so the early return for a track without Colour
  // still leaves the struct fully set.
  out->matrix = out->transfer = out->primaries = 2;
  out->range = out->bits_per_channel = out->max_cll = out->max_fall = out->mastering_max = 0;
  if (!video.colour.is_present()) return;
  const webm::Colour& colour = video.colour.value();
  out->matrix = CodePoint(colour.matrix_coefficients, 2);
  out->range = CodePoint(colour.range, 0);
  out->transfer = CodePoint(colour.transfer_characteristics, 2);
  out->primaries = CodePoint(colour.primaries, 2);
  out->bits_per_channel = Count(colour.bits_per_channel);
  out->max_cll = Count(colour.max_cll);
  out->max_fall = Count(colour.max_fall);
  if (colour.mastering_metadata.is_present()) {
    out->mastering_max = Luminance(colour.mastering_metadata.value().luminance_max);
  }
}

// Returns false when a size exceeds 32 bits. MakeTrack keeps the result in paramsValid, and
// wdm_track_video_params then refuses the whole struct, so partly filled fields are not handed
// out.
bool FillVideo(const webm::Video& video, wdm_video_params* out) {
  FillColour(video, out);
  uint64_t width = video.pixel_width.value();
  uint64_t height = video.pixel_height.value();
  // Each display dimension falls back on its own: 1920x1080 pixels with only a display width of
  // 1440 gives 1440x1080.
  uint64_t displayWidth = video.display_width.is_present() ? video.display_width.value() : width;
  uint64_t displayHeight =
      video.display_height.is_present() ? video.display_height.value() : height;
  return Narrow(uint64_t(video.stereo_mode.value()), &out->stereo_mode) &&
         Narrow(width, &out->width) && Narrow(height, &out->height) &&
         Narrow(displayWidth, &out->display_width) &&
         Narrow(displayHeight, &out->display_height) &&
         Narrow(video.pixel_crop_bottom.value(), &out->crop_bottom) &&
         Narrow(video.pixel_crop_top.value(), &out->crop_top) &&
         Narrow(video.pixel_crop_left.value(), &out->crop_left) &&
         Narrow(video.pixel_crop_right.value(), &out->crop_right) &&
         Narrow(video.alpha_mode.value(), &out->alpha_mode);
}

// Takes the whole entry because the codec delay and seek pre-roll belong to the TrackEntry, not to
// its Audio element.
bool FillAudio(const webm::TrackEntry& entry, wdm_audio_params* out) {
  const webm::Audio& audio = entry.audio.value();
  out->rate = audio.sampling_frequency.value();
  out->codec_delay = entry.codec_delay.value();
  out->seek_preroll = entry.seek_pre_roll.value();
  return Narrow(audio.channels.value(), &out->channels) &&
         Narrow(audio.bit_depth.is_present() ? audio.bit_depth.value() : 0, &out->depth);
}

// Reads one Xiph lace size: a run of 255s plus the byte that ends it.
bool ReadXiphSize(const Buffer& data, size_t* offset, size_t* size) {
  // The bytes 255, 255, 44 give 554, and a size of exactly 255 is written as 255, 0. Checking the
  // total after each byte stops a long run of 255s as soon as it exceeds the data. On failure
  // *offset has already moved, but *size is not written.
  size_t total = 0;
  for (;;) {
    if (*offset >= data.size) return false;
    uint8_t byte = data.data[(*offset)++];
    total += byte;
    if (total > data.size) return false;
    if (byte != 255) break;
  }
  *size = total;
  return true;
}

}  // namespace

Track MakeTrack(const webm::TrackEntry& entry, Buffer* codecPrivate, bool hasCodecPrivate) {
  Track track;
  track.number = entry.track_number.value();
  track.type = TypeFromEntry(entry);
  track.codec = entry.codec_id.is_present() ? CodecFromId(entry.codec_id.value()) : -1;
  if (entry.codec_id.is_present()) {
    // strncpy adds no terminator when the ID fills all 31 bytes; the zero-initialised array
    // supplies it.
    std::strncpy(track.codecName, entry.codec_id.value().c_str(), sizeof(track.codecName) - 1);
  }
  CopyText(entry.language.value(), track.language);
  if (entry.name.is_present()) CopyText(entry.name.value(), track.name);
  // Only the pointer and size are copied, and the caller's Buffer is then cleared, so the block
  // has one owner. Track has no destructor: copies of it share the block, which must be freed just
  // once.
  track.codecPrivate = *codecPrivate;
  track.hasCodecPrivate = hasCodecPrivate;
  *codecPrivate = Buffer();
  // The flag is kept beside the value because value() yields something even for an absent element;
  // wdm_track_default_duration goes by the flag.
  track.hasDefaultDuration = entry.default_duration.is_present();
  track.defaultDuration = entry.default_duration.value();
  // Tracks of other types keep zeroed params and paramsValid true; the params getters turn them
  // away by type.
  if (track.type == WDM_TRACK_VIDEO) track.paramsValid = FillVideo(entry.video.value(), &track.video);
  if (track.type == WDM_TRACK_AUDIO) track.paramsValid = FillAudio(entry, &track.audio);
  return track;
}

// Layout: count - 1, the sizes of all but the last header, then the headers.
bool SplitVorbisHeaders(const Buffer& data, size_t offsets[3], size_t sizes[3]) {
  // 2 is the count less one, for three headers. The size test must come first, as an empty buffer
  // has null data.
  if (data.size < 1 || data.data[0] != 2) return false;
  size_t offset = 1;
  if (!ReadXiphSize(data, &offset, &sizes[0]) || !ReadXiphSize(data, &offset, &sizes[1])) {
    return false;
  }
  // ReadXiphSize never moves offset past data.size, so this cannot wrap. The test below subtracts
  // instead of adding, so large sizes cannot overflow it. For 1000 bytes starting 2, 30, 255, 10,
  // the sizes are 30 and 265, offset is 4 and left is 996; the headers start at 4, 34 and 299, and
  // the last takes the remaining 701.
  size_t left = data.size - offset;
  // The setup header comes last and cannot be empty.
  if (sizes[0] > left || sizes[1] >= left - sizes[0]) return false;
  offsets[0] = offset;
  offsets[1] = offset + sizes[0];
  offsets[2] = offsets[1] + sizes[1];
  sizes[2] = data.size - offsets[2];
  return true;
}

}  // namespace wdm

using wdm::Track;

int wdm_track_type(wdm_context* context, unsigned int track) {
  const Track* entry = context ? context->TrackAt(track) : nullptr;
  return entry ? entry->type : -1;
}

// n counts from zero among tracks of the given type only: with video, audio, video, asking for
// video n = 1 gives index 2. *track is written only on success.
int wdm_find_track(wdm_context* context, int type, unsigned int n, unsigned int* track) {
  unsigned int count = 0;
  if (!track || wdm_track_count(context, &count) != 0) return -1;
  for (unsigned int index = 0; index < count; ++index) {
    if (wdm_track_type(context, index) != type) continue;
    if (n-- == 0) {
      *track = index;
      return 0;
    }
  }
  return -1;
}

int wdm_track_codec_id(wdm_context* context, unsigned int track) {
  const Track* entry = context ? context->TrackAt(track) : nullptr;
  return entry ? entry->codec : -1;
}

// The pointer leads into the context's own track table, not to a copy, so it must not be used
// after the context is gone. The language and name getters work the same way.
const char* wdm_track_codec_name(wdm_context* context, unsigned int track) {
  const Track* entry = context ? context->TrackAt(track) : nullptr;
  return entry ? entry->codecName : "";
}

const char* wdm_track_language(wdm_context* context, unsigned int track) {
  const Track* entry = context ? context->TrackAt(track) : nullptr;
  return entry ? entry->language : "";
}

const char* wdm_track_name(wdm_context* context, unsigned int track) {
  const Track* entry = context ? context->TrackAt(track) : nullptr;
  return entry ? entry->name : "";
}

int wdm_track_codec_data_count(wdm_context* context, unsigned int track, unsigned int* count) {
  const Track* entry = context ? context->TrackAt(track) : nullptr;
  if (!entry || !count) return -1;
  // Vorbis needs its three headers, so a missing or malformed CodecPrivate is an error here, while
  // other codecs simply report 0 items without one.
  if (entry->codec == WDM_CODEC_VORBIS) {
    size_t offsets[3], sizes[3];
    if (!entry->hasCodecPrivate || !wdm::SplitVorbisHeaders(entry->codecPrivate, offsets, sizes)) {
      return -1;
    }
    *count = 3;
    return 0;
  }
  *count = entry->hasCodecPrivate ? 1 : 0;
  return 0;
}

int wdm_track_codec_data(wdm_context* context, unsigned int track, unsigned int item,
                         unsigned char** data, size_t* length) {
  unsigned int count = 0;
  // The count call also vets the context and track, so TrackAt can be dereferenced below without
  // another check.
  if (!data || !length || wdm_track_codec_data_count(context, track, &count) != 0 ||
      item >= count) {
    return -1;
  }
  const wdm::Buffer& all = context->TrackAt(track)->codecPrivate;
  // These defaults serve the single-item case: the whole CodecPrivate from offset 0. An empty one
  // still succeeds, with null data and length 0.
  size_t offsets[3] = {0, 0, 0}, sizes[3] = {all.size, 0, 0};
  // A count of 3 arises only after the same buffer has split successfully, so the result need not
  // be tested again.
  if (count == 3) wdm::SplitVorbisHeaders(all, offsets, sizes);
  *data = all.data ? all.data + offsets[item] : nullptr;
  *length = sizes[item];
  return 0;
}

int wdm_track_video_params(wdm_context* context, unsigned int track, wdm_video_params* params) {
  const Track* entry = context ? context->TrackAt(track) : nullptr;
  if (!entry || !params || entry->type != WDM_TRACK_VIDEO || !entry->paramsValid) return -1;
  *params = entry->video;
  return 0;
}

int wdm_track_audio_params(wdm_context* context, unsigned int track, wdm_audio_params* params) {
  const Track* entry = context ? context->TrackAt(track) : nullptr;
  if (!entry || !params || entry->type != WDM_TRACK_AUDIO || !entry->paramsValid) return -1;
  *params = entry->audio;
  return 0;
}

int wdm_track_default_duration(wdm_context* context, unsigned int track, uint64_t* duration) {
  const Track* entry = context ? context->TrackAt(track) : nullptr;
  if (!entry || !duration || !entry->hasDefaultDuration) return -1;
  *duration = entry->defaultDuration;
  return 0;
}
