// Speed of the conversions other than BT.601 limited 8-bit against libyuv's
// matrix entry points, the usual peer: one 1920x1080 picture, warm, one
// thread, the chosen CPU level. Each row is a case and its peer run in turn,
// round after round; it prints the median time per picture of both and the
// ratio (goal: at most 1.00 for 8-bit, 1.00 for 10-bit rounded, 1.30 for
// 10-bit dithered). The tone mapper is measured against our own 10-bit SDR
// path (goal: at most 2.00).
//
// libyuv's constants for a matrix are its own (BT.709 and BT.2020, limited
// and full, and BT.601 full); where it has none (SMPTE 240M, FCC, YCgCo,
// G'B'R') its BT.709 limited path is the peer for the same amount of work.
// libyuv is a speed peer, not a reference for the bytes.
#include <libyuv.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "videoplayer/convert/colour.h"
#include "videoplayer/convert/convert.h"

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kRounds = 101;
constexpr int kWarmUpRounds = 10;

double Median(std::vector<double> values) {
  std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
  return values[values.size() / 2];
}

double TimeMs(const std::function<void()>& run) {
  const auto start = std::chrono::steady_clock::now();
  run();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Both contenders in turn, so that a slow spell hits both alike.
void Compare(const char* name, const char* peerName, const std::function<void()>& ours,
             const std::function<void()>& peer, double goal) {
  std::vector<double> a, b;
  for (int round = 0; round < kWarmUpRounds + kRounds; ++round) {
    const double ta = TimeMs(ours), tb = TimeMs(peer);
    if (round >= kWarmUpRounds) {
      a.push_back(ta);
      b.push_back(tb);
    }
  }
  std::printf("%-34s %8.3f ms   %-30s %8.3f ms   ratio %5.2f (goal <= %.2f)\n", name, Median(a), peerName,
              Median(b), Median(a) / Median(b), goal);
}

template <class T>
std::vector<T> Random(size_t size, uint32_t top, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<T> plane(size);
  for (T& s : plane) s = T(rng() % (top + 1));
  return plane;
}

struct Layout {
  const char* name;
  uint32_t shiftX, shiftY;
};

}  // namespace

