// What VideoDecoder's decode thread asks of the codec that makes its
// pictures: the libvpx contexts (videoplayer/vpx/) or dav1d's
// (videoplayer/av1/). Every codec describes its pictures as vpx_image_t
// views, the one picture description the pipeline knows, so that the late
// drops, the pools, the YUV queue and the convert thread serve every codec
// alike. Decode thread only, but for Accepts (the constructor's thread).
#pragma once

#include <cstdint>

#include <vpx/vpx_decoder.h>

#include "videoplayer/core/metadata.h"

class VpxFrameBufferPool;

class PictureCodec {
 public:
  // Whether this codec decodes tracks of `codec`; the pipeline starts no
  // thread for one it refuses.
  virtual bool Accepts(VideoCodec codec) const = 0;
  // Opens for `codec`; with `buffers`, pictures are decoded into them where
  // the codec can (DecodesIntoPool), and the pool outlives the context.
  // `threads` (at least 1) is what the decode-thread budget gave the stream.
  virtual bool Open(VideoCodec codec, VpxFrameBufferPool* buffers, uint32_t threads) = 0;
  virtual void Close() = 0;
  // True when each image's fb_priv is the VpxFrameBuffer its planes lie in.
  virtual bool DecodesIntoPool() const = 0;
  // False when the data does not decode.
  virtual bool Decode(const uint8_t* data, uint32_t size) = 0;
  // The images of the last decode, starting from a null `*iterator`; valid
  // until the next Decode or Close.
  virtual const vpx_image_t* NextImage(vpx_codec_iter_t* iterator) = 0;
  // Whether `data`, just decoded, is a key frame.
  virtual bool IsKeyFrame(const uint8_t* data, uint32_t size) const = 0;

 protected:
  ~PictureCodec() = default;
};

// The decoder of the alpha plane carried beside each picture.
class AlphaCodec {
 public:
  // Called once, at the first block that carries alpha; `buffers` as for
  // PictureCodec::Open (alpha images are copied, never borrowed).
  virtual void Start(VideoCodec pictureCodec, VpxFrameBufferPool* buffers) = 0;
  virtual void Close() = 0;
  virtual bool Decode(const uint8_t* data, uint32_t size) = 0;
  // The current alpha image, once per decode; null when there is none.
  virtual const vpx_image_t* TakeImage() = 0;

 protected:
  ~AlphaCodec() = default;
};
