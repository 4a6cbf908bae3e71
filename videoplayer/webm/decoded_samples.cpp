#include "videoplayer/webm/decoded_samples.h"

#include <cstring>

namespace {

constexpr uint32_t kOpusRate = 48000;
// The longest Opus packet, 120 ms at 48 kHz: the decoder refuses longer ones.
constexpr uint64_t kOpusLongestPacket = 5760;
// A mode is 41 bits: block flag, window type (16), transform type (16),
// mapping (8). The mode count takes 6 bits (at most 64 modes).
constexpr size_t kModeBits = 41;
constexpr uint32_t kMaxModes = 64;

// Bits are packed from the least significant bit of each byte on.
uint32_t ReadBits(const uint8_t* data, size_t bit, uint32_t count) {
  uint32_t value = 0;
  for (uint32_t k = 0; k < count; ++k, ++bit) {
    value |= uint32_t((data[bit / 8] >> (bit % 8)) & 1u) << k;
  }
  return value;
}

uint32_t BitsFor(uint32_t value) {
  uint32_t bits = 0;
  while (value) {
    ++bits;
    value >>= 1;
  }
  return bits;
}

// The frames of one Opus packet at 48 kHz, from its TOC byte (and frame
// count byte); 0 for a packet the decoder refuses.
uint64_t OpusPacketSamples(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint32_t config = data[0] >> 3;
  uint64_t frame = 0;
  if (config < 12) {
    static const uint64_t silk[4] = {480, 960, 1920, 2880};
    frame = silk[config & 3];
  } else if (config < 16) {
    frame = (config & 1) ? 960 : 480;
  } else {
    static const uint64_t celt[4] = {120, 240, 480, 960};
    frame = celt[config & 3];
  }
  uint64_t frames = 1;
  switch (data[0] & 3) {
    case 0: frames = 1; break;
    case 1:
    case 2: frames = 2; break;
    default:
      if (size < 2) return 0;
      frames = data[1] & 0x3F;
      break;
  }
  const uint64_t samples = frame * frames;
  return samples <= kOpusLongestPacket ? samples : 0;
}

// Samples at `rate` in `ns`, to the nearest, without overflow.
uint64_t SamplesIn(uint64_t ns, uint32_t rate) {
  const uint64_t seconds = ns / 1000000000u;
  const uint64_t rest = ns % 1000000000u;
  return seconds * rate + (rest * rate + 500000000u) / 1000000000u;
}

}  // namespace

void DecodedSampleCounter::Begin(const AudioMetadata& metadata) {
  *this = DecodedSampleCounter();
  bool ok = false;
  if (metadata.codec == AudioCodecOpus) ok = BeginOpus(metadata);
  if (metadata.codec == AudioCodecVorbis) ok = BeginVorbis(metadata);
  if (!ok) *this = DecodedSampleCounter();
}

bool DecodedSampleCounter::BeginOpus(const AudioMetadata& metadata) {
  const CodecInitializationData& head = metadata.codecData[0];
  if (head.size < 19 || std::memcmp(head.data, "OpusHead", 8) != 0) return false;
  m_preSkip = uint32_t(head.data[10]) | uint32_t(head.data[11]) << 8;
  m_skip = m_preSkip;
  m_rate = kOpusRate;
  m_kind = Kind::kOpus;
  return true;
}

bool DecodedSampleCounter::BeginVorbis(const AudioMetadata& metadata) {
  const CodecInitializationData& id = metadata.codecData[0];
  const CodecInitializationData& setup = metadata.codecData[2];
  if (id.size < 30 || id.data[0] != 1 || std::memcmp(id.data + 1, "vorbis", 6) != 0) return false;
  m_rate = uint32_t(id.data[12]) | uint32_t(id.data[13]) << 8 | uint32_t(id.data[14]) << 16 |
           uint32_t(id.data[15]) << 24;
  const uint32_t shortBits = id.data[28] & 0x0F, longBits = id.data[28] >> 4;
  if (m_rate == 0 || shortBits < 6 || longBits > 13 || shortBits > longBits) return false;
  m_blockSizes[0] = 1u << shortBits;
  m_blockSizes[1] = 1u << longBits;
  if (setup.size < 8 || setup.data[0] != 5 || std::memcmp(setup.data + 1, "vorbis", 6) != 0) return false;
  if (!ReadVorbisModes(setup.data, setup.size)) return false;
  m_kind = Kind::kVorbis;
  return true;
}

