// The rig around one VorbisDecoder, with the parser's side played by the
// test: an input queue bounded as the parser's, test blocks over the encoded
// packets, and the fixture that checks every tracked block is gone at the end.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "tests/support/pcm_measures.h"
#include "tests/support/test_block.h"
#include "tests/support/vorbis_media.h"
#include "videoplayer/core/factories.h"
#include "videoplayer/vorbis/vorbis_decoder.h"

namespace vorbistest {

// The tag of every block the rig makes.
constexpr const char* kFrameTag = "Test/StampedFrame";

// A block at `timestamp`, with the seek flag; counted when destroyed.
TestBlock* NewFrame(MediaTime timestamp, bool beforeTarget, BlockCounter* counter);

// The parser's side around one audio decoder of either codec: the input
// queue, the counter of blocks the decoder is done with, and the decoder the
// factory makes for `metadata`.
struct DecoderRig {
  explicit DecoderRig(const char* tag) : blockTag(tag) {}
  // As the controller tears down: the parser's CloseQueues, then the decoder.
  ~DecoderRig();

  void Start();
  PcmQueue& Output() { return *decoder->GetFrameQueue(); }
  void PushFlushMarker();
  // The end of the input, and every frame decoded up to the end of the output.
  std::vector<Pcm> StopAndDrain();

  const char* blockTag;  // of every block the rig makes
  BlockCounter counter;  // outlives the input, which destroys its blocks last
  // The parser's audio queue is span-bounded by 30 s of timestamps.
  EncodedFrameQueue input{SpanLimit{30000000000ll}};
  AudioMetadata metadata;
  IAudioDecoder* decoder = nullptr;
};

struct Rig : DecoderRig {
  explicit Rig(const VorbisStream& s, uint32_t trackChannels = 0);

  // Packets [first, last) one per encoded frame (or `lace` per frame, stamped
  // with the first one's timestamp); those below `flaggedBelow` lie before
  // the seek target.
  void Push(size_t first, size_t last, size_t flaggedBelow = 0, size_t lace = 1);
  void PushAll() { Push(0, kEnd); }
  // Every packet, the end of the input, and every frame decoded up to the
  // end of the output.
  std::vector<Pcm> PushAllAndDrain() {
    PushAll();
    return StopAndDrain();
  }

  const VorbisStream& stream;
};

// Every tracked block made during a test is gone at its end.
class VorbisDecoderTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  Rig& MakeRig(const VorbisStream& stream, uint32_t trackChannels = 0);
  // The whole stream decoded without incident: what other runs compare with.
  static std::vector<Pcm> Reference(const VorbisStream& stream);

  std::unique_ptr<Rig> rig;

 private:
  uint64_t m_liveAtStart = 0;
};

}  // namespace vorbistest
