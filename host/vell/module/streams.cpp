#include "streams.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>

#include "vell/clock.h"
#include "vell/memory.h"

namespace vellstreams {
namespace {

std::atomic<bool> g_allFailing{false};

// Opens a regular file for reading; its size through `size`.
int OpenRegular(const char* path, int* fd, int64_t* size) {
  int handle = ::open(path, O_RDONLY | O_CLOEXEC);
  if (handle < 0) return errno;
  struct stat info;
  int error = 0;
  if (::fstat(handle, &info) != 0) {
    error = errno;
  } else if (S_ISDIR(info.st_mode)) {
    error = EISDIR;
  } else if (info.st_size > StreamBase::kMaxSize) {
    error = EFBIG;
  }
  // The caller's fd is set only on success, so its destructor has nothing to close after a failed
  // open.
  if (error) {
    ::close(handle);
    return error;
  }
  *fd = handle;
  *size = info.st_size;
  return 0;
}

int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Fills the whole buffer or returns false; a short pread continues from where it stopped. On
// false, part of the buffer may already be overwritten.
bool PreadAll(int fd, int64_t offset, void* buffer, int32_t size) {
  auto* out = static_cast<char*>(buffer);
  while (size > 0) {
    ssize_t n = ::pread(fd, out, size_t(size), off_t(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;  // the file shrank under us, or an I/O error
    out += n;
    offset += n;
    size -= int32_t(n);
  }
  return true;
}

}  // namespace

void SetAllStreamsFailing(bool failing) { g_allFailing = failing; }
bool AllStreamsFailing() { return g_allFailing.load(); }

int32_t StreamBase::Read(void* buffer, int32_t size) {
  if (size < 0 || (!buffer && size > 0)) return -1;
  std::unique_lock<std::mutex> lock(m_mutex);
  if (IsFailing()) return -1;
  if (m_position + size > m_size) Grow(lock, m_position + size, true);
  if (IsFailing()) return -1;
  int64_t count = std::min<int64_t>(size, std::max<int64_t>(m_size - m_position, 0));
  if (count == 0) return 0;
  if (!WaitForBytes(lock, m_position + count)) return -1;
  if (!ReadAt(m_position, buffer, int32_t(count))) return -1;
  m_position += count;
  m_delivered += uint64_t(count);
  return int32_t(count);
}

int32_t StreamBase::Write(const void*, int32_t) { return -1; }

int32_t StreamBase::Seek(int32_t offset, int32_t whence) {
  std::unique_lock<std::mutex> lock(m_mutex);
  if (IsFailing()) return -1;
  int64_t target;
  switch (whence) {
    case 0: target = offset; break;
    case 1: target = m_position + offset; break;
    case 2: target = m_size - int64_t(offset); break;  // counted back from the end
    default: return -1;
  }
  if (target < 0) return -1;
  if (target > m_size) Grow(lock, target, false);
  if (target > m_size) return -1;
  m_position = target;
  return int32_t(target);
}

int32_t StreamBase::Tell() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return int32_t(m_position);
}

int32_t StreamBase::GetSize() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return int32_t(m_size);
}

void StreamBase::SetFailing(bool failing) {
  m_failing = failing;
  // The flag is stored before the lock is taken: a reader that saw it clear has by then reached
  // its wait, so the notification cannot slip past it.
  std::lock_guard<std::mutex> lock(m_mutex);
  m_arrival.notify_all();
}

uint64_t StreamBase::BytesDelivered() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_delivered;
}

bool StreamBase::WaitForBytes(std::unique_lock<std::mutex>&, int64_t) { return true; }

FileStream::~FileStream() {
  if (m_fd >= 0) ::close(m_fd);
}

int FileStream::Open(const char* path) {
  int error = OpenRegular(path, &m_fd, &m_size);
  if (!error) m_name = path;
  return error;
}

// m_size follows the file. A file written to lately (by its modification
// time) counts as growing from then: a reader usually reaches the end of a
// recording before its writer has added anything since the open.
void FileStream::LookAgainLocked() {
  struct stat info;
  if (::fstat(m_fd, &info) != 0) return;
  const int64_t now = SteadyMs();
  if (info.st_size > m_size) {
    m_size = std::min<int64_t>(info.st_size, kMaxSize);
    m_grown = true;
    m_lastGrowthMs = now;
  }
  struct timespec wall;
  ::clock_gettime(CLOCK_REALTIME, &wall);
  const int64_t ageMs = (int64_t(wall.tv_sec) - int64_t(info.st_mtim.tv_sec)) * 1000 +
                        (int64_t(wall.tv_nsec) - int64_t(info.st_mtim.tv_nsec)) / 1000000;
  if (ageMs >= 0 && ageMs < kGrowthWaitMs && (!m_grown || now - ageMs > m_lastGrowthMs)) {
    m_grown = true;
    m_lastGrowthMs = now - ageMs;
  }
}

