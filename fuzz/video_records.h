// The input format of the video decoder fuzzers (vpx_fuzzer, av1_fuzzer)
// and the run they share: records of encoded frames pushed as test blocks
// into a decoder whose pictures are drained and checked on a thread of
// their own, as the script thread would.
//
// Records, until the input ends:
//   flags (1 byte): bit 0 flush marker, bit 1 before the seek target,
//                   bit 2 carries alpha, bit 3 a second laced frame;
//   frame size (2 bytes, little endian), then, with bit 2, alpha size (2);
//   the frame bytes, then the alpha bytes (with bit 3 the frame bytes are
//   laced twice).
// Record n has timestamp n x 40 ms.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <thread>
#include <vector>

#include "runtime/kiv_memory.h"
#include "tests/support/test_block.h"
#include "videoplayer/core/interfaces.h"

namespace fuzzvideo {

constexpr size_t kMaxRecords = 64;
constexpr MediaTime kFrameNs = 40000000;

struct Record {
  uint8_t flags;
  const uint8_t* data;
  uint32_t size;
  const uint8_t* alpha;
  uint32_t alphaSize;
};

inline uint32_t ReadU16(const uint8_t* p) { return uint32_t(p[0]) | (uint32_t(p[1]) << 8); }

inline std::vector<Record> ParseRecords(const uint8_t* data, size_t size) {
  std::vector<Record> records;
  size_t at = 0;
  while (at + 3 <= size && records.size() < kMaxRecords) {
    Record r{};
    r.flags = data[at];
    r.size = ReadU16(data + at + 1);
    at += 3;
    if (r.flags & 4) {
      if (at + 2 > size) break;
      r.alphaSize = ReadU16(data + at);
      at += 2;
    }
    if (r.size > size - at) r.size = uint32_t(size - at);
    r.data = data + at;
    at += r.size;
    if (r.alphaSize > size - at) r.alphaSize = uint32_t(size - at);
    r.alpha = data + at;
    at += r.alphaSize;
    records.push_back(r);
  }
  return records;
}

// Flags as the input format gives them: 1 marker, 2 before the seek target,
// 4 alpha, 8 the frame laced twice.
inline TestBlock* MakeBlock(const Record& r, MediaTime timestamp, const char* tag) {
  if (r.flags & 1) return TestBlock::NewMarker(tag, timestamp);
  TestBlock* block = TestBlock::New(tag, timestamp, (r.flags & 2) != 0);
  if (!block) return nullptr;
  block->AddFrame(r.data, r.size);
  if (r.flags & 8) block->AddFrame(r.data, r.size);
  if (r.flags & 4) block->SetAlpha(r.alpha, r.alphaSize);
  return block;
}

// Pushes every record into `input`, ends it, drains `decoder`'s pictures
// (every one checked against the size it claims, so a copy or a conversion
// outside a plane shows under AddressSanitizer) and destroys the decoder.
inline void Run(IVideoDecoder* decoder, EncodedFrameQueue& input,
                const std::vector<Record>& records, const char* blockTag) {
  std::thread drain([decoder] {
    while (PictureQueue::Handle picture = decoder->GetFrameQueue()->Pop()) {
      const VideoFrame* p = picture.Get();
      if (p->width == 0 || p->height == 0 || !p->pixels) std::abort();
      // The last pixel must lie inside the picture's own block.
      volatile uint8_t last = p->pixels[size_t(p->width) * p->height * 4 - 1];
      (void)last;
    }
  });
  for (size_t n = 0; n < records.size(); ++n) {
    input.Push(MakeBlock(records[n], MediaTime(n) * kFrameNs, blockTag));
  }
  input.Stop();
  drain.join();
  KivDelete(decoder);
}

}  // namespace fuzzvideo
