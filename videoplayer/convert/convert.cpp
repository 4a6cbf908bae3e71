// Choosing the kernels and walking the rows of a picture. The kernels see
// only rows that are valid to read and write; every check is made here.
#include "videoplayer/convert/convert.h"

#include <algorithm>
#include <cstddef>

namespace {

int DepthOf(const YuvPlanes& src) { return src.conversion ? src.conversion->setup.bitDepth : 8; }

bool Monochrome(const YuvPlanes& src) {
  return src.conversion && src.conversion->setup.monochrome;
}

bool IsUsable(const YuvPlanes& src, const BgraImage& dst) {
  const int depth = DepthOf(src);
  if (depth != 8 && depth != 10 && depth != 12) return false;
  // The tables of the tone mapper take 16-bit samples only.
  if (src.conversion && src.conversion->tone && depth == 8) return false;
  const uint32_t sampleBytes = depth > 8 ? 2 : 1;
  const bool mono = Monochrome(src);
  if (!src.y || (!mono && (!src.u || !src.v)) || !dst.pixels) return false;
  if (src.width == 0 || src.height == 0) return false;
  if (src.width > kConvertMaxDimension || src.height > kConvertMaxDimension) return false;
  if (src.chromaShiftX > 1 || src.chromaShiftY > 1) return false;
  const uint32_t chromaWidth = (src.width + src.chromaShiftX) >> src.chromaShiftX;
  if (src.yStride / sampleBytes < src.width) return false;
  if (!mono && (src.uStride / sampleBytes < chromaWidth || src.vStride / sampleBytes < chromaWidth)) {
    return false;
  }
  if (dst.stride < src.width * 4) return false;
  if (src.a && src.aStride < std::min(src.alphaWidth, src.width)) return false;
  return true;
}

ConvertRowsFn KernelFor(const ConvertDsp& dsp, const YuvPlanes& src) {
  const YuvConversion* c = src.conversion;
  const uint32_t shift = src.chromaShiftX;
  if (!c || c->legacy) return dsp.convert_rows[shift];
  if (c->tone) return dsp.tone16[shift];
  return c->setup.bitDepth > 8 ? dsp.matrix16[shift] : dsp.matrix8[shift];
}

// Straight to premultiplied alpha in place: (c * a + 127) / 255 for B, G
// and R. For t = c * a + 127 (at most 65,152), (t + 1 + (t >> 8)) >> 8 is
// t / 255 exactly; tests check every pair.
void PremultiplyRow(uint8_t* pixels, int width) {
  for (int x = 0; x < width; ++x) {
    uint8_t* p = pixels + 4 * x;
    const uint32_t alpha = p[3];
    if (alpha == 255) continue;
    for (int c = 0; c < 3; ++c) {
      const uint32_t t = p[c] * alpha + 127;
      p[c] = uint8_t((t + 1 + (t >> 8)) >> 8);
    }
  }
}

}  // namespace

CpuLevel GetMachineCpuLevel() {
  static const CpuLevel level = [] {
#if VP_CONVERT_X86
    __builtin_cpu_init();
    // libgcc reports avx2 and avx512 only when the OS also saves the ymm
    // and zmm registers.
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw")) {
      return CpuLevel::kAvx512;
    }
    if (__builtin_cpu_supports("avx2")) return CpuLevel::kAvx2;
    if (__builtin_cpu_supports("sse2")) return CpuLevel::kSse2;
#endif
    return CpuLevel::kC;
  }();
  return level;
}

const char* CpuLevelName(CpuLevel level) {
  switch (level) {
    case CpuLevel::kC: return "c";
    case CpuLevel::kSse2: return "sse2";
    case CpuLevel::kAvx2: return "avx2";
    case CpuLevel::kAvx512: return "avx512";
  }
  return "unknown";
}

void InitConvertDsp(ConvertDsp* dsp, CpuLevel level) {
  convert_dsp_init_c(dsp);
  const CpuLevel usable = std::min(level, GetMachineCpuLevel());
#if VP_CONVERT_X86
  if (usable > CpuLevel::kC) convert_dsp_init_x86(dsp, usable);
#else
  (void)usable;
#endif
}

const ConvertDsp& GetConvertDsp() {
  static const ConvertDsp dsp = [] {
    ConvertDsp table;
    InitConvertDsp(&table, GetMachineCpuLevel());
    return table;
  }();
  return dsp;
}

bool ConvertYuvToBgra(const ConvertDsp& dsp, const YuvPlanes& src, const BgraImage& dst,
                      uint32_t firstRow, uint32_t rowCount) {
  if (!IsUsable(src, dst) || firstRow > src.height || rowCount > src.height - firstRow) {
    return false;
  }
  const ConvertRowsFn kernel = KernelFor(dsp, src);
  const bool mono = Monochrome(src);
  const bool premultiply = src.a && src.conversion && src.conversion->options.premultiply;
  const uint32_t alphaRows = src.a ? std::min(src.alphaHeight, src.height) : 0;
  const int alphaWidth = src.a ? static_cast<int>(std::min(src.alphaWidth, src.width)) : 0;
  const uint32_t end = firstRow + rowCount;
  ConvertRows rows = {};
  rows.width = static_cast<int>(src.width);
  rows.conversion = src.conversion;
  for (uint32_t r = firstRow; r < end; r += rows.rowCount) {
    // Two luma rows share a chroma row when halved vertically; a range that
    // starts on the second row of a pair converts that row alone.
    const bool pair = src.chromaShiftY == 1 && (r & 1) == 0 && r + 1 < end;
    rows.rowCount = pair ? 2 : 1;
    const size_t chromaRow = r >> src.chromaShiftY;
    // A monochrome matrix has no chroma terms; the luma row stands in for
    // the chroma planes, being at least as long as their rows would be.
    rows.u = mono ? src.y + size_t(r) * src.yStride : src.u + chromaRow * src.uStride;
    rows.v = mono ? rows.u : src.v + chromaRow * src.vStride;
    for (int i = 0; i < rows.rowCount; ++i) {
      const size_t row = r + i;
      const bool hasAlpha = row < alphaRows;
      rows.y[i] = src.y + row * src.yStride;
      rows.dst[i] = dst.pixels + row * dst.stride;
      rows.a[i] = hasAlpha ? src.a + row * src.aStride : nullptr;
      rows.alphaWidth[i] = hasAlpha ? alphaWidth : 0;
      rows.row[i] = uint32_t(row);
    }
    kernel(rows);
    if (premultiply) {
      for (int i = 0; i < rows.rowCount; ++i) {
        if (rows.alphaWidth[i] > 0) PremultiplyRow(rows.dst[i], rows.alphaWidth[i]);
      }
    }
  }
  return true;
}

bool ConvertYuvToBgra(const YuvPlanes& src, const BgraImage& dst) {
  return ConvertYuvToBgra(GetConvertDsp(), src, dst, 0, src.height);
}
