// What a frame queue holds: owning handles of frames. A pooled frame
// (PcmFrame, YuvFrame, VideoFrame) goes back to its FrameOwner when its
// handle is released (or is freed when it has none); an encoded frame is
// destroyed. Handles move between threads with their frame; whoever holds
// one releases it.
#pragma once

#include <type_traits>
#include <utility>

#include "runtime/kiv_memory.h"
#include "videoplayer/core/media_time.h"

class IEncodedFrame;
MediaTime EncodedFrameTimestamp(const IEncodedFrame* frame);

// Takes pooled frames back. Called on whichever thread releases a frame.
template <class T>
class FrameOwner {
 public:
  virtual void ReturnFrame(T* frame) = 0;

 protected:
  ~FrameOwner() = default;
};

// Releasing pooled frames: back to the owner, or freed when there is none.
template <class T>
struct FrameRelease {
  static void Release(T* frame, FrameOwner<T>* owner) {
    if (owner) {
      owner->ReturnFrame(frame);
    } else {
      KIVFreeWithTracking(frame);
    }
  }
};

// Encoded frames have no pool: releasing one destroys it.
template <>
struct FrameRelease<IEncodedFrame> {
  static void Release(IEncodedFrame* frame, FrameOwner<IEncodedFrame>*);
};

// Where a handle remembers its owner: pooled frames carry one, encoded frames
// do not, so an encoded entry is a single pointer.
template <class T>
struct FrameOwnerSlot {
  explicit FrameOwnerSlot(FrameOwner<T>* owner = nullptr) : m_owner(owner) {}
  FrameOwner<T>* Owner() const { return m_owner; }
  FrameOwner<T>* m_owner;
};
template <>
struct FrameOwnerSlot<IEncodedFrame> {
  explicit FrameOwnerSlot(FrameOwner<IEncodedFrame>* = nullptr) {}
  FrameOwner<IEncodedFrame>* Owner() const { return nullptr; }
};

// A move-only owning handle of one frame; empty handles mean "no frame".
template <class T>
class FrameHandle : private FrameOwnerSlot<T> {
  using Slot = FrameOwnerSlot<T>;

 public:
  FrameHandle() = default;
  FrameHandle(T* frame, FrameOwner<T>* owner) : Slot(owner), m_frame(frame) {}
  FrameHandle(FrameHandle&& other) noexcept : Slot(other), m_frame(std::exchange(other.m_frame, nullptr)) {}
  FrameHandle& operator=(FrameHandle&& other) noexcept {
    if (this != &other) {
      Reset();
      static_cast<Slot&>(*this) = other;
      m_frame = std::exchange(other.m_frame, nullptr);
    }
    return *this;
  }
  FrameHandle(const FrameHandle&) = delete;
  FrameHandle& operator=(const FrameHandle&) = delete;
  ~FrameHandle() { Reset(); }

  T* Get() const { return m_frame; }
  T* operator->() const { return m_frame; }
  explicit operator bool() const { return m_frame != nullptr; }
  // Gives the frame up without releasing it.
  T* Detach() { return std::exchange(m_frame, nullptr); }
  void Reset() {
    if (m_frame) FrameRelease<T>::Release(std::exchange(m_frame, nullptr), this->Owner());
  }

 private:
  T* m_frame = nullptr;
};

// The media time of a frame of either kind.
template <class T>
MediaTime FrameTimestamp(const T* frame) {
  if constexpr (std::is_same_v<T, IEncodedFrame>) {
    return EncodedFrameTimestamp(frame);
  } else {
    return frame->timestamp;
  }
}
