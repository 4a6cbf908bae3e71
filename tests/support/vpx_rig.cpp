/*
 * Runs a real decoder on a test's own input queue and records what it makes of it. Push, or the
 * feeder thread, puts test blocks in m_input; Drain pops the finished pictures, while OnConverted
 * logs an Entry with plane sums for each YUV frame. DecodeFixtureAndCheck joins these steps and
 * compares the entries with a stored listing. The input has to be ended for Drain to return, and
 * the decoder is destroyed before the queue and recorder it was given.
 */
#include "tests/support/vpx_rig.h"

#include <cstring>

#include "runtime/kiv_memory.h"
#include "videoplayer/av1/av1_decoder.h"
#include "videoplayer/vpx/vpx_video_decoder.h"
#include "vell/memory.h"

namespace vpxtest {

namespace {

// The rows of a plane without what lies between them (a borrowed libvpx
// buffer has wide strides), so that its sum is the picture's own.
Bytes Packed(const uint8_t* plane, uint32_t stride, uint32_t width, uint32_t rows) {
  Bytes out;
  out.reserve(size_t(width) * rows);
  for (uint32_t r = 0; r < rows; ++r) {
    // Width and stride are in bytes: with width 20 and stride 32, row 1 is bytes 32 to 51, and the
    // 12 before it are skipped.
    const uint8_t* row = plane + size_t(r) * stride;
    out.insert(out.end(), row, row + width);
  }
  return out;
}

}  // namespace

void Recorder::OnConverted(const YuvFrame& yuv, const VideoFrame* picture) {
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
    e.borrowed = yuv.borrowed != nullptr;
    const size_t luma = size_t(yuv.width) * yuv.height;
    // Samples deeper than 8 bits take two bytes, so a row of 16 ten-bit pixels is packed as 32
    // bytes.
    const uint32_t bytes = yuv.colour.bitDepth > 8 ? 2 : 1;
    e.bitDepth = yuv.colour.bitDepth;
    e.colour = yuv.colour;
    e.y = Md5(Packed(yuv.y, yuv.yStride, yuv.width * bytes, yuv.height));
    if (yuv.u) e.u = Md5(Packed(yuv.u, yuv.uStride, yuv.ChromaWidth() * bytes, yuv.ChromaHeight()));
    if (yuv.v) e.v = Md5(Packed(yuv.v, yuv.vStride, yuv.ChromaWidth() * bytes, yuv.ChromaHeight()));
    // Alpha is summed in place, as width times height bytes with no gap between rows.
    if (yuv.a) e.a = Md5(yuv.a, luma);
    if (picture) e.bgraMatchesReference = MatchesReference(yuv, *picture);
  }
  // Taken only now, so that a test reading the entries does not wait for the sums.
  std::lock_guard<std::mutex> lock(m_mutex);
  m_entries.push_back(e);
  m_changed.notify_all();
}

bool Recorder::MatchesReference(const YuvFrame& yuv, const VideoFrame& picture) {
  // The decoder's own choice of conversion, made again from the frame's
  // colour with the default options, on the reference kernels.
  if (!m_conversion) m_conversion = std::make_unique<YuvConversion>();
  PrepareConversion(yuv.colour, ConvertOptions(), m_conversion.get());
  YuvPlanes planes = PlanesOf(yuv);
  planes.conversion = m_conversion.get();
  Bytes expected(size_t(yuv.width) * yuv.height * 4);
  BgraImage image{expected.data(), yuv.width * 4};
  if (!ConvertYuvToBgra(m_reference, planes, image, 0, yuv.height)) return false;
  // The sizes are compared first because memcmp reads expected.size() bytes from the picture,
  // which a smaller one would not have.
  return picture.pixels && picture.width == yuv.width && picture.height == yuv.height &&
         std::memcmp(expected.data(), picture.pixels, expected.size()) == 0;
}

Rig::Rig(VideoCodec codec, uint32_t inputLimit, uint32_t width, uint32_t height)
    : m_input(inputLimit) {
  m_metadata.codec = codec;
  m_metadata.width = width;
  m_metadata.height = height;
  // The tests talk to the pipeline inside either decoder, but the decoder around it is what has to
  // be deleted, so both pointers are kept. When the allocation gives null, both stay null.
  if (codec == VideoCodecAv1) {
    auto* av1 = KivNew<Av1Decoder>("VpxDecoderTest/decoder", "test", __LINE__, m_metadata, m_input,
                                   &m_recorder);
    m_owned = av1;
    m_decoder = av1 ? &av1->Pipeline() : nullptr;
  } else {
    auto* vpx = KivNew<VpxDecoder>("VpxDecoderTest/decoder", "test", __LINE__, m_metadata,
                                   m_input, &m_recorder);
    m_owned = vpx;
    m_decoder = vpx ? &vpx->Pipeline() : nullptr;
  }
}

void Rig::FeedAndEnd(std::vector<const Packet*> packets, MediaTime offset) {
  // Assigning over a thread that is still joinable would terminate the process.
  JoinFeeder();
  // The list is copied into the thread but the packets are not: they must outlive the blocks,
  // which view their bytes.
  m_feeder = std::thread([this, packets, offset] {
    for (const Packet* p : packets) Push(*p, p->timestamp + offset);
    EndInput();
  });
}

std::vector<MediaTime> Rig::Drain() {
  std::vector<MediaTime> out;
  while (PictureQueue::Handle picture = Pictures().Pop()) out.push_back(picture->timestamp);
  // Joined after the last picture, since a feeder waiting for room in the bounded input may need
  // the pictures drained before it can finish.
  JoinFeeder();
  return out;
}

