// Reference kernels: the formula one pixel at a time. Every SIMD kernel must
// produce the same bytes; tests/convert_test.cpp holds them to it.
#include "videoplayer/convert/convert_pixel.h"

namespace {

template <int kShiftX>
void ConvertRowsC(const ConvertRows& rows) {
  for (int i = 0; i < rows.rowCount; ++i) ConvertSpan<kShiftX>(rows, i, 0);
}

}  // namespace

void convert_dsp_init_c(ConvertDsp* dsp) {
  dsp->convert_rows[0] = ConvertRowsC<0>;
  dsp->convert_rows[1] = ConvertRowsC<1>;
}
