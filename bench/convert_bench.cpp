// Speed of the YUV to BGRA conversion against libyuv, the usual peer: one
// 1920x1080 4:2:0 picture, without and with alpha, on one thread. Prints the
// median (and the best) time per picture of every CPU level this machine
// runs and of libyuv, and the ratio of the level GetConvertDsp() chooses to
// libyuv (goal: at most 1.00). Then both once more on cold memory after a
// frame's pause, as the convert thread meets its pictures in playback.
//
// libyuv's ARGB is B, G, R, A in memory like ours, but it uses its own
// BT.601 constants; it is a speed peer, not a reference for the bytes.
#include <libyuv.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "videoplayer/convert/convert.h"

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kChromaWidth = kWidth / 2;
constexpr int kChromaHeight = kHeight / 2;
// Enough rounds for a stable median at about half a millisecond each; the
// warm-up brings the planes and the output into the caches the timed runs
// will see. The scalar reference is some 30 times slower and is timed on its
// own, with fewer rounds, so that it does not sit between the fast runs.
constexpr int kRounds = 301;
constexpr int kReferenceRounds = 21;
constexpr int kWarmUpRounds = 20;

struct Contender {
  std::string name;
  std::function<void()> run;
  std::vector<double> ms;
};

// The source planes and the destination, shared by every contender.
struct Picture {
  std::vector<uint8_t> y, u, v, a, out;
};

Picture MakePicture() {
  std::mt19937 rng(1);
  auto random = [&](size_t size) {
    std::vector<uint8_t> plane(size);
    for (uint8_t& byte : plane) byte = static_cast<uint8_t>(rng() >> 24);
    return plane;
  };
  const size_t lumaSize = size_t{kWidth} * kHeight;
  const size_t chromaSize = size_t{kChromaWidth} * kChromaHeight;
  return {random(lumaSize), random(chromaSize), random(chromaSize), random(lumaSize),
          std::vector<uint8_t>(lumaSize * 4)};
}

// The converter's view of a picture's planes, with or without its alpha.
YuvPlanes PlanesOf(Picture& p, bool withAlpha) {
  YuvPlanes src;
  src.y = p.y.data();
  src.u = p.u.data();
  src.v = p.v.data();
  src.width = kWidth;
  src.height = kHeight;
  src.yStride = kWidth;
  src.uStride = src.vStride = kChromaWidth;
  src.chromaShiftX = src.chromaShiftY = 1;
  if (withAlpha) {
    src.a = p.a.data();
    src.aStride = src.alphaWidth = kWidth;
    src.alphaHeight = kHeight;
  }
  return src;
}

// One contender per CPU level from kC up to `best`, then libyuv.
std::vector<Contender> MakeContenders(Picture& p, bool withAlpha, CpuLevel best,
                                      std::vector<ConvertDsp>& dsps) {
  const YuvPlanes src = PlanesOf(p, withAlpha);
  const BgraImage dst{p.out.data(), kWidth * 4};
  std::vector<Contender> contenders;
  dsps.resize(static_cast<size_t>(best) + 1);
  for (size_t l = 0; l < dsps.size(); ++l) {
    InitConvertDsp(&dsps[l], static_cast<CpuLevel>(l));
    const ConvertDsp* dsp = &dsps[l];
    contenders.push_back({std::string("ours ") + CpuLevelName(static_cast<CpuLevel>(l)),
                          [=] { ConvertYuvToBgra(*dsp, src, dst, 0, kHeight); }, {}});
  }
  if (withAlpha) {
    contenders.push_back({"libyuv I420AlphaToARGB", [&p] {
      libyuv::I420AlphaToARGB(p.y.data(), kWidth, p.u.data(), kChromaWidth, p.v.data(),
                              kChromaWidth, p.a.data(), kWidth, p.out.data(), kWidth * 4, kWidth,
                              kHeight, 0);
    }, {}});
  } else {
    contenders.push_back({"libyuv I420ToARGB", [&p] {
      libyuv::I420ToARGB(p.y.data(), kWidth, p.u.data(), kChromaWidth, p.v.data(), kChromaWidth,
                         p.out.data(), kWidth * 4, kWidth, kHeight);
    }, {}});
  }
  return contenders;
}

