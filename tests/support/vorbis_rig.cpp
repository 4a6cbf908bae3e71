/*
 * Runs an audio decoder on hand-made blocks and checks that each test gives its memory back. Rig
 * fills the metadata from an encoded stream, which must happen before Start creates the decoder
 * from it. Push then queues packets as blocks, and StopAndDrain ends the input and collects the
 * PCM.
 */
#include "tests/support/vorbis_rig.h"

#include <algorithm>

#include "runtime/kiv_memory.h"
#include "vell/memory.h"

namespace vorbistest {

TestBlock* NewFrame(MediaTime timestamp, bool beforeTarget, BlockCounter* counter) {
  TestBlock* frame = TestBlock::New(kFrameTag, timestamp, beforeTarget, counter);
  EXPECT_NE(nullptr, frame);
  return frame;
}

DecoderRig::~DecoderRig() {
  input.Stop();
  KivDelete(decoder);
}

void DecoderRig::Start() {
  decoder = CreateAudioDecoder(metadata, input);
  ASSERT_NE(nullptr, decoder);
  ASSERT_EQ(AudioDecoderErrorNone, decoder->GetError());
}

void DecoderRig::PushFlushMarker() {
  TestBlock* marker = TestBlock::NewMarker(blockTag, 0, &counter);
  EXPECT_NE(nullptr, marker);
  input.Push(marker);
}

std::vector<Pcm> DecoderRig::StopAndDrain() {
  // Stopped before draining, because PopToEnd returns only once the output reaches its end.
  input.Stop();
  std::vector<Pcm> frames;
  PopToEnd(Output(), frames);
  return frames;
}

Rig::Rig(const VorbisStream& s, uint32_t trackChannels) : DecoderRig(kFrameTag), stream(s) {
  metadata.codec = AudioCodecVorbis;
  // Zero means the stream's own channel count; another value makes the track metadata differ from
  // the headers.
  metadata.channels = trackChannels ? trackChannels : uint32_t(s.channels);
  metadata.sampleRate = uint32_t(s.rate);
  for (int i = 0; i < 3; ++i) {
    metadata.codecData[i].Assign(s.headers[i].data(), uint32_t(s.headers[i].size()));
  }
}

void Rig::Push(size_t first, size_t last, size_t flaggedBelow, size_t lace) {
  last = std::min(last, stream.packets.size());
  // Each block takes its timestamp and seek flag from its first packet. Push(0, 5, 2, 2) queues
  // packets 0-1, 2-3 and 4, and only the first block is flagged. A lace of 0 would never advance.
  for (size_t i = first; i < last; i += lace) {
    TestBlock* frame = NewFrame(VorbisStream::Timestamp(i), i < flaggedBelow, &counter);
    for (size_t k = i; frame && k < last && k < i + lace; ++k) {
      frame->AddFrame(stream.packets[k].data(), uint32_t(stream.packets[k].size()));
    }
    input.Push(frame);
  }
}

void VorbisDecoderTest::SetUp() { m_liveAtStart = vell::GetTotalLiveBytes(); }

void VorbisDecoderTest::TearDown() {
  vell::ClearAllocationFailures();
  // The rig goes before the comparison, since what it still holds would count as live bytes.
  rig.reset();
  EXPECT_EQ(m_liveAtStart, vell::GetTotalLiveBytes()) << vell::MemoryReport();
  EXPECT_EQ(0u, vell::GetTagUsage("PcmFrame").liveBytes);
}

Rig& VorbisDecoderTest::MakeRig(const VorbisStream& stream, uint32_t trackChannels) {
  rig = std::make_unique<Rig>(stream, trackChannels);
  return *rig;
}

std::vector<Pcm> VorbisDecoderTest::Reference(const VorbisStream& stream) {
  // A separate rig decodes the whole stream, leaving the fixture's own rig untouched.
  Rig reference(stream);
  reference.Start();
  return reference.PushAllAndDrain();
}

}  // namespace vorbistest
