#include "videoplayer/vpx/vpx_codec.h"

#include <vpx/vp8dx.h>

#include "videoplayer/video/frame_buffers.h"
#include "videoplayer/video/yuv_frame.h"

namespace {

vpx_codec_iface_t* InterfaceOf(VideoCodec codec) {
  return codec == VideoCodecVp8 ? vpx_codec_vp8_dx() : vpx_codec_vp9_dx();
}

}  // namespace

bool VpxCodec::Open(VideoCodec codec, VpxFrameBufferPool* buffers, uint32_t threads) {
  Close();
  m_interface = InterfaceOf(codec);
  vpx_codec_dec_cfg_t config{};
  config.threads = threads;
  m_open = vpx_codec_dec_init(&m_context, m_interface, threads > 1 ? &config : nullptr, 0) ==
           VPX_CODEC_OK;
  // Threads split a VP9 picture by tile columns (and share the loop
  // filter), not by rows: row-based threading keeps per-row state for the
  // whole picture, which measured +100 MiB at 4K and +400 MiB at 8K, for no
  // fewer dropped pictures on files with tile columns (what encoders make at
  // these sizes).
  if (m_open && buffers && codec != VideoCodecVp8) {
    m_decodesIntoPool = vpx_codec_set_frame_buffer_functions(&m_context, &VpxFrameBufferPool::Get,
                                                             &VpxFrameBufferPool::Release,
                                                             buffers) == VPX_CODEC_OK;
  }
  return m_open;
}

void VpxCodec::Close() {
  if (m_open) vpx_codec_destroy(&m_context);
  m_open = false;
  m_decodesIntoPool = false;
}

bool VpxCodec::Decode(const uint8_t* data, uint32_t size) {
  if (!m_open || !data || size == 0) return false;
  // A key frame declares its size: one too large to show is refused before
  // libvpx allocates for it.
  vpx_codec_stream_info_t info{};
  info.sz = sizeof info;
  if (vpx_codec_peek_stream_info(m_interface, data, size, &info) == VPX_CODEC_OK && info.is_kf &&
      uint64_t{info.w} * info.h > kMaxPicturePixels) {
    return false;
  }
  return vpx_codec_decode(&m_context, data, size, nullptr, 0) == VPX_CODEC_OK;
}

const vpx_image_t* VpxCodec::NextImage(vpx_codec_iter_t* iterator) {
  if (!m_open) return nullptr;
  return vpx_codec_get_frame(&m_context, iterator);
}

bool VpxCodec::IsKeyFrame(const uint8_t* data, uint32_t size) const {
  if (!m_interface || !data || size == 0) return false;
  vpx_codec_stream_info_t info{};
  info.sz = sizeof info;
  // A non-key VP8 frame makes the peek fail; is_kf is still set (to 0).
  vpx_codec_peek_stream_info(m_interface, data, size, &info);
  return info.is_kf != 0;
}

void AlphaDecoder::Start(VideoCodec pictureCodec, VpxFrameBufferPool*) {
  m_pictureIsVp8 = pictureCodec == VideoCodecVp8;
  m_settled = m_pictureIsVp8;  // nothing to fall back to
  m_useFallback = false;
  m_fallback.Close();
  m_primary.Open(pictureCodec);
}

void AlphaDecoder::Close() {
  m_primary.Close();
  m_fallback.Close();
}

bool AlphaDecoder::Decode(const uint8_t* data, uint32_t size) {
  if (m_settled) return Settled().Decode(data, size);
  if (m_primary.Decode(data, size)) {
    m_settled = true;
    m_fallback.Close();
    return true;
  }
  if (!m_fallback.IsOpen()) m_fallback.Open(VideoCodecVp8);
  if (m_fallback.Decode(data, size)) {
    m_settled = true;
    m_useFallback = true;
    m_primary.Close();
    return true;
  }
  return false;
}

const vpx_image_t* AlphaDecoder::TakeImage() {
  vpx_codec_iter_t iterator = nullptr;
  return Settled().NextImage(&iterator);
}
