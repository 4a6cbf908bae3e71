// A video decoder for one codec: the codec adapter's picture and alpha
// codecs, and the pipeline (VideoDecoder) that runs them. Each adapter
// names its own (VpxDecoder in videoplayer/vpx/, Av1Decoder in
// videoplayer/av1/); threads and ownership as for VideoDecoder.
#pragma once

#include "videoplayer/video/video_decoder.h"

// `Codecs` holds `picture` (a PictureCodec) and `alpha` (an AlphaCodec).
// They sit beside the pipeline, not under it: VideoDecoder starts its
// threads in its constructor, so it must be the complete object they see,
// and the codecs must be built before it and destroyed after it (the decode
// thread closes them as it ends).
template <class Codecs>
class CodecVideoDecoder final : public IVideoDecoder {
 public:
  // As VideoDecoder's constructor.
  CodecVideoDecoder(const VideoMetadata& metadata, EncodedFrameQueue& input,
                    VideoConvertTapForTesting* tap = nullptr)
      : m_pipeline(metadata, input, m_codecs.picture, m_codecs.alpha, Codecs::kNames, tap) {}

  PictureQueue* GetFrameQueue() override { return m_pipeline.GetFrameQueue(); }
  void SetSkipThreshold(MediaTime time) override { m_pipeline.SetSkipThreshold(time); }
  int32_t GetError() override { return m_pipeline.GetError(); }
  VideoDropCounts GetDropCounts() const override { return m_pipeline.GetDropCounts(); }
  void SetConvertOptions(bool dither, bool premultiplied) override {
    m_pipeline.SetConvertOptions(dither, premultiplied);
  }
  void SetPicturesWanted(bool wanted) override { m_pipeline.SetPicturesWanted(wanted); }
  bool GetPictureColour(VideoColour* colour) const override { return m_pipeline.GetPictureColour(colour); }
  // The pipeline itself, for its pool sizes and thread counts (tests and
  // benchmarks). Valid for the decoder's life.
  VideoDecoder& Pipeline() { return m_pipeline; }

 private:
  Codecs m_codecs;  // declared first: see above
  VideoDecoder m_pipeline;
};
