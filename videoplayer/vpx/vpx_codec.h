// Thin owners of libvpx decoder contexts: the picture decoder and the alpha
// decoder of VpxDecoder (vpx_video_decoder.h), the libvpx adapter of the picture
// pipeline. Decode thread only; nothing here is shared.
#pragma once

#include <cstdint>

#include <vpx/vpx_decoder.h>

#include "videoplayer/core/metadata.h"
#include "videoplayer/video/picture_codec.h"

class VpxFrameBufferPool;

// One libvpx decoder context, VP8 or VP9, configured only with its thread
// count. A context that failed to open refuses every decode, as libvpx
// itself would.
class VpxCodec final : public PictureCodec {
 public:
  VpxCodec() = default;
  ~VpxCodec() { Close(); }
  VpxCodec(const VpxCodec&) = delete;
  VpxCodec& operator=(const VpxCodec&) = delete;

  // VP8 for VideoCodecVp8, VP9 otherwise. Closes what was open first. With
  // `buffers`, a VP9 context decodes into them (VP8 has no such interface
  // and keeps its own); the pool must outlive the context. `threads` above 1
  // lets libvpx decode with that many threads (VP9 by tile columns, VP8 by
  // token partitions).
  bool Accepts(VideoCodec codec) const override {
    return codec == VideoCodecVp8 || codec == VideoCodecVp9;
  }
  bool Open(VideoCodec codec, VpxFrameBufferPool* buffers = nullptr, uint32_t threads = 1) override;
  void Close() override;
  bool IsOpen() const { return m_open; }
  // True when the images of this context lie in the pool given to Open, so
  // that each image's fb_priv is its VpxFrameBuffer.
  bool DecodesIntoPool() const override { return m_decodesIntoPool; }

  // False when libvpx refuses the data. An empty frame is refused here: to
  // libvpx it would mean "flush", not a picture.
  bool Decode(const uint8_t* data, uint32_t size) override;
  // The images of the last decode, starting from a null `*iterator`.
  const vpx_image_t* NextImage(vpx_codec_iter_t* iterator) override;
  // The key-frame flag of `data` read from its own header. The context's
  // stream info would not do: VP9 fills it from the first key frame only and
  // reports that flag for every frame after it.
  bool IsKeyFrame(const uint8_t* data, uint32_t size) const override;

 private:
  vpx_codec_ctx_t m_context{};
  vpx_codec_iface_t* m_interface = nullptr;
  bool m_open = false;
  bool m_decodesIntoPool = false;
};

// The decoder of the alpha plane that travels beside each picture. Its
// codec is settled by the first alpha frame that decodes: the picture's own
// codec first (current encoders code VP9 alpha as VP9), else VP8 (what the
// first alpha-in-WebM files used whatever the picture codec). Until then
// each alpha frame is offered to both, so a damaged first frame decides
// nothing.
class AlphaDecoder final : public AlphaCodec {
 public:
  // libvpx alpha is always copied out of libvpx's own buffers: `buffers` is
  // not used.
  void Start(VideoCodec pictureCodec, VpxFrameBufferPool* buffers = nullptr) override;
  void Close() override;
  bool Decode(const uint8_t* data, uint32_t size) override;
  // The current alpha image, once per decode (libvpx hands an image out
  // once); null when there is none.
  const vpx_image_t* TakeImage() override;

 private:
  VpxCodec& Settled() { return m_useFallback ? m_fallback : m_primary; }

  VpxCodec m_primary;   // the picture's codec
  VpxCodec m_fallback;  // VP8, opened on the first failure of m_primary
  bool m_pictureIsVp8 = false;
  bool m_settled = false;
  bool m_useFallback = false;
};