// The mode table closes the setup header, followed only by the framing bit,
// and everything before it would take decoding the codebooks to walk. So it
// is read from the end: as many modes as end in a valid shape (window and
// transform type 0, a mapping number below 64), then the largest count
// whose 6-bit field in front of them agrees.
bool DecodedSampleCounter::ReadVorbisModes(const uint8_t* setup, size_t size) {
  size_t last = size;
  while (last > 7 && setup[last - 1] == 0) --last;
  if (last <= 7) return false;
  size_t framing = (last - 1) * 8 + BitsFor(setup[last - 1]) - 1;
  const size_t first = 7 * 8;  // the bits after the packet type and "vorbis"
  uint32_t candidates = 0;
  while (candidates < kMaxModes && framing >= first + kModeBits * (candidates + 1)) {
    const size_t mode = framing - kModeBits * (candidates + 1);
    if (ReadBits(setup, mode + 1, 16) != 0 || ReadBits(setup, mode + 17, 16) != 0 ||
        ReadBits(setup, mode + 33, 8) >= kMaxModes) {
      break;
    }
    ++candidates;
  }
  for (uint32_t count = candidates; count > 0; --count) {
    const size_t start = framing - kModeBits * count;
    if (start < first + 6 || ReadBits(setup, start - 6, 6) + 1 != count) continue;
    m_modeCount = count;
    m_modeBits = BitsFor(count - 1);
    for (uint32_t i = 0; i < count; ++i) m_longMode[i] = ReadBits(setup, start + kModeBits * i, 1) != 0;
    return true;
  }
  return false;
}

void DecodedSampleCounter::SetFirstPacketTime(MediaTime fileTime) {
  if (m_firstSeen) return;
  m_firstSeen = true;
  if (m_kind != Kind::kOpus) return;
  const uint64_t before = SamplesIn(fileTime, kOpusRate);
  m_skip = before < m_preSkip ? m_preSkip - before : 0;
}

uint64_t DecodedSampleCounter::PaddingSamples(int64_t padding, uint64_t count) const {
  if (padding <= 0) return 0;
  const uint64_t samples = SamplesIn(uint64_t(padding), m_rate);
  return samples < count ? samples : count;
}

void DecodedSampleCounter::BeginPacket(MediaTime time, bool followsGap) {
  // As the decoder fills a gap: only after some sound, and not too long.
  if (followsGap && m_kind != Kind::kNone && m_rate != 0 && m_end != 0 && time > m_end &&
      time - m_end <= kLongestFilledGap) {
    const uint64_t silence = uint64_t(time - m_end) * m_rate / kNanosecondsPerSecond;  // as it rounds
    m_samples += silence;
    m_end += MediaTime(silence) * kNanosecondsPerSecond / m_rate;
  }
  SetFirstPacketTime(time);
  m_packetTime = time;
}

void DecodedSampleCounter::Add(const uint8_t* data, size_t size, int64_t padding) {
  if (m_kind == Kind::kNone || !data) return;
  uint64_t samples = 0;
  if (m_kind == Kind::kOpus) {
    samples = OpusPacketSamples(data, size);
  } else {
    // Not an audio packet, or a mode the table does not have: the decoder
    // rejects it, and the overlap goes on from the packet before.
    if (size == 0 || (data[0] & 1) != 0) return;
    const uint32_t mode = ReadBits(data, 1, m_modeBits);
    if (mode >= m_modeCount || (size * 8 < 1 + m_modeBits)) return;
    const uint32_t block = m_blockSizes[m_longMode[mode] ? 1 : 0];
    samples = m_previousBlock ? (m_previousBlock + block) / 4 : 0;
    m_previousBlock = block;
  }
  const uint64_t kept = samples - PaddingSamples(padding, samples);
  m_samples += kept;
  if (kept > 0 && m_rate != 0) {
    m_end = (m_end > m_packetTime ? m_end : m_packetTime) + MediaTime(kept) * kNanosecondsPerSecond / m_rate;
  }
}

MediaTime DecodedSampleCounter::Duration() const {
  if (!Known() || m_rate == 0) return 0;
  const uint64_t samples = Samples();
  return samples / m_rate * kNanosecondsPerSecond + samples % m_rate * kNanosecondsPerSecond / m_rate;
}
