// Decoding speed of VorbisDecoder on a whole Ogg Vorbis file held in memory.
//
// The packets are read out of the Ogg file with libogg before any timing. A
// run then creates the decoder (header stage included), feeds every packet
// from a feeder thread through the parser's kind of queue (30 s span), and
// drains the PCM queue on the main thread as the sinks take frames (polling,
// a millisecond apart while it is empty), without a clock. The peer measured
// in the same process is libvorbis alone on the same packets with the same
// 16-bit conversion and no queues or threads; the script beside this file
// adds ffmpeg's libvorbis decoder.
//
// Each run's cost is the CPU time of all the process's threads; its wall
// time is printed too, but it also holds the consumer's polling pauses.
//
// Usage: vorbis_bench FILE.ogg [RUNS | once]. The last line is key=value pairs
// for scripts. "once" decodes the file a single time with VorbisDecoder and
// nothing else, for timing the whole process from outside.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include <ogg/ogg.h>
#include <vorbis/codec.h>

#include "bench/audio_bench.h"
#include "tests/support/test_block.h"
#include "videoplayer/vorbis/pcm_interleave.h"

namespace {

struct Packet {
  std::vector<uint8_t> bytes;
  MediaTime timestamp;
};

struct OggVorbis {
  std::vector<uint8_t> headers[3];
  std::vector<Packet> packets;
  int rate = 0;
  int channels = 0;
};

// The identification header gives rate and channels; the start time of a
// packet is the granule position reached before it.
bool ReadOgg(const char* path, OggVorbis& out) {
  FILE* file = std::fopen(path, "rb");
  if (!file) return false;
  ogg_sync_state sync;
  ogg_sync_init(&sync);
  ogg_stream_state stream;
  bool streamOpen = false;
  int headerCount = 0;
  int64_t granule = 0;
  for (;;) {
    char* buffer = ogg_sync_buffer(&sync, 65536);
    size_t n = std::fread(buffer, 1, 65536, file);
    ogg_sync_wrote(&sync, long(n));
    ogg_page page;
    while (ogg_sync_pageout(&sync, &page) == 1) {
      if (!streamOpen) {
        ogg_stream_init(&stream, ogg_page_serialno(&page));
        streamOpen = true;
      }
      if (ogg_page_serialno(&page) != stream.serialno) continue;
      ogg_stream_pagein(&stream, &page);
      ogg_packet packet;
      while (ogg_stream_packetout(&stream, &packet) == 1) {
        std::vector<uint8_t> bytes(packet.packet, packet.packet + packet.bytes);
        if (headerCount < 3) {
          if (headerCount == 0 && bytes.size() >= 16) {
            out.channels = bytes[11];
            out.rate = int(bytes[12] | bytes[13] << 8 | bytes[14] << 16 | uint32_t(bytes[15]) << 24);
          }
          out.headers[headerCount++] = std::move(bytes);
          continue;
        }
        MediaTime start = out.rate ? MediaTime(granule) * 1000000000ull / MediaTime(out.rate) : 0;
        out.packets.push_back({std::move(bytes), start});
        if (packet.granulepos >= 0) granule = packet.granulepos;
      }
    }
    if (n == 0) break;
  }
  if (streamOpen) ogg_stream_clear(&stream);
  ogg_sync_clear(&sync);
  std::fclose(file);
  return headerCount == 3 && !out.packets.empty();
}

using Result = AudioBenchResult;

Result RunDecoder(const OggVorbis& file) {
  AudioMetadata metadata;
  metadata.codec = AudioCodecVorbis;
  metadata.channels = uint32_t(file.channels);
  metadata.sampleRate = uint32_t(file.rate);
  for (int i = 0; i < 3; ++i) {
    metadata.codecData[i].Assign(file.headers[i].data(), uint32_t(file.headers[i].size()));
  }
  auto feed = [&file](EncodedFrameQueue& queue) {
    for (const Packet& p : file.packets) {
      TestBlock* block = TestBlock::New("Bench/MemoryFrame", p.timestamp);
      queue.Push(block ? block->AddFrame(p.bytes.data(), uint32_t(p.bytes.size())) : nullptr);
    }
    queue.Stop();
  };
  return RunAudioDecoder(metadata, feed, [](const PcmFrame& frame) {
    return int64_t(frame.data[0] + frame.data[frame.samples * frame.channels - 1]);
  });
}

// libvorbis on the same packets with the same conversion, one thread.
Result RunLibvorbis(const OggVorbis& file) {
  Result result;
  std::vector<int16_t> scratch(size_t(8192) * size_t(file.channels));
  const RunClock clock;
  vorbis_info info;
  vorbis_comment comment;
  vorbis_info_init(&info);
  vorbis_comment_init(&comment);
  for (int i = 0; i < 3; ++i) {
    ogg_packet p{const_cast<uint8_t*>(file.headers[i].data()), long(file.headers[i].size()), i == 0, 0, 0, i};
    vorbis_synthesis_headerin(&info, &comment, &p);
  }
  vorbis_dsp_state dsp;
  vorbis_block block;
  vorbis_synthesis_init(&dsp, &info);
  vorbis_block_init(&dsp, &block);
  int64_t number = 3;
  for (const Packet& packet : file.packets) {
    ogg_packet p{const_cast<uint8_t*>(packet.bytes.data()), long(packet.bytes.size()), 0, 0, -1, number++};
    if (vorbis_synthesis(&block, &p) != 0 || vorbis_synthesis_blockin(&dsp, &block) != 0) continue;
    float** pcm;
    int available;
    while ((available = vorbis_synthesis_pcmout(&dsp, &pcm)) > 0) {
      int n = std::min(available, 8192);
      InterleaveVorbisPcm(pcm, info.channels, file.channels, n, scratch.data());
      result.frames++;
      result.samples += n;
      result.checksum += scratch[0] + scratch[size_t(n) * file.channels - 1];
      vorbis_synthesis_read(&dsp, n);
    }
  }
  vorbis_block_clear(&block);
  vorbis_dsp_clear(&dsp);
  vorbis_comment_clear(&comment);
  vorbis_info_clear(&info);
  clock.Stop(&result);
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  RequireFileArgument(argc, argv, "FILE.ogg");
  const bool once = argc > 2 && std::strcmp(argv[2], "once") == 0;
  const int count = argc > 2 && !once ? std::max(1, std::atoi(argv[2])) : 7;
  OggVorbis file;
  if (!ReadOgg(argv[1], file)) {
    std::fprintf(stderr, "%s: not an Ogg Vorbis file\n", argv[1]);
    return 1;
  }
  if (once) {
    Result result = RunDecoder(file);
    std::printf("vorbis_bench decoder_s=%.6f decoder_cpu_s=%.6f samples=%lld\n", result.seconds,
                result.cpuSeconds, (long long)result.samples);
    return 0;
  }
  std::printf("%s: %d Hz, %d channels, %zu packets\n", argv[1], file.rate, file.channels,
              file.packets.size());
  RunDecoder(file);  // warm-up: page in the file and the library
  const AudioBenchRuns runs = CompareRuns("VorbisDecoder", "libvorbis", count,
                                          [&] { return RunDecoder(file); },
                                          [&] { return RunLibvorbis(file); });
  const double audioSeconds = double(runs.last.samples) / file.rate;
  std::printf("decoded %.2f s of audio in %lld frames; PcmFrame allocations: %llu, %llu of them after the first 10 s\n",
              audioSeconds, (long long)runs.last.frames, (unsigned long long)runs.last.allocations,
              (unsigned long long)runs.last.lateAllocations);
  PrintMedians("vorbis_bench", "VorbisDecoder", "libvorbis", audioSeconds, runs);
  return 0;
}
