// The AV1 video decoder: VpxDecoder's pipeline (decode thread, YUV queue,
// convert thread, picture queue, the same pools, drops, statistics and
// error codes) around two dav1d contexts, one for the pictures and one for
// an alpha plane coded as AV1 in BlockAdditional. Made by CreateVideoDecoder
// for VideoCodecAv1; threads and ownership as for VpxDecoder.
#pragma once

#include "videoplayer/av1/dav1d_codec.h"
#include "videoplayer/vpx/vpx_decoder.h"

// The codecs sit beside the pipeline, not under it: VpxDecoder starts its
// threads in its constructor, so it must be the complete object they see
// (a class derived from it would still be under construction then).
struct Av1Codecs {
  Dav1dCodec picture;
  Dav1dAlphaCodec alpha;
};

class Av1Decoder final : public IVideoDecoder {
 public:
  // As VpxDecoder's constructor; GetError returns 2 when dav1d cannot open.
  Av1Decoder(const VideoMetadata& metadata, EncodedFrameQueue& input,
             VpxConvertTapForTesting* tap = nullptr)
      : m_pipeline(metadata, input, m_codecs.picture, m_codecs.alpha, tap) {}

  PictureQueue* GetFrameQueue() override { return m_pipeline.GetFrameQueue(); }
  void SetSkipThreshold(MediaTime time) override { m_pipeline.SetSkipThreshold(time); }
  int32_t GetError() override { return m_pipeline.GetError(); }
  // The pipeline itself, for its drop counts and pool sizes (tests and
  // benchmarks). Valid for the decoder's life.
  VpxDecoder& Pipeline() { return m_pipeline; }

 private:
  // Declared first: built before the pipeline's threads start, destroyed
  // after they are joined (the decode thread closes the codecs as it ends).
  Av1Codecs m_codecs;
  VpxDecoder m_pipeline;
};

// Null when it cannot be allocated. The caller owns it (KivDelete).
IVideoDecoder* CreateAv1Decoder(const VideoMetadata& metadata, EncodedFrameQueue& queue);
