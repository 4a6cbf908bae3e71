// The AV1 video decoder: two dav1d contexts (dav1d_codec.h), one for the
// pictures and one for an alpha plane coded as AV1 in BlockAdditional, on
// the shared picture pipeline (videoplayer/video/). Made by
// CreateVideoDecoder for VideoCodecAv1; threads and ownership as for
// VideoDecoder. GetError returns 2 when dav1d cannot open.
#pragma once

#include "videoplayer/av1/dav1d_codec.h"
#include "videoplayer/video/codec_video_decoder.h"

struct Av1Codecs {
  static constexpr VideoDecoderNames kNames = VP_VIDEO_DECODER_NAMES(Av1Decoder);
  Dav1dCodec picture;
  Dav1dAlphaCodec alpha;
};

using Av1Decoder = CodecVideoDecoder<Av1Codecs>;

// Null when it cannot be allocated. The caller owns it (KivDelete).
IVideoDecoder* CreateAv1Decoder(const VideoMetadata& metadata, EncodedFrameQueue& queue);
