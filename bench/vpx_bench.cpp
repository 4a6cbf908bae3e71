// The whole video decode path: WebM demuxer layer -> VpxDecoder (libvpx on
// its decode thread, BGRA8 conversion on its convert thread) -> picture queue
// drained on the main thread as fast as it fills, with no clock.
//
// The file is read into memory before any timing. A run creates the decoder,
// demuxes the file on a feeder thread (as the parser's reader would) into an
// encoded queue of 30 blocks, and ends when the picture queue reports the end.
// The peer measured in the same process is libvpx alone on one thread: the
// same demuxing, vpx_codec_decode and vpx_codec_get_frame, no copies, no
// conversion, which is what `vpxdec --noblit -t 1` does; decode_vs_vpxdec.sh
// beside this file sets both against vpxdec itself.
//
// Also counted: tracked allocations over the steady part of a run (from the
// 30th picture to the last), per tag, with the encoded blocks that this
// harness and the demuxer make for each packet reported apart.
//
// Usage: vpx_bench FILE.webm [RUNS | once | paced]. The last line is
// key=value pairs for scripts. "once" decodes the file a single time with
// VpxDecoder and nothing else, for timing the whole process from outside;
// "paced" decodes it with libvpx alone, each packet at its time, which is
// what decoding alone costs a real-time player on this machine.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>

#include "tests/support/file_bytes.h"
#include "tests/support/wdm_memory_source.h"
#include "demux/webm_demux.h"
#include "runtime/kiv_memory.h"
#include "vell/memory.h"
#include "videoplayer/core/factories.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

// Pictures before the steady part: the pools fill during the first ones.
constexpr size_t kWarmUpPictures = 30;

// The demuxer over the file in memory, positioned at the first cluster.
class Demuxer {
 public:
  explicit Demuxer(const Bytes& file) : m_io{file.data(), file.size()} {
    wdm_io io = m_io.Io();
    if (wdm_init(&m_context, io, int64_t(file.size())) != 0) return;
    if (wdm_find_track(m_context, WDM_TRACK_VIDEO, 0, &m_track) != 0) return;
    m_codec = wdm_track_codec_id(m_context, m_track) == WDM_CODEC_VP8 ? VideoCodecVp8 : VideoCodecVp9;
  }
  ~Demuxer() { wdm_destroy(m_context); }
  bool Ok() const { return m_context && m_codec != VideoCodecUnknown; }
  VideoCodec Codec() const { return m_codec; }
  // The next packet of the video track, or null at the end.
  wdm_packet* NextVideoPacket() {
    wdm_packet* packet = nullptr;
    while (wdm_read_packet(m_context, &packet) == 1) {
      unsigned track = ~0u;
      wdm_packet_track(packet, &track);
      if (track == m_track) return packet;
      wdm_free_packet(packet);
    }
    return nullptr;
  }

 private:
  WdmMemorySource m_io;
  wdm_context* m_context = nullptr;
  unsigned m_track = ~0u;
  VideoCodec m_codec = VideoCodecUnknown;
};

// One demuxed packet as the parser would queue it; owns the packet.
class BenchBlock : public IEncodedFrame {
 public:
  explicit BenchBlock(wdm_packet* packet) : m_packet(packet) {
    wdm_packet_count(packet, &m_count);
    wdm_packet_tstamp(packet, &m_timestamp);
  }
  ~BenchBlock() override { wdm_free_packet(m_packet); }
  uint32_t GetDataCount() const override { return m_count; }
  MediaTime GetTimestamp() const override { return m_timestamp; }
  bool IsFlushMarker() const override { return false; }
  bool GetData(uint32_t index, const uint8_t** data, uint32_t* size) const override {
    unsigned char* bytes = nullptr;
    size_t length = 0;
    if (wdm_packet_data(m_packet, index, &bytes, &length) != 0) return false;
    *data = bytes;
    *size = uint32_t(length);
    return true;
  }
  bool GetAdditionalData(const uint8_t** data, uint32_t* size) const override {
    unsigned char* bytes = nullptr;
    size_t length = 0;
    if (wdm_packet_additional_data(m_packet, 1, &bytes, &length) != 0) return false;
    *data = bytes;
    *size = uint32_t(length);
    return true;
  }
  bool IsBeforeSeekTarget() const override { return false; }

 private:
  wdm_packet* m_packet;
  unsigned m_count = 0;
  uint64_t m_timestamp = 0;
};

// Tracked allocations so far, per tag, from the host's memory report.
std::map<std::string, uint64_t> AllocationsByTag() {
  std::map<std::string, uint64_t> out;
  std::istringstream report(vell::MemoryReport());
  std::string line;
  while (std::getline(report, line)) {
    const size_t at = line.rfind(" allocs=");
    size_t tagEnd = line.find(" live=");
    if (at == std::string::npos || tagEnd == std::string::npos) continue;
    out[line.substr(0, tagEnd)] = std::strtoull(line.c_str() + at + 8, nullptr, 10);
  }
  return out;
}

struct PathRun {
  double seconds = 0;
  size_t pictures = 0;
  size_t steadyPictures = 0;
  std::map<std::string, uint64_t> steadyAllocations;  // per tag
};

