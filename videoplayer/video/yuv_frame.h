// The planar picture that the video decode thread hands to its convert
// thread, and the copy out of a codec's image into it.
//
// A YuvFrame is one tracked block ("VpxDecoder::YuvFrame", or its codec's
// decoder's name): this header, then either the planes Y, U, V and (optionally) A, each without gaps between
// rows (a copied picture), or nothing, its Y, U and V pointing into a frame
// buffer it borrows from the decoder's VpxFrameBufferPool (a VP9 or AV1
// picture without alpha, which is never copied). It belongs to whoever holds
// it (the decode thread while it fills it, the YUV queue, the convert thread)
// and goes back to the VideoDecoder's pool when released, giving back the
// buffer it borrowed. A frame of width 0 is a flush marker and carries no
// planes.
#pragma once

#include <cstddef>
#include <cstdint>

#include <vpx/vpx_image.h>

#include "videoplayer/convert/convert.h"
#include "videoplayer/core/media_time.h"

struct VpxFrameBuffer;

struct YuvFrame {
  uint8_t* y;  // height rows of width bytes, yStride apart
  uint8_t* u;  // Cb: ChromaHeight() rows of ChromaWidth() bytes, uStride apart
  uint8_t* v;  // Cr: the same size as u, vStride apart
  uint8_t* a;  // height rows of width bytes (no gaps), or null when the frame has no alpha
  uint32_t yStride;
  uint32_t uStride;
  uint32_t vStride;
  VpxFrameBuffer* borrowed;  // the libvpx buffer the planes lie in; null for a copied picture
  uint32_t width;
  uint32_t height;
  MediaTime timestamp;
  // 1 where the chroma planes are halved in that direction: 4:2:0 is (1, 1),
  // 4:2:2 (1, 0), 4:4:0 (0, 1), 4:4:4 (0, 0).
  uint32_t chromaShiftX;
  uint32_t chromaShiftY;

  // An odd last column or row keeps a chroma sample of its own, as libvpx
  // stores it, so nothing of the picture is cut off.
  uint32_t ChromaWidth() const { return (width + chromaShiftX) >> chromaShiftX; }
  uint32_t ChromaHeight() const { return (height + chromaShiftY) >> chromaShiftY; }
  bool IsFlushMarker() const { return width == 0; }
};

// The size and layout a picture needs; what the pool matches frames on.
struct YuvShape {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t chromaShiftX = 0;
  uint32_t chromaShiftY = 0;
  bool hasAlpha = false;

  bool operator==(const YuvShape& other) const {
    return width == other.width && height == other.height &&
           chromaShiftX == other.chromaShiftX && chromaShiftY == other.chromaShiftY &&
           hasAlpha == other.hasAlpha;
  }
};

// Largest picture side the decoder hands on. VP8 codes at most 16383 and the
// highest VP9 level stops at 8192 x 4352; a hostile 65536 x 65536 VP9 frame
// would ask for 16 GiB of BGRA, more than a 32-bit process can address.
constexpr uint32_t kMaxPictureSide = 16384;
// Largest picture area a codec is asked to decode: the highest VP9 and AV1
// levels (8192 x 4352, above 8K UHD). A VP8 key frame may declare 16383 x
// 16383, for which libvpx alone would allocate about 2 GiB of frame buffers
// before the picture could be refused; such a frame is not decoded.
constexpr uint64_t kMaxPicturePixels = uint64_t{8192} * 4352;

// The shape of `image` (without alpha; the caller decides that), false when the decoder cannot carry it: no planes,
// a side of 0 or above kMaxPictureSide, a chroma shift above 1, or samples
// of more than 8 bits.
bool YuvShapeOfImage(const vpx_image_t& image, YuvShape* shape);

// Bytes of the block for `shape`, header included (0 for an impossible
// shape, which callers treat as an allocation failure).
size_t YuvFrameBlockSize(const YuvShape& shape);

// Sets the plane pointers and strides of a frame at the start of a block of
// YuvFrameBlockSize(shape) bytes and its dimensions; `timestamp` is left.
void LayOutYuvFrame(YuvFrame* frame, const YuvShape& shape);

// Copies the visible picture of `image` (whose shape must be the frame's)
// into the frame, every row and column sized from the image itself. When the
// frame has an alpha plane it takes plane 0 of `alpha` where the two overlap;
// the rest of the plane, or all of it when `alpha` is null or unusable, is
// opaque (255).
void CopyImageToYuvFrame(const vpx_image_t& image, const vpx_image_t* alpha, YuvFrame* frame);

// Points a header-only frame at the planes of `image` (whose shape must be
// `shape`, without alpha) and sets its dimensions; `borrowed` and
// `timestamp` are the caller's.
void PointYuvFrameAtImage(const vpx_image_t& image, const YuvShape& shape, YuvFrame* frame);

// The converter's view of a frame's planes; an alpha plane has no gaps.
YuvPlanes PlanesOf(const YuvFrame& frame);
