/*
 * Keeps codec set-up bytes as deep copies and turns numeric error codes into fixed English text.
 * Copying and assignment both go through Assign, which releases the old block before it allocates
 * the new one. GetMessage passes the first non-zero code to its component's text function.
 */
#include "videoplayer/core/metadata.h"

#include <cstring>

#include "runtime/kiv_host.h"

CodecInitializationData::CodecInitializationData(const CodecInitializationData& other) {
  Assign(other.data, other.size);
}

CodecInitializationData& CodecInitializationData::operator=(const CodecInitializationData& other) {
  // Assign frees the old block first, so assigning a record to itself would copy from released
  // memory.
  if (this != &other) Assign(other.data, other.size);
  return *this;
}

CodecInitializationData::~CodecInitializationData() { Clear(); }

bool CodecInitializationData::Assign(const uint8_t* bytes, uint32_t count) {
  Clear();
  // No bytes is a valid, empty result; only a failed allocation returns false.
  if (!bytes || count == 0) return true;
  auto* copy = static_cast<uint8_t*>(
      KIVMallocWithTracking(count, "CodecInitializationData/data", "Metadata", __LINE__));
  if (!copy) return false;
  std::memcpy(copy, bytes, count);
  data = copy;
  size = count;
  return true;
}

void CodecInitializationData::Clear() {
  KIVFreeWithTracking(data);
  // Nulling here keeps a later Clear, such as the destructor's, from freeing the block twice.
  data = nullptr;
  size = 0;
}

const char* ParserErrorText(int32_t code) {
  switch (code) {
    case ParserErrorNone: return "";
    case ParserErrorInvalidStream: return "video stream is invalid (could not read metadata)";
    case ParserErrorCorruptStream: return "video stream is corrupt";
    case ParserErrorTruncated: return "the file ends early (truncated)";
    default: return "unexpected error";
  }
}

const char* AudioDecoderErrorText(int32_t code) {
  switch (code) {
    case AudioDecoderErrorNone: return "";
    case AudioDecoderErrorUnsupported: return "audio codec is not supported";
    default: return "unexpected error";
  }
}

const char* VideoDecoderErrorText(int32_t code) {
  switch (code) {
    case VideoDecoderErrorNone: return "";
    case VideoDecoderErrorUnsupported: return "video codec is not supported";
    default: return "unexpected error";
  }
}

// With parserError 2 and videoDecoderError 1, and no message, the answer is "video stream is
// corrupt".
const char* PlaybackErrors::GetMessage() const {
  if (message) return message;
  if (parserError != 0) return ParserErrorText(parserError);
  if (audioDecoderError != 0) return AudioDecoderErrorText(audioDecoderError);
  if (videoDecoderError != 0) return VideoDecoderErrorText(videoDecoderError);
  return "";
}
