// The row walk that the SSE2, AVX2 and AVX-512 kernels share; each includes it and
// instantiates it with its own step type, so every instantiation stays in
// the file (and under the compiler flags) of its instruction set.
//
// A step type K provides:
//   static constexpr int kStep;        pixels per step
//   using Chroma = ...;                chroma terms of one step
//   template <int kShiftX> static Chroma ChromaAt(const uint8_t* u, const uint8_t* v, int x);
//   template <bool kAlpha>
//   static void Emit(const uint8_t* y, const uint8_t* a, uint8_t* dst, const Chroma& c);
// Emit reads kStep luma (and alpha) bytes and writes kStep pixels; without
// alpha it writes A = 255 and ignores `a`.
#pragma once

#include <cstring>

#include "videoplayer/convert/convert_pixel.h"
#include "videoplayer/convert/x86/convert_x86.h"

// The step type of a kernel from its three functions: 4:2:0 chroma (one
// sample per pixel pair, from u/v at x/2), 4:4:4 chroma (from x) and Emit
// without and with alpha. The functions are template arguments, so the calls
// are direct and inlined as the kernels' own.
template <int kWidth, class C, C (*kChroma420)(const uint8_t*, const uint8_t*),
          C (*kChroma444)(const uint8_t*, const uint8_t*),
          void (*kEmitOpaque)(const uint8_t*, const uint8_t*, uint8_t*, const C&),
          void (*kEmitAlpha)(const uint8_t*, const uint8_t*, uint8_t*, const C&)>
struct KernelStep {
  static constexpr int kStep = kWidth;
  using Chroma = C;

  template <int kShiftX>
  static VP_CONVERT_INLINE Chroma ChromaAt(const uint8_t* u, const uint8_t* v, int x) {
    return kShiftX ? kChroma420(u + x / 2, v + x / 2) : kChroma444(u + x, v + x);
  }
  template <bool kAlpha>
  static VP_CONVERT_INLINE void Emit(const uint8_t* y, const uint8_t* a, uint8_t* dst,
                                     const Chroma& c) {
    kAlpha ? kEmitAlpha(y, a, dst, c) : kEmitOpaque(y, a, dst, c);
  }
};

// One luma row as the kernels walk it. Copied out of ConvertRows so that the
// compiler need not reload the pointers after every store through `dst`.
struct KernelRow {
  const uint8_t* y;
  const uint8_t* a;
  uint8_t* dst;
  int alphaWidth;
};

// The step at x of `row`, for rows whose alpha varies along the row: a step
// that the alpha plane covers only in part reads its alpha from a copy
// padded with opaque bytes.
template <class K>
static VP_CONVERT_INLINE void EmitStep(const KernelRow& row, int x,
                                       const typename K::Chroma& c) {
  const int covered = row.alphaWidth - x;
  if (covered >= K::kStep) {
    K::template Emit<true>(row.y + x, row.a + x, row.dst + 4 * x, c);
  } else if (covered <= 0) {
    K::template Emit<false>(row.y + x, nullptr, row.dst + 4 * x, c);
  } else {
    uint8_t edge[K::kStep];
    std::memset(edge, kOpaque, sizeof(edge));
    std::memcpy(edge, row.a + x, covered);
    K::template Emit<true>(row.y + x, edge, row.dst + 4 * x, c);
  }
}

// Steps [0, end) when each row's alpha is absent or covers every step: the
// common case, with no decision left inside the loop.
template <class K, int kShiftX, bool kPair, bool kAlpha>
static void UniformSteps(const KernelRow& first, const KernelRow& second, const uint8_t* u,
                         const uint8_t* v, int end) {
  for (int x = 0; x < end; x += K::kStep) {
    const typename K::Chroma c = K::template ChromaAt<kShiftX>(u, v, x);
    K::template Emit<kAlpha>(first.y + x, kAlpha ? first.a + x : nullptr, first.dst + 4 * x, c);
    if (kPair) {
      K::template Emit<kAlpha>(second.y + x, kAlpha ? second.a + x : nullptr, second.dst + 4 * x,
                               c);
    }
  }
}

template <class K, int kShiftX>
static void ConvertRowsSimd(const ConvertRows& rows) {
  const KernelRow first = {rows.y[0], rows.a[0], rows.dst[0], rows.alphaWidth[0]};
  const KernelRow second = {rows.y[1], rows.a[1], rows.dst[1], rows.alphaWidth[1]};
  const bool pair = rows.rowCount == 2;
  const uint8_t* const u = rows.u;
  const uint8_t* const v = rows.v;
  const int end = rows.width - rows.width % K::kStep;
  const bool none = first.alphaWidth == 0 && (!pair || second.alphaWidth == 0);
  const bool full = first.alphaWidth >= end && (!pair || second.alphaWidth >= end);
  if (none) {
    pair ? UniformSteps<K, kShiftX, true, false>(first, second, u, v, end)
         : UniformSteps<K, kShiftX, false, false>(first, second, u, v, end);
  } else if (full) {
    pair ? UniformSteps<K, kShiftX, true, true>(first, second, u, v, end)
         : UniformSteps<K, kShiftX, false, true>(first, second, u, v, end);
  } else {
    for (int x = 0; x < end; x += K::kStep) {
      const typename K::Chroma c = K::template ChromaAt<kShiftX>(u, v, x);
      EmitStep<K>(first, x, c);
      if (pair) EmitStep<K>(second, x, c);
    }
  }
  // The last width % kStep pixels, and pictures narrower than one step.
  for (int i = 0; i < rows.rowCount; ++i) ConvertSpan<kShiftX>(rows, i, end);
}
