// FileObjectStream: an engine stream over a script file object (an open
// file, io.BytesIO, a zipfile member: anything with read, and with seek and
// tell to be seekable), so that assets in archives play without a copy.
//
// Threads: made and released on the script thread; one reader thread at a
// time calls the IKivStream operations, each of which takes the interpreter
// (PyGILState) for its one call into the object and lets it go before it
// returns, so a reader holds the interpreter no longer than a read. The
// script thread may use the object meanwhile; the interpreter orders them.
// A reader never waits for the interpreter while holding a lock of its own.
//
// Not seekable (seekable() is false, or the object has no seek/tell): the
// stream counts its own position, and a seek anywhere but there fails, so the
// file plays forward only.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstdint>

#include "vell/stream.h"

namespace vellstreams {

class FileObjectStream : public IVellStream, public IKivStream {
 public:
  static const Ve::ClassDescriptor& Descriptor();
  FileObjectStream() = default;
  ~FileObjectStream();

  // Script thread. Keeps a reference to `file`; false with a Python error set
  // when it has no read method or the stream was given one already.
  bool Attach(PyObject* file);
  bool IsSeekable() const { return m_seekable; }
  uint64_t BytesDelivered() const { return m_delivered.load(); }

  IKivStream* GetKivStream() override { return this; }
  int32_t Read(void* buffer, int32_t size) override;
  int32_t Write(const void* buffer, int32_t size) override;
  int32_t Seek(int32_t offset, int32_t whence) override;
  int32_t Tell() override;
  int32_t GetSize() override;  // -1 when not seekable

 private:
  // With the interpreter held: what the object's method raised goes to the
  // engine log (once per stream) and is cleared.
  void TellFailure(const char* what);
  int32_t ReadLocked(char* out, int32_t size);

  PyObject* m_file = nullptr;  // counted; set before any reader
  bool m_seekable = false;     // set before any reader
  // The reader's own count of the position (the only one when not seekable).
  int64_t m_position = 0;      // reader thread
  std::atomic<uint64_t> m_delivered{0};
  bool m_told = false;         // with the interpreter held
};

}  // namespace vellstreams
