// The engine's streams: script opens them and hands them to players, whose
// reader threads read them through their IKivStream side.
//
// Threads: the script thread creates, configures (stall, resume, failure)
// and releases a stream; one reader thread at a time calls the IKivStream
// operations. Everything a reader touches is guarded by m_mutex, and a
// reader waiting for bytes that have not "arrived" waits on m_arrival.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "vell/stream.h"

namespace vellstreams {

// Every stream fails while this host switch is on (script: vell.set_stream_failure).
void SetAllStreamsFailing(bool failing);
bool AllStreamsFailing();

class StreamBase : public IVellStream, public IKivStream {
 public:
  IKivStream* GetKivStream() override { return this; }

  int32_t Read(void* buffer, int32_t size) override;
  int32_t Write(const void* buffer, int32_t size) override;
  int32_t Seek(int32_t offset, int32_t whence) override;
  int32_t Tell() override;
  int32_t GetSize() override;

  // While set, Read and Seek fail (return -1); also wakes a waiting reader.
  void SetFailing(bool failing);
  bool IsFailing() const { return m_failing.load() || AllStreamsFailing(); }
  uint64_t BytesDelivered();
  const std::string& Name() const { return m_name; }

  // Streams cannot exceed what IKivStream positions count (signed 32 bits).
  static constexpr int64_t kMaxSize = 0x7fffffff;

 protected:
  StreamBase() = default;
  ~StreamBase() = default;

  // Copies `size` bytes at `offset` (inside the stream); false on an I/O error.
  virtual bool ReadAt(int64_t offset, void* buffer, int32_t size) = 0;
  // Waits, with m_mutex held in `lock`, until the first `end` bytes have
  // arrived; false when the stream fails meanwhile.
  virtual bool WaitForBytes(std::unique_lock<std::mutex>& lock, int64_t end);
  // With m_mutex held in `lock`: a reader wants bytes up to `end`, past
  // m_size; a stream whose size can grow looks again and, when `wait`, may
  // wait for them.
  virtual void Grow(std::unique_lock<std::mutex>&, int64_t, bool) {}

  std::mutex m_mutex;
  std::condition_variable m_arrival;  // wakes a reader: bytes arrived, failure set
  std::string m_name;                 // set before any reader
  int64_t m_size = 0;                 // set before any reader; guarded by m_mutex where it grows (FileStream)
  int64_t m_position = 0;             // guarded by m_mutex
  uint64_t m_delivered = 0;           // guarded by m_mutex
  std::atomic<bool> m_failing{false};
};

// A file on disk, read where it lies. The parser reads element by element,
// a few bytes at a time, so reads smaller than a window are served from a
// copy of the kWindowBytes that follow the first of them: one system call
// per read would cost a player more than the rest of its reading.
//
// A file may still be written while it is played (a recording): a read past
// the size known so far asks the file for its size again, and a file that
// is being written (it grew since it was opened, or was modified within
// kGrowthWait) is waited for at its end, up to kGrowthWait after its last
// growth, looking every kGrowthLook. Any other file ends at once, as it
// always did, with one size query per read at its end and no waiting.
class FileStream : public StreamBase {
 public:
  static const Ve::ClassDescriptor& Descriptor();
  FileStream() = default;
  ~FileStream();
  // 0, or the errno of the failure (EFBIG when the file is too large).
  int Open(const char* path);

 protected:
  bool ReadAt(int64_t offset, void* buffer, int32_t size) override;
  void Grow(std::unique_lock<std::mutex>& lock, int64_t end, bool wait) override;

 private:
  // Longer than a recorder's pause between two clusters (a second at most
  // for the usual writers), short enough that a recording that stopped
  // ends without a noticeable wait.
  static constexpr int kGrowthWaitMs = 2000;
  static constexpr int kGrowthLookMs = 20;
  static constexpr int32_t kWindowBytes = 64 * 1024;
  void LookAgainLocked();
  int m_fd = -1;
  bool m_grown = false;             // under m_mutex: grew since Open, or written to lately
  int64_t m_lastGrowthMs = 0;       // under m_mutex: steady clock of the last growth or write seen
  // Under the stream's lock, as every read is.
  std::unique_ptr<uint8_t[]> m_window;
  int64_t m_windowStart = 0;
  int32_t m_windowBytes = 0;  // 0: nothing held
};

// A copy of script's bytes in tracked memory.
class MemoryStream : public StreamBase {
 public:
  static const Ve::ClassDescriptor& Descriptor();
  MemoryStream() = default;
  ~MemoryStream();
  // False when the copy cannot be allocated.
  bool Assign(const void* data, int64_t size);

 protected:
  bool ReadAt(int64_t offset, void* buffer, int32_t size) override;

 private:
  uint8_t* m_data = nullptr;  // "MemoryStream::m_data"
};

// A file that arrives at `bytesPerSecond` of the engine clock since it was
// opened, like a progressive download: reads block until their bytes are
// in. Script can stall the arrival (and resume it) to make a player
// rebuffer, or hand over bytes at once.
class ThrottledStream : public StreamBase {
 public:
  static const Ve::ClassDescriptor& Descriptor();
  ThrottledStream() = default;
  ~ThrottledStream();
  int Open(const char* path, uint64_t bytesPerSecond);

  void Stall();
  void Resume();
  void Deliver(int64_t bytes);  // that many more bytes arrive now
  bool IsStalled();
  bool IsReaderWaiting();
  int64_t Arrived();

 protected:
  bool ReadAt(int64_t offset, void* buffer, int32_t size) override;
  bool WaitForBytes(std::unique_lock<std::mutex>& lock, int64_t end) override;

 private:
  int64_t ArrivedLocked();

  int m_fd = -1;
  uint64_t m_rate = 0;          // bytes per second; set before any reader
  // Arrival so far = m_arrivedBase + the rate over the time since m_since,
  // while not stalled. All guarded by m_mutex.
  int64_t m_arrivedBase = 0;
  uint64_t m_since = 0;         // engine clock ticks
  bool m_stalled = false;
  bool m_readerWaiting = false;
};

}  // namespace vellstreams
