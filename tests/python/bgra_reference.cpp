// bgra_reference YUV_FILE WIDTH HEIGHT SHIFT_X SHIFT_Y
// Converts one planar picture as vpxdec writes it (Y, then U, then V, no
// padding; chroma planes of ((size + shift) >> shift) samples per side) to
// BGRA8 with the converter's scalar reference kernels, and writes the rows
// to standard output. The player tests compare textures with it.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "videoplayer/convert/convert.h"

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: bgra_reference YUV_FILE WIDTH HEIGHT SHIFT_X SHIFT_Y\n");
    return 2;
  }
  uint32_t width = uint32_t(std::strtoul(argv[2], nullptr, 10));
  uint32_t height = uint32_t(std::strtoul(argv[3], nullptr, 10));
  uint32_t sx = uint32_t(std::strtoul(argv[4], nullptr, 10));
  uint32_t sy = uint32_t(std::strtoul(argv[5], nullptr, 10));
  if (width == 0 || height == 0 || width > 16384 || height > 16384 || sx > 1 || sy > 1) {
    std::fprintf(stderr, "bgra_reference: bad picture size or shift\n");
    return 2;
  }
  uint32_t cw = (width + sx) >> sx, ch = (height + sy) >> sy;
  size_t ySize = size_t(width) * height, cSize = size_t(cw) * ch;
  std::vector<uint8_t> yuv(ySize + 2 * cSize);
  FILE* file = std::fopen(argv[1], "rb");
  if (!file || std::fread(yuv.data(), 1, yuv.size(), file) != yuv.size()) {
    std::fprintf(stderr, "bgra_reference: cannot read %zu bytes from %s\n", yuv.size(), argv[1]);
    return 1;
  }
  std::fclose(file);
  YuvPlanes planes;
  planes.y = yuv.data();
  planes.u = yuv.data() + ySize;
  planes.v = yuv.data() + ySize + cSize;
  planes.width = width;
  planes.height = height;
  planes.yStride = width;
  planes.uStride = planes.vStride = cw;
  planes.chromaShiftX = sx;
  planes.chromaShiftY = sy;
  std::vector<uint8_t> bgra(size_t(width) * height * 4);
  BgraImage image;
  image.pixels = bgra.data();
  image.stride = width * 4;
  ConvertDsp dsp;
  InitConvertDsp(&dsp, CpuLevel::kC);
  if (!ConvertYuvToBgra(dsp, planes, image, 0, height)) {
    std::fprintf(stderr, "bgra_reference: the converter refused the picture\n");
    return 1;
  }
  return std::fwrite(bgra.data(), 1, bgra.size(), stdout) == bgra.size() ? 0 : 1;
}
