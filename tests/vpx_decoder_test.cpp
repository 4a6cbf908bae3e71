// VpxDecoder: decoded planes against libvpx's own output, conversion against
// the reference kernels, alpha, late drops, flushes, the end of the stream
// and a seek after it, allocation failures and teardown.
//
// Fixtures are read through the demuxer layer directly and pushed as test
// blocks; a convert tap shows each decoded picture beside its conversion, and
// is how the tests know how far the threads have come without sleeping.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <vpx/vp8cx.h>
#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>
#include <vpx/vpx_encoder.h>

#include "demux/webm_demux.h"
#include "runtime/kiv_memory.h"
#include "vell/memory.h"
#include "vell/profiler.h"
#include "videoplayer/convert/convert.h"
#include "videoplayer/core/factories.h"
#include "videoplayer/vpx/vpx_decoder.h"

namespace {

using Bytes = std::vector<uint8_t>;

// ---- MD5 (RFC 1321), for comparing planes with the committed listings -----

std::string Md5(const uint8_t* data, size_t size) {
  static const uint32_t k[64] = {
      0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613,
      0xfd469501, 0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193,
      0xa679438e, 0x49b40821, 0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d,
      0x02441453, 0xd8a1e681, 0xe7d3fbc8, 0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed,
      0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a, 0xfffa3942, 0x8771f681, 0x6d9d6122,
      0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70, 0x289b7ec6, 0xeaa127fa,
      0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665, 0xf4292244,
      0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
      0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb,
      0xeb86d391};
  static const int r[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                            5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                            4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                            6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};
  Bytes message(data, data + size);
  message.push_back(0x80);
  while (message.size() % 64 != 56) message.push_back(0);
  const uint64_t bits = uint64_t(size) * 8;
  for (int i = 0; i < 8; ++i) message.push_back(uint8_t(bits >> (8 * i)));
  uint32_t h[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
  for (size_t chunk = 0; chunk < message.size(); chunk += 64) {
    uint32_t w[16];
    for (int i = 0; i < 16; ++i) std::memcpy(&w[i], &message[chunk + 4 * i], 4);
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3];
    for (int i = 0; i < 64; ++i) {
      uint32_t f;
      int g;
      if (i < 16) {
        f = (b & c) | (~b & d), g = i;
      } else if (i < 32) {
        f = (d & b) | (~d & c), g = (5 * i + 1) % 16;
      } else if (i < 48) {
        f = b ^ c ^ d, g = (3 * i + 5) % 16;
      } else {
        f = c ^ (b | ~d), g = (7 * i) % 16;
      }
      const uint32_t rotated = a + f + k[i] + w[g];
      a = d, d = c, c = b;
      b += (rotated << r[i]) | (rotated >> (32 - r[i]));
    }
    h[0] += a, h[1] += b, h[2] += c, h[3] += d;
  }
  char text[33];
  for (int i = 0; i < 16; ++i) std::snprintf(text + 2 * i, 3, "%02x", (h[i / 4] >> (8 * (i % 4))) & 0xff);
  return text;
}

std::string Md5(const Bytes& bytes) { return Md5(bytes.data(), bytes.size()); }

// ---- fixtures through the demuxer layer -----------------------------------

std::string DataPath(const std::string& name) { return std::string(VP_TEST_DATA_DIR) + "/" + name; }

Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct MemoryIo {
  const Bytes* data;
  size_t position = 0;
  static int Read(void* buffer, size_t length, void* user) {
    auto* self = static_cast<MemoryIo*>(user);
    const size_t n = std::min(length, self->data->size() - self->position);
    std::memcpy(buffer, self->data->data() + self->position, n);
    self->position += n;
    return n == length ? 1 : 0;
  }
  static int Seek(int64_t offset, int whence, void* user) {
    auto* self = static_cast<MemoryIo*>(user);
    if (whence != 0 || offset < 0 || uint64_t(offset) > self->data->size()) return -1;
    self->position = size_t(offset);
    return 0;
  }
  static int64_t Tell(void* user) { return int64_t(static_cast<MemoryIo*>(user)->position); }
};

struct Packet {
  MediaTime timestamp = 0;
  std::vector<Bytes> frames;
  bool hasAlpha = false;
  Bytes alpha;
};

struct Clip {
  VideoCodec codec = VideoCodecUnknown;
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<Packet> packets;
};

Clip LoadClip(const std::string& name) {
  Clip clip;
  const Bytes file = ReadFile(DataPath(name));
  EXPECT_FALSE(file.empty()) << name;
  MemoryIo io{&file};
  wdm_context* context = nullptr;
  if (wdm_init(&context, wdm_io{&MemoryIo::Read, &MemoryIo::Seek, &MemoryIo::Tell, &io},
               int64_t(file.size())) != 0) {
    ADD_FAILURE() << name << ": not demuxed";
    return clip;
  }
  unsigned tracks = 0, videoTrack = ~0u;
  wdm_track_count(context, &tracks);
  for (unsigned t = 0; t < tracks && videoTrack == ~0u; ++t) {
    if (wdm_track_type(context, t) == WDM_TRACK_VIDEO) videoTrack = t;
  }
  EXPECT_NE(videoTrack, ~0u) << name;
  wdm_video_params params{};
  wdm_track_video_params(context, videoTrack, &params);
  clip.codec = wdm_track_codec_id(context, videoTrack) == WDM_CODEC_VP8 ? VideoCodecVp8 : VideoCodecVp9;
  clip.width = params.width;
  clip.height = params.height;
  wdm_packet* packet = nullptr;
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

// One line of a .vpxmd5 listing.
struct PlaneSums {
  uint32_t width = 0, height = 0;
  std::string y, u, v;
};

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
    fields >> index >> s.width >> s.height >> frame >> s.y >> s.u >> s.v;
    sums.push_back(s);
  }
  return sums;
}

// ---- encoded blocks, the tap and the rig ------------------------------------

