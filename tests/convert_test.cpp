// YUV to BGRA conversion. The reference kernels are held to the formula on
// hand-computed colours and on every chroma layout's sampling; every SIMD
// level this machine runs is held to the reference byte for byte, guard
// bytes around the output included (the checkasm way).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <ostream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "videoplayer/convert/convert.h"

namespace {

struct Layout {
  const char* name;
  uint32_t shiftX;
  uint32_t shiftY;
};
constexpr Layout kLayouts[] = {{"i420", 1, 1}, {"i422", 1, 0}, {"i440", 0, 1}, {"i444", 0, 0}};
void PrintTo(const Layout& layout, std::ostream* out) { *out << layout.name; }

ConvertDsp DspFor(CpuLevel level) {
  ConvertDsp dsp;
  InitConvertDsp(&dsp, level);
  return dsp;
}

// Every level the machine runs, the reference first.
std::vector<CpuLevel> MachineLevels() {
  std::vector<CpuLevel> levels;
  for (int l = 0; l <= static_cast<int>(GetMachineCpuLevel()); ++l) {
    levels.push_back(static_cast<CpuLevel>(l));
  }
  return levels;
}

// The formula restated in 64 bits with an explicit floor, independent of the
// module's code: B, G, R.
std::array<uint8_t, 3> FormulaBgr(int y, int u, int v) {
  auto channel = [](int64_t sum) {
    const int64_t floored = (sum >= 0 ? sum : sum - 65535) / 65536;
    return static_cast<uint8_t>(floored < 0 ? 0 : floored > 255 ? 255 : floored);
  };
  const int64_t luma = 76283LL * (y - 16);
  const int64_t cb = u - 128;
  const int64_t cr = v - 128;
  return {channel(luma + 132251 * cb + 32768), channel(luma - 25624 * cb - 53280 * cr + 32768),
          channel(luma + 104595 * cr + 32768)};
}

enum class Alpha { kNone, kFull, kSmaller };

// A picture whose planes lie in buffers of exactly their size, so AddressSanitizer
// reports any read past a plane's end. Strides are odd and the padding between
// rows is random like the samples, so a kernel that reads it gives other bytes.
class TestPicture {
 public:
  TestPicture(uint32_t width, uint32_t height, const Layout& layout, Alpha alpha,
              std::mt19937& rng) {
    const uint32_t chromaWidth = (width + layout.shiftX) >> layout.shiftX;
    const uint32_t chromaHeight = (height + layout.shiftY) >> layout.shiftY;
    m_planes.width = width;
    m_planes.height = height;
    m_planes.chromaShiftX = layout.shiftX;
    m_planes.chromaShiftY = layout.shiftY;
    m_y = MakePlane(width, height, &m_planes.yStride, rng);
    m_u = MakePlane(chromaWidth, chromaHeight, &m_planes.uStride, rng);
    m_v = MakePlane(chromaWidth, chromaHeight, &m_planes.vStride, rng);
    m_planes.y = m_y.data();
    m_planes.u = m_u.data();
    m_planes.v = m_v.data();
    if (alpha != Alpha::kNone) {
      // Two thirds leaves steps that the alpha plane covers in part, and none
      // at all for the smallest pictures.
      const bool full = alpha == Alpha::kFull;
      m_planes.alphaWidth = full ? width : width * 2 / 3;
      m_planes.alphaHeight = full ? height : height * 2 / 3;
      m_a = MakePlane(std::max(m_planes.alphaWidth, 1u), std::max(m_planes.alphaHeight, 1u),
                      &m_planes.aStride, rng);
      m_planes.a = m_a.data();
    }
  }

  const YuvPlanes& planes() const { return m_planes; }
  uint8_t* y(uint32_t x, uint32_t r) { return &m_y[r * m_planes.yStride + x]; }
  uint8_t* u(uint32_t cx, uint32_t cr) { return &m_u[cr * m_planes.uStride + cx]; }
  uint8_t* v(uint32_t cx, uint32_t cr) { return &m_v[cr * m_planes.vStride + cx]; }

 private:
  static std::vector<uint8_t> MakePlane(uint32_t rowBytes, uint32_t rows, uint32_t* stride,
                                        std::mt19937& rng) {
    *stride = rowBytes + 1 + (rowBytes & 1);
    std::vector<uint8_t> plane(size_t{*stride} * (rows - 1) + rowBytes);
    for (uint8_t& byte : plane) byte = static_cast<uint8_t>(rng() >> 24);
    return plane;
  }

