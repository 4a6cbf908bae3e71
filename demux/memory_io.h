// The demuxer's stream callbacks over bytes already in memory, for tools,
// benchmarks and tests that demux a file they have read whole. Like the
// engine stream it stands in for, it refuses a seek onto its own end.
// The source views the bytes; they must outlive it and the context.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "demux/webm_demux.h"

struct WdmMemorySource {
  const uint8_t* data = nullptr;
  size_t size = 0;
  size_t position = 0;

  wdm_io Io() { return wdm_io{&Read, &Seek, &Tell, this}; }

  static int Read(void* buffer, size_t length, void* user) {
    auto* self = static_cast<WdmMemorySource*>(user);
    const size_t n = std::min(length, self->size - self->position);
    std::memcpy(buffer, self->data + self->position, n);
    self->position += n;
    return n == length ? 1 : 0;
  }
  static int Seek(int64_t offset, int whence, void* user) {
    auto* self = static_cast<WdmMemorySource*>(user);
    if (whence != 0 || offset < 0 || uint64_t(offset) >= self->size) return -1;
    self->position = size_t(offset);
    return 0;
  }
  static int64_t Tell(void* user) { return int64_t(static_cast<WdmMemorySource*>(user)->position); }
};
