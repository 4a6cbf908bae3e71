// opus_fuzzer: an OpusHead and packets straight into OpusAudioDecoder,
// through its header reading, libopus's multistream set-up and decoding, and
// the trimming at the start, at block ends, at seeks and at loop passes.
// Every PCM frame is popped until the decoder ends its output; leaks show as
// a live tracked block after the decoder is gone, hangs as libFuzzer
// timeouts.
//
// Input: byte 0 is the channel count the track header claims, byte 1 the
// CodecDelay in units of 0.5 ms; then a 16-bit little-endian length and that
// many bytes of OpusHead (the CodecPrivate of a WebM Opus track); then
// records of a 16-bit length and the bytes of one packet, 20 ms apart. A
// record whose length has its top bit set is preceded by a flush marker, as
// after a seek; one whose second-highest bit is set is flagged as before the
// seek target; one whose third-highest bit is set starts a new loop pass (the
// timestamps restart, offset as a replay offsets them) and carries a
// DiscardPadding of its first byte in 0.5 ms.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "runtime/kiv_memory.h"
#include "tests/support/test_block.h"
#include "vell/memory.h"
#include "videoplayer/opus/opus_decoder.h"

namespace {

constexpr MediaTime kPacketSpacing = 20 * kNanosecondsPerMillisecond;
constexpr MediaTime kHalfMillisecond = kNanosecondsPerMillisecond / 2;
constexpr uint16_t kMarkerBit = 0x8000;
constexpr uint16_t kBeforeTargetBit = 0x4000;
constexpr uint16_t kPassBit = 0x2000;
constexpr uint16_t kLengthMask = 0x1FFF;

struct Reader {
  const uint8_t* data;
  size_t left;
  bool Take(size_t n, const uint8_t** out) {
    if (n > left) return false;
    *out = data;
    data += n;
    left -= n;
    return true;
  }
  bool TakeLength(uint16_t* out) {
    const uint8_t* bytes = nullptr;
    if (!Take(2, &bytes)) return false;
    *out = uint16_t(bytes[0] | bytes[1] << 8);
    return true;
  }
};

bool FillMetadata(Reader& in, AudioMetadata* metadata) {
  const uint8_t* fields = nullptr;
  uint16_t length = 0;
  const uint8_t* head = nullptr;
  if (!in.Take(2, &fields) || !in.TakeLength(&length) || !in.Take(length, &head)) return false;
  metadata->codec = AudioCodecOpus;
  metadata->channels = fields[0];
  metadata->sampleRate = 48000;
  metadata->codecDelay = fields[1] * kHalfMillisecond;
  metadata->seekPreRoll = 80 * kNanosecondsPerMillisecond;
  metadata->codecData[0].Assign(head, length);
  return true;
}

void Feed(Reader& in, EncodedFrameQueue& input) {
  MediaTime timestamp = 0;
  MediaTime offset = 0;
  uint16_t record = 0;
  while (in.TakeLength(&record)) {
    const uint8_t* bytes = nullptr;
    const uint16_t length = record & kLengthMask;
    if (!in.Take(length, &bytes)) break;
    if (record & kMarkerBit) {
      if (TestBlock* marker = TestBlock::NewMarker("OpusFuzzer/block", timestamp)) input.Push(marker);
    }
    if (record & kPassBit) offset = timestamp;  // the file starts again here
    TestBlock* block = TestBlock::New("OpusFuzzer/block", timestamp, (record & kBeforeTargetBit) != 0);
    if (!block) break;
    block->AddFrame(bytes, length)->SetLoopOffset(offset);
    if ((record & kPassBit) && length > 0) block->SetDiscardPadding(int64_t(bytes[0]) * int64_t(kHalfMillisecond));
    input.Push(block);
    timestamp += kPacketSpacing;
  }
  input.Stop();
}

volatile uint64_t g_sink;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint64_t blocksBefore = vell::GetTotalLiveBlocks();
  {
    Reader in{data, size};
    AudioMetadata metadata;
    if (!FillMetadata(in, &metadata)) return 0;
    // Unbounded: the whole input is queued before the output is drained.
    EncodedFrameQueue input(0xFFFFFFFFu);
    OpusAudioDecoder* decoder = KivNew<OpusAudioDecoder>("OpusFuzzer/decoder", "opus_fuzzer",
                                                         __LINE__, metadata, input);
    if (!decoder) return 0;
    Feed(in, input);
    // A decoder that could not start has no thread to end its output.
    if (decoder->GetError() != AudioDecoderErrorUnsupported) {
      while (PcmQueue::Handle frame = decoder->GetFrameQueue()->Pop()) {
        uint64_t sum = frame->timestamp + uint64_t(frame->samples) + uint64_t(frame->channels);
        size_t values = size_t(frame->samples) * size_t(frame->channels);
        if (values > 0) sum += uint16_t(frame->data[0]) + uint16_t(frame->data[values - 1]);
        if (frame->channels != 0 && uint32_t(frame->channels) != metadata.channels) abort();
        g_sink = g_sink + sum;
      }
    }
    KivDelete(decoder);
  }
  if (vell::GetTotalLiveBlocks() != blocksBefore) abort();
  return 0;
}
