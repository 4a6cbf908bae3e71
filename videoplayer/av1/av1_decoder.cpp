/*
 * Allocates the AV1 decoder with KivNew and hands it out as an IVideoDecoder pointer.
 */
#include "videoplayer/av1/av1_decoder.h"

#include "runtime/kiv_memory.h"

IVideoDecoder* CreateAv1Decoder(const VideoMetadata& metadata, EncodedFrameQueue& queue) {
  return KivNew<Av1Decoder>("CreateVideoDecoder/Av1Decoder", "IVideoDecoder", __LINE__, metadata,
                            queue);
}