PathRun RunDecoderPath(const Bytes& file, bool countAllocations) {
  PathRun run;
  const Clock::time_point start = Clock::now();
  Demuxer demuxer(file);
  if (!demuxer.Ok()) return run;
  VideoMetadata metadata;
  metadata.codec = demuxer.Codec();
  EncodedFrameQueue input(30);
  IVideoDecoder* decoder = CreateVideoDecoder(metadata, input);
  std::thread feeder([&] {
    while (wdm_packet* packet = demuxer.NextVideoPacket()) {
      input.Push(KivNew<BenchBlock>("VpxBench/block", "vpx_bench", __LINE__, packet));
    }
    input.Stop();
  });
  std::map<std::string, uint64_t> before;
  while (PictureQueue::Handle picture = decoder->GetFrameQueue()->Pop()) {
    ++run.pictures;
    if (countAllocations && run.pictures == kWarmUpPictures) before = AllocationsByTag();
  }
  if (countAllocations && run.pictures > kWarmUpPictures) {
    run.steadyPictures = run.pictures - kWarmUpPictures;
    for (const auto& [tag, count] : AllocationsByTag()) {
      const uint64_t delta = count - before[tag];
      if (delta) run.steadyAllocations[tag] = delta;
    }
  }
  feeder.join();
  KivDelete(decoder);
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return run;
}

// libvpx alone, one thread: what vpxdec --noblit -t 1 does with a file.
// Paced, each packet waits for its time first, as a player decodes: one
// picture per wake-up, with the core idle between them.
double RunLibvpxAlone(const Bytes& file, size_t* pictures, bool paced = false) {
  const Clock::time_point start = Clock::now();
  Demuxer demuxer(file);
  vpx_codec_ctx_t context;
  vpx_codec_iface_t* iface = demuxer.Codec() == VideoCodecVp8 ? vpx_codec_vp8_dx() : vpx_codec_vp9_dx();
  vpx_codec_dec_cfg_t cfg{};
  cfg.threads = 1;
  if (!demuxer.Ok() || vpx_codec_dec_init(&context, iface, &cfg, 0) != VPX_CODEC_OK) return 0;
  *pictures = 0;
  while (wdm_packet* packet = demuxer.NextVideoPacket()) {
    if (paced) {
      uint64_t timestamp = 0;
      wdm_packet_tstamp(packet, &timestamp);
      std::this_thread::sleep_until(start + std::chrono::nanoseconds(timestamp));
    }
    unsigned count = 0;
    wdm_packet_count(packet, &count);
    for (unsigned i = 0; i < count; ++i) {
      unsigned char* data = nullptr;
      size_t length = 0;
      if (wdm_packet_data(packet, i, &data, &length) != 0) continue;
      if (vpx_codec_decode(&context, data, unsigned(length), nullptr, 0) != VPX_CODEC_OK) continue;
      vpx_codec_iter_t iter = nullptr;
      while (vpx_codec_get_frame(&context, &iter)) ++*pictures;
    }
    wdm_free_packet(packet);
  }
  vpx_codec_destroy(&context);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

// The encoded blocks and the demuxer's packet buffers are the harness's (the
// parser's, in the player), one set per packet; the rest is the decoder's.
bool IsHarnessTag(const std::string& tag) {
  return tag == "VpxBench/block" || tag.rfind("WebMDemux", 0) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE.webm [RUNS | once]\n", argv[0]);
    return 2;
  }
  const Bytes file = ReadFileBytes(argv[1]);
  if (file.empty()) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 1;
  }
  if (argc > 2 && std::strcmp(argv[2], "once") == 0) {
    const PathRun run = RunDecoderPath(file, false);
    std::printf("pictures=%zu seconds=%.6f\n", run.pictures, run.seconds);
    return run.pictures ? 0 : 1;
  }
  if (argc > 2 && std::strcmp(argv[2], "paced") == 0) {
    size_t pictures = 0;
    const double seconds = RunLibvpxAlone(file, &pictures, true);
    std::printf("pictures=%zu seconds=%.6f\n", pictures, seconds);
    return pictures ? 0 : 1;
  }
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;

  RunDecoderPath(file, false);  // warm caches and the allocator
  std::vector<double> decoderTimes, libvpxTimes;
  PathRun counted;
  size_t libvpxPictures = 0;
  for (int i = 0; i < runs; ++i) {
    const PathRun run = RunDecoderPath(file, i == 0);
    if (i == 0) counted = run;
    decoderTimes.push_back(run.seconds);
    libvpxTimes.push_back(RunLibvpxAlone(file, &libvpxPictures));
  }
  const double decoder = Median(decoderTimes), libvpx = Median(libvpxTimes);

  uint64_t decoderAllocations = 0, harnessAllocations = 0;
  std::printf("%s: %zu pictures (libvpx alone: %zu), %d runs, medians\n", argv[1],
              counted.pictures, libvpxPictures, runs);
  std::printf("  VpxDecoder path (demux, decode, copy, convert)  %.4f s  %.1f pictures/s\n",
              decoder, double(counted.pictures) / decoder);
  std::printf("  libvpx alone, one thread (demux, decode)        %.4f s\n", libvpx);
  std::printf("  ratio VpxDecoder / libvpx alone                 %.3f\n", decoder / libvpx);
  std::printf("  tracked allocations over %zu steady pictures:\n", counted.steadyPictures);
  for (const auto& [tag, count] : counted.steadyAllocations) {
    const bool harness = IsHarnessTag(tag);
    (harness ? harnessAllocations : decoderAllocations) += count;
    std::printf("    %-40s %8llu%s\n", tag.c_str(), static_cast<unsigned long long>(count),
                harness ? "  (harness: encoded blocks)" : "");
  }
  const double steady = counted.steadyPictures ? double(counted.steadyPictures) : 1.0;
  std::printf("  decoder allocations per picture %.3f (goal 0); harness per picture %.3f\n",
              double(decoderAllocations) / steady, double(harnessAllocations) / steady);
  std::printf("vpx_bench pictures=%zu decoder_s=%.6f libvpx_s=%.6f ratio=%.4f "
              "decoder_allocs_per_picture=%.4f harness_allocs_per_picture=%.4f\n",
              counted.pictures, decoder, libvpx, decoder / libvpx,
              double(decoderAllocations) / steady, double(harnessAllocations) / steady);
  return 0;
}
