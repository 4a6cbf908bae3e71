// libFuzzer target: arbitrary encoded frames, with an alpha side stream,
// through VpxDecoder's two threads and the BGRA conversion. Every picture
// that comes out is checked against the sizes it claims, so a copy or a
// conversion outside a plane shows up under AddressSanitizer.
//
// Input: one configuration byte (bit 0: VP9 instead of VP8; bit 1: a skip
// threshold is set, so the late-picture paths run too), then records until
// the input ends:
//   flags (1 byte): bit 0 flush marker, bit 1 before the seek target,
//                   bit 2 carries alpha, bit 3 a second laced frame;
//   frame size (2 bytes, little endian), then, with bit 2, alpha size (2);
//   the frame bytes, then the alpha bytes (with bit 3 the frame bytes are
//   laced twice).
// Record n has timestamp n x 40 ms.
//
// Seeds: fuzz/make_seeds.py writes one per fixture from its video blocks.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <thread>
#include <vector>

#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>

#include "runtime/kiv_memory.h"
#include "tests/support/test_block.h"
#include "videoplayer/vpx/vpx_decoder.h"

namespace {

// libvpx allocates a whole picture's buffers before it fails or succeeds;
// a hostile key frame of 16383 x 16383 would run the fuzzer out of memory
// inside libvpx rather than find anything in the decoder. Larger key frames
// are left out here (inter frames that resize still get through).
constexpr unsigned kMaxFuzzSide = 2048;
constexpr size_t kMaxRecords = 64;
constexpr MediaTime kFrameNs = 40000000;

struct Record {
  uint8_t flags;
  const uint8_t* data;
  uint32_t size;
  const uint8_t* alpha;
  uint32_t alphaSize;
};

uint32_t ReadU16(const uint8_t* p) { return uint32_t(p[0]) | (uint32_t(p[1]) << 8); }

std::vector<Record> ParseRecords(const uint8_t* data, size_t size) {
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
TestBlock* MakeBlock(const Record& r, MediaTime timestamp) {
  if (r.flags & 1) return TestBlock::NewMarker("VpxFuzzer/block", timestamp);
  TestBlock* block = TestBlock::New("VpxFuzzer/block", timestamp, (r.flags & 2) != 0);
  if (!block) return nullptr;
  block->AddFrame(r.data, r.size);
  if (r.flags & 8) block->AddFrame(r.data, r.size);
  if (r.flags & 4) block->SetAlpha(r.alpha, r.alphaSize);
  return block;
}

bool TooLarge(vpx_codec_iface_t* iface, const uint8_t* data, uint32_t size) {
  if (size == 0) return false;
  vpx_codec_stream_info_t info{};
  info.sz = sizeof info;
  if (vpx_codec_peek_stream_info(iface, data, size, &info) != VPX_CODEC_OK) return false;
  return info.w > kMaxFuzzSide || info.h > kMaxFuzzSide;
}

bool AnyTooLarge(const std::vector<Record>& records, bool vp9) {
  for (const Record& r : records) {
    // The alpha stream may be either codec whatever the pictures are.
    for (vpx_codec_iface_t* iface : {vpx_codec_vp8_dx(), vpx_codec_vp9_dx()}) {
      if ((iface == vpx_codec_vp9_dx()) == vp9 && TooLarge(iface, r.data, r.size)) return true;
      if ((r.flags & 4) && TooLarge(iface, r.alpha, r.alphaSize)) return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool vp9 = (data[0] & 1) != 0;
  const bool late = (data[0] & 2) != 0;
  const std::vector<Record> records = ParseRecords(data + 1, size - 1);
  if (AnyTooLarge(records, vp9)) return 0;

  VideoMetadata metadata;
  metadata.codec = vp9 ? VideoCodecVp9 : VideoCodecVp8;
  metadata.width = 16;  // deliberately unlike the pictures
  metadata.height = 16;
  EncodedFrameQueue input(8);
  auto* decoder = KivNew<VpxDecoder>("VpxFuzzer/decoder", "vpx_fuzzer", __LINE__, metadata, input);
  if (!decoder) return 0;
  if (late) decoder->SetSkipThreshold(records.size() * kFrameNs / 2);

  // Pictures are drained as they come on a thread of their own, as the
  // script thread would; the records go in from here.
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
    const Record& r = records[n];
    input.Push(MakeBlock(r, MediaTime(n) * kFrameNs));
  }
  input.Stop();
  drain.join();
  KivDelete(decoder);
  return 0;
}
