/*
 * Builds the frames that the other doubles queue or deliver. Encoded ones are test blocks; decoded
 * ones are a single tracked allocation with the header in front and its pixels or samples behind,
 * so one free releases both. A failed allocation is passed on as null.
 */
#include "tests/doubles/double_frames.h"

#include <cstring>

#include "runtime/kiv_memory.h"
#include "tests/support/test_block.h"

namespace doubles {

namespace {
const uint8_t kPayload = 0x5a;
}

IEncodedFrame* NewEncodedFrame(MediaTime timestamp, bool marker) {
  if (marker) return TestBlock::NewMarker("DoubleEncodedFrame", timestamp);
  TestBlock* block = TestBlock::New("DoubleEncodedFrame", timestamp);
  return block ? block->AddFrame(&kPayload, 1) : nullptr;
}

VideoFrame* NewPicture(MediaTime timestamp) {
  const uint32_t side = 2;
  void* block = KIVMallocWithTracking(VideoFrame::BlockSize(side, side), "VideoFrame", "DoubleFrames", __LINE__);
  if (!block) return nullptr;
  auto* frame = static_cast<VideoFrame*>(block);
  frame->width = side;
  frame->height = side;
  frame->timestamp = timestamp;
  frame->pixels = reinterpret_cast<uint8_t*>(frame + 1);
  // Four bytes a pixel, so 2 * 2 * 4 = 16 bytes are set.
  std::memset(frame->pixels, 0x80, size_t(side) * side * 4);
  return frame;
}

PcmFrame* NewPcmFrame(MediaTime timestamp) {
  const int32_t channels = 2, samples = 4;
  void* block = KIVMallocWithTracking(PcmFrame::BlockSize(channels, samples), "PcmFrame", "DoubleFrames", __LINE__);
  if (!block) return nullptr;
  auto* frame = static_cast<PcmFrame*>(block);
  frame->timestamp = timestamp;
  frame->samples = samples;
  frame->channels = channels;
  frame->data = reinterpret_cast<int16_t*>(frame + 1);
  // `samples` counts per channel: 2 bytes * 2 channels * 4 samples = 16 bytes of silence.
  std::memset(frame->data, 0, sizeof(int16_t) * channels * samples);
  return frame;
}

}  // namespace doubles
