// The video decoders' factory: the one place that knows every codec adapter.
#include "videoplayer/av1/av1_decoder.h"
#include "videoplayer/core/factories.h"
#include "videoplayer/vpx/vpx_video_decoder.h"

IVideoDecoder* CreateVideoDecoder(const VideoMetadata& metadata, EncodedFrameQueue& queue) {
  switch (metadata.codec) {
    case VideoCodecVp8:
    case VideoCodecVp9:
      return CreateVpxDecoder(metadata, queue);
    case VideoCodecAv1:
      return CreateAv1Decoder(metadata, queue);
    default:
      return nullptr;
  }
}
