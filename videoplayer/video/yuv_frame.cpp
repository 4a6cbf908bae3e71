/*
 * Carries a decoded vpx_image_t into the YuvFrame the converter reads, either by copying its
 * planes or by pointing a header at them. YuvShapeOfImage comes first: it vets the image and
 * yields the shape, and neither path checks the Y, U and V planes again. For a copy,
 * YuvFrameBlockSize gives the bytes to allocate, LayOutYuvFrame places the planes behind the
 * header and CopyImageToYuvFrame fills them. PointYuvFrameAtImage replaces those three steps for a
 * borrowed picture. PlanesOf then describes either kind, and no state is kept between calls.
 */
#include "videoplayer/video/yuv_frame.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace {

constexpr uint8_t kOpaque = 255;

// Plane bytes of a shape, in 64 bits so that no product can wrap on a
// 32-bit build before it is checked.
struct PlaneSizes {
  uint64_t luma;
  uint64_t chroma;  // each of U and V
  uint64_t alpha;
};

PlaneSizes PlaneSizesOf(const YuvShape& shape) {
  // Adding the shift before shifting rounds up, which holds only for shifts of 0 and 1: a 5 x 3
  // picture in 4:2:0 has chroma planes of 3 x 2.
  const uint64_t chromaWidth = (uint64_t(shape.width) + shape.chromaShiftX) >> shape.chromaShiftX;
  const uint64_t chromaHeight =
      (uint64_t(shape.height) + shape.chromaShiftY) >> shape.chromaShiftY;
  const uint64_t luma = uint64_t(shape.width) * shape.height;
  return {luma, chromaWidth * chromaHeight, shape.hasAlpha ? luma : 0};
}

// The image's own description of one plane must cover the rows we read.
bool PlaneReadable(const vpx_image_t& image, int plane, uint32_t rowBytes) {
  // The sign is tested before the cast, because a negative stride turned unsigned would be huge
  // and pass the comparison.
  return image.planes[plane] != nullptr && image.stride[plane] >= 0 &&
         uint32_t(image.stride[plane]) >= rowBytes;
}

void CopyPlane(const uint8_t* src, int srcStride, uint32_t rowBytes, uint32_t rows,
               uint8_t* dst, uint32_t dstStride) {
  for (uint32_t r = 0; r < rows; ++r) {
    std::memcpy(dst + size_t(r) * dstStride, src + size_t(r) * size_t(srcStride), rowBytes);
  }
}

bool IsEightBit(const vpx_image_t& image) {
  // Both tests are needed: the format flag means 16-bit storage, which byte-wise reading would
  // garble even if the samples held 8-bit values.
  return (image.fmt & VPX_IMG_FMT_HIGHBITDEPTH) == 0 && image.bit_depth <= 8;
}

// Alpha comes from plane 0 of its own image, which may be of any size; only
// the part that overlaps the picture is read.
void CopyAlpha(const vpx_image_t* alpha, YuvFrame* frame) {
  // Either count left at 0 means there is no usable alpha, and the whole plane becomes opaque.
  uint32_t columns = 0;
  uint32_t rows = 0;
  if (alpha && IsEightBit(*alpha)) {
    columns = std::min(alpha->d_w, frame->width);
    rows = std::min(alpha->d_h, frame->height);
    if (!PlaneReadable(*alpha, VPX_PLANE_Y, columns)) columns = 0;
  }
  if (columns == 0 || rows == 0) {
    std::memset(frame->a, kOpaque, size_t(frame->width) * frame->height);
    return;
  }
  CopyPlane(alpha->planes[VPX_PLANE_Y], alpha->stride[VPX_PLANE_Y], columns, rows, frame->a,
            frame->width);
  // With a 2 x 2 alpha image on a 4 x 3 picture, this fills columns 2 and 3 of rows 0 and 1, and
  // the last memset fills row 2.
  if (columns < frame->width) {
    for (uint32_t r = 0; r < rows; ++r) {
      std::memset(frame->a + size_t(r) * frame->width + columns, kOpaque, frame->width - columns);
    }
  }
  std::memset(frame->a + size_t(rows) * frame->width, kOpaque,
              size_t(frame->height - rows) * frame->width);
}

}  // namespace

bool YuvShapeOfImage(const vpx_image_t& image, YuvShape* shape) {
  if (!IsEightBit(image)) return false;
  // A width of 0 would also make the frame read as a flush marker.
  if (image.d_w == 0 || image.d_h == 0) return false;
  // Bounding the sides here keeps the rounding addition below from wrapping.
  if (image.d_w > kMaxPictureSide || image.d_h > kMaxPictureSide) return false;
  if (image.x_chroma_shift > 1 || image.y_chroma_shift > 1) return false;
  // Built aside so that a refused image leaves the caller's shape untouched; hasAlpha keeps its
  // default of false.
  YuvShape result;
  result.width = image.d_w;
  result.height = image.d_h;
  result.chromaShiftX = image.x_chroma_shift;
  result.chromaShiftY = image.y_chroma_shift;
  const uint32_t chromaWidth = (result.width + result.chromaShiftX) >> result.chromaShiftX;
  if (!PlaneReadable(image, VPX_PLANE_Y, result.width) ||
      !PlaneReadable(image, VPX_PLANE_U, chromaWidth) ||
      !PlaneReadable(image, VPX_PLANE_V, chromaWidth)) {
    return false;
  }
  *shape = result;
  return true;
}

