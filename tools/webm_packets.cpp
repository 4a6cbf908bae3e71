// webm-packets FILE: prints the blocks of a WebM file, one a line, in the
// form of the committed fixture listings (tests/data/*.packets):
//
//   # track timestamp_ns key frames bytes additional frame_sizes
//   1 3000000 1 1 5087 0 5087
//
// track: TrackNumber; timestamp_ns: (Cluster Timecode + block timecode) x
// TimecodeScale; key: the SimpleBlock key flag, or 1 for a BlockGroup
// without ReferenceBlock; frames: laced frames; bytes: their sum;
// additional: bytes of the BlockAdditional with BlockAddID 1 (0 when absent);
// frame_sizes: comma-separated.
//
// The file is read through an engine-style file stream, the parser's own
// stream binding and its demuxer, so
// what opens and fails here opens and fails in the player. A file whose
// headers cannot be read prints nothing and exits 1 with the parser's text on
// stderr; a block that cannot be read ends the listing the same way with
// "video stream is corrupt", after the blocks before it.
#include <cinttypes>
#include <cstdio>
#include <vector>

#include "demux/webm_demux.h"
#include "tools/file_stream.h"
#include "videoplayer/core/metadata.h"
#include "videoplayer/webm/webm_stream_io.h"

namespace {

// The listing names tracks by TrackNumber, as the file writes it.
void PrintPacket(wdm_packet* packet) {
  unsigned int count = 0;
  uint64_t track = 0, timestamp = 0;
  wdm_packet_track_number(packet, &track);
  wdm_packet_tstamp(packet, &timestamp);
  wdm_packet_count(packet, &count);
  unsigned char* data = nullptr;
  size_t additional = 0;
  if (wdm_packet_additional_data(packet, 1, &data, &additional) != 0) additional = 0;
  std::vector<size_t> sizes(count);
  size_t total = 0;
  for (unsigned int i = 0; i < count; ++i) {
    if (wdm_packet_data(packet, i, &data, &sizes[i]) != 0) sizes[i] = 0;
    total += sizes[i];
  }
  int key = wdm_packet_has_keyframe(packet) == WDM_PACKET_HAS_KEYFRAME_TRUE ? 1 : 0;
  std::printf("%" PRIu64 " %" PRIu64 " %d %u %zu %zu ", track, timestamp, key, count, total, additional);
  for (unsigned int i = 0; i < count; ++i) std::printf(i ? ",%zu" : "%zu", sizes[i]);
  std::printf("\n");
}

int Fail(int32_t error) {
  std::fflush(stdout);
  std::fprintf(stderr, "%s\n", ParserErrorText(error));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: webm-packets FILE\n");
    return 2;
  }
  FileStream stream(argv[1]);
  if (!stream.IsOpen()) {
    std::fprintf(stderr, "%s: cannot read the file\n", argv[1]);
    return 2;
  }
  wdm_context* context = nullptr;
  if (wdm_init(&context, MakeWebMStreamIo(&stream), -1) != 0) return Fail(ParserErrorInvalidStream);
  std::printf("# track timestamp_ns key frames bytes additional frame_sizes\n");
  int result;
  wdm_packet* packet = nullptr;
  while ((result = wdm_read_packet(context, &packet)) == 1) {
    PrintPacket(packet);
    wdm_free_packet(packet);
  }
  wdm_destroy(context);
  return result < 0 ? Fail(ParserErrorCorruptStream) : 0;
}
