// Conversions other than the BT.601 16.16 formula: every matrix, range and
// depth against the double-precision reference of H.273, the dither, the
// premultiplied alpha, monochrome, the precedence of the colour sources and
// the HDR tone mapping against its own curve computed in doubles. Every
// SIMD level this machine runs is held to the reference kernels byte for
// byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "videoplayer/convert/colour.h"
#include "videoplayer/convert/convert.h"

namespace {

// Counts up from 0 to the machine's own level, so it relies on the values of CpuLevel having no
// gaps.
std::vector<CpuLevel> MachineLevels() {
  std::vector<CpuLevel> levels;
  for (int l = 0; l <= static_cast<int>(GetMachineCpuLevel()); ++l) {
    levels.push_back(static_cast<CpuLevel>(l));
  }
  return levels;
}

// Builds a separate kernel table for the given level, which lets one test run several levels side
// by side.
ConvertDsp DspFor(CpuLevel level) {
  ConvertDsp dsp;
  InitConvertDsp(&dsp, level);
  return dsp;
}

// Planes of 8- or 16-bit samples, each in a buffer of exactly its size.
struct Picture {
  uint32_t width = 0, height = 0, shiftX = 0, shiftY = 0;
  int depth = 8;
  // The tests edit these values; the converter reads the packed bytes below. After a change to y,
  // u or v, Pack must run again or Planes still shows the old samples.
  std::vector<uint16_t> y, u, v;  // sample values
  std::vector<uint8_t> a;
  std::vector<uint8_t> yBytes, uBytes, vBytes;

  // Rounds up, so an odd last column keeps a chroma sample of its own: width 37 with shift 1 gives
  // 19, and with shift 0 it stays 37.
  uint32_t ChromaWidth() const { return (width + shiftX) >> shiftX; }
  uint32_t ChromaHeight() const { return (height + shiftY) >> shiftY; }

  void Pack() {
    const size_t bytes = depth > 8 ? 2 : 1;
    auto pack = [&](const std::vector<uint16_t>& values, std::vector<uint8_t>* out) {
      out->assign(values.size() * bytes, 0);
      for (size_t i = 0; i < values.size(); ++i) {
        if (bytes == 1) {
          (*out)[i] = uint8_t(values[i]);
        } else {
          // Samples deeper than 8 bits are stored as two bytes in the machine's own byte order.
          std::memcpy(out->data() + 2 * i, &values[i], 2);
        }
      }
    };
    pack(y, &yBytes);
    pack(u, &uBytes);
    pack(v, &vBytes);
  }