size_t YuvFrameBlockSize(const YuvShape& shape) {
  if (shape.width > kMaxPictureSide || shape.height > kMaxPictureSide) return 0;
  if (shape.chromaShiftX > 1 || shape.chromaShiftY > 1) return 0;
  const PlaneSizes sizes = PlaneSizesOf(shape);
  // A 5 x 3 picture in 4:2:0 with alpha takes 15 + 2 * 6 + 15 = 42 bytes after the header.
  const uint64_t total = sizeof(YuvFrame) + sizes.luma + 2 * sizes.chroma + sizes.alpha;
  if (total > std::numeric_limits<size_t>::max()) return 0;
  return size_t(total);
}

// The planes follow the header in the order Y, U, V, A, with sizes from the same PlaneSizesOf that
// sized the block, so the last one ends where the block does.
void LayOutYuvFrame(YuvFrame* frame, const YuvShape& shape) {
  const PlaneSizes sizes = PlaneSizesOf(shape);
  uint8_t* planes = reinterpret_cast<uint8_t*>(frame) + sizeof(YuvFrame);
  frame->y = planes;
  frame->u = frame->y + sizes.luma;
  frame->v = frame->u + sizes.chroma;
  frame->a = shape.hasAlpha ? frame->v + sizes.chroma : nullptr;
  frame->yStride = shape.width;
  frame->uStride = frame->vStride = uint32_t((shape.width + shape.chromaShiftX) >> shape.chromaShiftX);
  frame->borrowed = nullptr;
  frame->width = shape.width;
  frame->height = shape.height;
  frame->chromaShiftX = shape.chromaShiftX;
  frame->chromaShiftY = shape.chromaShiftY;
}

void CopyImageToYuvFrame(const vpx_image_t& image, const vpx_image_t* alpha, YuvFrame* frame) {
  const uint32_t chromaWidth = frame->ChromaWidth();
  const uint32_t chromaHeight = frame->ChromaHeight();
  CopyPlane(image.planes[VPX_PLANE_Y], image.stride[VPX_PLANE_Y], frame->width, frame->height,
            frame->y, frame->yStride);
  CopyPlane(image.planes[VPX_PLANE_U], image.stride[VPX_PLANE_U], chromaWidth, chromaHeight,
            frame->u, frame->uStride);
  CopyPlane(image.planes[VPX_PLANE_V], image.stride[VPX_PLANE_V], chromaWidth, chromaHeight,
            frame->v, frame->vStride);
  // The frame's own plane decides, not the argument: an alpha image is ignored when the frame has
  // no room for it.
  if (frame->a) CopyAlpha(alpha, frame);
}

// No samples move, so the image's buffer must stay alive and unchanged for as long as the frame is
// read.
void PointYuvFrameAtImage(const vpx_image_t& image, const YuvShape& shape, YuvFrame* frame) {
  frame->y = image.planes[VPX_PLANE_Y];
  frame->u = image.planes[VPX_PLANE_U];
  frame->v = image.planes[VPX_PLANE_V];
  frame->a = nullptr;
  // YuvShapeOfImage has checked that each stride is at least a row.
  frame->yStride = uint32_t(image.stride[VPX_PLANE_Y]);
  frame->uStride = uint32_t(image.stride[VPX_PLANE_U]);
  frame->vStride = uint32_t(image.stride[VPX_PLANE_V]);
  frame->width = shape.width;
  frame->height = shape.height;
  frame->chromaShiftX = shape.chromaShiftX;
  frame->chromaShiftY = shape.chromaShiftY;
}

YuvPlanes PlanesOf(const YuvFrame& frame) {
  YuvPlanes planes;
  planes.y = frame.y;
  planes.u = frame.u;
  planes.v = frame.v;
  planes.a = frame.a;
  planes.width = frame.width;
  planes.height = frame.height;
  planes.yStride = frame.yStride;
  planes.uStride = frame.uStride;
  planes.vStride = frame.vStride;
  // Alpha rows are packed at the picture's width, whatever the stride of the luma plane.
  planes.aStride = frame.width;
  planes.chromaShiftX = frame.chromaShiftX;
  planes.chromaShiftY = frame.chromaShiftY;
  planes.alphaWidth = frame.a ? frame.width : 0;
  planes.alphaHeight = frame.a ? frame.height : 0;
  return planes;
}
