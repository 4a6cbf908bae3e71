/*
 * Builds blocks over the caller's buffers and reports when they go: the destructor tells the
 * listener, and BlockCounter turns that into a count a test can wait on. The setup calls return
 * the block itself so that they chain, and they keep only pointers, so the buffers must outlive
 * every read.
 */
#include "tests/support/test_block.h"

#include "runtime/kiv_memory.h"
#include "tests/support/wait_until.h"

void BlockCounter::OnDestroyed(const TestBlock&) {
  std::lock_guard<std::mutex> lock(m_mutex);
  ++m_destroyed;
  m_changed.notify_all();
}

uint64_t BlockCounter::Count() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_destroyed;
}

bool BlockCounter::WaitFor(uint64_t count) {
  std::unique_lock<std::mutex> lock(m_mutex);
  // At least, not exactly: several blocks may go before the waiter wakes.
  return WaitUntil(lock, m_changed, [&] { return m_destroyed >= count; });
}

TestBlock* TestBlock::New(const char* tag, MediaTime timestamp, bool beforeTarget,
                          TestBlockListener* listener) {
  return KivNew<TestBlock>(tag, "TestBlock", __LINE__, timestamp, false, beforeTarget, listener);
}

TestBlock* TestBlock::NewMarker(const char* tag, MediaTime timestamp, TestBlockListener* listener) {
  return KivNew<TestBlock>(tag, "TestBlock", __LINE__, timestamp, true, false, listener);
}

TestBlock::~TestBlock() {
  if (m_listener) m_listener->OnDestroyed(*this);
}

TestBlock* TestBlock::AddFrame(const uint8_t* data, uint32_t size) {
  m_frames.push_back(View{data, size});
  return this;
}

TestBlock* TestBlock::SetAlpha(const uint8_t* data, uint32_t size) {
  m_hasAlpha = true;
  m_alpha = View{data, size};
  return this;
}

bool TestBlock::GetData(uint32_t index, const uint8_t** data, uint32_t* size) const {
  // The count is 0 for a marker, so it refuses index 0 as well.
  const bool present = index < GetDataCount();
  *data = present ? m_frames[index].data : nullptr;
  *size = present ? m_frames[index].size : 0;
  return present;
}

bool TestBlock::GetAdditionalData(const uint8_t** data, uint32_t* size) const {
  const bool present = !m_marker && m_hasAlpha;
  *data = present ? m_alpha.data : nullptr;
  *size = present ? m_alpha.size : 0;
  return present;
}
