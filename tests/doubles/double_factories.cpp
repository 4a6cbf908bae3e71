// The component factories for binaries that link the doubles instead of the
// real components. Each allocates in tracked memory, as the real ones do, so
// allocation failures can be driven by tag or count.
#include "runtime/kiv_memory.h"
#include "tests/doubles/double_decoders.h"
#include "tests/doubles/double_parser.h"
#include "tests/doubles/double_registry.h"
#include "videoplayer/core/factories.h"

using doubles::Doubles;

IVideoContainerParser* CreateVideoContainerParser(IKivStream& stream, uint32_t trackMask,
                                                  int32_t audioTrackIndex, bool looped, bool) {
  Doubles& d = Doubles::Get();
  d.parserCalls++;
  d.stream = &stream;
  d.trackMask = trackMask;
  d.audioTrackIndex = audioTrackIndex;
  d.looped = looped;
  d.parser = KivNew<doubles::DoubleParser>("DoubleParser", "DoubleFactories", __LINE__, d.setup.parser,
                                           trackMask);
  return d.parser;
}

namespace {

// What both decoder factories do: count the call, remember its arguments,
// and make the double when the setup wants one, with the setup's error.
template <class Double, class Metadata>
struct DecoderFactory {
  const char* tag;
  bool wanted;
  int32_t error;
  int& calls;
  const Metadata*& seenMetadata;
  const EncodedFrameQueue*& seenInput;
  Double*& made;

  Double* Create(const Metadata& metadata, EncodedFrameQueue& queue) {
    calls++;
    seenMetadata = &metadata;
    seenInput = &queue;
    if (!wanted) return nullptr;
    made = KivNew<Double>(tag, "DoubleFactories", __LINE__, metadata, queue,
                          Doubles::Get().setup.decoderWorkers);
    if (made) made->SetError(error);
    return made;
  }
};

}  // namespace

IVideoDecoder* CreateVideoDecoder(const VideoMetadata& metadata, EncodedFrameQueue& queue) {
  Doubles& d = Doubles::Get();
  return DecoderFactory<doubles::DoubleVideoDecoder, VideoMetadata>{
      "DoubleVideoDecoder", d.setup.videoDecoder, d.setup.videoDecoderError, d.videoDecoderCalls,
      d.videoDecoderMetadata, d.videoDecoderInput, d.video}.Create(metadata, queue);
}

IAudioDecoder* CreateAudioDecoder(const AudioMetadata& metadata, EncodedFrameQueue& queue) {
  Doubles& d = Doubles::Get();
  return DecoderFactory<doubles::DoubleAudioDecoder, AudioMetadata>{
      "DoubleAudioDecoder", d.setup.audioDecoder, d.setup.audioDecoderError, d.audioDecoderCalls,
      d.audioDecoderMetadata, d.audioDecoderInput, d.audio}.Create(metadata, queue);
}
