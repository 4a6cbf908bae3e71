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
                                                  int32_t audioTrackIndex, bool looped) {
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

IVideoDecoder* CreateVideoDecoder(const VideoMetadata& metadata, EncodedFrameQueue& queue) {
  Doubles& d = Doubles::Get();
  d.videoDecoderCalls++;
  d.videoDecoderMetadata = &metadata;
  d.videoDecoderInput = &queue;
  if (!d.setup.videoDecoder) return nullptr;
  d.video = KivNew<doubles::DoubleVideoDecoder>("DoubleVideoDecoder", "DoubleFactories", __LINE__, metadata,
                                                queue, d.setup.decoderWorkers);
  if (d.video) d.video->SetError(d.setup.videoDecoderError);
  return d.video;
}

IAudioDecoder* CreateAudioDecoder(const AudioMetadata& metadata, EncodedFrameQueue& queue) {
  Doubles& d = Doubles::Get();
  d.audioDecoderCalls++;
  d.audioDecoderMetadata = &metadata;
  d.audioDecoderInput = &queue;
  if (!d.setup.audioDecoder) return nullptr;
  d.audio = KivNew<doubles::DoubleAudioDecoder>("DoubleAudioDecoder", "DoubleFactories", __LINE__, metadata,
                                                queue, d.setup.decoderWorkers);
  if (d.audio) d.audio->SetError(d.setup.audioDecoderError);
  return d.audio;
}