  // The result points into this Picture and at `conversion`, so both must outlive it, and a later
  // Pack may leave its pointers dangling.
  YuvPlanes Planes(const YuvConversion* conversion) const {
    const uint32_t bytes = depth > 8 ? 2 : 1;
    YuvPlanes p;
    p.y = yBytes.data();
    // An empty plane has to become an explicit null, because data() of an empty vector need not be
    // null. The monochrome test depends on this.
    p.u = uBytes.empty() ? nullptr : uBytes.data();
    p.v = vBytes.empty() ? nullptr : vBytes.data();
    p.a = a.empty() ? nullptr : a.data();
    p.width = width;
    p.height = height;
    p.yStride = width * bytes;
    p.uStride = p.vStride = ChromaWidth() * bytes;
    // Alpha is 8 bits at every depth, so its stride is not multiplied by the sample size.
    p.aStride = width;
    p.alphaWidth = a.empty() ? 0 : width;
    p.alphaHeight = a.empty() ? 0 : height;
    p.chromaShiftX = shiftX;
    p.chromaShiftY = shiftY;
    p.conversion = conversion;
    return p;
  }
};

Picture RandomPicture(uint32_t width, uint32_t height, uint32_t shiftX, uint32_t shiftY, int depth,
                      uint32_t seed) {
  Picture p;
  p.width = width;
  p.height = height;
  p.shiftX = shiftX;
  p.shiftY = shiftY;
  p.depth = depth;
  std::mt19937 rng(seed);
  const uint32_t top = (1u << depth) - 1;
  auto fill = [&](std::vector<uint16_t>* plane, size_t size) {
    plane->resize(size);
    // Draws from the full code range, 0 to 1023 at 10 bits, so limited-range pictures also contain
    // codes below black and above white. Taking the remainder of the generator's output keeps a
    // seed's picture the same with any standard library.
    for (uint16_t& s : *plane) s = uint16_t(rng() % (top + 1));
  };
  fill(&p.y, size_t(width) * height);
  fill(&p.u, size_t(p.ChromaWidth()) * p.ChromaHeight());
  fill(&p.v, size_t(p.ChromaWidth()) * p.ChromaHeight());
  p.Pack();
  return p;
}

std::vector<uint8_t> Convert(const ConvertDsp& dsp, const Picture& picture,
                             const YuvConversion* conversion) {
  // Prefilled with 0xCD, so a pixel the converter leaves unwritten shows up as a wrong colour and
  // not as a plausible black.
  std::vector<uint8_t> out(size_t(picture.width) * picture.height * 4, 0xCD);
  BgraImage image{out.data(), picture.width * 4};
  EXPECT_TRUE(ConvertYuvToBgra(dsp, picture.Planes(conversion), image, 0, picture.height));
  return out;
}

ColourSetup SetupOf(uint8_t matrix, bool full, int depth) {
  ColourSetup s;
  s.matrix = matrix;
  s.fullRange = full;
  s.bitDepth = uint8_t(depth);
  return s;
}

struct Layout {
  uint32_t shiftX, shiftY;
};
// In order: 4:2:0, 4:2:2 and 4:4:4.
constexpr Layout kLayouts[] = {{1, 1}, {1, 0}, {0, 0}};
constexpr uint8_t kMatrices[] = {kMatrixIdentity, kMatrixBt709,   kMatrixFcc,   kMatrixBt470bg,
                                 kMatrixSmpte240, kMatrixYcgco, kMatrixBt2020Ncl};

// Largest distance between each output byte and 255 times the reference
// (clamped to [0, 1]), over the whole picture.
double WorstError(const Picture& p, const ColourSetup& setup, const std::vector<uint8_t>& out) {
  double worst = 0;
  for (uint32_t r = 0; r < p.height; ++r) {
    for (uint32_t x = 0; x < p.width; ++x) {
      // The nearest chroma sample is expected, without interpolation. In a 4:2:0 picture 37 wide,
      // the pixel at row 3, column 5 uses chroma row 1, column 2, which is index 1 * 19 + 2 = 21.
      const size_t c = size_t(r >> p.shiftY) * p.ChromaWidth() + (x >> p.shiftX);
      const size_t i = size_t(r) * p.width + x;
      double rgb[3];
      // The chroma code that means no colour, 512 at 10 bits in either range. It stands in for the
      // planes of a monochrome picture, whose u and v may be empty and must not be indexed.
      const int neutral = setup.fullRange ? 1 << (setup.bitDepth - 1) : 128 << (setup.bitDepth - 8);
      ReferenceRgb(setup, p.y[i], setup.monochrome ? neutral : p.u[c],
                   setup.monochrome ? neutral : p.v[c], rgb);
      for (int ch = 0; ch < 3; ++ch) {
        // The reference gives R, G, B while the output bytes run B, G, R, hence the reversed
        // index. The alpha byte is not measured.
        const double want = 255 * std::clamp(rgb[2 - ch], 0.0, 1.0);
        worst = std::max(worst, std::fabs(out[4 * i + ch] - want));
      }
    }
  }
  return worst;
}

TEST(ColourMatrices, EveryMatrixRangeDepthAndLayout_WithinOneCodeOfTheReference) {
  for (const Layout layout : kLayouts) {
    for (const uint8_t matrix : kMatrices) {
      for (const bool full : {false, true}) {
        for (const int depth : {8, 10, 12}) {
          for (const bool dither : {false, true}) {
            const ColourSetup setup = SetupOf(matrix, full, depth);
            YuvConversion conversion;
            // The first option is dithering and the second premultiplied alpha, which stays off
            // here because the reference knows no alpha.
            PrepareConversion(setup, ConvertOptions{dither, false}, &conversion);
            // Both sizes are odd, so subsampled layouts end in a chroma sample that covers a
            // single column or row: 37 x 9 has 19 x 5 chroma samples in 4:2:0.
            const Picture p = RandomPicture(37, 9, layout.shiftX, layout.shiftY, depth, matrix * 7 + depth);
            const std::vector<uint8_t> out = Convert(DspFor(CpuLevel::kC), p, &conversion);
            const std::string what = std::string(MatrixName(matrix)) + (full ? " full " : " limited ") +
                                     std::to_string(depth) + "-bit" + (dither ? " dithered" : "") +
                                     " shift " + std::to_string(layout.shiftX) + std::to_string(layout.shiftY);
            // Rounded: within half a code of the exact value, and 1/16 for
            // the word matrix's rounded products; dithered: the exact value
            // rounded up or down, never further. The BT.601 16.16 formula
            // truncates its coefficients and keeps within one code.
            const double bound = conversion.legacy ? 1.0 : dither && depth > 8 ? 1 + 1 / 16.0 : 0.5 + 1 / 16.0;
            // The bound is 0.5625 when rounding and 1.0625 when dithering more than 8 bits.
            // Dithered 8-bit output is held to the rounding bound, so dithering must not disturb
            // it.
            EXPECT_LE(WorstError(p, setup, out), bound) << what;
            // Only the C output is measured against the doubles; the other levels inherit its
            // accuracy by being equal to it byte for byte.
            for (const CpuLevel level : MachineLevels()) {
              EXPECT_EQ(out, Convert(DspFor(level), p, &conversion)) << what << " at " << CpuLevelName(level);
            }
          }
        }
      }
    }
  }
}

TEST(ColourMatrices, CornersOfTheSampleCube_NoWordSumWrapsAtAnyLevel) {
  // The word matrix's sums are largest where every sample is at an end of
  // its range at once, which random pictures seldom hit: a wrapped sum would
  // turn a clamped white into black. Every triple of 0, 1, half, top - 1
  // and top, in 4:4:4, for every matrix, range and depth.
  for (const uint8_t matrix : kMatrices) {
    for (const bool full : {false, true}) {
      for (const int depth : {8, 10, 12}) {
        const int top = (1 << depth) - 1;
        // At 10 bits these are 0, 1, 512, 1022 and 1023.
        const int ends[] = {0, 1, 1 << (depth - 1), top - 1, top};
        Picture p;
        // Five values for each of three samples make 5 * 5 * 5 = 125 pixels in one row. The shifts
        // stay 0, so each pixel has its own u and v; the width must follow if the list of ends
        // changes.
        p.width = 125;
        p.height = 1;
        p.depth = depth;
        for (const int y : ends) {
          for (const int u : ends) {
            for (const int v : ends) {
              p.y.push_back(uint16_t(y));
              p.u.push_back(uint16_t(u));
              p.v.push_back(uint16_t(v));
            }
          }
        }
        p.Pack();
        const ColourSetup setup = SetupOf(matrix, full, depth);
        YuvConversion conversion;
        PrepareConversion(setup, ConvertOptions{false, false}, &conversion);
        const std::string what = std::string(MatrixName(matrix)) + (full ? " full " : " limited ") +
                                 std::to_string(depth) + "-bit";
        const std::vector<uint8_t> out = Convert(DspFor(CpuLevel::kC), p, &conversion);
        EXPECT_LE(WorstError(p, setup, out), conversion.legacy ? 1.0 : 0.5 + 1 / 16.0) << what;
        for (const CpuLevel level : MachineLevels()) {
          EXPECT_EQ(out, Convert(DspFor(level), p, &conversion)) << what << " at " << CpuLevelName(level);
        }
      }
    }
  }
}

TEST(ColourMatrices, EveryLevel_WidthsAndPartialAlphaMatchReference) {
  // Widths around the SIMD steps, and an alpha plane that ends inside a
  // step and above the last rows.
  for (const int depth : {8, 10}) {
    for (const Layout layout : kLayouts) {
      // Steps of 3 share no factor with a power of two, so the 23 widths from 1 to 67 leave every
      // possible remainder for steps of 8 or 16 pixels.
      for (uint32_t width = 1; width <= 67; width += 3) {
        Picture p = RandomPicture(width, 5, layout.shiftX, layout.shiftY, depth, width);
        p.a.resize(size_t(width) * 5);
        // The factor 37 is odd, so the alpha bytes pass through all 256 values before they repeat,
        // and neighbours differ clearly.
        for (size_t i = 0; i < p.a.size(); ++i) p.a[i] = uint8_t(i * 37);
        for (const uint8_t transfer : {kTransferBt709, kTransferPq, kTransferHlg}) {
        if (depth == 8 && transfer != kTransferBt709) continue;  // tone mapping takes 16-bit samples
        ColourSetup setup = SetupOf(kMatrixBt2020Ncl, false, depth);
        setup.transfer = transfer;
        auto conversion = std::make_unique<YuvConversion>();
        PrepareConversion(setup, ConvertOptions{true, true}, conversion.get());
        auto run = [&](CpuLevel level) {
          // The 64 spare bytes behind the picture are compared too, so a SIMD level that writes
          // past the last row differs from the C output.
          std::vector<uint8_t> out(size_t(width) * 5 * 4 + 64, 0xCD);
          YuvPlanes planes = p.Planes(conversion.get());
          // Alpha covers just the left part of the top three of five rows, for example 23 of 67
          // columns. The added 1 keeps it from being empty at width 1. The stride set by Planes
          // stays the full width, so rows are still found correctly.
          planes.alphaWidth = width / 3 + 1;
          planes.alphaHeight = 3;
          EXPECT_TRUE(ConvertYuvToBgra(DspFor(level), planes, BgraImage{out.data(), width * 4}, 0, 5));
          return out;
        };
        // This test compares levels with one another; the accuracy of the C kernels is measured in
        // the tests above.
        const std::vector<uint8_t> reference = run(CpuLevel::kC);
        for (const CpuLevel level : MachineLevels()) {
          EXPECT_EQ(reference, run(level)) << "width " << width << " depth " << depth << " "
                                           << TransferName(transfer) << " at " << CpuLevelName(level);
        }
        }
      }
    }
  }
}

TEST(ColourMatrices, UntaggedAndBt601Limited_TakeThe1616FormulaByteForByte) {
  for (const uint8_t matrix : {kMatrixBt470bg, kMatrixSmpte170}) {
    YuvConversion conversion;
    PrepareConversion(ResolveColour({matrix, kRangeLimited}, {}, {}, 8, false), {}, &conversion);
    EXPECT_TRUE(conversion.legacy);
    const Picture p = RandomPicture(61, 7, 1, 1, 8, 5);
    // A null conversion selects the 16.16 formula, so equal bytes show that the prepared
    // conversion leads to the same result.
    EXPECT_EQ(Convert(GetConvertDsp(), p, nullptr), Convert(GetConvertDsp(), p, &conversion));
  }
  YuvConversion untagged;
  PrepareConversion(ResolveColour({}, {}, {}, 8, false), {}, &untagged);
  EXPECT_TRUE(untagged.legacy);
  // Each setup departs from 8-bit BT.601 limited in one respect: full range, then 10 bits, then
  // another matrix. Any one of them must be enough to leave the 16.16 formula.
  for (const ColourSetup& other : {SetupOf(kMatrixBt470bg, true, 8), SetupOf(kMatrixBt470bg, false, 10),
                                   SetupOf(kMatrixBt709, false, 8)}) {
    YuvConversion conversion;
    PrepareConversion(other, {}, &conversion);
    EXPECT_FALSE(conversion.legacy) << MatrixName(other.matrix);
  }
}

TEST(ColourMatrices, FlatPatches_HitTheirColours) {
  // BT.709 limited: the reds, greens and blues of a colour chart, and grey.
  struct Case {
    uint8_t matrix;
    bool full;
    // Input codes first, then the expected bytes in output order. For the red patch, luma is (63 -
    // 16) / 219 = 0.215 and Cr is (240 - 128) / 224 = 0.5, so R = 0.215 + 1.5748 * 0.5 = 1.002,
    // which clamps to 255.
    int y, u, v;
    int b, g, r;
  } const cases[] = {
      {kMatrixBt709, false, 63, 102, 240, 0, 0, 255},    // pure red
      {kMatrixBt709, false, 173, 42, 26, 0, 255, 0},     // pure green
      {kMatrixBt709, false, 32, 240, 118, 255, 0, 0},    // pure blue
      {kMatrixBt709, true, 128, 128, 128, 128, 128, 128},  // mid grey, full range
      {kMatrixBt470bg, true, 128, 128, 128, 128, 128, 128},
      {kMatrixBt709, false, 126, 128, 128, 128, 128, 128},
  };
  for (const Case& c : cases) {
    Picture p;
    // A 2 x 2 picture in 4:2:0 has four luma samples sharing one chroma pair, which is why u and v
    // get one value each.
    p.width = p.height = 2;
    p.shiftX = p.shiftY = 1;
    p.y.assign(4, uint16_t(c.y));
    p.u.assign(1, uint16_t(c.u));
    p.v.assign(1, uint16_t(c.v));
    p.Pack();
    YuvConversion conversion;
    PrepareConversion(SetupOf(c.matrix, c.full, 8), {}, &conversion);
    const std::vector<uint8_t> out = Convert(GetConvertDsp(), p, &conversion);
    // One code of tolerance is needed because the patch codes are themselves rounded: the red
    // patch works out to a green of about 0.6 and not exactly 0.
    EXPECT_NEAR(out[0], c.b, 1) << c.y << " " << c.u << " " << c.v;
    EXPECT_NEAR(out[1], c.g, 1) << c.y << " " << c.u << " " << c.v;
    EXPECT_NEAR(out[2], c.r, 1) << c.y << " " << c.u << " " << c.v;
  }
}

TEST(ColourDither, TenBitRamp_BlockMeansFollowTheRampAndThePatternHoldsStill) {
  // A horizontal ramp over 1024 codes: rounded, every block of 8 columns is
  // one flat code (steps 4 columns wide at 10 bits); dithered, the mean of
  // each 8 x 8 block is within a tenth of a code of the exact value.
  Picture p;
  p.width = 1024;
  p.height = 8;
  p.shiftX = p.shiftY = 1;
  p.depth = 10;
  p.y.resize(size_t(p.width) * p.height);
  for (uint32_t r = 0; r < p.height; ++r) {
    // Runs from 64, black in 10-bit limited range, to 64 + 1023 * 876 / 1024 = 939, one code short
    // of white at 940.
    for (uint32_t x = 0; x < p.width; ++x) p.y[r * p.width + x] = uint16_t(64 + x * 876 / 1024);
  }
  // Neutral chroma makes all three channels equal, so the checks below read green alone.
  p.u.assign(size_t(p.ChromaWidth()) * p.ChromaHeight(), 512);
  p.v = p.u;
  p.Pack();
  YuvConversion dithered;
  PrepareConversion(SetupOf(kMatrixBt709, false, 10), ConvertOptions{true, false}, &dithered);
  const std::vector<uint8_t> out = Convert(GetConvertDsp(), p, &dithered);
  EXPECT_EQ(out, Convert(GetConvertDsp(), p, &dithered)) << "the same pattern every picture";
  double worstMean = 0;
  for (uint32_t bx = 0; bx < p.width; bx += 8) {
    double sum = 0, want = 0;
    for (uint32_t r = 0; r < 8; ++r) {
      for (uint32_t x = bx; x < bx + 8; ++x) {
        sum += out[4 * (r * p.width + x) + 1];
        // The exact value is taken from the stored integer code and not from the column, so the
        // ramp's own truncation does not count as an error.
        want += 255.0 * (p.y[r * p.width + x] - 64) / 876;
      }
    }
    // Dividing by the 64 pixels of a block turns the difference of sums into a difference of
    // means. Single pixels may be off by up to a code as long as the block averages out.
    worstMean = std::max(worstMean, std::fabs(sum - want) / 64);
  }
  EXPECT_LT(worstMean, 0.1);
  YuvConversion rounded;
  PrepareConversion(SetupOf(kMatrixBt709, false, 10), ConvertOptions{false, false}, &rounded);
  const std::vector<uint8_t> plain = Convert(GetConvertDsp(), p, &rounded);
  // The ramp climbs one output code in about four columns, so neighbours in the rounded picture
  // are equal or one apart.
  for (uint32_t x = 0; x + 1 < p.width; ++x) {
    EXPECT_LE(std::abs(plain[4 * (x + 1) + 1] - plain[4 * x + 1]), 1) << "no step wider than a code";
  }
}

TEST(ColourAlpha, Premultiplied_IsExactForEveryColourAndAlpha) {
  // G'B'R' full range passes each code through unchanged, so a 256 x 256
  // picture of G = column and alpha = row checks every pair.
  Picture p;
  p.width = p.height = 256;
  p.depth = 8;
  p.y.resize(65536);
  p.u.resize(65536);
  p.v.resize(65536);
  p.a.resize(65536);
  for (uint32_t r = 0; r < 256; ++r) {
    for (uint32_t x = 0; x < 256; ++x) {
      // With the identity matrix, y carries G, u carries B and v carries R. Each of the three
      // formulas runs through all 256 codes along a row, and alpha is constant in a row, so each
      // channel meets every pair of colour and alpha.
      p.y[r * 256 + x] = uint16_t(x);
      p.u[r * 256 + x] = uint16_t(255 - x);
      p.v[r * 256 + x] = uint16_t(x ^ 0x55);
      p.a[r * 256 + x] = uint8_t(r);
    }
  }
  p.Pack();
  YuvConversion straight, premultiplied;
  PrepareConversion(SetupOf(kMatrixIdentity, true, 8), ConvertOptions{true, false}, &straight);
  PrepareConversion(SetupOf(kMatrixIdentity, true, 8), ConvertOptions{true, true}, &premultiplied);
  for (const CpuLevel level : MachineLevels()) {
    const std::vector<uint8_t> s = Convert(DspFor(level), p, &straight);
    const std::vector<uint8_t> m = Convert(DspFor(level), p, &premultiplied);
    // Mismatches are counted, so a broken kernel reports one number per level and not up to 262144
    // failures.
    int wrong = 0;
    for (size_t i = 0; i < 65536; ++i) {
      const int alpha = s[4 * i + 3];
      ASSERT_EQ(alpha, p.a[i]);
      ASSERT_EQ(s[4 * i + 1], p.y[i]) << "G'B'R' passes through";
      // Integer rounding to the nearest code: colour 100 with alpha 50 is 19.6 exactly, and (5000
      // + 127) / 255 gives 20. The straight output serves as the input colour, which the assertion
      // above has tied to the source for green.
      for (int c = 0; c < 3; ++c) wrong += m[4 * i + c] != (s[4 * i + c] * alpha + 127) / 255;
      wrong += m[4 * i + 3] != alpha;
    }
    EXPECT_EQ(0, wrong) << CpuLevelName(level);
  }
}

TEST(ColourMonochrome, NoChromaPlanes_GreyFromLumaAtEveryDepth) {
  for (const int depth : {8, 10, 12}) {
    Picture p = RandomPicture(19, 5, 1, 1, depth, 3);
    // Clearing the values and packing again empties the byte planes, so Planes passes null for u
    // and v. The setup must then say monochrome, since missing chroma is otherwise refused.
    p.u.clear();
    p.v.clear();
    p.Pack();
    ColourSetup setup = SetupOf(kMatrixBt709, false, depth);
    setup.monochrome = true;
    YuvConversion conversion;
    PrepareConversion(setup, ConvertOptions{false, false}, &conversion);
    const std::vector<uint8_t> out = Convert(GetConvertDsp(), p, &conversion);
    for (size_t i = 0; i < p.y.size(); ++i) {
      EXPECT_EQ(out[4 * i], out[4 * i + 1]);
      EXPECT_EQ(out[4 * i], out[4 * i + 2]);
    }
    // Tighter than the 0.5625 allowed for coloured pictures, and checked with dithering off.
    EXPECT_LT(WorstError(p, setup, out), 0.52) << depth;
  }
}

TEST(ColourInput, UnusableDepthsAndMissingChroma_AreRefused) {
  Picture p = RandomPicture(8, 2, 1, 1, 10, 1);
  std::vector<uint8_t> out(8 * 2 * 4);
  BgraImage image{out.data(), 32};
  YuvConversion conversion;
  PrepareConversion(SetupOf(kMatrixBt709, false, 10), {}, &conversion);
  YuvPlanes planes = p.Planes(&conversion);
  planes.yStride = 8;  // a row of 8 bytes cannot hold 8 samples of 16 bits
  EXPECT_FALSE(ConvertYuvToBgra(GetConvertDsp(), planes, image, 0, 2));
  // Planes are taken afresh so that the null plane is the sole fault and the short stride above
  // cannot cause the refusal.
  planes = p.Planes(&conversion);
  planes.u = nullptr;
  EXPECT_FALSE(ConvertYuvToBgra(GetConvertDsp(), planes, image, 0, 2));
  // Changed after PrepareConversion, so the refusal has to come from the check made at conversion
  // time.
  conversion.setup.bitDepth = 9;
  EXPECT_FALSE(ConvertYuvToBgra(GetConvertDsp(), p.Planes(&conversion), image, 0, 2));
}

TEST(ColourPrecedence, ContainerThenBitstreamThenBt601Limited) {
  struct Case {
    const char* what;
    // Tags are listed as matrix, then range. The two are resolved separately: in the case with the
    // container's unspecified range, the matrix comes from the container and the range from the
    // bitstream.
    ColourTags container, bitstream;
    uint8_t matrix;
    bool full;
  } const cases[] = {
      {"nothing said", {}, {}, kMatrixBt470bg, false},
      {"bitstream only", {}, {kMatrixBt709, kRangeFull}, kMatrixBt709, true},
      {"container wins", {kMatrixBt2020Ncl, kRangeLimited}, {kMatrixBt709, kRangeFull}, kMatrixBt2020Ncl, false},
      {"container's unspecified range defers", {kMatrixBt709, kRangeUnspecified}, {kMatrixBt470bg, kRangeFull},
       kMatrixBt709, true},
      {"reserved matrix is unspecified", {3, kRangeUnspecified}, {kMatrixSmpte240, kRangeLimited}, kMatrixSmpte240,
       false},
      {"unknown matrix falls to BT.601", {14, 3}, {12, kRangeUnspecified}, kMatrixBt470bg, false},
      {"GBR without a range is full", {kMatrixIdentity, kRangeUnspecified}, {}, kMatrixIdentity, true},
  };
  for (const Case& c : cases) {
    const ColourSetup s = ResolveColour(c.container, c.bitstream, {}, 8, false);
    EXPECT_EQ(c.matrix, s.matrix) << c.what;
    EXPECT_EQ(c.full, s.fullRange) << c.what;
  }
  // These tags leave matrix and range unspecified, and the container says nothing, so transfer and
  // primaries must come through from the bitstream on their own.
  ColourTags pq;
  pq.transfer = kTransferPq;
  pq.primaries = kPrimariesBt2020;
  LightLevels levels;
  levels.masteringMax = 4000;
  ColourSetup s = ResolveColour({}, pq, levels, 10, false);
  EXPECT_EQ(kTransferPq, s.transfer);
  EXPECT_EQ(kPrimariesBt2020, s.primaries);
  EXPECT_EQ(4000u, s.peakLuminance) << "the mastering display without MaxCLL";
  levels.maxCll = 1200;
  EXPECT_EQ(1200u, ResolveColour({}, pq, levels, 10, false).peakLuminance) << "MaxCLL first";
}

// The tone mapper's curve in doubles, with no tables: what the kernels'
// tables approximate. Returns B, G, R in [0, 255].
struct CurveReference {
  ColourSetup setup;

