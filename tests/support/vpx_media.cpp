/*
 * Supplies encoded video and the pictures expected from it. Packets come from WebM fixtures,
 * demuxed into owned copies, or from libvpx encoding pseudo-random noise. The expected side is a
 * text listing of plane sums or libvpx decoding the same frames directly. Range and All hand out
 * pointers into a Clip, so the Clip has to outlive them.
 */
#include "tests/support/vpx_media.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include <vpx/vp8cx.h>
#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>
#include <vpx/vpx_encoder.h>

#include "tests/support/wdm_memory_source.h"
#include "demux/webm_demux.h"
#include "tests/support/fixtures.h"

namespace vpxtest {

Clip LoadClip(const std::string& name) {
  Clip clip;
  const Bytes file = LoadFixture(name);
  WdmMemorySource io{file.data(), file.size()};
  wdm_context* context = nullptr;
  // A file that cannot be opened as a container is reported as a test failure and gives an empty
  // clip with an unknown codec.
  if (wdm_init(&context, io.Io(),
               int64_t(file.size())) != 0) {
    ADD_FAILURE() << name << ": not demuxed";
    return clip;
  }
  // Starts at a value no real track has, so a lookup that finds nothing leaves it unchanged and
  // the check below fails.
  unsigned videoTrack = ~0u;
  wdm_find_track(context, WDM_TRACK_VIDEO, 0, &videoTrack);
  EXPECT_NE(videoTrack, ~0u) << name;
  wdm_video_params params{};
  wdm_track_video_params(context, videoTrack, &params);
  switch (wdm_track_codec_id(context, videoTrack)) {
    case WDM_CODEC_VP8: clip.codec = VideoCodecVp8; break;
    case WDM_CODEC_AV1: clip.codec = VideoCodecAv1; break;
    default: clip.codec = VideoCodecVp9; break;
  }
  clip.width = params.width;
  clip.height = params.height;
  wdm_packet* packet = nullptr;
  // Only a result of 1 continues the loop, so the end of the file and a read error both leave the
  // packets gathered so far.
  while (wdm_read_packet(context, &packet) == 1) {
    unsigned track = 0, count = 0;
    wdm_packet_track(packet, &track);
    if (track == videoTrack) {
      Packet p;
      wdm_packet_tstamp(packet, &p.timestamp);
      wdm_packet_count(packet, &count);
      for (unsigned i = 0; i < count; ++i) {
        unsigned char* data = nullptr;
        size_t length = 0;
        wdm_packet_data(packet, i, &data, &length);
        p.frames.emplace_back(data, data + length);
      }
      unsigned char* alpha = nullptr;
      size_t alphaLength = 0;
      // WebM carries the alpha frame as additional data with id 1; unless the call returns 0, the
      // packet keeps hasAlpha false.
      if (wdm_packet_additional_data(packet, 1, &alpha, &alphaLength) == 0) {
        p.hasAlpha = true;
        p.alpha.assign(alpha, alpha + alphaLength);
      }
      clip.packets.push_back(std::move(p));
    }
    wdm_free_packet(packet);
  }
  wdm_destroy(context);
  return clip;
}

std::vector<PlaneSums> LoadSums(const std::string& name) {
  std::vector<PlaneSums> sums;
  std::ifstream in(DataPath(name));
  EXPECT_TRUE(in.good()) << name;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    PlaneSums s;
    std::string index, frame;
    // The index and frame columns are read only to step past them.
    fields >> index >> s.width >> s.height >> frame >> s.y >> s.u >> s.v;
    sums.push_back(s);
  }
  return sums;
}

