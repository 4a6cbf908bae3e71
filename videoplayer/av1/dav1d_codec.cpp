#include "videoplayer/av1/dav1d_codec.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "videoplayer/core/decode_threads.h"
#include "videoplayer/video/frame_buffers.h"
#include "videoplayer/video/yuv_frame.h"

namespace {

// The largest picture of AV1's highest level (6.3: 8192 x 4352). dav1d
// refuses larger frames before it allocates anything for them, so a
// hostile header cannot ask for gigabytes.
constexpr unsigned kFrameSizeLimit = 8192u * 4352u;

// dav1d's own padding rule for its picture buffers: rows and columns
// rounded up to 128, a stride that is a multiple of 1024 widened by one
// alignment unit (such strides map the rows of a superblock onto the same
// cache sets), every plane aligned, and the whole area padded.
struct PictureLayout {
  ptrdiff_t yStride = 0;
  ptrdiff_t uvStride = 0;
  size_t ySize = 0;
  size_t uvSize = 0;
};

PictureLayout LayoutOf(const Dav1dPictureParameters& p) {
  const size_t alignedW = (size_t(p.w) + 127) & ~size_t(127);
  const size_t alignedH = (size_t(p.h) + 127) & ~size_t(127);
  const bool hasChroma = p.layout != DAV1D_PIXEL_LAYOUT_I400;
  const int ssHor = p.layout != DAV1D_PIXEL_LAYOUT_I444 ? 1 : 0;
  const int ssVer = p.layout == DAV1D_PIXEL_LAYOUT_I420 ? 1 : 0;
  PictureLayout out;
  out.yStride = ptrdiff_t(alignedW << (p.bpc > 8 ? 1 : 0));
  out.uvStride = hasChroma ? out.yStride >> ssHor : 0;
  if ((out.yStride & 1023) == 0) out.yStride += DAV1D_PICTURE_ALIGNMENT;
  if (hasChroma && (out.uvStride & 1023) == 0) out.uvStride += DAV1D_PICTURE_ALIGNMENT;
  out.ySize = size_t(out.yStride) * alignedH;
  out.uvSize = size_t(out.uvStride) * (alignedH >> ssVer);
  return out;
}

int AllocPicture(Dav1dPicture* picture, void* cookie) {
  const Dav1dPictureParameters& p = picture->p;
  if (p.w <= 0 || p.h <= 0 || uint32_t(p.w) > kMaxPictureSide || uint32_t(p.h) > kMaxPictureSide) {
    return DAV1D_ERR(EINVAL);
  }
  const PictureLayout layout = LayoutOf(p);
  // The area itself, its padding, and room to align its start.
  const size_t bytes = layout.ySize + 2 * layout.uvSize + 2 * DAV1D_PICTURE_ALIGNMENT;
  vpx_codec_frame_buffer_t fb{};
  if (VpxFrameBufferPool::Get(cookie, bytes, &fb) != 0) return DAV1D_ERR(ENOMEM);
  const uintptr_t start = reinterpret_cast<uintptr_t>(fb.data);
  const uintptr_t aligned = (start + DAV1D_PICTURE_ALIGNMENT - 1) & ~uintptr_t(DAV1D_PICTURE_ALIGNMENT - 1);
  uint8_t* base = fb.data + (aligned - start);
  picture->data[0] = base;
  picture->data[1] = layout.uvSize ? base + layout.ySize : nullptr;
  picture->data[2] = layout.uvSize ? base + layout.ySize + layout.uvSize : nullptr;
  picture->stride[0] = layout.yStride;
  picture->stride[1] = layout.uvStride;
  picture->allocator_data = fb.priv;
  return 0;
}

void ReleasePicture(Dav1dPicture* picture, void* cookie) {
  vpx_codec_frame_buffer_t fb{};
  fb.priv = picture->allocator_data;
  VpxFrameBufferPool::Release(cookie, &fb);
}

// The packet belongs to the encoded frame, which outlives the decode; with
// one thread and one frame in flight dav1d has let go of it when the decode
// returns (frame threads get a copy instead).
void KeepPacket(const uint8_t*, void*) {}

bool FitsInt(ptrdiff_t stride) { return stride >= 0 && stride <= std::numeric_limits<int>::max(); }

// The pipeline's view of a picture. Chroma shifts follow the layout; a
// monochrome picture has no chroma planes, which the pipeline refuses.
void DescribePicture(const Dav1dPicture& picture, bool inPool, vpx_image_t* image) {
  *image = vpx_image_t{};
  const Dav1dPictureParameters& p = picture.p;
  switch (p.layout) {
    case DAV1D_PIXEL_LAYOUT_I420: image->fmt = VPX_IMG_FMT_I420; image->x_chroma_shift = image->y_chroma_shift = 1; break;
    case DAV1D_PIXEL_LAYOUT_I422: image->fmt = VPX_IMG_FMT_I422; image->x_chroma_shift = 1; break;
    case DAV1D_PIXEL_LAYOUT_I444: image->fmt = VPX_IMG_FMT_I444; break;
    default: image->fmt = VPX_IMG_FMT_NONE; image->x_chroma_shift = image->y_chroma_shift = 1; break;
  }
  image->bit_depth = unsigned(p.bpc);
  if (p.bpc > 8) image->fmt = vpx_img_fmt_t(image->fmt | VPX_IMG_FMT_HIGHBITDEPTH);
  image->w = image->d_w = unsigned(p.w);
  image->h = image->d_h = unsigned(p.h);
  if (!FitsInt(picture.stride[0]) || !FitsInt(picture.stride[1])) return;  // no planes: refused
  const bool hasChroma = p.layout != DAV1D_PIXEL_LAYOUT_I400;
  image->planes[VPX_PLANE_Y] = static_cast<unsigned char*>(picture.data[0]);
  image->stride[VPX_PLANE_Y] = int(picture.stride[0]);
  if (hasChroma) {
    image->planes[VPX_PLANE_U] = static_cast<unsigned char*>(picture.data[1]);
    image->planes[VPX_PLANE_V] = static_cast<unsigned char*>(picture.data[2]);
    image->stride[VPX_PLANE_U] = image->stride[VPX_PLANE_V] = int(picture.stride[1]);
  }
  image->fb_priv = inPool ? picture.allocator_data : nullptr;
}

}  // namespace

