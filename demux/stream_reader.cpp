// The library's Reader over the caller's all-or-nothing read callback.
#include <algorithm>
#include <cstring>

#include "demux/demux_internal.h"
#include "runtime/kiv_host.h"

namespace wdm {

namespace {

// The stream's Seek takes a signed 32-bit offset.
constexpr uint64_t kMaxSeekPosition = 0x7FFFFFFF;
// Short skips are read rather than seeked: the player's stream refuses to
// seek onto its own end, and reading a few bytes is cheaper than a seek.
constexpr size_t kScratchSize = 4096;
// Without a known file end, a block starts at most this large and doubles as
// its bytes arrive: real frames fit at once, and a lying size costs 1 MB.
constexpr uint64_t kFirstChunk = 1 << 20;

}  // namespace

void FreeBuffer(Buffer* buffer) {
  KIVFreeWithTracking(buffer->data);
  buffer->data = nullptr;
  buffer->size = 0;
}

bool StreamReader::Init(const wdm_io& io, int64_t maxOffset) {
  m_io = io;
  m_maxOffset = maxOffset < 0 ? -1 : maxOffset;
  int64_t start = io.tell ? io.tell(io.userdata) : 0;
  if (start < 0) return false;
  m_position = uint64_t(start);
  m_synced = true;
  return true;
}

bool StreamReader::PastEnd(uint64_t position, uint64_t size) const {
  if (m_maxOffset < 0) return false;
  uint64_t end = uint64_t(m_maxOffset);
  return position > end || size > end - position;
}

bool StreamReader::SeekTo(uint64_t position) {
  if (position > kMaxSeekPosition || !m_io.seek) return false;
  if (m_io.seek(int64_t(position), 0, m_io.userdata) != 0) return false;
  m_position = position;
  m_synced = true;
  return true;
}

bool StreamReader::Resync() { return m_synced || SeekTo(m_position); }

bool StreamReader::Peek4(uint64_t position, uint8_t out[4]) {
  uint64_t back = m_position;
  uint64_t got = 0;
  bool ok = SeekTo(position) && Read(4, out, &got).completed_ok();
  ReturnTo(back);
  return ok;
}

void StreamReader::ReturnTo(uint64_t position) {
  m_position = position;
  m_synced = false;
}

webm::Status StreamReader::Read(size_t count, uint8_t* buffer, uint64_t* read) {
  *read = 0;
  if (count == 0) return Ok();
  if (!Resync() || PastEnd(m_position, count)) return webm::Status(webm::Status::kEndOfFile);
  int result = m_io.read(buffer, count, m_io.userdata);
  if (result == 1) {
    m_position += count;
    *read = count;
    return Ok();
  }
  // A short read consumed an unknown part of the request.
  m_synced = false;
  return result == 0 ? webm::Status(webm::Status::kEndOfFile) : MakeStatus(kIoError);
}

webm::Status StreamReader::SkipByReading(uint64_t count, uint64_t* skipped) {
  uint8_t scratch[kScratchSize];
  uint64_t done = 0;
  while (done < count) {
    size_t step = size_t(std::min<uint64_t>(count - done, sizeof scratch));
    uint64_t got = 0;
    webm::Status status = Read(step, scratch, &got);
    if (!status.completed_ok()) {
      *skipped = done;
      return done > 0 ? webm::Status(webm::Status::kOkPartial) : status;
    }
    done += got;
  }
  *skipped = done;
  return Ok();
}

webm::Status StreamReader::Skip(uint64_t count, uint64_t* skipped) {
  *skipped = 0;
  if (m_capture && count == m_captureSize) {
    Buffer* target = m_capture;
    m_capture = nullptr;
    webm::Status status = ReadNewBuffer(this, *this, count, m_captureTag, target);
    if (status.completed_ok()) *skipped = count;
    if (status.code == kNoMemory) m_capture = target;  // the library skips again: capture then
    return status;
  }
  m_capture = nullptr;
  if (count <= kScratchSize) return SkipByReading(count, skipped);
  if (PastEnd(m_position, count)) return webm::Status(webm::Status::kEndOfFile);
  uint64_t target = m_position + count;
  if (target >= m_position && Resync() && SeekTo(target)) {
    *skipped = count;
    return Ok();
  }
  // Out of the stream's seek range, or onto its very end: read instead.
  return SkipByReading(count, skipped);
}

void StreamReader::ArmCapture(Buffer* target, uint64_t size, const char* tag) {
  m_capture = target;
  m_captureSize = size;
  m_captureTag = tag;
}

webm::Status ReadNewBuffer(webm::Reader* reader, const StreamReader& bounds, uint64_t size,
                           const char* tag, Buffer* out) {
  *out = Buffer();
  if (size == 0) return Ok();
  if (bounds.PastEnd(reader->Position(), size)) return MakeStatus(kInvalid);
  if (size > SIZE_MAX / 2) return MakeStatus(kInvalid);  // no memory could ever hold it
  uint64_t capacity = bounds.EndKnown() ? size : std::min(size, kFirstChunk);
  auto* data = static_cast<uint8_t*>(KIVMallocWithTracking(size_t(capacity), tag, "WebMDemux", __LINE__));
  if (!data) return MakeStatus(kNoMemory);
  uint64_t filled = 0;
  while (filled < size) {
    if (filled == capacity) {
      uint64_t grown = std::min(size, capacity * 2);
      auto* bigger = static_cast<uint8_t*>(KIVMallocWithTracking(size_t(grown), tag, "WebMDemux", __LINE__));
      if (!bigger) {
        KIVFreeWithTracking(data);
        return MakeStatus(kNoMemoryLost);  // `filled` bytes are gone from the stream
      }
      std::memcpy(bigger, data, size_t(filled));
      KIVFreeWithTracking(data);
      data = bigger;
      capacity = grown;
    }
    uint64_t got = 0;
    webm::Status status = reader->Read(size_t(capacity - filled), data + filled, &got);
    if (!status.ok() || got == 0) {
      KIVFreeWithTracking(data);
      return status.ok() ? webm::Status(webm::Status::kEndOfFile) : status;
    }
    filled += got;
  }
  out->data = data;
  out->size = size_t(size);
  return Ok();
}

}  // namespace wdm
