// DecodedSampleCounter: how many samples an audio track decodes to, counted
// from its packets without decoding them, so that the reader knows the
// length of a looped file's pass before any of it has been decoded. The
// count is the one a decoder that honours the stream's own trimming gives:
//   - Opus: every packet's frames (its TOC byte), less the OpusHead's
//     pre-skip at the start and each block's DiscardPadding at its end;
//   - Vorbis: a quarter of the previous and of the current block size for
//     every audio packet but the first, whose samples only prime the overlap
//     (block sizes from the identification header, each packet's from the
//     mode table at the end of the setup header), less DiscardPadding.
// That is what the module's Opus and Vorbis decoders deliver for one pass
// when they start afresh at the pass, and what ffmpeg decodes from the file.
//
// Threads: one owner (the parser's reader thread); no state is shared.
#pragma once

#include <cstddef>
#include <cstdint>

#include "videoplayer/core/metadata.h"

class DecodedSampleCounter {
 public:
  // Reads the codec headers. A codec it cannot count (or headers it cannot
  // read) leaves the counter unknown for good.
  void Begin(const AudioMetadata& metadata);
  // One packet (a laced frame) in file order; `padding` is the block's
  // DiscardPadding in ns for its last laced frame, else 0.
  void Add(const uint8_t* data, size_t size, int64_t padding);
  // The time of the packet whose laced frames Add counts next; the first
  // one's places the Opus pre-skip, which is counted from the first sample
  // of the file, as the decoder counts it. One that
  // `followsGap` (audio lost to damage before it) first counts the silence
  // the decoder puts in the gap: from where the sound so far ends, by the
  // packets' times and their samples, up to this packet, unless the jump is
  // longer than the decoder fills (a jump in the file's times, not a loss).
  void BeginPacket(MediaTime time, bool followsGap);

  bool Known() const { return m_kind != Kind::kNone && m_samples > m_skip; }
  // Counted, and the count is none: the packets so far only prime the
  // decoder (one Vorbis packet) or fall inside the Opus pre-skip.
  bool CountsNone() const { return m_kind != Kind::kNone && m_samples <= m_skip; }
  // The samples one pass decodes to, and their rate.
  uint64_t Samples() const { return m_samples > m_skip ? m_samples - m_skip : 0; }
  uint32_t Rate() const { return m_rate; }
  // Samples() at Rate() in ns; 0 when unknown.
  MediaTime Duration() const;

 private:
  enum class Kind { kNone, kOpus, kVorbis };
  void SetFirstPacketTime(MediaTime fileTime);
  bool BeginOpus(const AudioMetadata& metadata);
  bool BeginVorbis(const AudioMetadata& metadata);
  bool ReadVorbisModes(const uint8_t* setup, size_t size);
  uint64_t PaddingSamples(int64_t padding, uint64_t count) const;

  Kind m_kind = Kind::kNone;
  uint32_t m_rate = 0;
  uint64_t m_samples = 0;  // before the pre-skip
  uint64_t m_skip = 0;     // Opus: the pre-skip still to come off the start
  uint32_t m_preSkip = 0;
  bool m_firstSeen = false;
  // Vorbis.
  uint32_t m_blockSizes[2] = {0, 0};
  uint32_t m_modeCount = 0;
  uint32_t m_modeBits = 0;
  bool m_longMode[64] = {};
  uint32_t m_previousBlock = 0;  // 0 before the first audio packet
  // Where the sound counted so far ends, as the decoder stamps it: each
  // frame at its packet's time or after the frame before, whichever is
  // later, for its samples.
  MediaTime m_packetTime = 0;
  MediaTime m_end = 0;
};
