// libFuzzer target: arbitrary encoded frames, with an alpha side stream,
// through VpxDecoder (the picture pipeline's two threads around libvpx) and the BGRA conversion. Every picture
// that comes out is checked against the sizes it claims, so a copy or a
// conversion outside a plane shows up under AddressSanitizer.
//
// Input: one configuration byte (bit 0: VP9 instead of VP8; bit 1: a skip
// threshold is set, so the late-picture paths run too), then the records of
// fuzz/video_records.h.
//
// Seeds: fuzz/make_seeds.py writes one per fixture from its video blocks.
#include <cstddef>
#include <cstdint>
#include <vector>

#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>

#include "fuzz/video_records.h"
#include "runtime/kiv_memory.h"
#include "videoplayer/vpx/vpx_video_decoder.h"

namespace {

// libvpx allocates a whole picture's buffers before it fails or succeeds;
// a hostile key frame of 16383 x 16383 would run the fuzzer out of memory
// inside libvpx rather than find anything in the decoder. Larger key frames
// are left out here (inter frames that resize still get through).
constexpr unsigned kMaxFuzzSide = 2048;
using fuzzvideo::kFrameNs;
using fuzzvideo::Record;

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
  const std::vector<Record> records = fuzzvideo::ParseRecords(data + 1, size - 1);
  if (AnyTooLarge(records, vp9)) return 0;

  VideoMetadata metadata;
  metadata.codec = vp9 ? VideoCodecVp9 : VideoCodecVp8;
  metadata.width = 16;  // deliberately unlike the pictures
  metadata.height = 16;
  EncodedFrameQueue input(8);
  auto* decoder = KivNew<VpxDecoder>("VpxFuzzer/decoder", "vpx_fuzzer", __LINE__, metadata, input);
  if (!decoder) return 0;
  if (late) decoder->SetSkipThreshold(records.size() * kFrameNs / 2);

  fuzzvideo::Run(decoder, input, records, "VpxFuzzer/block");
  return 0;
}