// Runs the contenders [first, last) in turn, round after round, so that a
// slow spell of the machine hits all of them alike.
void Measure(std::vector<Contender>& contenders, size_t first, size_t last, int rounds) {
  for (int round = 0; round < kWarmUpRounds + rounds; ++round) {
    for (size_t i = first; i < last; ++i) {
      const auto start = std::chrono::steady_clock::now();
      contenders[i].run();
      const auto stop = std::chrono::steady_clock::now();
      if (round >= kWarmUpRounds) {
        contenders[i].ms.push_back(std::chrono::duration<double, std::milli>(stop - start).count());
      }
    }
  }
}

double Median(std::vector<double> values) {
  std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
  return values[values.size() / 2];
}

// The fastest run: what the code does when nothing else disturbs the
// machine; it moves less than the median when other work shares the cores.
double Best(const std::vector<double>& values) {
  return *std::min_element(values.begin(), values.end());
}

void Report(const std::vector<Contender>& contenders, const char* caseName, CpuLevel chosen) {
  const std::vector<double>& peer = contenders.back().ms;
  for (const Contender& c : contenders) {
    std::printf("%-10s %-26s %10.3f %9.2fx %10.3f %9.2fx\n", caseName, c.name.c_str(),
                Median(c.ms), Median(c.ms) / Median(peer), Best(c.ms), Best(c.ms) / Best(peer));
  }
  const std::vector<double>& ours = contenders[static_cast<size_t>(chosen)].ms;
  std::printf("ratio ours (%s) / libyuv, %s: median %.2f, best %.2f (goal <= 1.00)\n",
              CpuLevelName(chosen), caseName, Median(ours) / Median(peer), Best(ours) / Best(peer));
}

// Cold: what a picture costs in playback, where the convert thread wakes once
// per picture (a frame's pause, 33 ms at 30 fps) to planes the decode thread
// wrote on another core and into an output nobody touched lately. Eight
// pictures in turn (88 MB, more than the caches hold), ours and libyuv
// alternately, each after the pause; warm above, cold here.
constexpr int kColdPictures = 8;
constexpr int kColdRounds = 31;
constexpr int kPauseMs = 33;

void MeasureCold(CpuLevel chosen) {
  std::vector<Picture> pictures;
  for (int i = 0; i < kColdPictures; ++i) pictures.push_back(MakePicture());
  ConvertDsp dsp;
  InitConvertDsp(&dsp, chosen);
  std::vector<double> ours, peer;
  for (int round = 0; round < kColdRounds; ++round) {
    for (int who = 0; who < 2; ++who) {
      Picture& p = pictures[size_t((2 * round + who) % kColdPictures)];
      std::this_thread::sleep_for(std::chrono::milliseconds(kPauseMs));
      const YuvPlanes src = PlanesOf(p, false);
      const auto start = std::chrono::steady_clock::now();
      if (who == 0) {
        ConvertYuvToBgra(dsp, src, BgraImage{p.out.data(), kWidth * 4}, 0, kHeight);
      } else {
        libyuv::I420ToARGB(p.y.data(), kWidth, p.u.data(), kChromaWidth, p.v.data(), kChromaWidth,
                           p.out.data(), kWidth * 4, kWidth, kHeight);
      }
      const auto stop = std::chrono::steady_clock::now();
      (who == 0 ? ours : peer).push_back(std::chrono::duration<double, std::milli>(stop - start).count());
    }
  }
  std::printf("cold       ours %-21s %10.3f %9.2fx\n", CpuLevelName(chosen), Median(ours),
              Median(ours) / Median(peer));
  std::printf("cold       libyuv I420ToARGB          %10.3f %9.2fx\n", Median(peer), 1.0);
  std::printf("ratio ours (%s) / libyuv, cold: median %.2f\n", CpuLevelName(chosen),
              Median(ours) / Median(peer));
}

}  // namespace

int main() {
  Picture picture = MakePicture();
  const CpuLevel chosen = GetMachineCpuLevel();
  std::printf("BGRA conversion of a %dx%d 4:2:0 picture, one thread, %d runs each (c: %d)\n",
              kWidth, kHeight, kRounds, kReferenceRounds);
  std::printf("%-10s %-26s %10s %10s %10s %10s\n", "case", "contender", "median ms", "vs libyuv",
              "best ms", "vs libyuv");
  for (bool withAlpha : {false, true}) {
    std::vector<ConvertDsp> dsps;
    std::vector<Contender> contenders = MakeContenders(picture, withAlpha, chosen, dsps);
    Measure(contenders, 0, 1, kReferenceRounds);
    Measure(contenders, 1, contenders.size(), kRounds);
    Report(contenders, withAlpha ? "alpha" : "no alpha", chosen);
  }
  MeasureCold(chosen);
  return 0;
}
