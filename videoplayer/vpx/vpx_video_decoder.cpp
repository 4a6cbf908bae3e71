/*
 * Allocates the VP8/VP9 decoder with KivNew and hands it out as an IVideoDecoder pointer.
 */
#include "videoplayer/vpx/vpx_video_decoder.h"

#include "runtime/kiv_memory.h"

IVideoDecoder* CreateVpxDecoder(const VideoMetadata& metadata, EncodedFrameQueue& queue) {
  return KivNew<VpxDecoder>("CreateVideoDecoder/VpxDecoder", "IVideoDecoder", __LINE__, metadata,
                            queue);
}
