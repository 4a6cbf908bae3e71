// Vorbis test media: a tone per channel encoded with libvorbisenc, the three
// headers and the packets, stamped as the parser would stamp them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "videoplayer/core/media_time.h"

namespace vorbistest {

constexpr double kPi = 3.14159265358979323846;
constexpr MediaTime kFirstTimestamp = 1000000000;  // as if a loop pass came before
constexpr MediaTime kPacketSpacing = 21333333;     // about 1024 samples at 48 kHz
constexpr size_t kEnd = SIZE_MAX;                   // "up to the last packet"

struct Tone {
  double frequency;
  double amplitude;
};

struct VorbisStream {
  int rate = 0;
  int channels = 0;
  int64_t sampleCount = 0;  // per channel, as encoded
  int longBlock = 0;        // samples one long block adds to the output
  std::vector<uint8_t> headers[3];
  std::vector<std::vector<uint8_t>> packets;

  static MediaTime Timestamp(size_t packet) { return kFirstTimestamp + packet * kPacketSpacing; }
};

VorbisStream Encode(int rate, double seconds, const std::vector<Tone>& tones);

// 440 Hz at half scale on the left, 660 Hz at quarter scale on the right.
const VorbisStream& StereoTone();
const VorbisStream& MonoTone();

}  // namespace vorbistest