std::vector<RawPicture> ReferenceDecode(VideoCodec codec, const std::vector<const Bytes*>& frames) {
  std::vector<RawPicture> out;
  vpx_codec_ctx_t context;
  vpx_codec_iface_t* iface = codec == VideoCodecVp8 ? vpx_codec_vp8_dx() : vpx_codec_vp9_dx();
  if (vpx_codec_dec_init(&context, iface, nullptr, 0) != VPX_CODEC_OK) return out;
  for (const Bytes* frame : frames) {
    // A frame that libvpx rejects is passed over and decoding goes on, so the result can be
    // shorter than the input.
    if (vpx_codec_decode(&context, frame->data(), unsigned(frame->size()), nullptr, 0)) continue;
    vpx_codec_iter_t iter = nullptr;
    while (const vpx_image_t* img = vpx_codec_get_frame(&context, &iter)) {
      RawPicture p{img->d_w, img->d_h, img->x_chroma_shift, img->y_chroma_shift, {}, {}, {}};
      // Rounds up so that an odd size keeps its last chroma column: width 35 with shift 1 gives
      // (35 + 1) >> 1 = 18, and with shift 0 it stays 35.
      const uint32_t cw = (p.width + p.shiftX) >> p.shiftX, ch = (p.height + p.shiftY) >> p.shiftY;
      for (uint32_t r = 0; r < p.height; ++r) {
        const uint8_t* row = img->planes[0] + r * img->stride[0];
        p.y.insert(p.y.end(), row, row + p.width);
      }
      for (uint32_t r = 0; r < ch; ++r) {
        const uint8_t* u = img->planes[1] + r * img->stride[1];
        const uint8_t* v = img->planes[2] + r * img->stride[2];
        p.u.insert(p.u.end(), u, u + cw);
        p.v.insert(p.v.end(), v, v + cw);
      }
      out.push_back(std::move(p));
    }
  }
  vpx_codec_destroy(&context);
  return out;
}

std::vector<Bytes> EncodeClip(VideoCodec codec, uint32_t width, uint32_t height, int count) {
  std::vector<Bytes> out;
  vpx_codec_iface_t* iface = codec == VideoCodecVp8 ? vpx_codec_vp8_cx() : vpx_codec_vp9_cx();
  vpx_codec_enc_cfg_t cfg;
  if (vpx_codec_enc_config_default(iface, &cfg, 0) != VPX_CODEC_OK) return out;
  cfg.g_w = width;
  cfg.g_h = height;
  cfg.g_timebase = {1, 25};
  cfg.g_lag_in_frames = 0;
  cfg.g_threads = 1;
  cfg.rc_target_bitrate = 200;
  vpx_codec_ctx_t encoder;
  if (vpx_codec_enc_init(&encoder, iface, &cfg, 0) != VPX_CODEC_OK) return out;
  vpx_image_t* image = vpx_img_alloc(nullptr, VPX_IMG_FMT_I420, width, height, 1);
  // Seeded from the size alone, so equal dimensions give equal noise on each run: 16x16 seeds with
  // 16 * 131 + 16 = 2112.
  std::mt19937 random(width * 131 + height);
  // Runs one round more than there are pictures: for count 3, rounds 0 to 2 encode and round 3
  // passes a null image, which flushes the encoder. Without an image no round runs.
  for (int n = 0; n <= count && image; ++n) {
    if (n < count) {
      for (int plane = 0; plane < 3; ++plane) {
        const uint32_t w = plane ? (width + 1) / 2 : width, h = plane ? (height + 1) / 2 : height;
        for (uint32_t r = 0; r < h; ++r) {
          for (uint32_t c = 0; c < w; ++c) image->planes[plane][r * image->stride[plane] + c] = uint8_t(random());
        }
      }
    }
    vpx_codec_encode(&encoder, n < count ? image : nullptr, n, 1, 0, VPX_DL_GOOD_QUALITY);
    vpx_codec_iter_t iter = nullptr;
    while (const vpx_codec_cx_pkt_t* pkt = vpx_codec_get_cx_data(&encoder, &iter)) {
      if (pkt->kind != VPX_CODEC_CX_FRAME_PKT) continue;
      const auto* bytes = static_cast<const uint8_t*>(pkt->data.frame.buf);
      out.emplace_back(bytes, bytes + pkt->data.frame.sz);
    }
  }
  vpx_img_free(image);
  vpx_codec_destroy(&encoder);
  return out;
}

Packet PacketOf(const Bytes& frame, MediaTime timestamp) {
  Packet p;
  p.timestamp = timestamp;
  p.frames.push_back(frame);
  return p;
}

const Clip& CachedClip(const std::string& name) {
  static std::map<std::string, Clip> clips;
  auto it = clips.find(name);
  // The name comes without its extension. References returned earlier stay valid, because
  // inserting into a std::map does not move its elements.
  if (it == clips.end()) it = clips.emplace(name, LoadClip(name + ".webm")).first;
  return it->second;
}

std::vector<const Packet*> Range(const Clip& clip, size_t begin, size_t end) {
  std::vector<const Packet*> out;
  // The end is clamped to the packets there are: 8 to 100 of a 10-packet clip gives packets 8 and
  // 9.
  for (size_t i = begin; i < end && i < clip.packets.size(); ++i) out.push_back(&clip.packets[i]);
  return out;
}
std::vector<const Packet*> All(const Clip& clip) { return Range(clip, 0, clip.packets.size()); }

}  // namespace vpxtest