// Counts destroyed blocks. The decode thread destroys a block when it is done
// with it, pictures pushed on, so this is how a test knows how far that
// thread has come.
class BlockLedger {
 public:
  void OnDestroyed() {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_destroyed;
    m_changed.notify_all();
  }
  void WaitForDestroyed(size_t count) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait(lock, [&] { return m_destroyed >= count; });
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  size_t m_destroyed = 0;
};

// A block as the parser would queue it; made with KivNew because the queue
// destroys what it holds with KivDelete.
class TestBlock : public IEncodedFrame {
 public:
  enum Kind { kData, kMarker };
  TestBlock(Kind kind, const Packet* packet, MediaTime timestamp, bool beforeTarget,
            const Bytes* alpha, BlockLedger* ledger)
      : m_kind(kind), m_packet(packet), m_timestamp(timestamp), m_beforeTarget(beforeTarget),
        m_alpha(alpha), m_ledger(ledger) {}
  ~TestBlock() override { m_ledger->OnDestroyed(); }
  uint32_t GetDataCount() const override {
    return m_kind == kData ? uint32_t(m_packet->frames.size()) : 0;
  }
  MediaTime GetTimestamp() const override { return m_timestamp; }
  bool IsFlushMarker() const override { return m_kind == kMarker; }
  bool GetData(uint32_t index, const uint8_t** data, uint32_t* size) const override {
    *data = nullptr;
    *size = 0;
    if (index >= GetDataCount()) return false;
    *data = m_packet->frames[index].data();
    *size = uint32_t(m_packet->frames[index].size());
    return true;
  }
  bool GetAdditionalData(const uint8_t** data, uint32_t* size) const override {
    *data = nullptr;
    *size = 0;
    if (m_kind != kData || !m_alpha) return false;
    *data = m_alpha->data();
    *size = uint32_t(m_alpha->size());
    return true;
  }
  bool IsBeforeSeekTarget() const override { return m_beforeTarget; }

 private:
  Kind m_kind;
  const Packet* m_packet;
  MediaTime m_timestamp;
  bool m_beforeTarget;
  const Bytes* m_alpha;
  BlockLedger* m_ledger;
};

// What the convert thread did with one YUV entry.
struct Entry {
  MediaTime timestamp = 0;
  bool marker = false;
  bool converted = false;
  uint32_t width = 0, height = 0, shiftX = 0, shiftY = 0;
  bool hasAlpha = false;
  std::string y, u, v, a;
  bool bgraMatchesReference = false;
};

class Recorder : public VpxConvertTap {
 public:
  Recorder() { InitConvertDsp(&m_reference, CpuLevel::kC); }

  void OnConverted(const YuvFrame& yuv, const VideoFrame* picture) override {
    Entry e;
    e.timestamp = yuv.timestamp;
    e.marker = yuv.IsFlushMarker();
    e.converted = picture != nullptr;
    if (!e.marker) {
      e.width = yuv.width;
      e.height = yuv.height;
      e.shiftX = yuv.chromaShiftX;
      e.shiftY = yuv.chromaShiftY;
      e.hasAlpha = yuv.a != nullptr;
      const size_t luma = size_t(yuv.width) * yuv.height;
      const size_t chroma = size_t(yuv.ChromaWidth()) * yuv.ChromaHeight();
      e.y = Md5(yuv.y, luma);
      e.u = Md5(yuv.u, chroma);
      e.v = Md5(yuv.v, chroma);
      if (yuv.a) e.a = Md5(yuv.a, luma);
      if (picture) e.bgraMatchesReference = MatchesReference(yuv, *picture);
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_entries.push_back(e);
    m_changed.notify_all();
  }

  // Blocks until `count` entries have been seen.
  void WaitFor(size_t count) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait(lock, [&] { return m_entries.size() >= count; });
  }
  void WaitForMarkers(size_t count) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait(lock, [&] {
      return size_t(std::count_if(m_entries.begin(), m_entries.end(),
                                  [](const Entry& e) { return e.marker; })) >= count;
    });
  }
  std::vector<Entry> Entries() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_entries;
  }
  // Entries of pictures, markers left out.
  std::vector<Entry> Pictures() {
    std::vector<Entry> out;
    for (const Entry& e : Entries()) {
      if (!e.marker) out.push_back(e);
    }
    return out;
  }

 private:
  // The reference kernels over the test's own description of the planes.
  bool MatchesReference(const YuvFrame& yuv, const VideoFrame& picture) {
    YuvPlanes planes;
    planes.y = yuv.y;
    planes.u = yuv.u;
    planes.v = yuv.v;
    planes.a = yuv.a;
    planes.width = yuv.width;
    planes.height = yuv.height;
    planes.yStride = yuv.width;
    planes.uStride = planes.vStride = (yuv.width + yuv.chromaShiftX) >> yuv.chromaShiftX;
    planes.aStride = yuv.width;
    planes.chromaShiftX = yuv.chromaShiftX;
    planes.chromaShiftY = yuv.chromaShiftY;
    planes.alphaWidth = yuv.a ? yuv.width : 0;
    planes.alphaHeight = yuv.a ? yuv.height : 0;
    Bytes expected(size_t(yuv.width) * yuv.height * 4);
    BgraImage image{expected.data(), yuv.width * 4};
    if (!ConvertYuvToBgra(m_reference, planes, image, 0, yuv.height)) return false;
    return picture.width == yuv.width && picture.height == yuv.height &&
           std::memcmp(expected.data(), picture.pixels, expected.size()) == 0;
  }

  ConvertDsp m_reference;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<Entry> m_entries;
};

// A decoder over a test-owned input queue, as the controller would hold it.
class Rig {
 public:
  explicit Rig(VideoCodec codec, uint32_t inputLimit = 30, uint32_t width = 0, uint32_t height = 0)
      : m_input(inputLimit) {
    m_metadata.codec = codec;
    m_metadata.width = width;
    m_metadata.height = height;
    m_decoder = KivNew<VpxDecoder>("VpxDecoderTest/decoder", "test", __LINE__, m_metadata,
                                   m_input, &m_recorder);
  }
  ~Rig() { Destroy(); }

