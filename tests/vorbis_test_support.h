// Shared by the VorbisDecoder tests: Vorbis packets made with libvorbisenc
// from generated tones, encoded frames with synthetic timestamps, copies of
// the decoded PCM and measures over them, the rig around a decoder and the
// fixture that checks every tracked block is gone at the end.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <vorbis/vorbisenc.h>

#include "runtime/kiv_memory.h"
#include "runtime/kiv_mutex.h"
#include "videoplayer/core/factories.h"
#include "videoplayer/vorbis/pcm_convert.h"
#include "videoplayer/vorbis/vorbis_decoder.h"

namespace vorbistest {

constexpr double kPi = 3.14159265358979323846;
constexpr MediaTime kFirstTimestamp = 1000000000;  // as if a loop pass came before
constexpr MediaTime kPacketSpacing = 21333333;     // about 1024 samples at 48 kHz
constexpr size_t kEnd = SIZE_MAX;                   // "up to the last packet"

// ---------------------------------------------------------------------------
// Test input: a tone per channel, encoded with libvorbisenc.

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

inline void StorePacket(const ogg_packet& packet, std::vector<uint8_t>& out) {
  out.assign(packet.packet, packet.packet + packet.bytes);
}

inline void DrainEncoder(vorbis_dsp_state& dsp, vorbis_block& block, VorbisStream& stream) {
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

inline VorbisStream Encode(int rate, double seconds, const std::vector<Tone>& tones) {
  VorbisStream stream;
  stream.rate = rate;
  stream.channels = int(tones.size());
  stream.sampleCount = int64_t(seconds * rate);
  vorbis_info info;
  vorbis_info_init(&info);
  EXPECT_EQ(0, vorbis_encode_init_vbr(&info, stream.channels, rate, 0.5f));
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
    int n = int(std::min<int64_t>(chunk, stream.sampleCount - done));
    float** buffer = vorbis_analysis_buffer(&dsp, n);
    for (int c = 0; c < stream.channels; ++c) {
      for (int j = 0; j < n; ++j) {
        double t = double(done + j) / rate;
        buffer[c][j] = float(tones[c].amplitude * std::sin(2 * kPi * tones[c].frequency * t));
      }
    }
    vorbis_analysis_wrote(&dsp, n);
    DrainEncoder(dsp, block, stream);
  }
  vorbis_analysis_wrote(&dsp, 0);
  DrainEncoder(dsp, block, stream);
  vorbis_block_clear(&block);
  vorbis_dsp_clear(&dsp);
  vorbis_comment_clear(&comment);
  vorbis_info_clear(&info);
  return stream;
}

// 440 Hz at half scale on the left, 660 Hz at quarter scale on the right.
inline const VorbisStream& StereoTone() {
  static const VorbisStream stream = Encode(48000, 2.0, {{440, 0.5}, {660, 0.25}});
  return stream;
}

inline const VorbisStream& MonoTone() {
  static const VorbisStream stream = Encode(48000, 1.0, {{440, 0.5}});
  return stream;
}

// ---------------------------------------------------------------------------
// Encoded frames with a timestamp, the seek flag and lacing; each reports its
// destruction, which is how a test learns that the decoder is done with it.

struct DestroyCounter {
  std::atomic<int> destroyed{0};
  KivSemaphore wakeup;

  void WaitFor(int count) {
    while (destroyed.load() < count) wakeup.Wait();
  }
};

class StampedFrame : public IEncodedFrame {
 public:
  static constexpr uint32_t kMaxLaces = 4;

  StampedFrame(MediaTime timestamp, bool beforeTarget, DestroyCounter* counter)
      : m_timestamp(timestamp), m_beforeTarget(beforeTarget), m_counter(counter) {}
  ~StampedFrame() override {
    if (!m_counter) return;
    m_counter->destroyed++;
    m_counter->wakeup.Signal();
  }
  void AddLace(const std::vector<uint8_t>* bytes) { m_laces[m_count++] = bytes; }
  void MakeMarker() { m_marker = true; }

