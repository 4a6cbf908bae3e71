// A tiny EBML writer for crafting WebM byte fixtures inside tests, so that
// each hostile file reads as the structure it is rather than as a hex dump.
// Test-only; header-only; not thread-aware.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

namespace ebml {

using Bytes = std::vector<uint8_t>;

// Marks a size as "unknown" (all ones in an 8-byte vint), as live WebM does.
constexpr uint64_t kUnknownSize = ~uint64_t(0);

namespace id {
constexpr uint32_t kEbml = 0x1A45DFA3, kDocType = 0x4282, kDocTypeReadVersion = 0x4285,
                   kEbmlReadVersion = 0x42F7;
constexpr uint32_t kSegment = 0x18538067, kSeekHead = 0x114D9B74, kSeek = 0x4DBB,
                   kSeekId = 0x53AB, kSeekPosition = 0x53AC, kVoid = 0xEC;
constexpr uint32_t kInfo = 0x1549A966, kTimecodeScale = 0x2AD7B1, kDuration = 0x4489;
constexpr uint32_t kTracks = 0x1654AE6B, kTrackEntry = 0xAE, kTrackNumber = 0xD7,
                   kTrackType = 0x83, kCodecId = 0x86, kCodecPrivate = 0x63A2,
                   kDefaultDuration = 0x23E383, kCodecDelay = 0x56AA, kSeekPreRoll = 0x56BB;
constexpr uint32_t kVideo = 0xE0, kPixelWidth = 0xB0, kPixelHeight = 0xBA,
                   kDisplayWidth = 0x54B0, kDisplayHeight = 0x54BA, kAlphaMode = 0x53C0;
constexpr uint32_t kAudio = 0xE1, kSamplingFrequency = 0xB5, kChannels = 0x9F,
                   kBitDepth = 0x6264;
constexpr uint32_t kCluster = 0x1F43B675, kTimecode = 0xE7, kSimpleBlock = 0xA3,
                   kBlockGroup = 0xA0, kBlock = 0xA1, kBlockDuration = 0x9B,
                   kReferenceBlock = 0xFB, kBlockAdditions = 0x75A1, kBlockMore = 0xA6,
                   kBlockAddId = 0xEE, kBlockAdditional = 0xA5;
constexpr uint32_t kCues = 0x1C53BB6B, kCuePoint = 0xBB, kCueTime = 0xB3,
                   kCueTrackPositions = 0xB7, kCueTrack = 0xF7, kCueClusterPosition = 0xF1;
constexpr uint32_t kTags = 0x1254C367, kTag = 0x7373, kSimpleTag = 0x67C8, kTagName = 0x45A3;
}  // namespace id

inline void Append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) Append(out, p);
  return out;
}

// IDs are written as their bytes (the marker bits are part of the value).
inline Bytes Id(uint32_t value) {
  Bytes out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (!out.empty() || (value >> shift) != 0) out.push_back(uint8_t(value >> shift));
  }
  return out;
}

// Size as a vint; `width` 0 picks the shortest form, 1..8 forces one.
inline Bytes Size(uint64_t size, int width = 0) {
  if (size == kUnknownSize) return {0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  if (width == 0) {
    width = 1;
    while (width < 8 && size >= (uint64_t(1) << (7 * width)) - 1) width++;
  }
  Bytes out(width);
  uint64_t value = size | (uint64_t(1) << (7 * width));
  for (int i = width - 1; i >= 0; --i, value >>= 8) out[i] = uint8_t(value);
  return out;
}

inline Bytes Element(uint32_t elementId, const Bytes& body) {
  return Cat({Id(elementId), Size(body.size()), body});
}
// An element whose header declares `declared` bytes, whatever follows.
inline Bytes Lying(uint32_t elementId, uint64_t declared, const Bytes& body = {}) {
  return Cat({Id(elementId), Size(declared), body});
}
inline Bytes Master(uint32_t elementId, std::initializer_list<Bytes> children) {
  return Element(elementId, Cat(children));
}
inline Bytes Uint(uint32_t elementId, uint64_t value) {
  Bytes body;
  do {
    body.insert(body.begin(), uint8_t(value));
    value >>= 8;
  } while (value != 0);
  return Element(elementId, body);
}
inline Bytes Float(uint32_t elementId, double value) {
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  Bytes body(8);
  for (int i = 7; i >= 0; --i, bits >>= 8) body[i] = uint8_t(bits);
  return Element(elementId, body);
}
inline Bytes String(uint32_t elementId, const std::string& text) {
  return Element(elementId, Bytes(text.begin(), text.end()));
}

inline Bytes EbmlHeader(const std::string& docType = "webm") {
  return Master(id::kEbml, {Uint(id::kEbmlReadVersion, 1), String(id::kDocType, docType),
                            Uint(id::kDocTypeReadVersion, 2)});
}

inline Bytes VideoTrack(uint64_t number, const std::string& codec = "V_VP8", uint64_t w = 64,
                        uint64_t h = 48, std::initializer_list<Bytes> extraVideo = {}) {
  Bytes video = Cat({Uint(id::kPixelWidth, w), Uint(id::kPixelHeight, h)});
  for (const Bytes& b : extraVideo) Append(video, b);
  return Master(id::kTrackEntry, {Uint(id::kTrackNumber, number), Uint(id::kTrackType, 1),
                                  String(id::kCodecId, codec), Element(id::kVideo, video)});
}

inline Bytes AudioTrack(uint64_t number, const std::string& codec, const Bytes& codecPrivate) {
  Bytes entry = Cat({Uint(id::kTrackNumber, number), Uint(id::kTrackType, 2),
                     String(id::kCodecId, codec),
                     Master(id::kAudio, {Float(id::kSamplingFrequency, 48000.0),
                                         Uint(id::kChannels, 2)})});
  if (!codecPrivate.empty()) Append(entry, Element(id::kCodecPrivate, codecPrivate));
  return Element(id::kTrackEntry, entry);
}

inline Bytes Info(uint64_t scale = 1000000) {
  return Master(id::kInfo, {Uint(id::kTimecodeScale, scale)});
}

// Block body: track, relative timecode, flags, then the lacing header and
// frames given verbatim (the caller writes lace sizes to test them).
inline Bytes BlockBody(uint64_t track, int16_t timecode, uint8_t flags, const Bytes& rest) {
  Bytes out = Size(track);
  out.push_back(uint8_t(uint16_t(timecode) >> 8));
  out.push_back(uint8_t(timecode));
  out.push_back(flags);
  Append(out, rest);
  return out;
}
inline Bytes SimpleBlock(uint64_t track, int16_t timecode, const Bytes& frame, uint8_t flags = 0x80) {
  return Element(id::kSimpleBlock, BlockBody(track, timecode, flags, frame));
}
inline Bytes Cluster(uint64_t timecode, std::initializer_list<Bytes> blocks) {
  Bytes body = Uint(id::kTimecode, timecode);
  for (const Bytes& b : blocks) Append(body, b);
  return Element(id::kCluster, body);
}

// EBML header + Segment(unknown size) holding the given level-1 elements.
inline Bytes File(std::initializer_list<Bytes> level1, const std::string& docType = "webm") {
  Bytes out = Cat({EbmlHeader(docType), Id(id::kSegment), Size(kUnknownSize)});
  for (const Bytes& b : level1) Append(out, b);
  return out;
}

}  // namespace ebml
