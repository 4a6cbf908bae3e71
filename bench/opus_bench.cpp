// Decoding speed of OpusAudioDecoder on the Opus track of a WebM file held
// in memory.
//
// The packets are demuxed (our demuxer layer) before any timing. A run then
// creates the decoder (OpusHead reading included), feeds every packet from a
// feeder thread through the parser's kind of queue (30 s span), and drains
// the PCM queue on the main thread as the sinks take frames (polling, a
// millisecond apart while it is empty), without a clock. The peer measured
// in the same process is libopus alone on the same packets: one
// opus_multistream_decode per packet into a buffer, the same pre-skip and
// end padding dropped, no queues or threads.
//
// Each run's cost is the CPU time of all the process's threads; its wall
// time is printed too, but it also holds the consumer's polling pauses.
//
// Usage: opus_bench FILE.webm [RUNS] (tests/data/make_bench_media.sh writes
// bench_opus_60s.webm). The last line is key=value pairs for scripts.
#include <opus_multistream.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "bench/audio_bench.h"
#include "tests/support/file_bytes.h"
#include "tests/support/test_block.h"
#include "tests/support/wdm_memory_source.h"
#include "videoplayer/opus/opus_head.h"

namespace {

constexpr int kRate = 48000;
constexpr int kMaxPacketSamples = 5760;

struct Packet {
  std::vector<uint8_t> bytes;
  MediaTime timestamp;
  int64_t padding;
};

struct OpusFile {
  std::vector<uint8_t> head;
  std::vector<Packet> packets;
  int channels = 0;
  uint64_t codecDelay = 0;
  uint64_t seekPreRoll = 0;
};

bool ReadWebM(const char* path, OpusFile& out) {
  std::vector<uint8_t> bytes = ReadFileBytes(path);
  WdmMemorySource source(bytes);
  wdm_context* context = nullptr;
  if (bytes.empty() || wdm_init(&context, source.Io(), int64_t(bytes.size())) != 0) return false;
  unsigned int track = 0;
  wdm_audio_params params{};
  unsigned char* head = nullptr;
  size_t headSize = 0;
  bool ok = wdm_find_track(context, WDM_TRACK_AUDIO, 0, &track) == 0 &&
            wdm_track_codec_id(context, track) == WDM_CODEC_OPUS &&
            wdm_track_audio_params(context, track, &params) == 0 &&
            wdm_track_codec_data(context, track, 0, &head, &headSize) == 0;
  if (ok) {
    out.head.assign(head, head + headSize);
    out.channels = int(params.channels);
    out.codecDelay = params.codec_delay;
    out.seekPreRoll = params.seek_preroll;
    wdm_packet* packet = nullptr;
    while (wdm_read_packet(context, &packet) == 1) {
      unsigned int packetTrack = 0, count = 0;
      wdm_packet_track(packet, &packetTrack);
      wdm_packet_count(packet, &count);
      if (packetTrack == track) {
        for (unsigned int i = 0; i < count; ++i) {
          unsigned char* data = nullptr;
          size_t size = 0;
          wdm_packet_data(packet, i, &data, &size);
          Packet p{std::vector<uint8_t>(data, data + size), 0, 0};
          wdm_packet_tstamp(packet, &p.timestamp);
          if (i + 1 == count) wdm_packet_discard_padding(packet, &p.padding);
          out.packets.push_back(std::move(p));
        }
      }
      wdm_free_packet(packet);
    }
  }
  wdm_destroy(context);
  return ok && !out.packets.empty();
}

using Result = AudioBenchResult;

int64_t Sum(const int16_t* samples, size_t count) {
  int64_t sum = 0;
  for (size_t i = 0; i < count; ++i) sum += samples[i];
  return sum;
}

Result RunDecoder(const OpusFile& file) {
  AudioMetadata metadata;
  metadata.codec = AudioCodecOpus;
  metadata.channels = uint32_t(file.channels);
  metadata.sampleRate = kRate;
  metadata.codecDelay = file.codecDelay;
  metadata.seekPreRoll = file.seekPreRoll;
  metadata.codecData[0].Assign(file.head.data(), uint32_t(file.head.size()));
  auto feed = [&file](EncodedFrameQueue& queue) {
    for (const Packet& p : file.packets) {
      TestBlock* block = TestBlock::New("Bench/MemoryFrame", p.timestamp);
      if (block) block->AddFrame(p.bytes.data(), uint32_t(p.bytes.size()))->SetDiscardPadding(p.padding);
      queue.Push(block);
    }
    queue.Stop();
  };
  // Every sample, as the peer's.
  return RunAudioDecoder(metadata, feed, [](const PcmFrame& frame) {
    return Sum(frame.data, size_t(frame.samples) * size_t(frame.channels));
  });
}

// libopus on the same packets, one thread, the same samples kept.
Result RunLibopus(const OpusFile& file, const OpusHead& head) {
  Result result;
  std::vector<int16_t> pcm(size_t(kMaxPacketSamples) * size_t(head.channels));
  const RunClock clock;
  int error = 0;
  OpusMSDecoder* decoder = opus_multistream_decoder_create(kRate, head.channels, head.streams,
                                                           head.coupledStreams, head.mapping, &error);
  if (!decoder) std::exit(1);
  if (head.outputGain) opus_multistream_decoder_ctl(decoder, OPUS_SET_GAIN(int32_t(head.outputGain)));
  int64_t skip = head.preSkip;
  for (const Packet& packet : file.packets) {
    int n = opus_multistream_decode(decoder, packet.bytes.data(), int32_t(packet.bytes.size()),
                                    pcm.data(), kMaxPacketSamples, 0);
    if (n <= 0) continue;
    int64_t first = std::min<int64_t>(skip, n);
    skip -= first;
    int64_t padding = packet.padding > 0 ? (packet.padding * kRate + 500000000) / 1000000000 : 0;
    int64_t kept = std::max<int64_t>(0, n - first - std::min<int64_t>(padding, n));
    result.samples += kept;
    result.checksum += Sum(pcm.data() + first * head.channels, size_t(kept) * size_t(head.channels));
  }
  opus_multistream_decoder_destroy(decoder);
  clock.Stop(&result);
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  RequireFileArgument(argc, argv, "FILE.webm");
  const int count = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
  OpusFile file;
  OpusHead head;
  if (!ReadWebM(argv[1], file) ||
      ParseOpusHead(file.head.data(), uint32_t(file.head.size()), &head) != OpusHeadError::kNone) {
    std::fprintf(stderr, "%s: no Opus track this decoder takes\n", argv[1]);
    return 1;
  }
  std::printf("%s: %d channels (family %d), %zu packets\n", argv[1], head.channels,
              head.mappingFamily, file.packets.size());
  RunDecoder(file);  // warm-up: page in the packets and the library
  RunLibopus(file, head);
  const AudioBenchRuns runs = CompareRuns("OpusAudioDecoder", "libopus", count,
                                          [&] { return RunDecoder(file); },
                                          [&] { return RunLibopus(file, head); });
  const double audioSeconds = double(runs.last.samples) / kRate;
  std::printf("decoded %.2f s of audio; PcmFrame allocations after the first 10 s: %llu\n",
              audioSeconds, (unsigned long long)runs.last.lateAllocations);
  PrintMedians("opus_bench", "OpusAudioDecoder", "libopus", audioSeconds, runs);
  return 0;
}
