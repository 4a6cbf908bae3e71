// The one encoded block that tests, fuzzers and benchmarks make themselves,
// as the parser would queue it: laced frames and an optional alpha
// side block, all viewed in the caller's buffers, a timestamp and the seek
// flag; or a flush marker. A block owns no bytes. Made with New (tracked
// memory, under the caller's tag) because a queue destroys what it holds
// with KivDelete.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "videoplayer/core/interfaces.h"

class TestBlock;

// Told on whichever thread destroys a block (the consumer, or a flush).
class TestBlockListener {
 public:
  virtual void OnDestroyed(const TestBlock& block) = 0;

 protected:
  ~TestBlockListener() = default;
};

// Counts destroyed blocks. A decoder destroys a block when it is done with
// it, so this is how a test learns how far the decode thread has come
// without sleeping.
class BlockCounter : public TestBlockListener {
 public:
  void OnDestroyed(const TestBlock&) override;
  uint64_t Count();
  // Blocks until at least `count` blocks are gone; false when they are not
  // within the tests' bound.
  [[nodiscard]] bool WaitFor(uint64_t count);

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  uint64_t m_destroyed = 0;  // guarded by m_mutex
};

class TestBlock : public IEncodedFrame {
 public:
  // Null when the allocation fails (a test's tracked-allocation failure).
  static TestBlock* New(const char* tag, MediaTime timestamp, bool beforeTarget = false,
                        TestBlockListener* listener = nullptr);
  static TestBlock* NewMarker(const char* tag, MediaTime timestamp = 0,
                              TestBlockListener* listener = nullptr);

  TestBlock(MediaTime timestamp, bool marker, bool beforeTarget, TestBlockListener* listener)
      : m_timestamp(timestamp), m_marker(marker), m_beforeTarget(beforeTarget),
        m_listener(listener) {}
  ~TestBlock() override;

  // Setup, before the block is queued.
  TestBlock* AddFrame(const uint8_t* data, uint32_t size);
  TestBlock* SetAlpha(const uint8_t* data, uint32_t size);
  TestBlock* SetDiscardPadding(int64_t nanoseconds) {
    m_discardPadding = nanoseconds;
    return this;
  }
  // `offset` is already part of the timestamp given to New.
  TestBlock* SetLoopOffset(MediaTime offset) {
    m_loopOffset = offset;
    return this;
  }

  uint32_t GetDataCount() const override { return m_marker ? 0 : uint32_t(m_frames.size()); }
  MediaTime GetTimestamp() const override { return m_timestamp; }
  bool IsFlushMarker() const override { return m_marker; }
  // Both outputs are null and 0 when the result is false.
  bool GetData(uint32_t index, const uint8_t** data, uint32_t* size) const override;
  bool GetAdditionalData(const uint8_t** data, uint32_t* size) const override;
  bool IsBeforeSeekTarget() const override { return m_beforeTarget; }
  int64_t GetDiscardPadding() const override { return m_discardPadding; }
  MediaTime GetLoopOffset() const override { return m_loopOffset; }

 private:
  struct View {
    const uint8_t* data = nullptr;
    uint32_t size = 0;
  };

  MediaTime m_timestamp;
  bool m_marker;
  bool m_beforeTarget;
  TestBlockListener* m_listener;
  std::vector<View> m_frames;
  bool m_hasAlpha = false;
  View m_alpha;
  int64_t m_discardPadding = 0;
  MediaTime m_loopOffset = 0;
};
