/*
 * Adapts an engine stream to the demuxer's C callbacks, which get the stream back through
 * userdata; the only state is the stream's own position, so records made over one stream share it.
 */
#include "videoplayer/webm/webm_stream_io.h"

#include <algorithm>
#include <cstdint>

namespace {

// IKivStream counts bytes in 32 bits; larger requests go in pieces.
constexpr size_t kMaxReadChunk = size_t(1) << 30;

int ReadStream(void* buffer, size_t length, void* userdata) {
  auto* stream = static_cast<IKivStream*>(userdata);
  auto* bytes = static_cast<uint8_t*>(buffer);
  while (length > 0) {
    // A 2.5 GiB request becomes reads of 1, 1 and 0.5 GiB.
    int32_t chunk = int32_t(std::min(length, kMaxReadChunk));
    int32_t got = stream->Read(bytes, chunk);
    if (got < 0) return -1;
    // Bytes already taken stay consumed; the position is not put back.
    if (got != chunk) return 0;
    bytes += got;
    length -= size_t(got);
  }
  return 1;
}

int SeekStream(int64_t offset, int whence, void* userdata) {
  // Tested before the narrowing cast, which would turn 4294967312 into 16.
  if (offset < INT32_MIN || offset > INT32_MAX) return -1;
  auto* stream = static_cast<IKivStream*>(userdata);
  return stream->Seek(int32_t(offset), whence) < 0 ? -1 : 0;
}

int64_t TellStream(void* userdata) {
  return int64_t(static_cast<IKivStream*>(userdata)->Tell());
}

}  // namespace

wdm_io MakeWebMStreamIo(IKivStream* stream) {
  wdm_io io;
  io.read = &ReadStream;
  io.seek = &SeekStream;
  io.tell = &TellStream;
  io.userdata = stream;
  return io;
}