void Rig::Destroy() {
  // Stopped before the join: with nobody draining pictures, a feeder could otherwise wait for room
  // that never comes.
  m_input.Stop();
  JoinFeeder();
  DestroyDecoderOnly();
}

void Rig::DestroyDecoderOnly() {
  KivDelete(m_owned);
  // Cleared so that the destructor, which calls Destroy again, does not delete the decoder twice.
  m_owned = nullptr;
  m_decoder = nullptr;
}

void Rig::JoinFeeder() {
  if (m_feeder.joinable()) m_feeder.join();
}

void Rig::PushBlock(const Packet* packet, MediaTime timestamp, bool before, const Bytes* alpha) {
  // Markers report to m_ledger too, so WaitProcessed counts them along with the packets.
  TestBlock* block = packet ? TestBlock::New("VpxDecoderTest/block", timestamp, before, &m_ledger)
                            : TestBlock::NewMarker("VpxDecoderTest/block", timestamp, &m_ledger);
  if (block && packet) {
    for (const Bytes& frame : packet->frames) block->AddFrame(frame.data(), uint32_t(frame.size()));
    // Taken from the argument, not from the packet, so that PushWithAlpha can pair a packet with
    // other alpha bytes or none.
    if (alpha) block->SetAlpha(alpha->data(), uint32_t(alpha->size()));
  }
  m_input.Push(block);
}

void VpxDecoderTest::TearDown() {
  // Cleared here so that a failure one test sets up does not reach the next. A rig local to the
  // test body is already destroyed by now, which the checks below rely on.
  vell::ClearAllocationFailures();
  for (const VideoDecoderNames& n : {VpxCodecs::kNames, Av1Codecs::kNames}) {
    for (const char* tag : {n.yuvFrame, n.freeYuvFrames, n.freeYuvHeaders, n.frameBuffer,
                            n.frameBufferData, n.frameBuffers, n.freeVideoFrames}) {
      EXPECT_EQ(vell::GetTagUsage(tag).liveBytes, 0u) << tag;
    }
  }
  for (const char* tag : {"VideoFrame", "CreateVideoDecoder/VpxDecoder", "CreateVideoDecoder/Av1Decoder",
                          "VpxDecoderTest/decoder", "VpxDecoderTest/block", "KivThread::params"}) {
    EXPECT_EQ(vell::GetTagUsage(tag).liveBytes, 0u) << tag;
  }
}

std::vector<MediaTime> TimestampsOf(const std::vector<Entry>& entries, bool convertedOnly) {
  std::vector<MediaTime> out;
  for (const Entry& e : entries) {
    // Without convertedOnly, pictures that were decoded but never converted are listed as well.
    if (!e.marker && (e.converted || !convertedOnly)) out.push_back(e.timestamp);
  }
  return out;
}

void ExpectPlanes(const Entry& got, const PlaneSums& want, const std::string& where) {
  EXPECT_EQ(got.width, want.width) << where;
  EXPECT_EQ(got.height, want.height) << where;
  EXPECT_EQ(got.y, want.y) << where;
  EXPECT_EQ(got.u, want.u) << where;
  EXPECT_EQ(got.v, want.v) << where;
  EXPECT_TRUE(got.converted) << where;
  EXPECT_TRUE(got.bgraMatchesReference) << where;
}

std::vector<Entry> DecodeFixtureAndCheck(const std::string& name, uint32_t shiftX, uint32_t shiftY,
                                         bool alphaPlays) {
  const Clip& clip = CachedClip(name);
  const std::vector<PlaneSums> sums = LoadSums(name + ".vpxmd5");
  std::vector<PlaneSums> alphaSums;
  if (alphaPlays) alphaSums = LoadSums(name + ".alpha.vpxmd5");
  Rig rig(clip.codec, 30, 16, 16);
  rig.FeedAndEnd(All(clip));
  const std::vector<MediaTime> shown = rig.Drain();
  const std::vector<Entry> pictures = rig.Tap().Pictures();
  EXPECT_EQ(pictures.size(), sums.size());
  EXPECT_EQ(shown.size(), sums.size());
  for (size_t i = 0; i < pictures.size() && i < sums.size(); ++i) {
    const std::string where = name + " picture " + std::to_string(i);
    ExpectPlanes(pictures[i], sums[i], where);
    // Picture i is matched with packet i, so this suits only fixtures in which each packet gives
    // one picture.
    EXPECT_EQ(pictures[i].timestamp, clip.packets[i].timestamp) << where;
    EXPECT_EQ(pictures[i].shiftX, shiftX) << where;
    EXPECT_EQ(pictures[i].shiftY, shiftY) << where;
    EXPECT_EQ(pictures[i].hasAlpha, alphaPlays) << where;
    if (alphaPlays) {
      EXPECT_LT(i, alphaSums.size()) << where;
      // EXPECT_LT records a failure but goes on, so the index is tested again before use.
      if (i < alphaSums.size()) {
        // The alpha listing holds the alpha plane's sum in its y column.
        EXPECT_EQ(pictures[i].a, alphaSums[i].y) << where;
      }
    }
  }
  return pictures;
}

void ExpectNothingShownBecause(Rig& rig, VideoDecoderError why) {
  // Drained first, so that the error is read once the stream has ended; the caller must have ended
  // the input.
  EXPECT_TRUE(rig.Drain().empty());
  EXPECT_EQ(rig.Decoder().GetError(), why);
}

}  // namespace vpxtest
