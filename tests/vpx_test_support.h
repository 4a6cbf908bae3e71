// Shared by the VpxDecoder tests: fixtures read through the demuxer layer
// with their committed plane listings, test blocks, the convert tap that
// records every picture, the rig around a decoder, the fixture that checks
// every tag is left at zero, and libvpx used directly as the reference.
#pragma once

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

#include "demux/memory_io.h"
#include "demux/webm_demux.h"
#include "runtime/kiv_memory.h"
#include "vell/memory.h"
#include "vell/profiler.h"
#include "videoplayer/convert/convert.h"
#include "videoplayer/core/factories.h"
#include "videoplayer/vpx/vpx_decoder.h"
#include "tests/md5.h"

namespace vpxtest {

using Bytes = std::vector<uint8_t>;

using testmd5::Md5;

// ---- fixtures through the demuxer layer -----------------------------------

inline std::string DataPath(const std::string& name) { return std::string(VP_TEST_DATA_DIR) + "/" + name; }

// A file that cannot be opened gives an empty result rather than an error, so a caller that needs
// the bytes checks for that, as LoadClip does.
inline Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}


// One block of the video track. It holds several frames when the block is laced, and owns copies
// of the bytes, so it does not depend on the demuxer that read it.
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

// Demuxes the whole file up front and keeps only its video track. On failure the test is marked
// failed and a clip without packets comes back, so callers that index packets rely on the fixture
// being there.
inline Clip LoadClip(const std::string& name) {
  Clip clip;
  const Bytes file = ReadFile(DataPath(name));
  EXPECT_FALSE(file.empty()) << name;
  // The source is given a pointer into `file`, not the vector itself, so `file` has to stay
  // unchanged until wdm_destroy below.
  WdmMemorySource io{file.data(), file.size()};
  wdm_context* context = nullptr;
  if (wdm_init(&context, io.Io(),
               int64_t(file.size())) != 0) {
    ADD_FAILURE() << name << ": not demuxed";
    return clip;
  }
  unsigned tracks = 0, videoTrack = ~0u;
  wdm_track_count(context, &tracks);
  // ~0u stands for "none found yet", which also makes the loop stop at the first video track.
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
  // Any result but 1 ends the loop, so a read error, like the end of the file, leaves the packets
  // gathered so far.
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
        // Copied here because the data belongs to the packet, which is freed at the end of this
        // turn.
        p.frames.emplace_back(data, data + length);
      }
      unsigned char* alpha = nullptr;
      size_t alphaLength = 0;
      // In WebM, block addition 1 carries the alpha plane, encoded as a frame of its own. A result
      // of 0 means the block has one.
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

// The position of a row is what counts: the index column is read and dropped, so the listing must
// be in picture order for sums[9] to describe picture 9. The fourth column is read only to reach
// the three plane sums after it.
inline std::vector<PlaneSums> LoadSums(const std::string& name) {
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
  // Runs on whichever thread destroys the block. The count changes under the lock, so a waiter
  // cannot miss the change between its test and its sleep.
  void OnDestroyed() {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_destroyed;
    m_changed.notify_all();
  }
  // The count runs from the ledger's creation and is never reset, and markers count too: after 9
  // data blocks and a marker, waiting for the marker means waiting for 10. There is no timeout.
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
  // A marker has a null m_packet. Reporting 0 frames for it is what keeps GetData from following
  // that pointer.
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
  // The alpha comes from the pointer given at construction, not from the packet, so PushWithAlpha
  // can pair a packet with any alpha bytes, or none.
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
  // Borrowed, as m_alpha and m_ledger are: the packet has to outlive the block, which may sit in
  // the queue long after Push has returned.
  const Packet* m_packet;
  MediaTime m_timestamp;
  bool m_beforeTarget;
  const Bytes* m_alpha;
  BlockLedger* m_ledger;
};

// What the convert thread did with one YUV entry.
struct Entry {
  // A marker fills in only the first three fields. A skipped picture has its size and plane sums
  // but keeps `converted` and `bgraMatchesReference` false.
  MediaTime timestamp = 0;
  bool marker = false;
  bool converted = false;
  uint32_t width = 0, height = 0, shiftX = 0, shiftY = 0;
  bool hasAlpha = false;
  std::string y, u, v, a;
  bool bgraMatchesReference = false;
};