  // The PQ curve from signal to light, where 1.0 means 10000 cd/m2. The inner clamp keeps the base
  // of the last power from going negative, so a signal of 0 gives exactly 0.
  static double PqToLinear(double e) {
    const double m1 = 2610.0 / 16384, m2 = 2523.0 / 4096 * 128;
    const double c1 = 3424.0 / 4096, c2 = 2413.0 / 4096 * 32, c3 = 2392.0 / 4096 * 32;
    const double p = std::pow(std::max(e, 0.0), 1 / m2);
    return std::pow(std::max(p - c1, 0.0) / (c2 - c3 * p), 1 / m1);
  }
  // The inverse of PqToLinear. SDR white at 100 cd/m2 goes in as 0.01 and comes out at about
  // 0.508.
  static double LinearToPq(double l) {
    const double m1 = 2610.0 / 16384, m2 = 2523.0 / 4096 * 128;
    const double c1 = 3424.0 / 4096, c2 = 2413.0 / 4096 * 32, c3 = 2392.0 / 4096 * 32;
    const double p = std::pow(std::max(l, 0.0), m1);
    return std::pow((c1 + c2 * p) / (1 + c3 * p), m2);
  }
  // The HLG signal turned into relative scene light from 0 to 1. The square and the exponential
  // piece meet at 0.5, where both give 1/12.
  static double Hlg(double e) {
    const double a = 0.17883277, b = 1 - 4 * a, c = 0.55991073;
    e = std::max(e, 0.0);
    return e <= 0.5 ? e * e / 3 : (std::exp((e - c) / a) + b) / 12;
  }

