// The VP8/VP9 video decoder: libvpx's picture and alpha contexts
// (vpx_codec.h) on the shared picture pipeline (videoplayer/video/). Made by
// CreateVideoDecoder for VideoCodecVp8 and VideoCodecVp9; threads and
// ownership as for VideoDecoder.
#pragma once

#include "videoplayer/video/codec_video_decoder.h"
#include "videoplayer/vpx/vpx_codec.h"

struct VpxCodecs {
  static constexpr VideoDecoderNames kNames = VP_VIDEO_DECODER_NAMES(VpxDecoder);
  VpxCodec picture;
  AlphaDecoder alpha;
};

using VpxDecoder = CodecVideoDecoder<VpxCodecs>;

// Null when it cannot be allocated. The caller owns it (KivDelete).
IVideoDecoder* CreateVpxDecoder(const VideoMetadata& metadata, EncodedFrameQueue& queue);