// Links the convert thread to the test thread: the former hashes each entry and appends it, the
// latter waits for a number of entries and then reads copies. Entries are never removed, so all
// counts are totals since the rig was made.
class Recorder : public VpxConvertTap {
 public:
  // The plain C kernels are the yardstick, whatever CPU level the decoder under test picked for
  // itself.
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
      // Each plane is hashed as one run of bytes, which holds only while YuvFrame keeps its rows
      // packed, with no padding between them.
      const size_t luma = size_t(yuv.width) * yuv.height;
      const size_t chroma = size_t(yuv.ChromaWidth()) * yuv.ChromaHeight();
      e.y = Md5(yuv.y, luma);
      e.u = Md5(yuv.u, chroma);
      e.v = Md5(yuv.v, chroma);
      if (yuv.a) e.a = Md5(yuv.a, luma);
      if (picture) e.bgraMatchesReference = MatchesReference(yuv, *picture);
    }
    // Hashing and the reference conversion are done by now, so the lock is held only for the
    // append, and a test woken by it finds a complete entry.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_entries.push_back(e);
    m_changed.notify_all();
  }

  // Blocks until `count` entries have been seen.
  void WaitFor(size_t count) {
    // Markers and skipped pictures count here as well as converted ones.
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
  // Returns a copy because the convert thread may append, and so move the vector's storage, while
  // the test is still reading.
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
    // Rounds up, so an odd width keeps its last chroma column: width 5 with shift 1 gives (5 + 1)
    // >> 1 = 3, and with shift 0 it stays 5.
    planes.uStride = planes.vStride = (yuv.width + yuv.chromaShiftX) >> yuv.chromaShiftX;
    planes.aStride = yuv.width;
    planes.chromaShiftX = yuv.chromaShiftX;
    planes.chromaShiftY = yuv.chromaShiftY;
    planes.alphaWidth = yuv.a ? yuv.width : 0;
    planes.alphaHeight = yuv.a ? yuv.height : 0;
    Bytes expected(size_t(yuv.width) * yuv.height * 4);
    BgraImage image{expected.data(), yuv.width * 4};
    if (!ConvertYuvToBgra(m_reference, planes, image, 0, yuv.height)) return false;
    // The sizes are compared first, so memcmp runs only when both images have the same number of
    // pixels. It covers the whole buffer, so the picture's rows must be packed at width * 4 bytes.
    return picture.width == yuv.width && picture.height == yuv.height &&
           std::memcmp(expected.data(), picture.pixels, expected.size()) == 0;
  }

  ConvertDsp m_reference;
  // Guards m_entries. m_reference needs no lock: it is set in the constructor and only read after
  // that.
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<Entry> m_entries;
};

// A decoder over a test-owned input queue, as the controller would hold it.
class Rig {
 public:
  // A test that pushes from its own thread before draining must stay within inputLimit.
  // HostileFrames, for one, pushes 7 + 4 + 1 junk blocks and 15 real ones, 27 in all, under the
  // default of 30; longer runs go through FeedAndEnd.
  explicit Rig(VideoCodec codec, uint32_t inputLimit = 30, uint32_t width = 0, uint32_t height = 0)
      : m_input(inputLimit) {
    m_metadata.codec = codec;
    m_metadata.width = width;
    m_metadata.height = height;
    m_decoder = KivNew<VpxDecoder>("VpxDecoderTest/decoder", "test", __LINE__, m_metadata,
                                   m_input, &m_recorder);
  }
  // Runs before any member is destroyed, so the decoder's threads are gone while the input, the
  // ledger and the recorder they use still exist.
  ~Rig() { Destroy(); }

  void Push(const Packet& packet, MediaTime timestamp, bool beforeTarget = false) {
    PushBlock(TestBlock::kData, &packet, timestamp, beforeTarget,
              packet.hasAlpha ? &packet.alpha : nullptr);
  }
  void Push(const Packet& packet) { Push(packet, packet.timestamp); }
  void PushWithAlpha(const Packet& packet, MediaTime timestamp, const Bytes* alpha) {
    PushBlock(TestBlock::kData, &packet, timestamp, false, alpha);
  }
  // Goes through the same queue as the data, so it takes effect after every block pushed before
  // it.
  void PushMarker() { PushBlock(TestBlock::kMarker, nullptr, 0, false, nullptr); }
  // Waits until the decode thread is done with the first `count` blocks
  // pushed (every picture they gave is in the YUV queue or beyond).
  void WaitProcessed(size_t count) { m_ledger.WaitForDestroyed(count); }
  void EndInput() { m_input.Stop(); }
  // Pushes `packets` (at their own timestamps plus `offset`) and ends the
  // input on a thread of its own, so that a test may drain the pictures
  // while the input is still being filled.
  void FeedAndEnd(std::vector<const Packet*> packets, MediaTime offset = 0) {
    // Assigning to a std::thread that is still joinable ends the process, so an earlier feeder is
    // joined first.
    JoinFeeder();
    // The vector of pointers is copied into the thread, since the parameter is gone once this
    // function returns. The packets themselves are not copied and must outlive the feeding.
    m_feeder = std::thread([this, packets, offset] {
      for (const Packet* p : packets) Push(*p, p->timestamp + offset);
      EndInput();
    });
  }