  void Push(const Packet& packet, MediaTime timestamp, bool beforeTarget = false) {
    PushBlock(TestBlock::kData, &packet, timestamp, beforeTarget,
              packet.hasAlpha ? &packet.alpha : nullptr);
  }
  void Push(const Packet& packet) { Push(packet, packet.timestamp); }
  void PushWithAlpha(const Packet& packet, MediaTime timestamp, const Bytes* alpha) {
    PushBlock(TestBlock::kData, &packet, timestamp, false, alpha);
  }
  void PushMarker() { PushBlock(TestBlock::kMarker, nullptr, 0, false, nullptr); }
  // Waits until the decode thread is done with the first `count` blocks
  // pushed (every picture they gave is in the YUV queue or beyond).
  void WaitProcessed(size_t count) { m_ledger.WaitForDestroyed(count); }
  void EndInput() { m_input.Stop(); }
  // Pushes `packets` (at their own timestamps plus `offset`) and ends the
  // input on a thread of its own, so that a test may drain the pictures
  // while the input is still being filled.
  void FeedAndEnd(std::vector<const Packet*> packets, MediaTime offset = 0) {
    JoinFeeder();
    m_feeder = std::thread([this, packets, offset] {
      for (const Packet* p : packets) Push(*p, p->timestamp + offset);
      EndInput();
    });
  }

  // Pops every picture up to the end of the stream; their timestamps.
  std::vector<MediaTime> Drain() {
    std::vector<MediaTime> out;
    while (PictureQueue::Handle picture = Pictures().Pop()) out.push_back(picture->timestamp);
    JoinFeeder();
    return out;
  }

  // As the controller tears down: the parser's queues are closed first.
  void Destroy() {
    m_input.Stop();
    JoinFeeder();
    DestroyDecoderOnly();
  }
  void DestroyDecoderOnly() {
    KivDelete(m_decoder);
    m_decoder = nullptr;
  }

  PictureQueue& Pictures() { return *m_decoder->GetFrameQueue(); }
  EncodedFrameQueue& Input() { return m_input; }
  VpxDecoder& Decoder() { return *m_decoder; }
  Recorder& Tap() { return m_recorder; }

 private:
  void PushBlock(TestBlock::Kind kind, const Packet* packet, MediaTime timestamp, bool before,
                 const Bytes* alpha) {
    m_input.Push(KivNew<TestBlock>("VpxDecoderTest/block", "test", __LINE__, kind, packet,
                                   timestamp, before, alpha, &m_ledger));
  }

  void JoinFeeder() {
    if (m_feeder.joinable()) m_feeder.join();
  }

  VideoMetadata m_metadata;
  BlockLedger m_ledger;  // outlives the queue, which destroys blocks last
  EncodedFrameQueue m_input;
  std::thread m_feeder;
  Recorder m_recorder;
  VpxDecoder* m_decoder = nullptr;
};

// Every test leaves every tag it could touch at zero.
class VpxDecoderTest : public ::testing::Test {
 protected:
  void TearDown() override {
    vell::ClearAllocationFailures();
    for (const char* tag : {"VpxDecoder::YuvFrame", "VideoFrame", "VpxDecoder::m_freeYuvFrames",
                            "VpxDecoder::m_freeVideoFrames", "CreateVideoDecoder/VpxDecoder",
                            "VpxDecoderTest/decoder", "VpxDecoderTest/block", "KivThread::params"}) {
      EXPECT_EQ(vell::GetTagUsage(tag).liveBytes, 0u) << tag;
    }
  }
};

std::vector<MediaTime> TimestampsOf(const std::vector<Entry>& entries, bool convertedOnly) {
  std::vector<MediaTime> out;
  for (const Entry& e : entries) {
    if (!e.marker && (e.converted || !convertedOnly)) out.push_back(e.timestamp);
  }
  return out;
}

// ---- libvpx used directly, as the reference for synthetic streams ----------

struct RawPicture {
  uint32_t width = 0, height = 0, shiftX = 0, shiftY = 0;
  Bytes y, u, v;  // packed, chroma planes of (w + shift) >> shift columns
};