bool Dav1dCodec::Open(VideoCodec codec, VpxFrameBufferPool* buffers, uint32_t threads) {
  Close();
  if (codec != VideoCodecAv1) return false;
  Dav1dSettings settings;
  dav1d_default_settings(&settings);
  m_threads = std::max(m_threading.threads, int(std::min<uint32_t>(threads, kMostDecodeThreads)));
  settings.n_threads = m_threads;
  settings.max_frame_delay = m_threading.frameDelay;
  settings.frame_size_limit = kFrameSizeLimit;
  // Only the highest spatial layer of a scalable stream: one picture a
  // temporal unit.
  settings.all_layers = 0;
  // Damaged input is reported through the error codes, not on stderr.
  settings.logger.callback = nullptr;
  if (buffers) {
    settings.allocator.cookie = buffers;
    settings.allocator.alloc_picture_callback = &AllocPicture;
    settings.allocator.release_picture_callback = &ReleasePicture;
  }
  if (dav1d_open(&m_context, &settings) != 0) {
    m_context = nullptr;
    return false;
  }
  m_buffers = buffers;
  return true;
}

void Dav1dCodec::Close() {
  ReleasePictures();
  if (m_context) dav1d_close(&m_context);
  m_context = nullptr;
  m_buffers = nullptr;
}

void Dav1dCodec::ReleasePictures() {
  for (uint32_t i = 0; i < m_count; ++i) dav1d_picture_unref(&m_pictures[i]);
  m_count = 0;
  m_keyFrame = false;
}

bool Dav1dCodec::Decode(const uint8_t* data, uint32_t size) {
  ReleasePictures();
  if (!m_context || !data || size == 0) return false;
  Dav1dData input{};
  if (m_threads == 1 && m_threading.frameDelay == 1) {
    if (dav1d_data_wrap(&input, data, size, &KeepPacket, nullptr) != 0) return false;
  } else {
    // Frame threads may still read the unit after the decode returns, when
    // the encoded frame is gone: they get a copy of their own.
    uint8_t* copy = dav1d_data_create(&input, size);
    if (!copy) return false;
    std::memcpy(copy, data, size);
  }
  bool ok = true;
  // dav1d takes the unit in one or more calls, asking (EAGAIN) for the
  // pictures it made to be taken out in between.
  while (ok && input.sz > 0) {
    const int sent = dav1d_send_data(m_context, &input);
    if (sent < 0 && sent != DAV1D_ERR(EAGAIN)) ok = false;
    uint32_t taken = 0;
    if (!TakePictures(&taken)) ok = false;
    // Asked for room but gave nothing: dav1d would ask forever.
    if (sent == DAV1D_ERR(EAGAIN) && taken == 0) ok = false;
  }
  if (input.sz > 0) dav1d_data_unref(&input);
  // After an error (a picture buffer it could not have among them) dav1d
  // may refuse even the next key frame; it starts clean from there once its
  // state is dropped. The pictures already taken stay ours.
  if (!ok) dav1d_flush(m_context);
  // Every temporal unit shows one picture; one that shows none (units of
  // unknown OBUs, inter frames without their key frame) did not decode.
  return ok && m_count > 0;
}

// Every picture dav1d has ready, counted in `*taken`; false on a decoding
// error.
bool Dav1dCodec::TakePictures(uint32_t* taken) {
  for (;;) {
    Dav1dPicture picture{};
    const int got = dav1d_get_picture(m_context, &picture);
    if (got == DAV1D_ERR(EAGAIN)) return true;
    if (got < 0) return false;
    ++*taken;
    if (m_count == kMaxPictures) {
      dav1d_picture_unref(&picture);
      continue;
    }
    if (picture.frame_hdr && picture.frame_hdr->frame_type == DAV1D_FRAME_TYPE_KEY) m_keyFrame = true;
    m_pictures[m_count] = picture;
    DescribePicture(m_pictures[m_count], m_buffers != nullptr, &m_images[m_count]);
    ++m_count;
  }
}

const vpx_image_t* Dav1dCodec::NextImage(vpx_codec_iter_t* iterator) {
  const uintptr_t next = reinterpret_cast<uintptr_t>(*iterator);
  if (next >= m_count) return nullptr;
  *iterator = reinterpret_cast<vpx_codec_iter_t>(next + 1);
  return &m_images[next];
}

bool Dav1dCodec::IsKeyFrame(const uint8_t*, uint32_t) const { return m_keyFrame; }

void Dav1dAlphaCodec::Start(VideoCodec pictureCodec, VpxFrameBufferPool* buffers) {
  m_codec.Open(pictureCodec, buffers, 1);
  m_taken = true;
}

bool Dav1dAlphaCodec::Decode(const uint8_t* data, uint32_t size) {
  const bool ok = m_codec.Decode(data, size);
  m_taken = false;
  return ok;
}

const vpx_image_t* Dav1dAlphaCodec::TakeImage() {
  if (m_taken) return nullptr;
  m_taken = true;
  vpx_codec_iter_t iterator = nullptr;
  return m_codec.NextImage(&iterator);
}