  // Pops every picture up to the end of the stream; their timestamps.
  std::vector<MediaTime> Drain() {
    // Pop gives an empty handle only once the queue is stopped and has run out, so this blocks
    // until the input has been ended. The feeder is joined afterwards, because it may need the
    // pops to make room before it can finish.
    std::vector<MediaTime> out;
    while (PictureQueue::Handle picture = Pictures().Pop()) out.push_back(picture->timestamp);
    JoinFeeder();
    return out;
  }

  // As the controller tears down: the parser's queues are closed first.
  void Destroy() {
    // Stopping comes before the join: a feeder waiting for room in a full input would otherwise
    // never finish. The decoder goes last, when nothing pushes any more.
    m_input.Stop();
    JoinFeeder();
    DestroyDecoderOnly();
  }
  // Leaves the input open, so a test can show that the destruction wakes the decoder's threads by
  // itself. Pictures() and Decoder() must not be called afterwards, as they follow m_decoder.
  void DestroyDecoderOnly() {
    KivDelete(m_decoder);
    // The rig's destructor comes through here again; clearing the pointer keeps it from deleting
    // the same decoder twice.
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

  // Not joinable when no feeder was started or it was joined before, so this may be called any
  // number of times.
  void JoinFeeder() {
    if (m_feeder.joinable()) m_feeder.join();
  }

  VideoMetadata m_metadata;
  BlockLedger m_ledger;  // outlives the queue, which destroys blocks last
  EncodedFrameQueue m_input;
  std::thread m_feeder;
  Recorder m_recorder;
  // Owned, but by hand: it is built last, from the members above, and deleted in the destructor's
  // body before they go.
  VpxDecoder* m_decoder = nullptr;
};

// Every test leaves every tag it could touch at zero.
class VpxDecoderTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Comes first so that a test which returned early, with a failure still armed, does not pass
    // it on to the next one. The test body's rig is already destroyed here, so any bytes still
    // live are a leak, reported by tag.
    vell::ClearAllocationFailures();
    for (const char* tag : {"VpxDecoder::YuvFrame", "VideoFrame", "VpxDecoder::m_freeYuvFrames",
                            "VpxDecoder::m_freeVideoFrames", "CreateVideoDecoder/VpxDecoder",
                            "VpxDecoderTest/decoder", "VpxDecoderTest/block", "KivThread::params"}) {
      EXPECT_EQ(vell::GetTagUsage(tag).liveBytes, 0u) << tag;
    }
  }
};

