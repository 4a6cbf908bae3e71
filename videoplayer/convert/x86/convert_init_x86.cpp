// Compiled for the baseline: it only stores pointers, so it may run on any
// CPU; the caller has checked the level first.
#include "videoplayer/convert/x86/convert_x86.h"

void convert_dsp_init_x86(ConvertDsp* dsp, CpuLevel level) {
  if (level >= CpuLevel::kSse2) {
    dsp->convert_rows[0] = convert_rows_444_sse2;
    dsp->convert_rows[1] = convert_rows_420_sse2;
  }
  if (level >= CpuLevel::kAvx2) {
    dsp->convert_rows[0] = convert_rows_444_avx2;
    dsp->convert_rows[1] = convert_rows_420_avx2;
    // The other matrices have no SSE2 or AVX-512 kernels of their own: the
    // AVX2 ones serve both levels above them, the scalar ones below.
    dsp->matrix8[0] = convert_matrix8_444_avx2;
    dsp->matrix8[1] = convert_matrix8_420_avx2;
    dsp->matrix16[0] = convert_matrix16_444_avx2;
    dsp->matrix16[1] = convert_matrix16_420_avx2;
    // The tone mapper's kernels need FMA too, which every AVX2 CPU but a
    // few early VIA ones has.
    if (__builtin_cpu_supports("fma")) {
      dsp->tone16[0] = convert_tone16_444_avx2;
      dsp->tone16[1] = convert_tone16_420_avx2;
    }
  }
  if (level >= CpuLevel::kAvx512) {
    dsp->convert_rows[0] = convert_rows_444_avx512;
    dsp->convert_rows[1] = convert_rows_420_avx512;
  }
}