  YuvPlanes m_planes;
  std::vector<uint8_t> m_y, m_u, m_v, m_a;
};

// A BGRA destination with guard bytes before the first row, between rows
// (when the stride is longer than a row) and after the last row.
class GuardedImage {
 public:
  // Guard runs as long as one AVX-512 step's stores, so a step written one
  // step too far lands in them. A stray byte that happens to equal kGuard goes
  // unseen; over random planes that cannot hide a systematic fault.
  static constexpr uint8_t kGuard = 0xA5;
  static constexpr size_t kGuardBytes = 128;

  GuardedImage(uint32_t width, uint32_t height, uint32_t gap)
      : m_width(width),
        m_height(height),
        m_stride(width * 4 + gap),
        m_bytes(kGuardBytes + size_t{m_stride} * (height - 1) + width * 4 + kGuardBytes, kGuard) {}

  BgraImage image() { return BgraImage{m_bytes.data() + kGuardBytes, m_stride}; }
  const uint8_t* pixel(uint32_t x, uint32_t r) const {
    return &m_bytes[kGuardBytes + size_t{r} * m_stride + x * 4];
  }

  // Where the first byte differs from `other`, or "" when none does.
  std::string FirstDifference(const GuardedImage& other) const {
    if (m_bytes == other.m_bytes) return "";
    size_t i = 0;
    while (m_bytes[i] == other.m_bytes[i]) ++i;
    return Describe(i) + ": " + std::to_string(m_bytes[i]) + " vs " +
           std::to_string(other.m_bytes[i]);
  }

  // Where the first guard byte was written, or "" when none was.
  std::string FirstGuardWritten() const {
    for (size_t i = 0; i < m_bytes.size(); ++i) {
      if (m_bytes[i] != kGuard && !IsPixelByte(i)) return Describe(i);
    }
    return "";
  }

 private:
  bool IsPixelByte(size_t i) const {
    if (i < kGuardBytes) return false;
    const size_t offset = i - kGuardBytes;
    return offset / m_stride < m_height && offset % m_stride < size_t{m_width} * 4;
  }
  std::string Describe(size_t i) const {
    std::ostringstream text;
    if (IsPixelByte(i)) {
      const size_t offset = i - kGuardBytes;
      text << "pixel (" << offset % m_stride / 4 << ", " << offset / m_stride << ") byte "
           << offset % 4;
    } else {
      text << "guard byte at " << i;
    }
    return text.str();
  }

