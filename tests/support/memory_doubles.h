// The module's input interfaces over plain memory, so that the parser and the
// decoders can run without an engine stream or a demuxer. The module itself
// never creates them; tests and tools do. Neither owns the bytes it views.
#pragma once

#include <atomic>
#include <cstdint>

#include "videoplayer/core/interfaces.h"

// One frame over a caller's buffer; timestamp 0; a null buffer is a marker.
class TestEncodedFrame : public IEncodedFrame {
 public:
  TestEncodedFrame(const uint8_t* data, uint32_t size) : m_data(data), m_size(size) {}

  uint32_t GetDataCount() const override { return 1; }
  MediaTime GetTimestamp() const override { return 0; }
  bool IsFlushMarker() const override { return m_data == nullptr; }
  bool GetData(uint32_t index, const uint8_t** data, uint32_t* size) const override;
  bool GetAdditionalData(const uint8_t**, uint32_t*) const override { return false; }
  bool IsBeforeSeekTarget() const override { return false; }

 private:
  const uint8_t* m_data;
  uint32_t m_size;
};

// A stream over [begin, end). While busy is set every operation waits inside
// the call, which is how tests hold a reader thread in a stream call as if
// the data had not arrived yet. One thread at a time calls the operations;
// SetBusy/ClearBusy may come from any thread.
class TestMemoryStream : public IKivStream {
 public:
  TestMemoryStream(const uint8_t* begin, const uint8_t* end)
      : m_begin(begin), m_end(end), m_current(begin) {}

  int32_t Read(void* buffer, int32_t size) override;
  int32_t Write(const void*, int32_t) override;
  int32_t Seek(int32_t offset, int32_t whence) override;
  int32_t Tell() override;
  int32_t GetSize() override;

  void SetBusy() { m_busy = true; }
  void ClearBusy() { m_busy = false; }
  // While set, Read and Seek fail, as an engine stream whose download cannot
  // reach the position yet refuses it.
  void SetFailing(bool failing) { m_failing = failing; }
  // What GetSize answers from now on, whatever the bytes (a stream that
  // tells a size of its own, such as one still arriving).
  void SetReportedSize(int32_t size) { m_reportedSize = size; }
  // How many times Seek was called, refused or not.
  uint32_t SeekCalls() const { return m_seekCalls.load(); }

 private:
  void WaitWhileBusy() const;

  const uint8_t* const m_begin;
  const uint8_t* const m_end;
  const uint8_t* m_current;  // calling thread only
  std::atomic<bool> m_busy{false};
  std::atomic<bool> m_failing{false};
  std::atomic<uint32_t> m_seekCalls{0};
  std::atomic<int32_t> m_reportedSize{-2};  // -2: the bytes' own size
};