std::vector<RawPicture> ReferenceDecode(VideoCodec codec, const std::vector<const Bytes*>& frames) {
  std::vector<RawPicture> out;
  vpx_codec_ctx_t context;
  vpx_codec_iface_t* iface = codec == VideoCodecVp8 ? vpx_codec_vp8_dx() : vpx_codec_vp9_dx();
  if (vpx_codec_dec_init(&context, iface, nullptr, 0) != VPX_CODEC_OK) return out;
  for (const Bytes* frame : frames) {
    if (vpx_codec_decode(&context, frame->data(), unsigned(frame->size()), nullptr, 0)) continue;
    vpx_codec_iter_t iter = nullptr;
    while (const vpx_image_t* img = vpx_codec_get_frame(&context, &iter)) {
      RawPicture p{img->d_w, img->d_h, img->x_chroma_shift, img->y_chroma_shift, {}, {}, {}};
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

// A few pictures of moving noise encoded by libvpx; the first is a key frame.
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
  std::mt19937 random(width * 131 + height);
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

}  // namespace

namespace {

const Clip& CachedClip(const std::string& name) {
  static std::map<std::string, Clip> clips;
  auto it = clips.find(name);
  if (it == clips.end()) it = clips.emplace(name, LoadClip(name + ".webm")).first;
  return it->second;
}

std::vector<const Packet*> Range(const Clip& clip, size_t begin, size_t end) {
  std::vector<const Packet*> out;
  for (size_t i = begin; i < end && i < clip.packets.size(); ++i) out.push_back(&clip.packets[i]);
  return out;
}
std::vector<const Packet*> All(const Clip& clip) { return Range(clip, 0, clip.packets.size()); }

void ExpectPlanes(const Entry& got, const PlaneSums& want, const std::string& where) {
  EXPECT_EQ(got.width, want.width) << where;
  EXPECT_EQ(got.height, want.height) << where;
  EXPECT_EQ(got.y, want.y) << where;
  EXPECT_EQ(got.u, want.u) << where;
  EXPECT_EQ(got.v, want.v) << where;
  EXPECT_TRUE(got.converted) << where;
  EXPECT_TRUE(got.bgraMatchesReference) << where;
}

// ---- every fixture against libvpx's own output ------------------------------

enum class AlphaRule { kNone, kPlays, kNeverActive };
struct FixtureCase {
  const char* name;
  AlphaRule alpha;
  uint32_t shiftX, shiftY;
};

class VpxFixtureTest : public VpxDecoderTest, public ::testing::WithParamInterface<FixtureCase> {};

TEST_P(VpxFixtureTest, Decode_PlanesEqualLibvpxAndPixelsEqualReference) {
  const FixtureCase& c = GetParam();
  const Clip& clip = CachedClip(c.name);
  const std::vector<PlaneSums> sums = LoadSums(std::string(c.name) + ".vpxmd5");
  std::vector<PlaneSums> alphaSums;
  if (c.alpha == AlphaRule::kPlays) alphaSums = LoadSums(std::string(c.name) + ".alpha.vpxmd5");
  // The track header is not what the copies are sized from.
  Rig rig(clip.codec, 30, 16, 16);
  rig.FeedAndEnd(All(clip));
  const std::vector<MediaTime> shown = rig.Drain();
  const std::vector<Entry> pictures = rig.Tap().Pictures();
  ASSERT_EQ(pictures.size(), sums.size());
  EXPECT_EQ(shown.size(), sums.size());
  for (size_t i = 0; i < pictures.size(); ++i) {
    const std::string where = std::string(c.name) + " picture " + std::to_string(i);
    ExpectPlanes(pictures[i], sums[i], where);
    EXPECT_EQ(pictures[i].timestamp, clip.packets[i].timestamp) << where;
    EXPECT_EQ(pictures[i].shiftX, c.shiftX) << where;
    EXPECT_EQ(pictures[i].shiftY, c.shiftY) << where;
    EXPECT_EQ(pictures[i].hasAlpha, c.alpha == AlphaRule::kPlays) << where;
    if (c.alpha == AlphaRule::kPlays) {
      ASSERT_LT(i, alphaSums.size());
      EXPECT_EQ(pictures[i].a, alphaSums[i].y) << where;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, VpxFixtureTest,
    ::testing::Values(FixtureCase{"vp8_vorbis", AlphaRule::kNone, 1, 1},
                      FixtureCase{"vp9_vorbis", AlphaRule::kNone, 1, 1},
                      FixtureCase{"video_only", AlphaRule::kNone, 1, 1},
                      FixtureCase{"sample", AlphaRule::kNone, 1, 1},
                      FixtureCase{"vp8_alpha", AlphaRule::kPlays, 1, 1},
                      FixtureCase{"vp9_alpha", AlphaRule::kPlays, 1, 1},
                      // Its first pictures carry no alpha, which decides for the stream.
                      FixtureCase{"vp8_alpha_late", AlphaRule::kNeverActive, 1, 1},
                      FixtureCase{"vp9_444", AlphaRule::kNone, 0, 0},
                      FixtureCase{"vp9_422", AlphaRule::kNone, 1, 0},
                      FixtureCase{"vp9_440", AlphaRule::kNone, 0, 1},
                      FixtureCase{"odd_size", AlphaRule::kNone, 1, 1},
                      FixtureCase{"odd_size_vp8", AlphaRule::kNone, 1, 1}),
    [](const ::testing::TestParamInfo<FixtureCase>& info) { return std::string(info.param.name); });

// ---- alpha ------------------------------------------------------------------

TEST_F(VpxDecoderTest, Alpha_Vp9PicturesWithVp8CodedAlphaFallBackToVp8) {
  const Clip& pictures = CachedClip("vp9_vorbis");
  const Clip& alpha = CachedClip("vp8_alpha");
  const std::vector<PlaneSums> sums = LoadSums("vp9_vorbis.vpxmd5");
  const std::vector<PlaneSums> alphaSums = LoadSums("vp8_alpha.alpha.vpxmd5");
  Rig rig(VideoCodecVp9);
  for (size_t i = 0; i < 20; ++i) {
    rig.PushWithAlpha(pictures.packets[i], pictures.packets[i].timestamp, &alpha.packets[i].alpha);
  }
  rig.EndInput();
  rig.Drain();
  const std::vector<Entry> got = rig.Tap().Pictures();
  ASSERT_EQ(got.size(), 20u);
  for (size_t i = 0; i < got.size(); ++i) {
    ExpectPlanes(got[i], sums[i], "picture " + std::to_string(i));
    EXPECT_EQ(got[i].a, alphaSums[i].y) << i;
  }
}

// A first alpha frame that neither codec decodes settles nothing: the pictures
// come back with the next alpha key frame, and with the right codec.
TEST_F(VpxDecoderTest, Alpha_DamagedFirstAlphaFrameDecidesNothing) {
  const Clip& clip = CachedClip("vp9_alpha");
  const std::vector<PlaneSums> sums = LoadSums("vp9_alpha.vpxmd5");
  const std::vector<PlaneSums> alphaSums = LoadSums("vp9_alpha.alpha.vpxmd5");
  const Bytes garbage(200, 0xA5);
  Rig rig(VideoCodecVp9);
  rig.PushWithAlpha(clip.packets[0], clip.packets[0].timestamp, &garbage);
  for (size_t i = 1; i < 20; ++i) rig.Push(clip.packets[i]);
  rig.EndInput();
  rig.Drain();
  const std::vector<Entry> got = rig.Tap().Pictures();
  ASSERT_EQ(got.size(), 10u);  // 1 to 9 refer to an alpha key frame never decoded
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].timestamp, clip.packets[10 + i].timestamp);
    ExpectPlanes(got[i], sums[10 + i], "picture " + std::to_string(10 + i));
    EXPECT_EQ(got[i].a, alphaSums[10 + i].y) << i;
  }
}

TEST_F(VpxDecoderTest, Alpha_UndecodableAlphaLosesThatBlockOnly) {
  const Clip& clip = CachedClip("vp8_alpha");
  const Bytes garbage(64, 0x5A);
  Rig rig(VideoCodecVp8);
  std::vector<MediaTime> want;
  for (size_t i = 0; i < 10; ++i) {
    const Packet& p = clip.packets[i];
    rig.PushWithAlpha(p, p.timestamp, i == 4 ? &garbage : &p.alpha);
    if (i != 4) want.push_back(p.timestamp);
  }
  rig.EndInput();
  EXPECT_EQ(rig.Drain(), want);
}

// The alpha plane covers the part of the picture its own image covers; the
// rest is opaque, and a larger alpha image is read only where it overlaps.
struct AlphaSizeCase {
  const char* pictures;
  const char* alphaSource;  // its pictures serve as the alpha planes
};
class VpxAlphaSizeTest : public VpxDecoderTest, public ::testing::WithParamInterface<AlphaSizeCase> {};

TEST_P(VpxAlphaSizeTest, Alpha_OtherSizeCoversOverlapOnlyRestOpaque) {
  const Clip& pictures = CachedClip(GetParam().pictures);
  const Clip& source = CachedClip(GetParam().alphaSource);
  const size_t count = 10;
  std::vector<const Bytes*> alphaFrames;
  for (size_t i = 0; i < count; ++i) alphaFrames.push_back(&source.packets[i].frames[0]);
  const std::vector<RawPicture> alpha = ReferenceDecode(source.codec, alphaFrames);
  ASSERT_EQ(alpha.size(), count);
  Rig rig(pictures.codec);
  for (size_t i = 0; i < count; ++i) {
    rig.PushWithAlpha(pictures.packets[i], pictures.packets[i].timestamp, alphaFrames[i]);
  }
  rig.EndInput();
  rig.Drain();
  const std::vector<Entry> got = rig.Tap().Pictures();
  ASSERT_EQ(got.size(), count);
  for (size_t i = 0; i < count; ++i) {
    const uint32_t w = got[i].width, h = got[i].height;
    Bytes want(size_t(w) * h, 255);
    for (uint32_t r = 0; r < std::min(h, alpha[i].height); ++r) {
      for (uint32_t c = 0; c < std::min(w, alpha[i].width); ++c) {
        want[r * w + c] = alpha[i].y[r * alpha[i].width + c];
      }
    }
    EXPECT_TRUE(got[i].hasAlpha);
    EXPECT_EQ(got[i].a, Md5(want)) << i;
    EXPECT_TRUE(got[i].bgraMatchesReference) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, VpxAlphaSizeTest,
                         ::testing::Values(AlphaSizeCase{"vp8_vorbis", "odd_size_vp8"},
                                           AlphaSizeCase{"odd_size_vp8", "vp8_vorbis"}),
                         [](const ::testing::TestParamInfo<AlphaSizeCase>& info) {
                           return std::string(info.param.pictures) + "_alpha_from_" +
                                  info.param.alphaSource;
                         });

// ---- sizes ------------------------------------------------------------------

TEST_F(VpxDecoderTest, SizeChange_FramesFollowEachPictureNotTheTrackHeader) {
  const Clip& large = CachedClip("vp8_vorbis");
  const Clip& small = CachedClip("odd_size_vp8");
  const std::vector<PlaneSums> largeSums = LoadSums("vp8_vorbis.vpxmd5");
  const std::vector<PlaneSums> smallSums = LoadSums("odd_size_vp8.vpxmd5");
  Rig rig(VideoCodecVp8, 30, 4, 4);
  std::vector<const Packet*> feed = Range(large, 0, 10);
  for (const Packet* p : Range(small, 0, 10)) feed.push_back(p);
  for (const Packet* p : Range(large, 10, 20)) feed.push_back(p);
  rig.FeedAndEnd(feed);
  rig.Drain();
  const std::vector<Entry> got = rig.Tap().Pictures();
  ASSERT_EQ(got.size(), 30u);
  for (size_t i = 0; i < 30; ++i) {
    const PlaneSums& want = i < 10 ? largeSums[i] : i < 20 ? smallSums[i - 10] : largeSums[i - 10];
    ExpectPlanes(got[i], want, "picture " + std::to_string(i));
  }
}

struct TinyCase {
  VideoCodec codec;
  uint32_t width, height;
};
class VpxTinyTest : public VpxDecoderTest, public ::testing::WithParamInterface<TinyCase> {};

TEST_P(VpxTinyTest, TinyPicture_DecodesAndConvertsInsideItsPlanes) {
  const TinyCase& c = GetParam();
  const std::vector<Bytes> frames = EncodeClip(c.codec, c.width, c.height, 3);
  ASSERT_FALSE(frames.empty());
  std::vector<const Bytes*> refs;
  std::vector<Packet> packets;
  for (size_t i = 0; i < frames.size(); ++i) {
    refs.push_back(&frames[i]);
    packets.push_back(PacketOf(frames[i], i * 40000000));
  }
  const std::vector<RawPicture> want = ReferenceDecode(c.codec, refs);
  Rig rig(c.codec);
  for (const Packet& p : packets) rig.Push(p);
  rig.EndInput();
  rig.Drain();
  const std::vector<Entry> got = rig.Tap().Pictures();
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].width, c.width);
    EXPECT_EQ(got[i].height, c.height);
    EXPECT_EQ(got[i].y, Md5(want[i].y)) << i;
    EXPECT_EQ(got[i].u, Md5(want[i].u)) << i;
    EXPECT_EQ(got[i].v, Md5(want[i].v)) << i;
    EXPECT_TRUE(got[i].bgraMatchesReference) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, VpxTinyTest,
                         ::testing::Values(TinyCase{VideoCodecVp8, 1, 1}, TinyCase{VideoCodecVp8, 2, 1},
                                           TinyCase{VideoCodecVp8, 1, 2}, TinyCase{VideoCodecVp8, 3, 3},
                                           TinyCase{VideoCodecVp9, 1, 1}, TinyCase{VideoCodecVp9, 2, 1},
                                           TinyCase{VideoCodecVp9, 5, 3}),
                         [](const ::testing::TestParamInfo<TinyCase>& info) {
                           return std::string(info.param.codec == VideoCodecVp8 ? "vp8_" : "vp9_") +
                                  std::to_string(info.param.width) + "x" +
                                  std::to_string(info.param.height);
                         });

}  // namespace