// With `convertedOnly` false this lists what the decode thread handed on; with true, only what
// became a picture. Nine entries of which three were skipped give 9 and 6 timestamps.
inline std::vector<MediaTime> TimestampsOf(const std::vector<Entry>& entries, bool convertedOnly) {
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

// The result may be shorter than `frames`: a frame that libvpx refuses is passed over and decoding
// goes on with the next. An empty result also stands for a decoder that could not be opened.
inline std::vector<RawPicture> ReferenceDecode(VideoCodec codec, const std::vector<const Bytes*>& frames) {
  std::vector<RawPicture> out;
  vpx_codec_ctx_t context;
  vpx_codec_iface_t* iface = codec == VideoCodecVp8 ? vpx_codec_vp8_dx() : vpx_codec_vp9_dx();
  if (vpx_codec_dec_init(&context, iface, nullptr, 0) != VPX_CODEC_OK) return out;
  for (const Bytes* frame : frames) {
    if (vpx_codec_decode(&context, frame->data(), unsigned(frame->size()), nullptr, 0)) continue;
    vpx_codec_iter_t iter = nullptr;
    // One call may yield no picture or several. They are copied out before the next decode call,
    // because the image memory belongs to the decoder and is valid only until then.
    while (const vpx_image_t* img = vpx_codec_get_frame(&context, &iter)) {
      RawPicture p{img->d_w, img->d_h, img->x_chroma_shift, img->y_chroma_shift, {}, {}, {}};
      const uint32_t cw = (p.width + p.shiftX) >> p.shiftX, ch = (p.height + p.shiftY) >> p.shiftY;
      for (uint32_t r = 0; r < p.height; ++r) {
        // libvpx pads its rows, so the stride may exceed the width; copying row by row drops the
        // padding. One byte is taken per sample, which suits 8-bit streams only.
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
inline std::vector<Bytes> EncodeClip(VideoCodec codec, uint32_t width, uint32_t height, int count) {
  std::vector<Bytes> out;
  vpx_codec_iface_t* iface = codec == VideoCodecVp8 ? vpx_codec_vp8_cx() : vpx_codec_vp9_cx();
  vpx_codec_enc_cfg_t cfg;
  if (vpx_codec_enc_config_default(iface, &cfg, 0) != VPX_CODEC_OK) return out;
  cfg.g_w = width;
  cfg.g_h = height;
  cfg.g_timebase = {1, 25};
  // Without lookahead the encoder does not hold pictures back to study later ones, and one thread
  // keeps the output repeatable.
  cfg.g_lag_in_frames = 0;
  cfg.g_threads = 1;
  cfg.rc_target_bitrate = 200;
  vpx_codec_ctx_t encoder;
  if (vpx_codec_enc_init(&encoder, iface, &cfg, 0) != VPX_CODEC_OK) return out;
  vpx_image_t* image = vpx_img_alloc(nullptr, VPX_IMG_FMT_I420, width, height, 1);
  // Seeded from the size, so the same size gives the same noise in every run: 64 x 48 seeds with
  // 64 * 131 + 48 = 8432.
  std::mt19937 random(width * 131 + height);
  // One turn more than there are pictures: the last passes a null image, which tells libvpx to
  // flush what it still holds. If the image could not be allocated, no turn runs and the result is
  // empty.
  for (int n = 0; n <= count && image; ++n) {
    if (n < count) {
      for (int plane = 0; plane < 3; ++plane) {
        // Chroma sizes round up as 4:2:0 requires: a 5 x 3 picture has 3 x 2 chroma planes.
        const uint32_t w = plane ? (width + 1) / 2 : width, h = plane ? (height + 1) / 2 : height;
        for (uint32_t r = 0; r < h; ++r) {
          for (uint32_t c = 0; c < w; ++c) image->planes[plane][r * image->stride[plane] + c] = uint8_t(random());
        }
      }
    }
    vpx_codec_encode(&encoder, n < count ? image : nullptr, n, 1, 0, VPX_DL_GOOD_QUALITY);
    vpx_codec_iter_t iter = nullptr;
    while (const vpx_codec_cx_pkt_t* pkt = vpx_codec_get_cx_data(&encoder, &iter)) {
      // The encoder may also return packets that are not frames, such as statistics; a decoder
      // must not be given those.
      if (pkt->kind != VPX_CODEC_CX_FRAME_PKT) continue;
      const auto* bytes = static_cast<const uint8_t*>(pkt->data.frame.buf);
      out.emplace_back(bytes, bytes + pkt->data.frame.sz);
    }
  }
  vpx_img_free(image);
  vpx_codec_destroy(&encoder);
  return out;
}

// A block with a single frame and no alpha; the bytes are copied, so `frame` may be a temporary.
inline Packet PacketOf(const Bytes& frame, MediaTime timestamp) {
  Packet p;
  p.timestamp = timestamp;
  p.frames.push_back(frame);
  return p;
}

// Loads each clip once per process. A std::map never moves its elements, so the reference, and the
// packet pointers that test blocks hold, stay good as more clips are added. There is no lock, so
// call it from the test thread only. A failed load is kept too, as an empty clip.
inline const Clip& CachedClip(const std::string& name) {
  static std::map<std::string, Clip> clips;
  auto it = clips.find(name);
  if (it == clips.end()) it = clips.emplace(name, LoadClip(name + ".webm")).first;
  return it->second;
}

// `end` is exclusive and is cut to the clip's length without complaint: Range(clip, 5, 20) gives
// the 15 packets 5 to 19, or fewer from a shorter clip. The pointers lead into `clip`, which must
// outlive them.
inline std::vector<const Packet*> Range(const Clip& clip, size_t begin, size_t end) {
  std::vector<const Packet*> out;
  for (size_t i = begin; i < end && i < clip.packets.size(); ++i) out.push_back(&clip.packets[i]);
  return out;
}
inline std::vector<const Packet*> All(const Clip& clip) { return Range(clip, 0, clip.packets.size()); }

// Uses EXPECT throughout, so one run reports every plane that differs. The last two checks fail
// for a picture the convert thread skipped, even when its planes are right. Alpha is not compared
// with the listing.
inline void ExpectPlanes(const Entry& got, const PlaneSums& want, const std::string& where) {
  EXPECT_EQ(got.width, want.width) << where;
  EXPECT_EQ(got.height, want.height) << where;
  EXPECT_EQ(got.y, want.y) << where;
  EXPECT_EQ(got.u, want.u) << where;
  EXPECT_EQ(got.v, want.v) << where;
  EXPECT_TRUE(got.converted) << where;
  EXPECT_TRUE(got.bgraMatchesReference) << where;
}

}  // namespace vpxtest
