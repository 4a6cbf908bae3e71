// Reference kernels: the formula one pixel at a time. Every SIMD kernel must
// produce the same bytes; tests/convert_test.cpp holds them to it.
#include "videoplayer/convert/convert_pixel.h"

namespace {

template <int kShiftX>
void ConvertRowsC(const ConvertRows& rows) {
  for (int i = 0; i < rows.rowCount; ++i) ConvertSpan<kShiftX>(rows, i, 0);
}

template <class T, int kShiftX>
void MatrixRowsC(const ConvertRows& rows) {
  for (int i = 0; i < rows.rowCount; ++i) ConvertSpanMatrix<T, kShiftX>(rows, i, 0);
}

template <int kShiftX>
void ToneRowsC(const ConvertRows& rows) {
  for (int i = 0; i < rows.rowCount; ++i) ConvertSpanTone<kShiftX>(rows, i, 0);
}

}  // namespace

void convert_dsp_init_c(ConvertDsp* dsp) {
  dsp->convert_rows[0] = ConvertRowsC<0>;
  dsp->convert_rows[1] = ConvertRowsC<1>;
  dsp->matrix8[0] = MatrixRowsC<uint8_t, 0>;
  dsp->matrix8[1] = MatrixRowsC<uint8_t, 1>;
  dsp->matrix16[0] = MatrixRowsC<uint16_t, 0>;
  dsp->matrix16[1] = MatrixRowsC<uint16_t, 1>;
  dsp->tone16[0] = ToneRowsC<0>;
  dsp->tone16[1] = ToneRowsC<1>;
}
