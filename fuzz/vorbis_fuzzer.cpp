// vorbis_fuzzer: a Vorbis CodecPrivate and packets straight into
// VorbisDecoder, through the demuxer's header split, the decoder's header
// reading and its synthesis on the decode thread. Every PCM frame is popped
// until the decoder ends its output; leaks show as a live tracked block
// after the decoder is gone, hangs as libFuzzer timeouts.
//
// Input: byte 0 is the channel count the track header claims; then a 16-bit
// little-endian length and that many bytes of CodecPrivate (Xiph-laced
// headers, as a WebM track carries them); then records of a 16-bit length
// and the bytes of one packet, 20 ms apart. A record whose length has its
// top bit set is preceded by a flush marker, as after a seek, and one whose
// second-highest bit is set is flagged as before the seek target.
#include <cstddef>
#include <cstdint>

#include "demux/demux_internal.h"
#include "fuzz/audio_fuzz.h"
#include "tests/support/test_block.h"
#include "videoplayer/vorbis/vorbis_decoder.h"

namespace {

constexpr uint16_t kLengthMask = 0x3FFF;

bool FillMetadata(FuzzReader& in, AudioMetadata* metadata) {
  FuzzTrack track;
  if (!TakeTrack(in, AudioCodecVorbis, 1, metadata, &track)) return false;
  wdm::Buffer buffer;
  buffer.data = const_cast<uint8_t*>(track.codecPrivate);  // only read
  buffer.size = track.length;
  size_t offsets[3] = {};
  size_t sizes[3] = {};
  if (!wdm::SplitVorbisHeaders(buffer, offsets, sizes)) return true;  // the decoder must refuse empty headers
  for (int i = 0; i < 3; ++i) metadata->codecData[i].Assign(track.codecPrivate + offsets[i], uint32_t(sizes[i]));
  return true;
}

void Feed(FuzzReader& in, EncodedFrameQueue& input) {
  FeedRecords(in, input, "VorbisFuzzer/block", kLengthMask,
              [&](TestBlock* block, uint16_t, const uint8_t* bytes, uint16_t length, MediaTime) {
                input.Push(block->AddFrame(bytes, length));
              });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzAudioDecoder<VorbisDecoder>(data, size, "vorbis_fuzzer", FillMetadata, Feed);
  return 0;
}