namespace {

// ---- late pictures ----------------------------------------------------------

constexpr MediaTime kThreshold = 1000000000;  // 1 s

struct LateCase {
  const char* name;
  VideoCodec codec;
  bool keyFrame;
  MediaTime timestamp;
  bool shown;
};
class VpxLateTest : public VpxDecoderTest, public ::testing::WithParamInterface<LateCase> {};

// The decode thread's test: a picture before the threshold is dropped unless
// it is a key frame at most 10 ms late.
TEST_P(VpxLateTest, DecodeThread_DropsLatePicturesButNearKeyFrames) {
  const LateCase& c = GetParam();
  const Clip& clip = CachedClip(c.codec == VideoCodecVp8 ? "vp8_vorbis" : "vp9_vorbis");
  Rig rig(c.codec);
  rig.Decoder().SetSkipThreshold(kThreshold);
  rig.Push(clip.packets[0], kThreshold);  // on time: the key frame the case frame builds on
  rig.Push(clip.packets[c.keyFrame ? 0 : 1], c.timestamp);
  rig.EndInput();
  rig.Drain();
  std::vector<MediaTime> want{kThreshold};
  if (c.shown) want.push_back(c.timestamp);
  EXPECT_EQ(TimestampsOf(rig.Tap().Entries(), false), want);
}

INSTANTIATE_TEST_SUITE_P(
    Threshold, VpxLateTest,
    ::testing::Values(LateCase{"vp8_inter_1ns_late", VideoCodecVp8, false, 999999999, false},
                      LateCase{"vp8_key_10ms_late", VideoCodecVp8, true, 990000000, true},
                      LateCase{"vp8_key_10ms_1ns_late", VideoCodecVp8, true, 989999999, false},
                      LateCase{"vp8_inter_on_time", VideoCodecVp8, false, 1000000000, true},
                      LateCase{"vp9_inter_5ms_late", VideoCodecVp9, false, 995000000, false},
                      LateCase{"vp9_key_10ms_late", VideoCodecVp9, true, 990000000, true},
                      LateCase{"vp9_key_11ms_late", VideoCodecVp9, true, 989000000, false}),
    [](const ::testing::TestParamInfo<LateCase>& info) { return std::string(info.param.name); });

TEST_F(VpxDecoderTest, ZeroThreshold_NothingIsLate) {
  const Clip& clip = CachedClip("vp8_vorbis");
  Rig rig(VideoCodecVp8);
  rig.Decoder().SetSkipThreshold(0);
  rig.Push(clip.packets[0], 0);
  rig.Push(clip.packets[1], 0);
  rig.EndInput();
  EXPECT_EQ(rig.Drain(), (std::vector<MediaTime>{0, 0}));
}

// Fills the pipeline: five pictures queued, the sixth converted and waiting
// to be queued, frames 6 to 8 in the YUV queue, the decode thread idle.
void FillPipeline(Rig& rig, const Clip& clip) {
  for (size_t i = 0; i < 9; ++i) rig.Push(clip.packets[i]);
  rig.WaitProcessed(9);
  rig.Tap().WaitFor(6);
}

// The convert thread's test: a late picture is skipped only while a newer
// one waits, so the last one is still converted.
TEST_F(VpxDecoderTest, ConvertThread_SkipsLatePictureOnlyWhenNewerWaits) {
  const Clip& clip = CachedClip("vp8_vorbis");
  Rig rig(VideoCodecVp8);
  FillPipeline(rig, clip);
  rig.Decoder().SetSkipThreshold(60 * kThreshold);
  rig.EndInput();
  std::vector<MediaTime> want;
  for (size_t i : {0, 1, 2, 3, 4, 5, 8}) want.push_back(clip.packets[i].timestamp);
  EXPECT_EQ(rig.Drain(), want);
  const std::vector<Entry> entries = rig.Tap().Pictures();
  ASSERT_EQ(entries.size(), 9u);
  EXPECT_FALSE(entries[6].converted);
  EXPECT_FALSE(entries[7].converted);
  EXPECT_TRUE(entries[8].converted);
}

// ---- flushes, seeks and the end ---------------------------------------------

TEST_F(VpxDecoderTest, FlushMarker_EmptiesBothQueuesAndResetsThreshold) {
  const Clip& clip = CachedClip("vp8_vorbis");
  Rig rig(VideoCodecVp8);
  FillPipeline(rig, clip);
  rig.Decoder().SetSkipThreshold(60 * kThreshold);
  rig.PushMarker();
  rig.Tap().WaitForMarkers(1);
  EXPECT_EQ(rig.Pictures().Count(), 0u);
  // Had the threshold stayed, both would be dropped as late.
  rig.Push(clip.packets[0], 0);
  rig.Push(clip.packets[1], 40000000);
  rig.EndInput();
  EXPECT_EQ(rig.Drain(), (std::vector<MediaTime>{0, 40000000}));
}

TEST_F(VpxDecoderTest, FlushMarker_WithoutMemoryForItStillFlushes) {
  const Clip& clip = CachedClip("vp8_vorbis");
  Rig rig(VideoCodecVp8);
  FillPipeline(rig, clip);
  vell::FailAllocationsWithTag("VpxDecoder::YuvFrame");
  rig.PushMarker();
  rig.Tap().WaitForMarkers(1);
  vell::ClearAllocationFailures();
  EXPECT_EQ(rig.Pictures().Count(), 0u);
  rig.Push(clip.packets[0], 0);
  rig.EndInput();
  EXPECT_EQ(rig.Drain(), std::vector<MediaTime>{0});
}

TEST_F(VpxDecoderTest, BeforeSeekTarget_DecodedNotShownAndResetsThreshold) {
  const Clip& clip = CachedClip("vp8_vorbis");
  Rig rig(VideoCodecVp8);
  rig.Decoder().SetSkipThreshold(60 * kThreshold);
  rig.Push(clip.packets[0], 0, true);
  rig.Push(clip.packets[1], 40000000);  // an inter frame: it needs the one before
  rig.EndInput();
  EXPECT_EQ(rig.Drain(), std::vector<MediaTime>{40000000});
  ASSERT_EQ(rig.Tap().Pictures().size(), 1u);
  EXPECT_EQ(rig.Tap().Pictures()[0].y, LoadSums("vp8_vorbis.vpxmd5")[1].y);
}

// After the end both threads wait for the input to reopen; a seek (the
// parser's flush and marker, the controller's flush of the pictures) is then
// served by the same threads, as often as it comes.
TEST_F(VpxDecoderTest, SeekAfterEnd_SameDecoderPlaysTheNewPosition) {
  const Clip& clip = CachedClip("vp8_vorbis");
  Rig rig(VideoCodecVp8);
  std::vector<MediaTime> want;
  for (const Packet* p : Range(clip, 0, 10)) want.push_back(p->timestamp);
  rig.FeedAndEnd(Range(clip, 0, 10));
  EXPECT_EQ(rig.Drain(), want);
  EXPECT_TRUE(rig.Pictures().IsStopped());
  for (MediaTime round = 1; round <= 2; ++round) {
    const MediaTime offset = round * 10 * kThreshold;
    rig.Input().Flush();
    rig.Pictures().Flush();
    rig.PushMarker();
    rig.FeedAndEnd(Range(clip, 0, 10), offset);
    std::vector<MediaTime> again;
    for (MediaTime t : want) again.push_back(t + offset);
    EXPECT_EQ(rig.Drain(), again) << "round " << round;
  }
}

TEST_F(VpxDecoderTest, EndOfInput_StopsPictureQueueAfterEveryPicture) {
  const Clip& clip = CachedClip("vp8_vorbis");
  Rig rig(VideoCodecVp8);
  for (const Packet* p : Range(clip, 0, 3)) rig.Push(*p);
  rig.EndInput();
  EXPECT_EQ(rig.Drain().size(), 3u);
  EXPECT_TRUE(rig.Pictures().IsStopped());
  EXPECT_FALSE(rig.Pictures().Pop());
}

// ---- teardown ---------------------------------------------------------------

TEST_F(VpxDecoderTest, Destroy_WhileBothThreadsBlockOnFullQueuesReturns) {
  const Clip& clip = CachedClip("vp8_vorbis");
  Rig rig(VideoCodecVp8);
  // 5 queued pictures, 1 waiting to be queued, 5 YUV frames, 1 waiting, 1 input.
  for (size_t i = 0; i < 13; ++i) rig.Push(clip.packets[i]);
  rig.WaitProcessed(11);
  rig.Tap().WaitFor(6);
  rig.DestroyDecoderOnly();  // the input is open: no thread may be waiting on it
}

TEST_F(VpxDecoderTest, Destroy_AfterEndWhileWaitingForSeekReturns) {
  const Clip& clip = CachedClip("vp9_vorbis");
  Rig rig(VideoCodecVp9);
  rig.FeedAndEnd(Range(clip, 0, 3));
  rig.Drain();
  rig.DestroyDecoderOnly();
}

TEST_F(VpxDecoderTest, Destroy_WhileDecodeThreadWaitsOnInputReturnsOnceInputCloses) {
  const Clip& clip = CachedClip("vp8_vorbis");
  Rig rig(VideoCodecVp8);
  rig.Push(clip.packets[0]);
  rig.Tap().WaitFor(1);
  rig.Destroy();
}

// ---- allocation failures ----------------------------------------------------

class VpxAllocationTest : public VpxDecoderTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(VpxAllocationTest, FrameAllocationFailure_LosesThatPictureOnly) {
  const Clip& clip = CachedClip("vp8_vorbis");
  Rig rig(VideoCodecVp8);
  vell::FailAllocationsWithTag(GetParam());
  rig.Push(clip.packets[0]);
  rig.WaitProcessed(1);
  if (std::string(GetParam()) == "VideoFrame") rig.Tap().WaitFor(1);
  vell::ClearAllocationFailures();
  std::vector<MediaTime> want;
  for (const Packet* p : Range(clip, 1, 10)) want.push_back(p->timestamp);
  rig.FeedAndEnd(Range(clip, 1, 10));
  EXPECT_EQ(rig.Drain(), want);
  const std::vector<PlaneSums> sums = LoadSums("vp8_vorbis.vpxmd5");
  const std::vector<Entry> got = rig.Tap().Pictures();
  ASSERT_FALSE(got.empty());
  ExpectPlanes(got.back(), sums[9], "picture 9");
}

INSTANTIATE_TEST_SUITE_P(Tags, VpxAllocationTest,
                         ::testing::Values("VpxDecoder::YuvFrame", "VideoFrame"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param) == "VideoFrame" ? "VideoFrame" : "YuvFrame";
                         });