  uint32_t GetDataCount() const override { return m_marker ? 0 : m_count; }
  MediaTime GetTimestamp() const override { return m_timestamp; }
  bool IsFlushMarker() const override { return m_marker; }
  bool GetData(uint32_t index, const uint8_t** data, uint32_t* size) const override {
    *data = nullptr;
    *size = 0;
    if (m_marker || index >= m_count) return false;
    *data = m_laces[index]->data();
    *size = uint32_t(m_laces[index]->size());
    return true;
  }
  bool GetAdditionalData(const uint8_t**, uint32_t*) const override { return false; }
  bool IsBeforeSeekTarget() const override { return m_beforeTarget; }

 private:
  MediaTime m_timestamp;
  bool m_beforeTarget;
  bool m_marker = false;
  DestroyCounter* m_counter;
  const std::vector<uint8_t>* m_laces[kMaxLaces] = {};
  uint32_t m_count = 0;
};

inline StampedFrame* NewFrame(MediaTime timestamp, bool beforeTarget, DestroyCounter* counter) {
  auto* frame = KivNew<StampedFrame>("Test/StampedFrame", "vorbis_decoder_test", __LINE__,
                                     timestamp, beforeTarget, counter);
  EXPECT_NE(nullptr, frame);
  return frame;
}

// ---------------------------------------------------------------------------
// Decoded output, copied out of the frames so they can go back at once.

struct Pcm {
  MediaTime timestamp;
  int32_t samples;
  int32_t channels;
  std::vector<int16_t> data;
  bool IsMarker() const { return samples == 0 && channels == 0; }
};

inline Pcm Copy(const PcmFrame& frame) {
  Pcm pcm{frame.timestamp, frame.samples, frame.channels, {}};
  pcm.data.assign(frame.data, frame.data + size_t(frame.samples) * size_t(frame.channels));
  return pcm;
}

// Pops until the end of the stream. Frames are returned at once unless `hold`
// collects their handles (so that the pool stays empty).
inline void PopToEnd(PcmQueue& queue, std::vector<Pcm>& out, std::vector<PcmQueue::Handle>* hold = nullptr) {
  for (;;) {
    PcmQueue::Handle frame = queue.Pop();
    if (!frame) return;
    out.push_back(Copy(*frame.Get()));
    if (hold) hold->push_back(std::move(frame));
  }
}

// Pops until a frame of audio decoded from the packet stamped `timestamp`.
inline void PopUntil(PcmQueue& queue, MediaTime timestamp, std::vector<Pcm>& out,
              std::vector<PcmQueue::Handle>* hold = nullptr) {
  for (;;) {
    PcmQueue::Handle frame = queue.Pop();
    ASSERT_TRUE(frame) << "stream ended before " << timestamp;
    out.push_back(Copy(*frame.Get()));
    if (hold) hold->push_back(std::move(frame));
    if (!out.back().IsMarker() && out.back().timestamp == timestamp) return;
  }
}

inline std::vector<Pcm> AudioOnly(const std::vector<Pcm>& frames) {
  std::vector<Pcm> audio;
  for (const Pcm& f : frames) {
    if (!f.IsMarker()) audio.push_back(f);
  }
  return audio;
}

inline std::vector<MediaTime> Markers(const std::vector<Pcm>& frames) {
  std::vector<MediaTime> markers;
  for (const Pcm& f : frames) {
    if (f.IsMarker()) markers.push_back(f.timestamp);
  }
  return markers;
}

// One channel of interleaved audio, as doubles in [-1, 1).
inline std::vector<double> Channel(const std::vector<Pcm>& frames, int channel) {
  std::vector<double> out;
  for (const Pcm& f : frames) {
    for (int32_t j = 0; j < f.samples; ++j) out.push_back(f.data[size_t(j) * f.channels + channel] / 32768.0);
  }
  return out;
}

// Amplitude of the component at `frequency` (Goertzel over the whole span).
inline double AmplitudeAt(const std::vector<double>& x, size_t begin, size_t end, double frequency, int rate) {
  const double w = 2 * kPi * frequency / rate;
  const double coefficient = 2 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (size_t i = begin; i < end; ++i) {
    double s0 = x[i] + coefficient * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  double power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
  return 2 * std::sqrt(power) / double(end - begin);
}

// Frequency from the count of upward zero crossings.
inline double ZeroCrossingFrequency(const std::vector<double>& x, size_t begin, size_t end, int rate) {
  int crossings = 0;
  size_t first = 0, last = 0;
  for (size_t i = begin + 1; i < end; ++i) {
    if (x[i - 1] < 0 && x[i] >= 0) {
      if (crossings == 0) first = i;
      last = i;
      crossings++;
    }
  }
  return crossings < 2 ? 0 : (crossings - 1) * double(rate) / double(last - first);
}

// ---------------------------------------------------------------------------
// The decoder with the parser's side played by the test.

struct Rig {
  explicit Rig(const VorbisStream& s, uint32_t trackChannels = 0) : stream(s) {
    metadata.codec = AudioCodecVorbis;
    metadata.channels = trackChannels ? trackChannels : uint32_t(s.channels);
    metadata.sampleRate = uint32_t(s.rate);
    for (int i = 0; i < 3; ++i) {
      metadata.codecData[i].Assign(s.headers[i].data(), uint32_t(s.headers[i].size()));
    }
  }
  // As the controller tears down: the parser's CloseQueues, then the decoder.
  ~Rig() {
    input.Stop();
    KivDelete(decoder);
  }

  void Start() {
    decoder = CreateAudioDecoder(metadata, input);
    ASSERT_NE(nullptr, decoder);
    ASSERT_EQ(AudioDecoderErrorNone, decoder->GetError());
  }
  PcmQueue& Output() { return *decoder->GetFrameQueue(); }

  // Packets [first, last) one per encoded frame (or `lace` per frame, stamped
  // with the first one's timestamp); those below `flaggedBelow` lie before
  // the seek target.
  void Push(size_t first, size_t last, size_t flaggedBelow = 0, size_t lace = 1) {
    last = std::min(last, stream.packets.size());
    for (size_t i = first; i < last; i += lace) {
      StampedFrame* frame = NewFrame(VorbisStream::Timestamp(i), i < flaggedBelow, &counter);
      for (size_t k = i; k < last && k < i + lace; ++k) frame->AddLace(&stream.packets[k]);
      input.Push(frame);
    }
  }
  void PushAll() { Push(0, kEnd); }
  void PushFlushMarker() {
    StampedFrame* marker = NewFrame(0, false, &counter);
    marker->MakeMarker();
    input.Push(marker);
  }

  const VorbisStream& stream;
  // The parser's audio queue is span-bounded by 30 s of timestamps.
  EncodedFrameQueue input{SpanLimit{30000000000ll}};
  AudioMetadata metadata;
  IAudioDecoder* decoder = nullptr;
  DestroyCounter counter;
};

// Every tracked block made during a test is gone at its end.
class VorbisDecoderTest : public ::testing::Test {
 protected:
  void SetUp() override { m_liveAtStart = vell::GetTotalLiveBytes(); }
  void TearDown() override {
    vell::ClearAllocationFailures();
    rig.reset();
    EXPECT_EQ(m_liveAtStart, vell::GetTotalLiveBytes()) << vell::MemoryReport();
    EXPECT_EQ(0u, vell::GetTagUsage("PcmFrame").liveBytes);
  }
  Rig& MakeRig(const VorbisStream& stream, uint32_t trackChannels = 0) {
    rig = std::make_unique<Rig>(stream, trackChannels);
    return *rig;
  }
  // The whole stream decoded without incident: what other runs compare with.
  static std::vector<Pcm> Reference(const VorbisStream& stream) {
    Rig reference(stream);
    reference.Start();
    reference.PushAll();
    reference.input.Stop();
    std::vector<Pcm> frames;
    PopToEnd(reference.Output(), frames);
    return frames;
  }

  std::unique_ptr<Rig> rig;

 private:
  uint64_t m_liveAtStart = 0;
};

}  // namespace vorbistest
