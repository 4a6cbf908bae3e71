// Engine streams. Script holds an IVellStream; the module reads the same
// object through its IKivStream side, on its reader thread.
#pragma once

#include <cstdint>

#include "vell/object_model.h"

// The input side of an engine stream. Called from one reader thread at a
// time; a stream's implementation makes it safe against the script thread's
// own calls on the object (stall, resume, failure switches).
class IKivStream {
 public:
  // Bytes read, fewer than `size` only at the end; negative on failure.
  // Blocks until the bytes are available.
  virtual int32_t Read(void* buffer, int32_t size) = 0;
  // Not used by the module; engine streams here are read-only and answer -1.
  virtual int32_t Write(const void* buffer, int32_t size) = 0;
  // whence 0: from the start, 1: from the current position, 2: back from the
  // end. The new position, or negative on failure.
  virtual int32_t Seek(int32_t offset, int32_t whence) = 0;
  virtual int32_t Tell() = 0;
  virtual int32_t GetSize() = 0;

 protected:
  ~IKivStream() = default;
};

inline const Ve::IID IID_IVellStream{"IVellStream"};

// The script-visible side of an engine stream.
struct IVellStream : IRoot {
  // The same object's input side; valid as long as the object lives.
  virtual IKivStream* GetKivStream() = 0;

 protected:
  ~IVellStream() = default;
};