// A short read is the end of the file to the reader, so a growing file is
// waited for until all of `end` is there, not only until it grows. A seek
// past the end only looks (the reader seeks to where Cues would be, and a
// refused seek costs nothing).
void FileStream::Grow(std::unique_lock<std::mutex>& lock, int64_t end, bool wait) {
  for (;;) {
    LookAgainLocked();
    if (!wait || m_size >= end || !m_grown || IsFailing() || SteadyMs() - m_lastGrowthMs >= kGrowthWaitMs) return;
    // Released while it waits: script may make the stream fail meanwhile.
    m_arrival.wait_for(lock, std::chrono::milliseconds(kGrowthLookMs));
  }
}

bool FileStream::ReadAt(int64_t offset, void* buffer, int32_t size) {
  if (size >= kWindowBytes) return PreadAll(m_fd, offset, buffer, size);
  // With an empty window, 4 bytes at offset 100 fill it from 100 up to 65636 in a large file; a
  // later read of 4 at 65634 crosses that end and refills from 65634.
  if (offset < m_windowStart || offset + size > m_windowStart + m_windowBytes) {
    if (!m_window) m_window.reset(new (std::nothrow) uint8_t[kWindowBytes]);
    if (!m_window) return PreadAll(m_fd, offset, buffer, size);
    int32_t fill = int32_t(std::min<int64_t>(kWindowBytes, m_size - offset));
    // A failed fill may leave the buffer half overwritten, so the window counts as empty until the
    // new bytes are in.
    m_windowBytes = 0;
    if (!PreadAll(m_fd, offset, m_window.get(), fill)) return false;
    m_windowStart = offset;
    m_windowBytes = fill;
  }
  std::memcpy(buffer, m_window.get() + (offset - m_windowStart), size_t(size));
  return true;
}

MemoryStream::~MemoryStream() { KIVFreeWithTracking(m_data); }

bool MemoryStream::Assign(const void* data, int64_t size) {
  if (size < 0 || size > kMaxSize) return false;
  auto* copy = static_cast<uint8_t*>(
      KIVMallocWithTracking(size_t(size), "MemoryStream::m_data", "MemoryStream", __LINE__));
  if (!copy) return false;
  if (size) std::memcpy(copy, data, size_t(size));
  // The old bytes go only once the copy exists, so a failed allocation leaves the stream as it
  // was.
  KIVFreeWithTracking(m_data);
  m_data = copy;
  m_size = size;
  m_name = "<memory>";
  return true;
}

bool MemoryStream::ReadAt(int64_t offset, void* buffer, int32_t size) {
  std::memcpy(buffer, m_data + offset, size_t(size));
  return true;
}

ThrottledStream::~ThrottledStream() {
  if (m_fd >= 0) ::close(m_fd);
}

int ThrottledStream::Open(const char* path, uint64_t bytesPerSecond) {
  int error = OpenRegular(path, &m_fd, &m_size);
  if (error) return error;
  m_name = path;
  m_rate = bytesPerSecond;
  m_since = KivGetTimestamp();
  return 0;
}

int64_t ThrottledStream::ArrivedLocked() {
  int64_t arrived = m_arrivedBase;
  if (!m_stalled) {
    uint64_t now = KivGetTimestamp();
    uint64_t ticks = now > m_since ? now - m_since : 0;
    // The product is taken in 128 bits and capped before narrowing. At 1000 bytes per second and a
    // billion ticks per second, 2.5 billion ticks give 2500 bytes.
    unsigned __int128 bytes = (unsigned __int128)ticks * m_rate / KivGetTimestampFrequency();
    arrived += bytes > (unsigned __int128)m_size ? m_size : int64_t(bytes);
  }
  return std::min(arrived, m_size);
}

bool ThrottledStream::WaitForBytes(std::unique_lock<std::mutex>& lock, int64_t end) {
  // Other threads see this as true only while the reader sleeps, since wait_for gives up the lock
  // and the rest of the loop holds it.
  m_readerWaiting = true;
  bool arrived = false;
  while (!IsFailing()) {
    if (ArrivedLocked() >= end) {
      arrived = true;
      break;
    }
    // Arrival follows the engine clock, which may be the tests' manual one
    // and moves without telling anyone; so the wait re-reads it each
    // millisecond as well as on every stall, resume, delivery or failure.
    m_arrival.wait_for(lock, std::chrono::milliseconds(1));
  }
  m_readerWaiting = false;
  return arrived;
}

bool ThrottledStream::ReadAt(int64_t offset, void* buffer, int32_t size) {
  return PreadAll(m_fd, offset, buffer, size);
}

void ThrottledStream::Stall() {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_stalled) return;
  // Folds what the rate has brought so far into the base, as the rate no longer counts while
  // stalled.
  m_arrivedBase = ArrivedLocked();
  m_stalled = true;
}

void ThrottledStream::Resume() {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!m_stalled) return;
  m_stalled = false;
  // Restarts the count here: the old start would add the stalled time and count again what Stall
  // already put in the base.
  m_since = KivGetTimestamp();
  m_arrival.notify_all();
}

void ThrottledStream::Deliver(int64_t bytes) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_arrivedBase = std::min(m_arrivedBase + std::max<int64_t>(bytes, 0), m_size);
  m_arrival.notify_all();
}

bool ThrottledStream::IsStalled() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_stalled;
}

bool ThrottledStream::IsReaderWaiting() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_readerWaiting;
}

int64_t ThrottledStream::Arrived() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return ArrivedLocked();
}

}  // namespace vellstreams