// ---- hostile input ----------------------------------------------------------

class VpxHostileTest : public VpxDecoderTest, public ::testing::WithParamInterface<VideoCodec> {};

// Junk, truncated frames and inter frames without their key frame never
// crash; the pictures after the next key frame are right again.
TEST_P(VpxHostileTest, HostileFrames_NeverCrashAndRecoverAtNextKeyFrame) {
  const VideoCodec codec = GetParam();
  const std::string name = codec == VideoCodecVp8 ? "vp8_vorbis" : "vp9_vorbis";
  const Clip& clip = CachedClip(name);
  const std::vector<PlaneSums> sums = LoadSums(name + ".vpxmd5");
  std::mt19937 random(7);
  std::vector<Packet> junk;
  for (uint32_t size : {1u, 3u, 10u, 17u, 100u, 1000u, 5000u}) {
    Bytes bytes(size);
    for (uint8_t& b : bytes) b = uint8_t(random());
    junk.push_back(PacketOf(bytes, 0));
  }
  const Bytes& key = clip.packets[0].frames[0];
  for (size_t cut : {size_t(1), size_t(3), size_t(10), key.size() / 2}) {
    junk.push_back(PacketOf(Bytes(key.begin(), key.begin() + ptrdiff_t(cut)), 0));
  }
  Packet empty;
  empty.frames.emplace_back();  // a laced frame of 0 bytes
  junk.push_back(empty);
  Rig rig(codec);
  for (const Packet& p : junk) rig.Push(p, 0);
  for (const Packet* p : Range(clip, 5, 20)) rig.Push(*p);  // 5 to 9 lack their key frame
  rig.EndInput();
  rig.Drain();
  std::vector<Entry> got = rig.Tap().Pictures();
  ASSERT_GE(got.size(), 10u);
  got.erase(got.begin(), got.end() - 10);
  for (size_t i = 0; i < 10; ++i) {
    EXPECT_EQ(got[i].timestamp, clip.packets[10 + i].timestamp);
    ExpectPlanes(got[i], sums[10 + i], "picture " + std::to_string(10 + i));
  }
}

