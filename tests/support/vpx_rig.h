// The rig around one VpxDecoder: a test-owned input queue fed with test
// blocks, the convert tap that records every entry (planes' sums and a check
// of each picture against the reference converter), and the fixture that
// checks every tag is left at zero.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/md5.h"
#include "tests/support/test_block.h"
#include "tests/support/vpx_media.h"
#include "tests/support/wait_until.h"
#include "videoplayer/convert/convert.h"
#include "videoplayer/video/video_decoder.h"

namespace vpxtest {

using testmd5::Md5;

// What the convert thread did with one YUV entry.
struct Entry {
  MediaTime timestamp = 0;
  bool marker = false;
  bool converted = false;
  uint32_t width = 0, height = 0, shiftX = 0, shiftY = 0;
  bool hasAlpha = false;
  bool borrowed = false;  // the planes lay in a libvpx buffer, not a copy
  std::string y, u, v, a;
  bool bgraMatchesReference = false;
};

class Recorder : public VideoConvertTapForTesting {
 public:
  Recorder() { InitConvertDsp(&m_reference, CpuLevel::kC); }

  void OnConverted(const YuvFrame& yuv, const VideoFrame* picture) override;

  // Blocks until `count` entries (markers) have been seen; false when they
  // are not within the tests' bound.
  [[nodiscard]] bool WaitFor(size_t count) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return WaitUntil(lock, m_changed, [&] { return m_entries.size() >= count; });
  }
  [[nodiscard]] bool WaitForMarkers(size_t count) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return WaitUntil(lock, m_changed, [&] {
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
  bool MatchesReference(const YuvFrame& yuv, const VideoFrame& picture);

  ConvertDsp m_reference;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<Entry> m_entries;
};

// A decoder over a test-owned input queue, as the controller would hold it.
class Rig {
 public:
  explicit Rig(VideoCodec codec, uint32_t inputLimit = 30, uint32_t width = 0, uint32_t height = 0);
  ~Rig() { Destroy(); }

  void Push(const Packet& packet, MediaTime timestamp, bool beforeTarget = false) {
    PushBlock(&packet, timestamp, beforeTarget, packet.hasAlpha ? &packet.alpha : nullptr);
  }
  void Push(const Packet& packet) { Push(packet, packet.timestamp); }
  void PushWithAlpha(const Packet& packet, MediaTime timestamp, const Bytes* alpha) {
    PushBlock(&packet, timestamp, false, alpha);
  }
  void PushMarker() { PushBlock(nullptr, 0, false, nullptr); }
  // Waits until the decode thread is done with the first `count` blocks
  // pushed (every picture they gave is in the YUV queue or beyond); false
  // when it is not within the tests' bound.
  [[nodiscard]] bool WaitProcessed(size_t count) { return m_ledger.WaitFor(count); }
  void EndInput() { m_input.Stop(); }
  // Pushes `packets` (at their own timestamps plus `offset`) and ends the
  // input on a thread of its own, so that a test may drain the pictures
  // while the input is still being filled.
  void FeedAndEnd(std::vector<const Packet*> packets, MediaTime offset = 0);

  // Pops every picture up to the end of the stream; their timestamps.
  std::vector<MediaTime> Drain();

  // As the controller tears down: the parser's queues are closed first.
  void Destroy();
  void DestroyDecoderOnly();

  PictureQueue& Pictures() { return *m_decoder->GetFrameQueue(); }
  EncodedFrameQueue& Input() { return m_input; }
  VideoDecoder& Decoder() { return *m_decoder; }
  Recorder& Tap() { return m_recorder; }

 private:
  // A block over `packet`'s frames (a marker when it is null).
  void PushBlock(const Packet* packet, MediaTime timestamp, bool before, const Bytes* alpha);
  void JoinFeeder();

  VideoMetadata m_metadata;
  BlockCounter m_ledger;  // outlives the queue, which destroys blocks last
  EncodedFrameQueue m_input;
  std::thread m_feeder;
  Recorder m_recorder;
  IVideoDecoder* m_owned = nullptr;  // what is destroyed: the VpxDecoder or the Av1Decoder
  VideoDecoder* m_decoder = nullptr;  // the pipeline inside it
};

// Every test leaves every tag it could touch at zero.
class VpxDecoderTest : public ::testing::Test {
 protected:
  void TearDown() override;
};

std::vector<MediaTime> TimestampsOf(const std::vector<Entry>& entries, bool convertedOnly);
// Drains a stream that must show nothing, and the decoder's word for why.
void ExpectNothingShownBecause(Rig& rig, VideoDecoderError why);

void ExpectPlanes(const Entry& got, const PlaneSums& want, const std::string& where);

// Decodes the whole of fixture `name` (from a track header unlike its
// pictures, which the copies must not be sized from) and checks every
// picture against NAME.vpxmd5 (and, when `alphaPlays`, its alpha plane
// against NAME.alpha.vpxmd5): planes, conversion, timestamp, layout. The
// pictures' entries, for the caller's own checks.
std::vector<Entry> DecodeFixtureAndCheck(const std::string& name, uint32_t shiftX, uint32_t shiftY,
                                         bool alphaPlays);

}  // namespace vpxtest
