/*
 * Reads an OpusHead into the stream layout and channel mapping that the decoder hands to libopus.
 * Fields are gathered in a local record and copied to the caller only once every check has passed,
 * so a failed parse leaves *head untouched. Family 0 has no table and its mapping is derived;
 * family 1 carries one, which is checked before use.
 */
#include "videoplayer/opus/opus_head.h"

#include <cstring>

namespace {

// Magic (8), version, channels, pre-skip (2), input rate (4), gain (2),
// family: the fixed part of every OpusHead.
constexpr uint32_t kFixedSize = 19;
// Family 1 adds the stream count, the coupled count and one byte per channel.
constexpr uint32_t kTableOffset = 21;
// Exempt from the range check below; it cannot clash with a real index, since at most 255 decoded
// channels are allowed and the last is then 254.
constexpr uint8_t kSilentChannel = 255;

// Built byte by byte, so neither alignment nor host byte order matters: 0x38 0x01 gives 56 + 256 =
// 312.
uint32_t Le16(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8; }
uint32_t Le32(const uint8_t* p) { return Le16(p) | Le16(p + 2) << 16; }

}  // namespace

OpusHeadError ParseOpusHead(const uint8_t* data, uint32_t size, OpusHead* head) {
  if (!data || size < kFixedSize) return OpusHeadError::kTooShort;
  if (std::memcmp(data, "OpusHead", 8) != 0) return OpusHeadError::kNotOpusHead;
  // The upper four bits are the major version; a minor version change keeps
  // the layout, so it is read.
  if (data[8] >> 4 != 0) return OpusHeadError::kUnsupportedVersion;
  OpusHead parsed;
  parsed.channels = data[9];
  parsed.preSkip = Le16(data + 10);
  parsed.inputRate = Le32(data + 12);
  // Narrowing to 16 bits first keeps the sign: 0xFF00 becomes -256, not 65280.
  parsed.outputGain = int16_t(uint16_t(Le16(data + 16)));
  parsed.mappingFamily = data[18];
  if (parsed.channels == 0) return OpusHeadError::kBadChannelCount;
  if (parsed.mappingFamily == 0) {
    if (parsed.channels > 2) return OpusHeadError::kBadChannelCount;
    parsed.streams = 1;
    // Mono gives 0 coupled streams, stereo 1.
    parsed.coupledStreams = parsed.channels - 1;
    for (int c = 0; c < parsed.channels; ++c) parsed.mapping[c] = uint8_t(c);
    *head = parsed;
    return OpusHeadError::kNone;
  }
  if (parsed.mappingFamily != 1) return OpusHeadError::kUnsupportedFamily;
  if (parsed.channels > kOpusMaxMappedChannels) return OpusHeadError::kBadChannelCount;
  // Must precede the reads of bytes 19 and up, which the first size check does not cover; six
  // channels need 27 bytes.
  if (size < kTableOffset + uint32_t(parsed.channels)) return OpusHeadError::kTooShort;
  parsed.streams = data[19];
  parsed.coupledStreams = data[20];
  if (parsed.streams == 0 || parsed.coupledStreams > parsed.streams ||
      parsed.streams + parsed.coupledStreams > 255) {
    return OpusHeadError::kBadStreamCounts;
  }
  // A coupled stream decodes to two channels, the others to one: 4 streams with 2 coupled give 6,
  // so valid entries are 0 to 5.
  const int decoded = parsed.streams + parsed.coupledStreams;
  for (int c = 0; c < parsed.channels; ++c) {
    const uint8_t entry = data[kTableOffset + c];
    if (entry != kSilentChannel && entry >= decoded) return OpusHeadError::kMappingOutOfRange;
    parsed.mapping[c] = entry;
  }
  *head = parsed;
  return OpusHeadError::kNone;
}

const char* OpusHeadErrorText(OpusHeadError error) {
  switch (error) {
    case OpusHeadError::kNone: return "";
    case OpusHeadError::kTooShort: return "OpusHead too short";
    case OpusHeadError::kNotOpusHead: return "not an OpusHead";
    case OpusHeadError::kUnsupportedVersion: return "OpusHead version not supported";
    case OpusHeadError::kBadChannelCount: return "OpusHead channel count not valid for its mapping family";
    case OpusHeadError::kUnsupportedFamily: return "Opus channel mapping family not supported";
    case OpusHeadError::kBadStreamCounts: return "OpusHead stream counts not valid";
    case OpusHeadError::kMappingOutOfRange: return "Opus channel mapping out of range";
  }
  return "";
}
