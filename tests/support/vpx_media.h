// Video test media: fixtures demuxed into their video packets with the
// committed plane listings, streams encoded by libvpx, and libvpx used
// directly as the reference decoder for them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "videoplayer/core/metadata.h"

namespace vpxtest {

using Bytes = std::vector<uint8_t>;

struct Packet {
  MediaTime timestamp = 0;
  std::vector<Bytes> frames;
  bool hasAlpha = false;
  Bytes alpha;
};

struct Clip {
  VideoCodec codec = VideoCodecUnknown;
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<Packet> packets;
};

// The video track of a fixture in tests/data, demuxed.
Clip LoadClip(const std::string& name);
// The same, read once per process.
const Clip& CachedClip(const std::string& name);
std::vector<const Packet*> Range(const Clip& clip, size_t begin, size_t end);
std::vector<const Packet*> All(const Clip& clip);
Packet PacketOf(const Bytes& frame, MediaTime timestamp);

// One line of a .vpxmd5 listing.
struct PlaneSums {
  uint32_t width = 0, height = 0;
  std::string y, u, v;
};

// A committed .vpxmd5 listing.
std::vector<PlaneSums> LoadSums(const std::string& name);

struct RawPicture {
  uint32_t width = 0, height = 0, shiftX = 0, shiftY = 0;
  Bytes y, u, v;  // packed, chroma planes of (w + shift) >> shift columns
};

// libvpx alone over `frames`: every picture it gives, planes packed.
std::vector<RawPicture> ReferenceDecode(VideoCodec codec, const std::vector<const Bytes*>& frames);

// A few pictures of moving noise encoded by libvpx; the first is a key frame.
std::vector<Bytes> EncodeClip(VideoCodec codec, uint32_t width, uint32_t height, int count);

}  // namespace vpxtest
