/*
 * Serves the demuxer's read, seek and tell calls from one shared cursor, which reads advance and
 * successful seeks replace.
 */
#include "tests/support/wdm_memory_source.h"

#include <algorithm>
#include <cstring>

int WdmMemorySource::Read(void* buffer, size_t length, void* user) {
  auto* self = static_cast<WdmMemorySource*>(user);
  if (self->recordReads) self->reads.emplace_back(static_cast<uint8_t*>(buffer), length);
  // Clamped to what is left: with size 10, position 8 and length 4, two bytes are copied and the
  // result is 0.
  const size_t n = std::min(length, self->size - self->position);
  if (n) std::memcpy(buffer, self->data + self->position, n);
  self->position += n;
  return n == length ? 1 : 0;
}

int WdmMemorySource::Seek(int64_t offset, int whence, void* user) {
  auto* self = static_cast<WdmMemorySource*>(user);
  self->seeks++;
  if (whence != 0 || offset < 0 || offset > INT32_MAX) {
    self->seekOutOfRange = true;
    return -1;
  }
  if (uint64_t(offset) >= self->size) return -1;
  self->position = size_t(offset);
  return 0;
}

int64_t WdmMemorySource::Tell(void* user) {
  return int64_t(static_cast<WdmMemorySource*>(user)->position);
}