  uint32_t m_width;
  uint32_t m_height;
  uint32_t m_stride;
  std::vector<uint8_t> m_bytes;
};

std::string CaseName(CpuLevel level, uint32_t width, uint32_t height, Alpha alpha) {
  const char* alphaNames[] = {"no alpha", "full alpha", "smaller alpha"};
  std::ostringstream text;
  text << CpuLevelName(level) << " " << width << "x" << height << " "
       << alphaNames[static_cast<int>(alpha)];
  return text.str();
}

class ConvertLayoutTest : public testing::TestWithParam<Layout> {};

TEST_P(ConvertLayoutTest, EveryLevel_AllSizesTo67MatchReferenceAndGuards) {
  const Layout& layout = GetParam();
  const std::vector<CpuLevel> levels = MachineLevels();
  if (levels.size() == 1) GTEST_SKIP() << "this machine has no SIMD level";
  const ConvertDsp reference = DspFor(CpuLevel::kC);
  std::vector<ConvertDsp> dsps;
  for (size_t l = 1; l < levels.size(); ++l) {
    dsps.push_back(DspFor(levels[l]));
    // A level that fell back to the reference would pass without testing anything.
    ASSERT_NE(dsps.back().convert_rows[layout.shiftX], reference.convert_rows[layout.shiftX]);
  }
  std::mt19937 rng(20240611 + layout.shiftX * 2 + layout.shiftY);
  for (Alpha alpha : {Alpha::kNone, Alpha::kFull, Alpha::kSmaller}) {
    for (uint32_t width = 1; width <= 67; ++width) {
      for (uint32_t height = 1; height <= 67; ++height) {
        TestPicture picture(width, height, layout, alpha, rng);
        // An odd gap puts rows at every alignment; no gap is the picture queue's layout.
        const uint32_t gap = (width + height) % 2 ? 7 : 0;
        GuardedImage expected(width, height, gap);
        ASSERT_TRUE(ConvertYuvToBgra(reference, picture.planes(), expected.image(), 0, height));
        ASSERT_EQ(expected.FirstGuardWritten(), "") << CaseName(CpuLevel::kC, width, height, alpha);
        for (size_t l = 0; l < dsps.size(); ++l) {
          GuardedImage actual(width, height, gap);
          ASSERT_TRUE(ConvertYuvToBgra(dsps[l], picture.planes(), actual.image(), 0, height));
          ASSERT_EQ(expected.FirstDifference(actual), "")
              << CaseName(levels[l + 1], width, height, alpha);
        }
      }
    }
  }
}

// Chroma samples all differ, so a pixel that takes a neighbour's sample (or
// reads past the last one) shows. Odd sizes: the last column and row of a
// halved layout have samples of their own.
TEST_P(ConvertLayoutTest, EveryLevel_EachPixelTakesItsOwnChromaSample) {
  const Layout& layout = GetParam();
  const uint32_t width = 69;  // two AVX-512 steps (four AVX2 steps) and a tail
  const uint32_t height = 5;
  std::mt19937 rng(7);
  TestPicture picture(width, height, layout, Alpha::kNone, rng);
  const uint32_t chromaWidth = (width + layout.shiftX) >> layout.shiftX;
  const uint32_t chromaHeight = (height + layout.shiftY) >> layout.shiftY;
  for (uint32_t cr = 0; cr < chromaHeight; ++cr) {
    for (uint32_t cx = 0; cx < chromaWidth; ++cx) {
      *picture.u(cx, cr) = static_cast<uint8_t>(cr * chromaWidth + cx);
      *picture.v(cx, cr) = static_cast<uint8_t>(255 - cr * chromaWidth - cx);
    }
  }
  for (CpuLevel level : MachineLevels()) {
    GuardedImage out(width, height, 0);
    ASSERT_TRUE(ConvertYuvToBgra(DspFor(level), picture.planes(), out.image(), 0, height));
    for (uint32_t r = 0; r < height; ++r) {
      for (uint32_t x = 0; x < width; ++x) {
        const uint32_t cx = x >> layout.shiftX;
        const uint32_t cr = r >> layout.shiftY;
        const auto bgr = FormulaBgr(*picture.y(x, r), *picture.u(cx, cr), *picture.v(cx, cr));
        const uint8_t* p = out.pixel(x, r);
        ASSERT_EQ((std::array<uint8_t, 4>{p[0], p[1], p[2], p[3]}),
                  (std::array<uint8_t, 4>{bgr[0], bgr[1], bgr[2], 255}))
            << CpuLevelName(level) << " pixel (" << x << ", " << r << ")";
      }
    }
  }
}

// Converting in two row ranges gives the whole picture's bytes, wherever the
// split falls (also inside a pair of rows that share chroma).
TEST_P(ConvertLayoutTest, EveryLevel_AnySplitIntoRowRangesEqualsWholePicture) {
  const Layout& layout = GetParam();
  const uint32_t width = 37;
  const uint32_t height = 9;
  std::mt19937 rng(11);
  TestPicture picture(width, height, layout, Alpha::kSmaller, rng);
  for (CpuLevel level : MachineLevels()) {
    const ConvertDsp dsp = DspFor(level);
    GuardedImage whole(width, height, 3);
    ASSERT_TRUE(ConvertYuvToBgra(dsp, picture.planes(), whole.image(), 0, height));
    for (uint32_t split = 0; split <= height; ++split) {
      GuardedImage parts(width, height, 3);
      ASSERT_TRUE(ConvertYuvToBgra(dsp, picture.planes(), parts.image(), split, height - split));
      ASSERT_TRUE(ConvertYuvToBgra(dsp, picture.planes(), parts.image(), 0, split));
      ASSERT_EQ(whole.FirstDifference(parts), "")
          << CpuLevelName(level) << " split at " << split;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, ConvertLayoutTest, testing::ValuesIn(kLayouts),
                         [](const testing::TestParamInfo<Layout>& info) {
                           return std::string(info.param.name);
                         });

struct ColourCase {
  const char* name;
  uint8_t y, u, v;
  uint8_t b, g, r;
};
// Worked by hand from the formula; the clamps and the colours' extremes are
// where a wrong constant or shift shows first.
constexpr ColourCase kColours[] = {
    {"black", 16, 128, 128, 0, 0, 0},
    {"white", 235, 128, 128, 255, 255, 255},
    {"grey", 126, 128, 128, 128, 128, 128},
    {"below black clamps", 0, 128, 128, 0, 0, 0},
    {"above white clamps", 255, 128, 128, 255, 255, 255},
    {"red", 81, 90, 240, 0, 0, 254},
    {"green", 145, 54, 34, 1, 255, 0},
    {"blue", 41, 240, 110, 255, 0, 0},
    {"yellow", 210, 16, 146, 0, 255, 255},
    {"cyan", 170, 166, 16, 255, 255, 1},
    {"magenta", 106, 202, 222, 254, 0, 255},
    // 6407772 - 3703028 + 32768 = 2737512 -> 41; G 8649852 -> 131; R 3511880 -> 53.
    {"unclamped dark", 100, 100, 100, 41, 131, 53},
};

// A 35x3 picture of one colour: every level's SIMD steps and scalar tail.
TEST(ConvertColours, EveryLevelAndLayout_HandComputedColours) {
  const uint32_t width = 35;
  const uint32_t height = 3;
  for (const Layout& layout : kLayouts) {
    for (const ColourCase& colour : kColours) {
      const std::vector<uint8_t> y(width * height, colour.y), a(width * height, 77);
      const std::vector<uint8_t> u(width * height, colour.u), v(width * height, colour.v);
      YuvPlanes planes;
      planes.y = y.data();
      planes.u = u.data();
      planes.v = v.data();
      planes.a = a.data();
      planes.width = planes.alphaWidth = width;
      planes.height = planes.alphaHeight = height;
      planes.yStride = planes.uStride = planes.vStride = planes.aStride = width;
      planes.chromaShiftX = layout.shiftX;
      planes.chromaShiftY = layout.shiftY;
      for (CpuLevel level : MachineLevels()) {
        GuardedImage out(width, height, 0);
        ASSERT_TRUE(ConvertYuvToBgra(DspFor(level), planes, out.image(), 0, height));
        for (uint32_t r = 0; r < height; ++r) {
          for (uint32_t x = 0; x < width; ++x) {
            const uint8_t* p = out.pixel(x, r);
            ASSERT_EQ((std::array<uint8_t, 4>{p[0], p[1], p[2], p[3]}),
                      (std::array<uint8_t, 4>{colour.b, colour.g, colour.r, 77}))
                << colour.name << " " << layout.name << " " << CpuLevelName(level)
                << " pixel (" << x << ", " << r << ")";
          }
        }
      }
    }
  }
}

struct AlphaCase {
  const char* name;
  bool hasPlane;
  uint32_t alphaWidth, alphaHeight;
};
// The smaller plane covers an AVX2 step from 16 to 31 and the first AVX-512
// step in part.
constexpr uint32_t kAlphaPictureWidth = 40;
constexpr uint32_t kAlphaPictureHeight = 5;
constexpr AlphaCase kAlphaCases[] = {
    {"no plane", false, 0, 0},
    {"whole picture", true, 40, 5},
    {"smaller plane", true, 20, 3},
    {"larger plane", true, 50, 9},
    {"empty plane", true, 0, 0},
};

TEST(ConvertAlpha, EveryLevel_AlphaCopiedWhereThePlaneReachesOpaqueElsewhere) {
  std::mt19937 rng(5);
  for (const AlphaCase& c : kAlphaCases) {
    TestPicture picture(kAlphaPictureWidth, kAlphaPictureHeight, kLayouts[0], Alpha::kNone, rng);
    YuvPlanes planes = picture.planes();
    const uint32_t stride = std::max(c.alphaWidth, 1u) + 3;
    std::vector<uint8_t> alpha(stride * std::max(c.alphaHeight, 1u));
    for (size_t i = 0; i < alpha.size(); ++i) alpha[i] = static_cast<uint8_t>(i % 251);
    if (c.hasPlane) {
      planes.a = alpha.data();
      planes.aStride = stride;
      planes.alphaWidth = c.alphaWidth;
      planes.alphaHeight = c.alphaHeight;
    }
    for (CpuLevel level : MachineLevels()) {
      GuardedImage out(kAlphaPictureWidth, kAlphaPictureHeight, 0);
      ASSERT_TRUE(
          ConvertYuvToBgra(DspFor(level), planes, out.image(), 0, kAlphaPictureHeight));
      for (uint32_t r = 0; r < kAlphaPictureHeight; ++r) {
        for (uint32_t x = 0; x < kAlphaPictureWidth; ++x) {
          const bool covered = c.hasPlane && x < c.alphaWidth && r < c.alphaHeight;
          const uint8_t expected = covered ? alpha[r * stride + x] : 255;
          ASSERT_EQ(out.pixel(x, r)[3], expected)
              << c.name << " " << CpuLevelName(level) << " pixel (" << x << ", " << r << ")";
        }
      }
    }
  }
}

// The two chroma paths (one sample per pixel, one per pair) with every
// (Y, U, V) triple: the carry trick of the SIMD kernels must hold for all
// 2^24 of them, not just for the ones random planes happen to hit.
TEST(ConvertExhaustive, EveryLevel_EveryYuvTripleMatchesReference) {
  const std::vector<CpuLevel> levels = MachineLevels();
  if (levels.size() == 1) GTEST_SKIP() << "this machine has no SIMD level";
  const ConvertDsp reference = DspFor(CpuLevel::kC);
  struct Sweep {
    Layout layout;
    uint32_t size;      // square picture; chroma is 256 x 256 samples
    uint32_t passes;    // each pass covers 256 / passes luma values per sample
  };
  // 4:4:4: one Y per picture. 4:2:0: a 2x2 block holds 4 Y values 64 apart.
  const Sweep sweeps[] = {{kLayouts[3], 256, 256}, {kLayouts[0], 512, 64}};
  std::mt19937 rng(13);
  for (const Sweep& sweep : sweeps) {
    TestPicture picture(sweep.size, sweep.size, sweep.layout, Alpha::kNone, rng);
    for (uint32_t cr = 0; cr < 256; ++cr) {
      for (uint32_t cx = 0; cx < 256; ++cx) {
        *picture.u(cx, cr) = static_cast<uint8_t>(cx);
        *picture.v(cx, cr) = static_cast<uint8_t>(cr);
      }
    }
    for (uint32_t pass = 0; pass < sweep.passes; ++pass) {
      for (uint32_t r = 0; r < sweep.size; ++r) {
        for (uint32_t x = 0; x < sweep.size; ++x) {
          const uint32_t corner = sweep.layout.shiftX ? (x & 1) + 2 * (r & 1) : 0;
          *picture.y(x, r) = static_cast<uint8_t>(pass + 64 * corner);
        }
      }
      GuardedImage expected(sweep.size, sweep.size, 0);
      ASSERT_TRUE(
          ConvertYuvToBgra(reference, picture.planes(), expected.image(), 0, sweep.size));
      for (size_t l = 1; l < levels.size(); ++l) {
        GuardedImage actual(sweep.size, sweep.size, 0);
        ASSERT_TRUE(
            ConvertYuvToBgra(DspFor(levels[l]), picture.planes(), actual.image(), 0, sweep.size));
        ASSERT_EQ(expected.FirstDifference(actual), "")
            << sweep.layout.name << " " << CpuLevelName(levels[l]) << " pass " << pass;
      }
    }
  }
}

// The arguments of one ConvertYuvToBgra call.
struct Call {
  YuvPlanes src;
  BgraImage dst;
  uint32_t firstRow;
  uint32_t rowCount;
};
struct BadInput {
  const char* name;
  void (*spoil)(Call& call);
};
// Each spoils one argument of a valid call on a 9x4 4:2:0 picture with alpha.
const BadInput kBadInputs[] = {
    {"null luma", [](Call& c) { c.src.y = nullptr; }},
    {"null Cb", [](Call& c) { c.src.u = nullptr; }},
    {"null Cr", [](Call& c) { c.src.v = nullptr; }},
    {"null destination", [](Call& c) { c.dst.pixels = nullptr; }},
    {"zero width", [](Call& c) { c.src.width = 0; }},
    {"zero height", [](Call& c) { c.src.height = 0; }},
    {"width too large", [](Call& c) { c.src.width = kConvertMaxDimension + 1; }},
    {"height too large", [](Call& c) { c.src.height = kConvertMaxDimension + 1; }},
    {"horizontal shift 2", [](Call& c) { c.src.chromaShiftX = 2; }},
    {"vertical shift 2", [](Call& c) { c.src.chromaShiftY = 2; }},
    {"luma stride short", [](Call& c) { c.src.yStride = 8; }},
    // 9 pixels need 5 chroma samples per row.
    {"Cb stride short", [](Call& c) { c.src.uStride = 4; }},
    {"Cr stride short", [](Call& c) { c.src.vStride = 4; }},
    {"alpha stride short", [](Call& c) { c.src.aStride = 8; }},
    {"destination stride short", [](Call& c) { c.dst.stride = 35; }},
    {"rows past the end", [](Call& c) { c.firstRow = 3, c.rowCount = 2; }},
    {"first row past the end", [](Call& c) { c.firstRow = 5, c.rowCount = 0; }},
    {"row count wraps", [](Call& c) { c.firstRow = 1, c.rowCount = UINT32_MAX; }},
};

TEST(ConvertInput, UnusableDescription_ReturnsFalseAndWritesNothing) {
  std::mt19937 rng(17);
  TestPicture picture(9, 4, kLayouts[0], Alpha::kFull, rng);
  for (const BadInput& bad : kBadInputs) {
    GuardedImage out(9, 4, 0);
    Call call = {picture.planes(), out.image(), 0, 4};
    bad.spoil(call);
    EXPECT_FALSE(ConvertYuvToBgra(GetConvertDsp(), call.src, call.dst, call.firstRow,
                                  call.rowCount))
        << bad.name;
    EXPECT_EQ(out.FirstDifference(GuardedImage(9, 4, 0)), "") << bad.name;
  }
}

TEST(ConvertInput, EmptyRowRange_SucceedsAndWritesNothing) {
  std::mt19937 rng(19);
  TestPicture picture(9, 4, kLayouts[0], Alpha::kNone, rng);
  for (uint32_t firstRow = 0; firstRow <= 4; ++firstRow) {
    GuardedImage out(9, 4, 0);
    EXPECT_TRUE(ConvertYuvToBgra(GetConvertDsp(), picture.planes(), out.image(), firstRow, 0));
    EXPECT_EQ(out.FirstDifference(GuardedImage(9, 4, 0)), "") << firstRow;
  }
}

TEST(ConvertDspChoice, GetConvertDsp_IsTheMachinesBestLevel) {
  const ConvertDsp best = DspFor(GetMachineCpuLevel());
  const ConvertDsp& chosen = GetConvertDsp();
  EXPECT_EQ(chosen.convert_rows[0], best.convert_rows[0]);
  EXPECT_EQ(chosen.convert_rows[1], best.convert_rows[1]);
  EXPECT_EQ(&chosen, &GetConvertDsp());
}

// Threads that ask for the table for the first time together and convert
// their own row ranges of one picture give the single-threaded bytes.
TEST(ConvertThreads, RowRangesOnFourThreads_EqualWholePicture) {
  constexpr uint32_t kWidth = 130;
  constexpr uint32_t kHeight = 67;
  constexpr uint32_t kThreads = 4;
  std::mt19937 rng(23);
  TestPicture picture(kWidth, kHeight, kLayouts[0], Alpha::kFull, rng);
  GuardedImage whole(kWidth, kHeight, 0);
  ASSERT_TRUE(ConvertYuvToBgra(DspFor(GetMachineCpuLevel()), picture.planes(), whole.image(), 0,
                               kHeight));
  GuardedImage parts(kWidth, kHeight, 0);
  const BgraImage target = parts.image();
  std::vector<std::thread> threads;
  bool ok[kThreads] = {};
  for (uint32_t t = 0; t < kThreads; ++t) {
    // 17 rows each, so ranges start on odd rows too; the last takes 16.
    threads.emplace_back([&, t] {
      const uint32_t first = t * 17;
      ok[t] = ConvertYuvToBgra(GetConvertDsp(), picture.planes(), target, first,
                               std::min(17u, kHeight - first));
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (uint32_t t = 0; t < kThreads; ++t) EXPECT_TRUE(ok[t]) << t;
  EXPECT_EQ(whole.FirstDifference(parts), "");
}

}  // namespace
