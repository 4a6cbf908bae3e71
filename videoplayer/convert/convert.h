// YUV to BGRA8 conversion. Untagged and BT.601 limited-range 8-bit pictures
// take the integer BT.601 formula in 16.16 fixed point; every other matrix,
// range and depth (8, 10, 12 bits) takes an integer matrix prepared from the
// picture's colour description (colour.h), and PQ and HLG pictures are tone
// mapped to SDR BT.709 through tables. Each is bit-exact across the scalar
// reference and every SIMD level.
//
// Layout (as dav1d does it): convert_c.cpp holds the reference kernels and
// fills a ConvertDsp table first; x86/ overrides entries with SSE2 or AVX2
// kernels when the CPU has them. GetConvertDsp() picks the table once.
//
// Threads: every function here is reentrant and keeps no state between calls
// (GetConvertDsp builds its table once, thread-safely). Disjoint row ranges of
// one picture may be converted on different threads at the same time.
// Ownership: nothing here allocates or keeps a pointer after returning; the
// caller owns every plane and the destination.
#pragma once

#include <cstdint>

#include "videoplayer/convert/colour.h"

// The source planes of one picture. Rows run top to bottom; a stride is the
// distance in bytes from the start of one row to the start of the next.
//
// Chroma planes hold ((width + chromaShiftX) >> chromaShiftX) columns and
// ((height + chromaShiftY) >> chromaShiftY) rows: an odd last column or row
// has a chroma sample of its own. Shifts: 4:2:0 is (1, 1), 4:2:2 (1, 0),
// 4:4:0 (0, 1), 4:4:4 (0, 0).
//
// Alpha: `a` null means the picture has none and converts opaque (A = 255).
// Otherwise the alpha plane covers alphaWidth x alphaHeight pixels from the
// top left; pixels it does not cover are opaque too. A larger alpha plane is
// read only where it overlaps the picture.
//
// Samples: one byte each for 8-bit pictures; for 10 and 12 bits one 16-bit
// word each (native order, the value in the low bits), strides still in
// bytes. Alpha is always 8-bit. `conversion` null means the 8-bit BT.601
// limited formula with straight alpha; otherwise it names the matrix, the
// depth, the dither and the alpha mode. A monochrome conversion reads no
// chroma: `u` and `v` may be null.
struct YuvPlanes {
  const uint8_t* y = nullptr;
  const uint8_t* u = nullptr;  // Cb
  const uint8_t* v = nullptr;  // Cr
  const uint8_t* a = nullptr;
  uint32_t width = 0;   // luma pixels per row
  uint32_t height = 0;  // luma rows
  uint32_t yStride = 0;
  uint32_t uStride = 0;
  uint32_t vStride = 0;
  uint32_t aStride = 0;
  uint32_t chromaShiftX = 0;  // 0 or 1
  uint32_t chromaShiftY = 0;  // 0 or 1
  uint32_t alphaWidth = 0;
  uint32_t alphaHeight = 0;
  const YuvConversion* conversion = nullptr;
};

// Destination: `height` rows of `width` pixels, bytes B, G, R, A per pixel.
// The picture queue's frames have stride width * 4; a larger stride leaves the
// bytes between rows untouched.
struct BgraImage {
  uint8_t* pixels = nullptr;
  uint32_t stride = 0;
};

// Largest width or height accepted; it keeps every offset inside 32 bits of
// row arithmetic and matches the largest picture VP9 can code.
constexpr uint32_t kConvertMaxDimension = 65536;

// One kernel call: `rowCount` (1 or 2) luma rows that share one chroma row.
// Pixel x of row i takes chroma sample x >> chromaShiftX of `u` and `v`, and
// A = a[i][x] when x < alphaWidth[i], otherwise 255 (a[i] may then be null).
// Samples of more than 8 bits are 16-bit words behind the same pointers.
// `conversion` is set for every kernel but the BT.601 16.16 ones, and
// `row` is each row's index in the picture (the dither's phase).
struct ConvertRows {
  const uint8_t* y[2];
  const uint8_t* a[2];
  uint8_t* dst[2];
  int alphaWidth[2];
  const uint8_t* u;
  const uint8_t* v;
  int width;
  int rowCount;
  const YuvConversion* conversion;
  uint32_t row[2];
};

using ConvertRowsFn = void (*)(const ConvertRows& rows);

// Function table, indexed by the horizontal chroma shift: [0] one chroma
// sample per pixel (4:4:4, 4:4:0), [1] one per pixel pair (4:2:0, 4:2:2).
// Vertical sharing is the caller's: it hands two rows per call when they
// share a chroma row.
// The kernels of the other conversions follow the same indexing:
// convert_rows the 8-bit BT.601 16.16 formula, matrix8 and matrix16 any
// integer matrix on 8-bit and on 16-bit samples, tone16 the HDR tables.
struct ConvertDsp {
  ConvertRowsFn convert_rows[2];
  ConvertRowsFn matrix8[2];
  ConvertRowsFn matrix16[2];
  ConvertRowsFn tone16[2];
};

// Ordered: a level includes every one below it.
enum class CpuLevel { kC = 0, kSse2 = 1, kAvx2 = 2, kAvx512 = 3 };

// Fills every entry with the scalar reference.
void convert_dsp_init_c(ConvertDsp* dsp);
// Overrides entries with kernels up to `level`; the caller has checked that
// the machine runs that level. Defined only in x86 builds.
void convert_dsp_init_x86(ConvertDsp* dsp, CpuLevel level);

// The best level this machine runs (kC on other architectures); found once.
CpuLevel GetMachineCpuLevel();

// "c", "sse2", "avx2" or "avx512": static text for logs and reports.
const char* CpuLevelName(CpuLevel level);

// The table for `level`, clamped to what the machine runs, so tests can run
// every level the machine has and compare it with kC.
void InitConvertDsp(ConvertDsp* dsp, CpuLevel level);

// The table of the machine's best level, chosen on first use; lives for the
// whole process.
const ConvertDsp& GetConvertDsp();

// Converts rows [firstRow, firstRow + rowCount) with `dsp`. Returns false and
// writes nothing when the description is unusable: a null plane or
// destination, a width or height of 0 or above kConvertMaxDimension, a shift
// other than 0 or 1, a stride shorter than its row, a depth other than 8, 10
// or 12, or rows outside the picture. rowCount 0 converts nothing and
// succeeds. With a premultiplying conversion each row's colours are
// multiplied by its alpha right after the row is converted, while it is
// still in the cache: (c * a + 127) / 255, exactly.
bool ConvertYuvToBgra(const ConvertDsp& dsp, const YuvPlanes& src, const BgraImage& dst,
                      uint32_t firstRow, uint32_t rowCount);

// The whole picture on the calling thread with GetConvertDsp().
bool ConvertYuvToBgra(const YuvPlanes& src, const BgraImage& dst);
