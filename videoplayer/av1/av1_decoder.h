// The AV1 video decoder: VpxDecoder's pipeline (decode thread, YUV queue,
// convert thread, picture queue, the same pools, drops, statistics and
// error codes) around two dav1d contexts, one for the pictures and one for
// an alpha plane coded as AV1 in BlockAdditional. Made by CreateVideoDecoder
// for VideoCodecAv1; threads and ownership as for VpxDecoder.
#pragma once

#include "videoplayer/av1/dav1d_codec.h"
#include "videoplayer/vpx/vpx_decoder.h"

// The codecs come first: a base class is built before the next one and
// destroyed after it, so they exist before the decode thread starts and
// after it has been joined (it closes them as it ends).
struct Av1Codecs {
  Dav1dCodec picture;
  Dav1dAlphaCodec alpha;
};

class Av1Decoder final : private Av1Codecs, public VpxDecoder {
 public:
  // As VpxDecoder's constructor; GetError returns 2 when dav1d cannot open.
  Av1Decoder(const VideoMetadata& metadata, EncodedFrameQueue& input,
             VpxConvertTapForTesting* tap = nullptr)
      : VpxDecoder(metadata, input, Av1Codecs::picture, Av1Codecs::alpha, tap) {}
};

// Null when it cannot be allocated. The caller owns it (KivDelete).
IVideoDecoder* CreateAv1Decoder(const VideoMetadata& metadata, EncodedFrameQueue& queue);
