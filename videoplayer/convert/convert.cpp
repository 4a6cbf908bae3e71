// Choosing the kernels and walking the rows of a picture. The kernels see
// only rows that are valid to read and write; every check is made here.
#include "videoplayer/convert/convert.h"

#include <algorithm>
#include <cstddef>

namespace {

bool IsUsable(const YuvPlanes& src, const BgraImage& dst) {
  if (!src.y || !src.u || !src.v || !dst.pixels) return false;
  if (src.width == 0 || src.height == 0) return false;
  if (src.width > kConvertMaxDimension || src.height > kConvertMaxDimension) return false;
  if (src.chromaShiftX > 1 || src.chromaShiftY > 1) return false;
  const uint32_t chromaWidth = (src.width + src.chromaShiftX) >> src.chromaShiftX;
  if (src.yStride < src.width || src.uStride < chromaWidth || src.vStride < chromaWidth) {
    return false;
  }
  if (dst.stride < src.width * 4) return false;
  if (src.a && src.aStride < std::min(src.alphaWidth, src.width)) return false;
  return true;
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
  const ConvertRowsFn kernel = dsp.convert_rows[src.chromaShiftX];
  const uint32_t alphaRows = src.a ? std::min(src.alphaHeight, src.height) : 0;
  const int alphaWidth = src.a ? static_cast<int>(std::min(src.alphaWidth, src.width)) : 0;
  const uint32_t end = firstRow + rowCount;
  ConvertRows rows = {};
  rows.width = static_cast<int>(src.width);
  for (uint32_t r = firstRow; r < end; r += rows.rowCount) {
    // Two luma rows share a chroma row when halved vertically; a range that
    // starts on the second row of a pair converts that row alone.
    const bool pair = src.chromaShiftY == 1 && (r & 1) == 0 && r + 1 < end;
    rows.rowCount = pair ? 2 : 1;
    const size_t chromaRow = r >> src.chromaShiftY;
    rows.u = src.u + chromaRow * src.uStride;
    rows.v = src.v + chromaRow * src.vStride;
    for (int i = 0; i < rows.rowCount; ++i) {
      const size_t row = r + i;
      const bool hasAlpha = row < alphaRows;
      rows.y[i] = src.y + row * src.yStride;
      rows.dst[i] = dst.pixels + row * dst.stride;
      rows.a[i] = hasAlpha ? src.a + row * src.aStride : nullptr;
      rows.alphaWidth[i] = hasAlpha ? alphaWidth : 0;
    }
    kernel(rows);
  }
  return true;
}

bool ConvertYuvToBgra(const YuvPlanes& src, const BgraImage& dst) {
  return ConvertYuvToBgra(GetConvertDsp(), src, dst, 0, src.height);
}