int main() {
  const CpuLevel level = GetMachineCpuLevel();
  ConvertDsp dsp;
  InitConvertDsp(&dsp, level);
  std::printf("%dx%d, one thread, %d runs each, our level %s\n", kWidth, kHeight, kRounds, CpuLevelName(level));
  std::vector<uint8_t> out(size_t(kWidth) * kHeight * 4);
  const BgraImage dst{out.data(), kWidth * 4};

  struct Matrix {
    const char* name;
    uint8_t code;
    bool full;
    const libyuv::YuvConstants* peer;
    const char* peerName;
  } const matrices[] = {
      {"bt709 limited", kMatrixBt709, false, &libyuv::kYuvH709Constants, "H709"},
      {"bt709 full", kMatrixBt709, true, &libyuv::kYuvF709Constants, "F709"},
      {"bt601 full", kMatrixBt470bg, true, &libyuv::kYuvJPEGConstants, "JPEG"},
      {"bt2020 limited", kMatrixBt2020Ncl, false, &libyuv::kYuv2020Constants, "2020"},
      {"bt2020 full", kMatrixBt2020Ncl, true, &libyuv::kYuvV2020Constants, "V2020"},
      {"smpte240m limited", kMatrixSmpte240, false, &libyuv::kYuvH709Constants, "H709"},
      {"fcc limited", kMatrixFcc, false, &libyuv::kYuvH709Constants, "H709"},
      {"ycgco limited", kMatrixYcgco, false, &libyuv::kYuvH709Constants, "H709"},
      {"gbr full", kMatrixIdentity, true, &libyuv::kYuvH709Constants, "H709"},
  };
  const Layout layouts[] = {{"420", 1, 1}, {"422", 1, 0}, {"444", 0, 0}};
  for (const Layout& layout : layouts) {
    const int cw = (kWidth + int(layout.shiftX)) >> layout.shiftX;
    const int ch = (kHeight + int(layout.shiftY)) >> layout.shiftY;
    const std::vector<uint8_t> y = Random<uint8_t>(size_t(kWidth) * kHeight, 255, 1);
    const std::vector<uint8_t> u = Random<uint8_t>(size_t(cw) * ch, 255, 2);
    const std::vector<uint8_t> v = Random<uint8_t>(size_t(cw) * ch, 255, 3);
    for (const Matrix& m : matrices) {
      ColourSetup setup;
      setup.matrix = m.code;
      setup.fullRange = m.full;
      YuvConversion conversion;
      PrepareConversion(setup, ConvertOptions(), &conversion);
      YuvPlanes src;
      src.y = y.data();
      src.u = u.data();
      src.v = v.data();
      src.width = kWidth;
      src.height = kHeight;
      src.yStride = kWidth;
      src.uStride = src.vStride = uint32_t(cw);
      src.chromaShiftX = layout.shiftX;
      src.chromaShiftY = layout.shiftY;
      src.conversion = &conversion;
      auto peer = [&] {
        if (layout.shiftY) {
          libyuv::I420ToARGBMatrix(y.data(), kWidth, u.data(), cw, v.data(), cw, out.data(), kWidth * 4, m.peer,
                                   kWidth, kHeight);
        } else if (layout.shiftX) {
          libyuv::I422ToARGBMatrix(y.data(), kWidth, u.data(), cw, v.data(), cw, out.data(), kWidth * 4, m.peer,
                                   kWidth, kHeight);
        } else {
          libyuv::I444ToARGBMatrix(y.data(), kWidth, u.data(), cw, v.data(), cw, out.data(), kWidth * 4, m.peer,
                                   kWidth, kHeight);
        }
      };
      const std::string name = std::string("8-bit ") + layout.name + " " + m.name;
      const std::string peerName = std::string("libyuv I") + layout.name + "ToARGBMatrix " + m.peerName;
      Compare(name.c_str(), peerName.c_str(), [&] { ConvertYuvToBgra(dsp, src, dst, 0, kHeight); }, peer, 1.0);
    }
  }

  // 10-bit 4:2:0, BT.709 and BT.2020 limited, rounded and dithered; then
  // PQ and HLG against our own 10-bit SDR path.
  const int cw = kWidth / 2, ch = kHeight / 2;
  const std::vector<uint16_t> y = Random<uint16_t>(size_t(kWidth) * kHeight, 1023, 4);
  const std::vector<uint16_t> u = Random<uint16_t>(size_t(cw) * ch, 1023, 5);
  const std::vector<uint16_t> v = Random<uint16_t>(size_t(cw) * ch, 1023, 6);
  auto planes = [&](const YuvConversion* conversion) {
    YuvPlanes src;
    src.y = reinterpret_cast<const uint8_t*>(y.data());
    src.u = reinterpret_cast<const uint8_t*>(u.data());
    src.v = reinterpret_cast<const uint8_t*>(v.data());
    src.width = kWidth;
    src.height = kHeight;
    src.yStride = kWidth * 2;
    src.uStride = src.vStride = uint32_t(cw) * 2;
    src.chromaShiftX = src.chromaShiftY = 1;
    src.conversion = conversion;
    return src;
  };
  struct Deep {
    const char* name;
    uint8_t code;
    const libyuv::YuvConstants* peer;
    const char* peerName;
  } const deep[] = {{"bt709 limited", kMatrixBt709, &libyuv::kYuvH709Constants, "H709"},
                    {"bt2020 limited", kMatrixBt2020Ncl, &libyuv::kYuv2020Constants, "2020"}};
  for (const Deep& d : deep) {
    for (const bool dither : {false, true}) {
      ColourSetup setup;
      setup.matrix = d.code;
      setup.bitDepth = 10;
      YuvConversion conversion;
      PrepareConversion(setup, ConvertOptions{dither, false}, &conversion);
      const YuvPlanes src = planes(&conversion);
      const std::string name = std::string("10-bit 420 ") + d.name + (dither ? " dithered" : " rounded");
      const std::string peerName = std::string("libyuv I010ToARGBMatrix ") + d.peerName;
      Compare(name.c_str(), peerName.c_str(), [&] { ConvertYuvToBgra(dsp, src, dst, 0, kHeight); },
              [&] {
                libyuv::I010ToARGBMatrix(y.data(), kWidth, u.data(), cw, v.data(), cw, out.data(), kWidth * 4,
                                         d.peer, kWidth, kHeight);
              },
              dither ? 1.3 : 1.0);
    }
  }
  ColourSetup sdr;
  sdr.matrix = kMatrixBt2020Ncl;
  sdr.bitDepth = 10;
  YuvConversion sdrConversion;
  PrepareConversion(sdr, ConvertOptions(), &sdrConversion);
  const YuvPlanes sdrPlanes = planes(&sdrConversion);
  for (const uint8_t transfer : {kTransferPq, kTransferHlg}) {
    ColourSetup hdr = sdr;
    hdr.transfer = transfer;
    hdr.primaries = kPrimariesBt2020;
    YuvConversion conversion;
    const auto start = std::chrono::steady_clock::now();
    PrepareConversion(hdr, ConvertOptions(), &conversion);
    const double tables =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    const YuvPlanes src = planes(&conversion);
    const std::string name = std::string("10-bit 420 bt2020 ") + TransferName(transfer) + " to SDR";
    Compare(name.c_str(), "ours 10-bit 420 bt2020 SDR dithered", [&] { ConvertYuvToBgra(dsp, src, dst, 0, kHeight); },
            [&] { ConvertYuvToBgra(dsp, sdrPlanes, dst, 0, kHeight); }, 2.0);
    std::printf("  (its curves, fitted once per stream: %.3f ms)\n", tables);
  }
  return 0;
}
