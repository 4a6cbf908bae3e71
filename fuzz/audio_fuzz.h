// What the audio decoder fuzzers share: the reader of their inputs and the
// run of one input, which feeds the decoder, pops every PCM frame until it
// ends its output and checks that no tracked block outlives it (leaks), while
// libFuzzer's timeouts catch hangs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "runtime/kiv_memory.h"
#include "tests/support/test_block.h"
#include "vell/memory.h"
#include "videoplayer/audio/audio_decoder_base.h"

struct FuzzReader {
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

// Every input starts with the track: `fieldCount` bytes, the first of them
// the channel count, then the codec private data with its length.
struct FuzzTrack {
  const uint8_t* fields = nullptr;
  const uint8_t* codecPrivate = nullptr;
  uint16_t length = 0;
};

// Reads the track and fills the codec, the channels and the rate (48 kHz);
// false when the input is too short.
inline bool TakeTrack(FuzzReader& in, AudioCodec codec, size_t fieldCount, AudioMetadata* metadata,
                      FuzzTrack* track) {
  if (!in.Take(fieldCount, &track->fields) || !in.TakeLength(&track->length) ||
      !in.Take(track->length, &track->codecPrivate))
    return false;
  metadata->codec = codec;
  metadata->channels = track->fields[0];
  metadata->sampleRate = 48000;
  return true;
}

// The packets after the track: records of a 16-bit length and that many
// bytes, 20 ms apart, until the input ends. The top bit of a record puts a
// flush marker before its block, the next one flags the block as before the
// seek target; the length is what `lengthMask` keeps. `add(block, record,
// bytes, length, timestamp)` puts the frame in the block and pushes it. The
// queue is stopped at the end.
template <class Add>
void FeedRecords(FuzzReader& in, EncodedFrameQueue& input, const char* tag, uint16_t lengthMask, Add add) {
  constexpr uint16_t kMarkerBit = 0x8000;
  constexpr uint16_t kBeforeTargetBit = 0x4000;
  MediaTime timestamp = 0;
  uint16_t record = 0;
  while (in.TakeLength(&record)) {
    const uint8_t* bytes = nullptr;
    const uint16_t length = record & lengthMask;
    if (!in.Take(length, &bytes)) break;
    if (record & kMarkerBit) {
      if (TestBlock* marker = TestBlock::NewMarker(tag, timestamp)) input.Push(marker);
    }
    TestBlock* block = TestBlock::New(tag, timestamp, (record & kBeforeTargetBit) != 0);
    if (!block) break;
    add(block, record, bytes, length, timestamp);
    timestamp += 20 * kNanosecondsPerMillisecond;
  }
  input.Stop();
}

inline volatile uint64_t g_audioFuzzSink;

// `fill(in, &metadata)` reads the track, false when the input is too short;
// `feed(in, queue)` pushes the packets and stops the queue. Every frame must
// carry the track's channel count (markers none).
template <class Decoder, class Fill, class Feed>
void FuzzAudioDecoder(const uint8_t* data, size_t size, const char* tag, Fill fill, Feed feed) {
  const uint64_t blocksBefore = vell::GetTotalLiveBlocks();
  {
    FuzzReader in{data, size};
    AudioMetadata metadata;
    if (!fill(in, &metadata)) return;
    // Unbounded: the whole input is queued before the output is drained.
    EncodedFrameQueue input(0xFFFFFFFFu);
    Decoder* decoder = KivNew<Decoder>(tag, tag, __LINE__, metadata, input);
    if (!decoder) return;
    feed(in, input);
    // A decoder that could not start has no thread to end its output.
    if (decoder->GetError() != AudioDecoderErrorUnsupported) {
      while (PcmQueue::Handle frame = decoder->GetFrameQueue()->Pop()) {
        uint64_t sum = frame->timestamp + uint64_t(frame->samples) + uint64_t(frame->channels);
        size_t values = size_t(frame->samples) * size_t(frame->channels);
        if (values > 0) sum += uint16_t(frame->data[0]) + uint16_t(frame->data[values - 1]);
        if (frame->channels != 0 && uint32_t(frame->channels) != metadata.channels) abort();
        g_audioFuzzSink = g_audioFuzzSink + sum;
      }
    }
    KivDelete(decoder);
  }
  if (vell::GetTotalLiveBlocks() != blocksBefore) abort();
}
