// libdav1d behind the decode thread's codec interface, so that AV1 pictures
// take the same pipeline as VP8/VP9 (VideoDecoder: late drops, pools, the
// YUV queue, the convert thread). Decode thread only; nothing here is shared,
// except the frame buffer pool, which has its own lock.
//
// Pictures are decoded into the decoder's VpxFrameBufferPool through a
// Dav1dPicAllocator: each picture's buffer is a pool buffer that dav1d holds
// until its release callback (the picture and its references are gone) and
// that a YuvFrame may borrow meanwhile, exactly as libvpx's VP9 buffers, so
// a picture reaches the convert thread without a copy. Each picture is
// described to the pipeline as a vpx_image_t view of dav1d's planes; 10- and
// 12-bit pictures are described as high bit depth and monochrome ones
// without chroma planes, which the pipeline refuses (unsupported).
#pragma once

#include <cstddef>
#include <cstdint>

#include <dav1d/dav1d.h>

#include "videoplayer/video/picture_codec.h"

// How many threads dav1d may use for one player, and how many frames it may
// have in flight. One each by default: sixteen players then decode on their
// sixteen decode threads and no more, and each packet gives its picture at
// once. The only place a thread budget needs to change. A frame delay above
// 1 hands pictures out blocks later than their own; the decode thread stamps
// each picture with the block it came out of, so raising it needs the
// timestamps carried through dav1d (Dav1dDataProps) first.
struct Dav1dThreading {
  int threads = 1;
  int frameDelay = 1;
};

class Dav1dCodec final : public PictureCodec {
 public:
  explicit Dav1dCodec(Dav1dThreading threading = Dav1dThreading()) : m_threading(threading) {}
  ~Dav1dCodec() { Close(); }
  Dav1dCodec(const Dav1dCodec&) = delete;
  Dav1dCodec& operator=(const Dav1dCodec&) = delete;

  // False for a codec other than AV1 or when dav1d cannot open. Without
  // `buffers` dav1d keeps its own pictures. dav1d runs the larger of
  // `threads` (the budget's) and the threading's own count.
  bool Accepts(VideoCodec codec) const override { return codec == VideoCodecAv1; }
  bool Open(VideoCodec codec, VpxFrameBufferPool* buffers, uint32_t threads = 1) override;
  void Close() override;
  bool DecodesIntoPool() const override { return m_context && m_buffers; }
  // One temporal unit (a WebM block's frame). False when dav1d reports an
  // error on it; the pictures it gave before the error are still handed out.
  bool Decode(const uint8_t* data, uint32_t size) override;
  const vpx_image_t* NextImage(vpx_codec_iter_t* iterator) override;
  // Whether a picture of the last decode is a key frame (dav1d has parsed
  // the data; nothing is read again).
  bool IsKeyFrame(const uint8_t* data, uint32_t size) const override;

 private:
  bool TakePictures(uint32_t* taken);
  void ReleasePictures();

  // A temporal unit gives one picture; a few more are kept should a stream
  // show several, and any beyond are released unseen.
  static constexpr uint32_t kMaxPictures = 4;

  const Dav1dThreading m_threading;
  int m_threads = 1;  // what the open context runs
  Dav1dContext* m_context = nullptr;
  VpxFrameBufferPool* m_buffers = nullptr;
  Dav1dPicture m_pictures[kMaxPictures] = {};  // our references, until the next decode
  vpx_image_t m_images[kMaxPictures] = {};     // views of m_pictures
  uint32_t m_count = 0;
  bool m_keyFrame = false;
};

// The decoder of an alpha plane coded as a second AV1 stream in each
// block's BlockAdditional: its own dav1d context over the same pool. Alpha
// images are copied into the picture's YuvFrame, never borrowed.
class Dav1dAlphaCodec final : public AlphaCodec {
 public:
  void Start(VideoCodec pictureCodec, VpxFrameBufferPool* buffers) override;
  void Close() override { m_codec.Close(); }
  bool Decode(const uint8_t* data, uint32_t size) override;
  const vpx_image_t* TakeImage() override;

 private:
  Dav1dCodec m_codec;
  bool m_taken = true;
};
