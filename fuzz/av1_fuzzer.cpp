// libFuzzer target: arbitrary AV1 temporal units, with an AV1 alpha side
// stream, through the AV1 decoder (dav1d on the picture pipeline's two threads) and the
// BGRA conversion. Pictures are checked as in vpx_fuzzer.
//
// Input: one configuration byte (bit 1: a skip threshold is set, so the
// late-picture paths run too), then the records of fuzz/video_records.h.
// dav1d itself refuses frames above AV1's largest level before it allocates
// them, so no size filter is needed here.
//
// Seeds: fuzz/make_seeds.py writes one per AV1 fixture from its video blocks.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/video_records.h"
#include "runtime/kiv_memory.h"
#include "videoplayer/av1/av1_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool late = (data[0] & 2) != 0;
  const std::vector<fuzzvideo::Record> records = fuzzvideo::ParseRecords(data + 1, size - 1);

  VideoMetadata metadata;
  metadata.codec = VideoCodecAv1;
  metadata.width = 16;  // deliberately unlike the pictures
  metadata.height = 16;
  EncodedFrameQueue input(8);
  auto* decoder = KivNew<Av1Decoder>("Av1Fuzzer/decoder", "av1_fuzzer", __LINE__, metadata, input);
  if (!decoder) return 0;
  if (late) decoder->SetSkipThreshold(records.size() * fuzzvideo::kFrameNs / 2);
  fuzzvideo::Run(decoder, input, records, "Av1Fuzzer/block");
  return 0;
}