  // Goes from YUV to linear BT.2020 light in units of 10000 cd/m2, compresses the brightest
  // channel in the PQ domain, applies that gain to all three channels, converts to BT.709
  // primaries, pulls the result into range and encodes it. The order matters: the knee needs
  // absolute light, and the gamut step can create the negative values that the later steps remove.
  void Bgr(int y, int u, int v, double out[3]) const {
    double rgb[3];
    ReferenceRgb(setup, y, u, v, rgb);
    const bool hlg = setup.transfer == kTransferHlg;
    double light[3];
    for (int c = 0; c < 3; ++c) {
      const double e = std::clamp(rgb[c], 0.0, 1.0);
      light[c] = hlg ? Hlg(e) : PqToLinear(e);
    }
    if (hlg) {
      const double ys = 0.2627 * light[0] + 0.6780 * light[1] + 0.0593 * light[2];
      // Scene light becomes display light with a system gamma of 1.2, which is a factor of Ys to
      // the power 0.2. The 0.1 puts full signal at 1000 cd/m2. Black stays 0.
      for (double& l : light) l *= 0.1 * std::pow(ys, 0.2);
    }
    // HLG always uses 1000 and ignores the setup's peak; PQ falls back to 1000 when the peak is 0.
    const double peak = hlg ? 1000 : setup.peakLuminance ? setup.peakLuminance : 1000;
    const double srcMax = LinearToPq(peak / 10000);
    const double dstMax = LinearToPq(0.01) / srcMax;
    // The knee start, relative to the source peak. For 1000 cd/m2, srcMax is about 0.752, dstMax
    // 0.676 and ks 0.514. For 80 cd/m2, dstMax exceeds 1 and so does ks, so the branch below is
    // not taken.
    const double ks = 1.5 * dstMax - 0.5;
    const double top = std::max({light[0], light[1], light[2]});
    double gain = 0;
    // Guards the division by `top`; a black pixel keeps a gain of 0.
    if (top > 0) {
      double e1 = std::min(LinearToPq(top) / srcMax, 1.0);
      if (e1 > ks) {
        const double t = (e1 - ks) / (1 - ks), t2 = t * t, t3 = t2 * t;
        // A Hermite curve that leaves the straight part at ks with slope 1 and arrives flat at
        // dstMax: t = 0 gives ks and t = 1 gives dstMax. A peak of exactly 100 cd/m2 makes ks 1,
        // and as e1 is capped at 1, the division by 1 - ks is not reached.
        e1 = (2 * t3 - 3 * t2 + 1) * ks + (t3 - 2 * t2 + t) * (1 - ks) + (-2 * t3 + 3 * t2) * dstMax;
      }
      // Multiplying by 100 changes the unit from 10000 to 100 cd/m2, so SDR white is 1. Dividing
      // by the brightest channel gives one gain for all three, which keeps their ratios.
      gain = PqToLinear(e1 * srcMax) * 100 / top;
    }
    // Linear BT.2020 to BT.709 primaries. Each row sums to 1 within rounding, so greys stay grey.
    const double m[3][3] = {{1.6605, -0.5876, -0.0728}, {-0.1246, 1.1329, -0.0083}, {-0.0182, -0.1006, 1.1187}};
    double sdr[3];
    for (int r = 0; r < 3; ++r) sdr[r] = gain * (m[r][0] * light[0] + m[r][1] * light[1] + m[r][2] * light[2]);
    const double low = std::min({sdr[0], sdr[1], sdr[2]});
    if (low < 0) {
      const double luma = std::max(0.2126 * sdr[0] + 0.7152 * sdr[1] + 0.0722 * sdr[2], 0.0);
      // Moves the colour towards its own luma just far enough that the lowest channel lands on 0.
      // The divisor is positive because low is negative and luma is at least 0.
      for (double& c : sdr) c = luma + luma / (luma - low) * (c - luma);
    }
    const double high = std::max({sdr[0], sdr[1], sdr[2]});
    for (int c = 0; c < 3; ++c) {
      // Too bright a colour is divided by its largest channel, which keeps the hue where clipping
      // each channel alone would shift it.
      const double l = std::clamp(high > 1 ? sdr[c] / high : sdr[c], 0.0, 1.0);
      out[2 - c] = 255 * (l < 0.018 ? 4.5 * l : 1.099 * std::pow(l, 0.45) - 0.099);
    }
  }
};

// CIE 1976 distance between two BT.709 signal triples (B, G, R, 0..255),
// decoded with the BT.709 OETF's inverse, D65 white.
double DeltaE(const double a[3], const double b[3]) {
  auto lab = [](const double bgr[3], double out[3]) {
    double lin[3];
    for (int c = 0; c < 3; ++c) {
      const double v = bgr[2 - c] / 255;  // R, G, B
      // The switch point is the encoder's 0.018 on the signal side: 4.5 * 0.018 = 0.081.
      lin[c] = v < 0.081 ? v / 4.5 : std::pow((v + 0.099) / 1.099, 1 / 0.45);
    }
    const double x = (0.4124 * lin[0] + 0.3576 * lin[1] + 0.1805 * lin[2]) / 0.95047;
    const double y = 0.2126 * lin[0] + 0.7152 * lin[1] + 0.0722 * lin[2];
    const double z = (0.0193 * lin[0] + 0.1192 * lin[1] + 0.9505 * lin[2]) / 1.08883;
    // Near black the cube root gives way to a straight line, so tiny differences in dark pixels
    // are not blown up.
    auto f = [](double t) { return t > 216.0 / 24389 ? std::cbrt(t) : (24389.0 / 27 * t + 16) / 116; };
    out[0] = 116 * f(y) - 16;
    out[1] = 500 * (f(x) - f(y));
    out[2] = 200 * (f(y) - f(z));
  };
  double la[3], lb[3];
  lab(a, la);
  lab(b, lb);
  return std::sqrt((la[0] - lb[0]) * (la[0] - lb[0]) + (la[1] - lb[1]) * (la[1] - lb[1]) +
                   (la[2] - lb[2]) * (la[2] - lb[2]));
}

TEST(ColourToneMapping, PqAndHlg_WithinTwoDeltaEOfTheCurveAndEveryLevelAlike) {
  for (const uint8_t transfer : {kTransferPq, kTransferHlg}) {
    // 80 cd/m2 is below the SDR display's peak: no knee, only the clamp.
    for (const uint32_t peak : {0u, 80u, 4000u, 10000u}) {
      ColourSetup setup = SetupOf(kMatrixBt2020Ncl, false, 10);
      setup.transfer = transfer;
      setup.primaries = kPrimariesBt2020;
      setup.peakLuminance = peak;
      for (const bool dither : {false, true}) {
        YuvConversion conversion;
        PrepareConversion(setup, ConvertOptions{dither, false}, &conversion);
        // Random colours, and dark ones (luma codes below 48) where the OOTF
        // gain Ys^0.2 is steepest and a coarse table turns dim blues black.
        // Rows longer than one of the SIMD kernel's chunks, with a tail.
        Picture p = RandomPicture(299, 28, 1, 1, 10, transfer + peak);
        // Darkens the lower 14 of the 28 rows and leaves chroma random. RandomPicture has already
        // packed its bytes, so they must be packed again.
        for (size_t i = p.y.size() / 2; i < p.y.size(); ++i) p.y[i] = uint16_t(p.y[i] % 48);
        p.Pack();
        const std::vector<uint8_t> out = Convert(DspFor(CpuLevel::kC), p, &conversion);
        const CurveReference curve{setup};
        double worst = 0, sum = 0;
        for (uint32_t r = 0; r < p.height; ++r) {
          for (uint32_t x = 0; x < p.width; ++x) {
            // The shifts of 1 repeat the 4:2:0 layout passed to RandomPicture above and must
            // change with it.
            const size_t c = size_t(r >> 1) * p.ChromaWidth() + (x >> 1);
            const size_t i = size_t(r) * p.width + x;
            double want[3], got[3];
            curve.Bgr(p.y[i], p.u[c], p.v[c], want);
            for (int ch = 0; ch < 3; ++ch) got[ch] = out[4 * i + ch];
            const double e = DeltaE(want, got);
            worst = std::max(worst, e);
            sum += e;
          }
        }
        const std::string what = std::string(TransferName(transfer)) + " peak " + std::to_string(peak) +
                                 (dither ? " dithered" : "");
        // The worst pixel and the mean have separate limits: the first catches a single bad table
        // entry, the second a small drift across the 8372 pixels. Dithered output has to meet both
        // as well.
        EXPECT_LT(worst, 2.0) << what;
        EXPECT_LT(sum / (p.width * p.height), 0.5) << what;
        for (const CpuLevel level : MachineLevels()) {
          EXPECT_EQ(out, Convert(DspFor(level), p, &conversion)) << what << " at " << CpuLevelName(level);
        }
      }
    }
  }
}

}  // namespace
