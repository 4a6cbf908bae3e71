/*
 * Encodes sine tones with libvorbisenc into three header packets and a list of audio packets.
 * Encode feeds the samples in chunks and calls DrainEncoder after each one, so finished packets
 * move into the stream as they appear. StereoTone and MonoTone encode once, on first use, and hand
 * out the same stream afterwards.
 */
#include "tests/support/vorbis_media.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include <vorbis/vorbisenc.h>

namespace vorbistest {

namespace {

void StorePacket(const ogg_packet& packet, std::vector<uint8_t>& out) {
  // An ogg_packet only points into memory that libvorbis owns and reuses, so the bytes are copied
  // before the next encoder call.
  out.assign(packet.packet, packet.packet + packet.bytes);
}

void DrainEncoder(vorbis_dsp_state& dsp, vorbis_block& block, VorbisStream& stream) {
  while (vorbis_analysis_blockout(&dsp, &block) == 1) {
    vorbis_analysis(&block, nullptr);
    vorbis_bitrate_addblock(&block);
    ogg_packet packet;
    while (vorbis_bitrate_flushpacket(&dsp, &packet) == 1) {
      stream.packets.emplace_back();
      StorePacket(packet, stream.packets.back());
    }
  }
}

}  // namespace

VorbisStream Encode(int rate, double seconds, const std::vector<Tone>& tones) {
  VorbisStream stream;
  stream.rate = rate;
  stream.channels = int(tones.size());
  stream.sampleCount = int64_t(seconds * rate);
  vorbis_info info;
  vorbis_info_init(&info);
  EXPECT_EQ(0, vorbis_encode_init_vbr(&info, stream.channels, rate, 0.5f));
  // Neighbouring long blocks overlap by half, so each adds half its size to the output: 2048 would
  // give 1024.
  stream.longBlock = vorbis_info_blocksize(&info, 1) / 2;
  vorbis_comment comment;
  vorbis_comment_init(&comment);
  vorbis_dsp_state dsp;
  vorbis_analysis_init(&dsp, &info);
  vorbis_block block;
  vorbis_block_init(&dsp, &block);
  ogg_packet headers[3];
  vorbis_analysis_headerout(&dsp, &comment, &headers[0], &headers[1], &headers[2]);
  for (int i = 0; i < 3; ++i) StorePacket(headers[i], stream.headers[i]);

  const int chunk = 1024;
  for (int64_t done = 0; done < stream.sampleCount; done += chunk) {
    // The last chunk may be short: 48000 samples make 46 chunks of 1024 and one of 896.
    int n = int(std::min<int64_t>(chunk, stream.sampleCount - done));
    float** buffer = vorbis_analysis_buffer(&dsp, n);
    for (int c = 0; c < stream.channels; ++c) {
      for (int j = 0; j < n; ++j) {
        // Time runs from the start of the stream, not of the chunk, so the sine has no jump at
        // chunk borders.
        double t = double(done + j) / rate;
        buffer[c][j] = float(tones[c].amplitude * std::sin(2 * kPi * tones[c].frequency * t));
      }
    }
    vorbis_analysis_wrote(&dsp, n);
    DrainEncoder(dsp, block, stream);
  }
  // Writing zero samples marks the end of input; without it the last blocks would stay in the
  // encoder.
  vorbis_analysis_wrote(&dsp, 0);
  DrainEncoder(dsp, block, stream);
  // Cleared in reverse order of setup, with info last because the encoder state refers to it.
  vorbis_block_clear(&block);
  vorbis_dsp_clear(&dsp);
  vorbis_comment_clear(&comment);
  vorbis_info_clear(&info);
  return stream;
}

const VorbisStream& StereoTone() {
  static const VorbisStream stream = Encode(48000, 2.0, {{440, 0.5}, {660, 0.25}});
  return stream;
}

const VorbisStream& MonoTone() {
  static const VorbisStream stream = Encode(48000, 1.0, {{440, 0.5}});
  return stream;
}

}  // namespace vorbistest
