// Decoder doubles: their output queues (5 pictures, 30 PCM frames, as the
// real decoders bound them) are filled by the test, or by a decode thread
// that turns each encoded frame of the parser's queue into a decoded one.
// Frames come back through FrameOwner and are counted.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "runtime/kiv_thread.h"
#include "tests/doubles/double_frames.h"
#include "videoplayer/core/interfaces.h"

namespace doubles {

// The decoded side of a decoder double.
template <class Frame>
class DoubleOutput : public FrameOwner<Frame> {
 public:
  explicit DoubleOutput(uint32_t limit) : m_queue(limit, this) {}
  ~DoubleOutput() { Join(); }

  FrameQueue<Frame>& Queue() { return m_queue; }

  // Test thread, while no decode thread runs: appends a frame unless the
  // queue is full or stopped, so the test never waits. False when not added.
  bool TryPush(MediaTime timestamp) {
    if (m_queue.IsFull()) return false;
    Frame* frame = nullptr;
    NewDecodedFrame(timestamp, &frame);
    if (!frame) return false;
    m_queue.Push(frame);
    return true;
  }
  void PushAll(const std::vector<MediaTime>& timestamps) {
    for (MediaTime t : timestamps) TryPush(t);
  }
  // Test thread: takes `count` frames from the front, as the sink would.
  void PopFront(uint32_t count) {
    for (uint32_t i = 0; i < count && m_queue.Count() > 0; ++i) m_queue.Pop();
  }

  // Behave like a decoder that keeps serving seeks after the end of its
  // input: whenever the parser flushes, at once flush the queue, deliver
  // `timestamps` and stop the queue again at the end. At once is the
  // quickest a real decode thread could be, which is the timing that counts.
  void ServeSeeksWith(std::vector<MediaTime> timestamps) {
    m_afterSeek = std::move(timestamps);
    m_servesSeeks = true;
  }
  void OnParserFlushed() {
    if (!m_servesSeeks) return;
    m_queue.Flush();
    PushAll(m_afterSeek);
    m_queue.Stop();
  }

  // A decode thread: a frame for each encoded frame, a flush for each
  // marker, the queue stopped at the end of the input.
  void StartWorker(EncodedFrameQueue& input) {
    m_input = &input;
    m_thread = KivThread(&DoubleOutput::DecodeThread, this);
  }
  void Join() { m_thread.Join(); }

  uint64_t Returned() const { return m_returned.load(); }

  void ReturnFrame(Frame* frame) override {
    m_returned++;
    KIVFreeWithTracking(frame);
  }

 private:
  void DecodeThread() {
    for (;;) {
      FrameHandle<IEncodedFrame> encoded = m_input->Pop();
      if (!encoded) break;
      if (encoded->IsFlushMarker()) {
        m_queue.Flush();
        continue;
      }
      Frame* frame = nullptr;
      NewDecodedFrame(encoded->GetTimestamp(), &frame);
      if (frame) m_queue.Push(frame);  // waits while the queue is full
    }
    m_queue.Stop();
  }

  std::atomic<uint64_t> m_returned{0};  // declared before the queue, which returns frames as it dies
  std::vector<MediaTime> m_afterSeek;
  bool m_servesSeeks = false;
  EncodedFrameQueue* m_input = nullptr;  // set before the thread starts
  KivThread m_thread;
  FrameQueue<Frame> m_queue;
};

class DoubleVideoDecoder : public IVideoDecoder {
 public:
  DoubleVideoDecoder(const VideoMetadata& metadata, EncodedFrameQueue& input, bool worker);
  ~DoubleVideoDecoder() override;

  PictureQueue* GetFrameQueue() override { return &m_output.Queue(); }
  void SetSkipThreshold(MediaTime time) override { m_skipThresholds.push_back(time); }
  int32_t GetError() override { return m_error.load(); }

  DoubleOutput<VideoFrame>& Output() { return m_output; }
  const std::vector<MediaTime>& SkipThresholds() const { return m_skipThresholds; }
  void SetError(int32_t code) { m_error = code; }

 private:
  EncodedFrameQueue& m_input;
  std::vector<MediaTime> m_skipThresholds;  // script thread
  std::atomic<int32_t> m_error{0};
  DoubleOutput<VideoFrame> m_output{5};
};

class DoubleAudioDecoder : public IAudioDecoder {
 public:
  DoubleAudioDecoder(const AudioMetadata& metadata, EncodedFrameQueue& input, bool worker);
  ~DoubleAudioDecoder() override;

  PcmQueue* GetFrameQueue() override { return &m_output.Queue(); }
  int32_t GetError() override { return m_error.load(); }

  DoubleOutput<PcmFrame>& Output() { return m_output; }
  void SetError(int32_t code) { m_error = code; }

 private:
  EncodedFrameQueue& m_input;
  std::atomic<int32_t> m_error{0};
  DoubleOutput<PcmFrame> m_output{30};
};

}  // namespace doubles
