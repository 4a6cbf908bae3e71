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

#include "fuzz/audio_fuzz.h"
#include "tests/support/test_block.h"
#include "videoplayer/opus/opus_decoder.h"

namespace {

constexpr MediaTime kHalfMillisecond = kNanosecondsPerMillisecond / 2;
constexpr uint16_t kPassBit = 0x2000;
constexpr uint16_t kLengthMask = 0x1FFF;

bool FillMetadata(FuzzReader& in, AudioMetadata* metadata) {
  FuzzTrack track;  // fields: channels, CodecDelay; codec private data: OpusHead
  if (!TakeTrack(in, AudioCodecOpus, 2, metadata, &track)) return false;
  metadata->codecDelay = track.fields[1] * kHalfMillisecond;
  metadata->seekPreRoll = 80 * kNanosecondsPerMillisecond;
  metadata->codecData[0].Assign(track.codecPrivate, track.length);
  return true;
}

void Feed(FuzzReader& in, EncodedFrameQueue& input) {
  MediaTime offset = 0;
  FeedRecords(in, input, "OpusFuzzer/block", kLengthMask,
              [&](TestBlock* block, uint16_t record, const uint8_t* bytes, uint16_t length, MediaTime timestamp) {
                if (record & kPassBit) offset = timestamp;  // the file starts again here
                block->AddFrame(bytes, length)->SetLoopOffset(offset);
                if ((record & kPassBit) && length > 0)
                  block->SetDiscardPadding(int64_t(bytes[0]) * int64_t(kHalfMillisecond));
                input.Push(block);
              });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzAudioDecoder<OpusAudioDecoder>(data, size, "opus_fuzzer", FillMetadata, Feed);
  return 0;
}
