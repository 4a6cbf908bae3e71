// Lending a queue's front frame to its consumer for reading. The script
// thread writes the front picture into its texture while the video
// decoder's own threads may flush the picture queue after a seek; a frame
// still in the queue would be released under it. A lent frame is out of
// the queue: a Flush cannot release it, it still counts against the bound,
// and Peek and Pop see the frames behind it. Given back, it goes in front
// again, unless the queue was flushed while it was out: then it is from
// before that flush and is released.
#pragma once

#include <cstdint>
#include <utility>

#include "videoplayer/core/frame_handle.h"

template <class T>
class FrameQueue;

// The queue's side of a loan, held under the queue's lock: one frame at a
// time.
template <class T>
struct FrameLoan {
  FrameHandle<T> frame;  // the frame out on loan, or empty
  uint64_t atFlush = 0;  // the queue's flush count when it was lent
};

// The consumer's scoped loan of a queue's front frame: empty when the queue
// was empty or there is no queue. The queue must outlive the loan.
template <class T>
class LentFrame {
 public:
  LentFrame() = default;
  explicit LentFrame(FrameQueue<T>* queue) : m_queue(queue), m_frame(queue ? queue->Lend() : nullptr) {}
  LentFrame(LentFrame&& other) noexcept
      : m_queue(std::exchange(other.m_queue, nullptr)), m_frame(std::exchange(other.m_frame, nullptr)) {}
  LentFrame& operator=(LentFrame&& other) noexcept {
    if (this != &other) {
      Return();
      m_queue = std::exchange(other.m_queue, nullptr);
      m_frame = std::exchange(other.m_frame, nullptr);
    }
    return *this;
  }
  LentFrame(const LentFrame&) = delete;
  LentFrame& operator=(const LentFrame&) = delete;
  ~LentFrame() { Return(); }

  T* Get() const { return m_frame; }
  T* operator->() const { return m_frame; }
  explicit operator bool() const { return m_frame != nullptr; }
  // Gives the frame back early; the loan is empty afterwards.
  void Return() {
    if (m_frame) m_queue->GiveBack();
    m_frame = nullptr;
  }

 private:
  FrameQueue<T>* m_queue = nullptr;
  T* m_frame = nullptr;
};
