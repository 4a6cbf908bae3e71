#include "tests/doubles/double_decoders.h"

#include <gtest/gtest.h>

#include "tests/doubles/double_registry.h"

namespace doubles {

namespace {

// The controller closes the parser's queues before it destroys a decoder, so
// a decode thread waiting on its input has been released. If not, say so and
// release it here rather than hang the test.
template <class Frame>
void EndDecodeThread(const char* name, EncodedFrameQueue& input, DoubleOutput<Frame>& output) {
  Doubles::Get().Record(std::string("~") + name);
  if (!input.IsStopped()) {
    ADD_FAILURE() << name << " destroyed while the parser's queues are still open";
    input.Stop();
  }
  output.Queue().Stop();
  output.Join();
}

}  // namespace

DoubleVideoDecoder::DoubleVideoDecoder(const VideoMetadata&, EncodedFrameQueue& input, bool worker)
    : m_input(input) {
  if (worker) m_output.StartWorker(input);
}

DoubleVideoDecoder::~DoubleVideoDecoder() {
  EndDecodeThread("DoubleVideoDecoder", m_input, m_output);
  if (Doubles::Get().video == this) Doubles::Get().video = nullptr;
}

DoubleAudioDecoder::DoubleAudioDecoder(const AudioMetadata&, EncodedFrameQueue& input, bool worker)
    : m_input(input) {
  if (worker) m_output.StartWorker(input);
}

DoubleAudioDecoder::~DoubleAudioDecoder() {
  EndDecodeThread("DoubleAudioDecoder", m_input, m_output);
  if (Doubles::Get().audio == this) Doubles::Get().audio = nullptr;
}

}  // namespace doubles
