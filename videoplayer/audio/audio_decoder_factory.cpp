// The audio decoders' factory: the one place that knows every codec adapter.
#include "videoplayer/core/factories.h"
#include "videoplayer/opus/opus_decoder.h"
#include "videoplayer/vorbis/vorbis_decoder.h"

IAudioDecoder* CreateAudioDecoder(const AudioMetadata& metadata, EncodedFrameQueue& queue) {
  switch (metadata.codec) {
    case AudioCodecVorbis:
      return CreateVorbisDecoder(metadata, queue);
    case AudioCodecOpus:
      return CreateOpusAudioDecoder(metadata, queue);
    default:
      return nullptr;
  }
}
