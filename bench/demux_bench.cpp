// Demuxing speed of the WebM layer: the whole file is read into memory
// first, then demuxed over an in-memory wdm_io again and again for at least
// a second; every packet is read and its frames touched.
//
// Usage: demux_bench FILE [SECONDS]
// Prints: packets, runs, seconds, packets_per_second, megabytes_per_second.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "tests/support/file_bytes.h"
#include "tests/support/wdm_memory_source.h"
#include "demux/webm_demux.h"

namespace {

// One pass over the file; returns the packet count, or -1 on an error.
long DemuxOnce(const std::vector<uint8_t>& bytes, unsigned* checksum) {
  WdmMemorySource memory{bytes.data(), bytes.size()};
  wdm_context* context = nullptr;
  if (wdm_init(&context, memory.Io(), int64_t(bytes.size())) != 0) return -1;
  long packets = 0;
  wdm_packet* packet = nullptr;
  int result;
  while ((result = wdm_read_packet(context, &packet)) == 1) {
    ForEachFrame(packet, [&](unsigned, const unsigned char* data, size_t length) {
      if (length) *checksum += data[0] + data[length - 1];
    });
    wdm_free_packet(packet);
    packets++;
  }
  wdm_destroy(context);
  return result == 0 ? packets : -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE [SECONDS]\n", argv[0]);
    return 2;
  }
  double minimum = argc > 2 ? std::atof(argv[2]) : 1.0;
  std::vector<uint8_t> bytes = ReadFileBytes(argv[1]);
  if (bytes.empty()) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 1;
  }
  unsigned checksum = 0;
  long packets = 0, runs = 0;
  auto start = std::chrono::steady_clock::now();
  double seconds = 0;
  do {
    long n = DemuxOnce(bytes, &checksum);
    if (n < 0) {
      std::fprintf(stderr, "demux error in %s\n", argv[1]);
      return 1;
    }
    packets += n;
    runs++;
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  } while (seconds < minimum);
  std::printf("file %s\npackets %ld\nruns %ld\nseconds %.6f\npackets_per_second %.0f\n"
              "megabytes_per_second %.1f\nchecksum %u\n",
              argv[1], packets / runs, runs, seconds, double(packets) / seconds,
              double(bytes.size()) * double(runs) / seconds / 1e6, checksum);
  return 0;
}
