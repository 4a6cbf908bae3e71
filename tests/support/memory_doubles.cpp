/*
 * Serves a frame and a stream straight from the caller's memory. Each stream operation first waits
 * until m_busy is clear, then works from m_current, which only Read and Seek move and which stays
 * between m_begin and m_end.
 */
#include "tests/support/memory_doubles.h"

#include <cstring>

#include "runtime/kiv_host.h"

bool TestEncodedFrame::GetData(uint32_t, const uint8_t** data, uint32_t* size) const {
  *data = m_data;
  *size = m_size;
  return true;
}

void TestMemoryStream::WaitWhileBusy() const {
  while (m_busy.load()) KivThreadSleep(0);
}

int32_t TestMemoryStream::Read(void* buffer, int32_t size) {
  WaitWhileBusy();
  if (m_failing.load()) return -1;
  int64_t left = m_end - m_current;
  int32_t n = size < left ? size : int32_t(left);
  if (n <= 0) return 0;
  std::memcpy(buffer, m_current, size_t(n));
  m_current += n;
  return n;
}

int32_t TestMemoryStream::Write(const void*, int32_t) {
  WaitWhileBusy();
  return -1;
}

// The end itself is not a valid position, so Seek(0, 2) fails.
int32_t TestMemoryStream::Seek(int32_t offset, int32_t whence) {
  WaitWhileBusy();
  m_seekCalls.fetch_add(1);
  if (m_failing.load()) return -1;
  const uint8_t* base;
  switch (whence) {
    case 0: base = m_begin; break;
    case 1: base = m_current; break;
    // Counts back from the end: over 10 bytes, Seek(3, 2) turns the offset into -3 and lands on 7.
    case 2: base = m_end; offset = -offset; break;
    default: return -1;
  }
  // Added as integers, so that a position outside the buffer can be compared and refused without
  // forming a pointer to it.
  uintptr_t position = uintptr_t(base) + uintptr_t(intptr_t(offset));
  if (position < uintptr_t(m_begin) || position >= uintptr_t(m_end)) return -1;
  m_current = reinterpret_cast<const uint8_t*>(position);
  return int32_t(m_current - m_begin);
}

int32_t TestMemoryStream::Tell() {
  WaitWhileBusy();
  return int32_t(m_current - m_begin);
}

int32_t TestMemoryStream::GetSize() {
  WaitWhileBusy();
  const int32_t reported = m_reportedSize.load();
  return reported != -2 ? reported : int32_t(m_end - m_begin);
}