INSTANTIATE_TEST_SUITE_P(Codecs, VpxHostileTest, ::testing::Values(VideoCodecVp8, VideoCodecVp9),
                         [](const ::testing::TestParamInfo<VideoCodec>& info) {
                           return std::string(info.param == VideoCodecVp8 ? "vp8" : "vp9");
                         });

TEST_F(VpxDecoderTest, GarbagePayload_DamagedFramesNeverCrashAndKeyFramesRecover) {
  const Clip& clip = CachedClip("garbage_payload");
  const std::vector<PlaneSums> sums = LoadSums("vp8_vorbis.vpxmd5");
  Rig rig(VideoCodecVp8);
  rig.FeedAndEnd(All(clip));
  rig.Drain();
  std::map<MediaTime, Entry> byTime;
  for (const Entry& e : rig.Tap().Pictures()) byTime[e.timestamp] = e;
  // Damage hits pictures 2 and 10 (a key frame); 20 is the next key frame.
  for (size_t i : {size_t(0), size_t(1), size_t(20), size_t(35), size_t(49)}) {
    ASSERT_EQ(byTime.count(clip.packets[i].timestamp), 1u) << i;
    ExpectPlanes(byTime[clip.packets[i].timestamp], sums[i], "picture " + std::to_string(i));
  }
}

TEST_F(VpxDecoderTest, SeekWithoutKeyFrame_RecoversAtNextKeyFrame) {
  const Clip& clip = CachedClip("vp8_vorbis");
  const std::vector<PlaneSums> sums = LoadSums("vp8_vorbis.vpxmd5");
  Rig rig(VideoCodecVp8);
  for (const Packet* p : Range(clip, 0, 5)) rig.Push(*p);
  rig.Tap().WaitFor(5);
  rig.PushMarker();
  for (const Packet* p : Range(clip, 15, 25)) rig.Push(*p);
  rig.EndInput();
  rig.Drain();
  std::map<MediaTime, Entry> byTime;
  for (const Entry& e : rig.Tap().Pictures()) byTime[e.timestamp] = e;
  for (size_t i = 20; i < 25; ++i) {
    ASSERT_EQ(byTime.count(clip.packets[i].timestamp), 1u) << i;
    ExpectPlanes(byTime[clip.packets[i].timestamp], sums[i], "picture " + std::to_string(i));
  }
}

// ---- construction -----------------------------------------------------------

TEST_F(VpxDecoderTest, CreateVideoDecoder_MakesDecodersForVp8AndVp9Only) {
  struct Case {
    int32_t codec;
    bool made;
  };
  for (const Case& c : {Case{0, false}, Case{1, true}, Case{2, true}, Case{3, false}}) {
    VideoMetadata metadata;
    metadata.codec = VideoCodec(c.codec);
    EncodedFrameQueue input(30);
    IVideoDecoder* decoder = CreateVideoDecoder(metadata, input);
    EXPECT_EQ(decoder != nullptr, c.made) << c.codec;
    if (!decoder) continue;
    EXPECT_EQ(decoder->GetError(), VideoDecoderErrorNone);
    EXPECT_NE(decoder->GetFrameQueue(), nullptr);
    input.Stop();
    KivDelete(decoder);
  }
}

TEST_F(VpxDecoderTest, CreateVideoDecoder_NullWhenItCannotBeAllocated) {
  VideoMetadata metadata;
  metadata.codec = VideoCodecVp9;
  EncodedFrameQueue input(30);
  vell::FailAllocationsWithTag("CreateVideoDecoder/VpxDecoder");
  EXPECT_EQ(CreateVideoDecoder(metadata, input), nullptr);
}

TEST_F(VpxDecoderTest, UnsupportedCodec_ReportsErrorAndRunsNoThread) {
  Rig rig(VideoCodecUnknown);
  EXPECT_EQ(rig.Decoder().GetError(), VideoDecoderErrorUnsupported);
  EXPECT_FALSE(rig.Pictures().IsStopped());
  EXPECT_EQ(rig.Pictures().Count(), 0u);
}

TEST_F(VpxDecoderTest, Threads_RunInsideTheirNamedZones) {
  vell::StartTrace();
  {
    Rig rig(VideoCodecVp8);
    rig.Destroy();
  }
  EXPECT_EQ(vell::CountTraceZones("VpxDecoder::DecodeThread"), 1);
  EXPECT_EQ(vell::CountTraceZones("VpxDecoder::ConvertThread"), 1);
  vell::StopTrace((::testing::TempDir() + "vpx_decoder_trace.json").c_str());
}

}  // namespace
