// The host's sound stack: output devices, the engine mixer behind its two
// raw entry points, and the wave-output layer, played into null and WAV
// devices. Device pacing follows the host clock, so "has the device played
// it yet" is decided by moving the manual clock.
#include <dlfcn.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/audio/output_device.h"
#include "host/audio/resampler.h"
#include "host/ovra2/ovra2.h"
#include "host/waveout/waveout.h"
#include "tests/support/wait_until.h"
#include "vell/clock.h"
#include "vell/log.h"

namespace {

using hostaudio::DeviceFault;

// Per process: CTest runs the cases of this file as parallel processes.
std::string TempPath(const char* name) {
  return std::string(::testing::TempDir()) + "vp-audio-" + std::to_string(getpid()) + "-" + name;
}

// The samples of a 32-bit float two-channel WAV file written by the device.
std::vector<float> ReadWav(const std::string& path) {
  std::vector<float> samples;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return samples;
  unsigned char header[44];
  if (std::fread(header, 1, 44, f) == 44 && header[20] == 3 && header[22] == 2) {
    float v;
    while (std::fread(&v, sizeof v, 1, f) == 1) samples.push_back(v);
  }
  std::fclose(f);
  return samples;
}

// ALSA is opened with the first ALSA device and libsoxr with the first
// resampler: a process that only records 48 kHz into a file maps neither.
// First in the file, so that it runs before any case opens them when the
// whole binary runs in one process.
TEST(OutputDevice, FileAndNullDevices_LoadNeitherAlsaNorTheResampler) {
  std::string error;
  std::unique_ptr<hostaudio::OutputDevice> null(hostaudio::OpenOutputDevice("null", &error));
  std::unique_ptr<hostaudio::OutputDevice> wav(hostaudio::OpenOutputDevice("wav:" + TempPath("noalsa.wav"), &error));
  ASSERT_TRUE(null && wav) << error;
  EXPECT_EQ(dlopen("libasound.so.2", RTLD_NOW | RTLD_NOLOAD), nullptr);
  EXPECT_EQ(dlopen("libsoxr.so.0", RTLD_NOW | RTLD_NOLOAD), nullptr);
  wav.reset();
  std::remove(TempPath("noalsa.wav").c_str());
}

TEST(Resampler, Create_TakesRealRatesAndSaysWhyNot) {
  struct Case {
    uint32_t from;
    bool made;
  };
  for (Case c : {Case{44100, true}, Case{8000, true}, Case{384000, true}, Case{0, false}}) {
    std::string error;
    std::unique_ptr<hostaudio::Resampler> r = hostaudio::Resampler::Create(c.from, 48000, &error);
    EXPECT_EQ(bool(r), c.made) << c.from << ": " << error;
    if (!c.made) {
      EXPECT_NE(error.find("0 Hz"), std::string::npos) << error;
    }
    if (!r) continue;
    // A second of silence in, drained: about a second out at 48 kHz.
    std::vector<float> in(size_t(c.from) * 2, 0.0f), out(48000 * 2 + 8192);
    size_t used = 0, produced = 0, total = 0;
    r->Process(in.data(), c.from, &used, out.data(), 48000 + 4096, &produced);
    EXPECT_EQ(used, c.from);
    total += produced;
    do {
      r->Process(nullptr, 0, nullptr, out.data(), 4096, &produced);
      total += produced;
    } while (produced > 0);
    EXPECT_NEAR(double(total), 48000.0, 2.0) << c.from;
  }
}

TEST(OutputDevice, Open_ByTextAndClearErrors) {
  struct Case {
    std::string deviceName;
    const char* kind;  // null: refused
  };
  const Case cases[] = {
      {"null", "null"},
      {"wav:" + TempPath("open.wav"), "wav"},
      {"wavf:" + TempPath("open.wav"), "wav"},
      {"auto", nullptr},  // ALSA or null: either opens
      {"alsa", nullptr},  // opens where there is a card, else says why
      {"wav:/nonexistent-dir/x.wav", nullptr},
      {"wav:", nullptr},
      {"speaker", nullptr},
  };
  for (const Case& c : cases) {
    std::string error;
    std::unique_ptr<hostaudio::OutputDevice> device(hostaudio::OpenOutputDevice(c.deviceName, &error));
    if (c.deviceName == "auto") {
      EXPECT_TRUE(device) << error;
    } else if (c.deviceName == "alsa") {
      if (device) {
        EXPECT_STREQ(device->Kind(), "alsa");
      } else {
        EXPECT_EQ(error.rfind("ALSA default device: ", 0), 0u) << error;
      }
    } else if (c.kind) {
      ASSERT_TRUE(device) << c.deviceName << ": " << error;
      EXPECT_STREQ(device->Kind(), c.kind);
    } else {
      EXPECT_FALSE(device) << c.deviceName;
      EXPECT_FALSE(error.empty()) << c.deviceName;
    }
  }
  std::remove(TempPath("open.wav").c_str());
  hostaudio::SetDeviceFault(DeviceFault::RefuseOpen);
  std::string error;
  EXPECT_EQ(hostaudio::OpenOutputDevice("null", &error), nullptr);
  hostaudio::SetDeviceFault(DeviceFault::None);
}

TEST(OutputDevice, Wav_RecordsExactlyWhatWasWritten) {
  vell::UseRealClock();  // the writes beyond the lead wait for it to drain
  std::string path = TempPath("exact.wav");
  std::vector<float> written;
  {
    std::string error;
    std::unique_ptr<hostaudio::OutputDevice> device(hostaudio::OpenOutputDevice("wavf:" + path, &error));
    ASSERT_TRUE(device);
    // 100 ms and 300 frames more: the file is complete while the device
    // is open once 100 ms went in since its header was written, and whole
    // at the close.
    for (int i = 0; i < 2 * 4800; ++i) written.push_back(std::sin(i * 0.1f) * (i % 7 == 0 ? 1.0f : -0.5f));
    ASSERT_TRUE(device->Write(written.data(), 4800));
    EXPECT_EQ(ReadWav(path), written);
    for (int i = 0; i < 2 * 300; ++i) written.push_back(std::cos(i * 0.1f) * 0.25f);
    ASSERT_TRUE(device->Write(written.data() + 2 * 4800, 300));
  }
  EXPECT_EQ(ReadWav(path), written);
  std::remove(path.c_str());
}

TEST(OutputDevice, Null_PlaysAtHostClockPaceAndFailsOnTheSwitch) {
  vell::UseManualClock();
  std::string error;
  std::unique_ptr<hostaudio::OutputDevice> device(hostaudio::OpenOutputDevice("null", &error));
  std::vector<float> period(2 * 960, 0.0f);
  ASSERT_TRUE(device->Write(period.data(), 960));  // within the device's lead: does not block
  EXPECT_EQ(device->PlayedFrames(), 0u);
  vell::AdvanceManualClockNs(10000000);  // 10 ms
  EXPECT_EQ(device->PlayedFrames(), 480u);
  vell::AdvanceManualClockNs(1000000000);
  EXPECT_EQ(device->PlayedFrames(), 960u);  // never more than it was given

  hostaudio::SetDeviceFault(DeviceFault::FailAfterFrames, 1500);
  EXPECT_TRUE(device->Write(period.data(), 500));
  EXPECT_FALSE(device->Write(period.data(), 100));
  EXPECT_TRUE(device->Failed());
  hostaudio::SetDeviceFault(DeviceFault::None);
  EXPECT_FALSE(device->Write(period.data(), 1));  // failed stays failed
  vell::UseRealClock();
}

class MixerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int32_t c = 0; c < ovra2::kChannelCount; ++c) audio(nullptr, ovra2::kResetCount, c);
  }
  void TearDown() override {
    ovra2::CloseDevice();
    vell::UseRealClock();
  }
  // On the manual clock: opens `device` and waits until it holds its lead
  // (40 ms, and the period it then waits to write: 9 periods of 5 ms). From
  // there the device takes nothing more until the clock moves, so that what
  // the channels are given next is mixed from the same period on.
  void OpenStill(const std::string& device) {
    vell::UseManualClock();
    std::string error;
    ASSERT_TRUE(ovra2::OpenDevice(device, &error)) << error;
    ASSERT_TRUE(WaitUntil([] { return ovra2::DeviceMixedFramesForTesting() >= kStillFrames; }));
    ASSERT_EQ(ovra2::DeviceMixedFramesForTesting(), kStillFrames);
  }
  static constexpr uint64_t kStillFrames = 9 * 240;

  Ovra2AudioFunction audio = ovra2::GetDirectSoundPtr();
  Ovra2PositionFunction position = ovra2::GetStreamPositionPtr();
};

TEST_F(MixerTest, EntryPoints_ContractTable) {
  std::string error;
  ASSERT_TRUE(ovra2::OpenDevice("null", &error));
  std::vector<float> samples(ovra2::kChannelFloats + 10, 0.25f);
  EXPECT_EQ(audio(nullptr, 0, 1), ovra2::kChannelFloats);
  EXPECT_EQ(audio(nullptr, 0, -1), 0u);
  EXPECT_EQ(audio(nullptr, 0, ovra2::kChannelCount), 0u);
  EXPECT_EQ(audio(samples.data(), 100, ovra2::kChannelCount), 0u);
  EXPECT_EQ(position(ovra2::kChannelCount), 0u);
  EXPECT_EQ(audio(samples.data(), 7, 1), 6u);  // whole frames only
  // A device that takes nothing more leaves a full channel full. (Closing
  // the device would not hold the mixer still: the next call opens it.)
  OpenStill("null");
  EXPECT_EQ(audio(samples.data(), ovra2::kChannelFloats + 10, 2), ovra2::kChannelFloats);  // as much as fits
  EXPECT_EQ(audio(nullptr, 0, 2), 0u);
  EXPECT_EQ(audio(nullptr, ovra2::kResetCount, 2), 0u);
  EXPECT_EQ(audio(nullptr, 0, 2), ovra2::kChannelFloats);  // a reset channel is empty
}

// Channels are summed and clipped, a NaN sample plays as silence, and a
// hand-over is copied before the call returns.
TEST_F(MixerTest, Mix_SumsClipsSilencesNaNAndCopies) {
  std::string path = TempPath("mix.wav");
  OpenStill("wavf:" + path);
  std::vector<float> a(4800, 0.8f), nan(4800, NAN);
  uint32_t before4 = position(4), before5 = position(5);
  audio(nan.data(), 4800, 6);
  audio(a.data(), 4800, 4);
  a.assign(a.size(), 0.7f);  // the mixer has its own copy
  audio(a.data(), 4800, 5);
  ASSERT_TRUE(WaitUntil([&] {
    vell::AdvanceManualClockNs(1000000);
    return position(4) - before4 == 4800 && position(5) - before5 == 4800;
  }));
  ovra2::CloseDevice();
  size_t clipped = 0, alone = 0, other = 0;
  for (float v : ReadWav(path)) {
    if (v == 1.0f) {
      clipped++;
    } else if (v == 0.8f || v == 0.7f) {
      alone++;  // a period where only one of the two had started
    } else if (v != 0.0f) {
      other++;
    }
  }
  std::remove(path.c_str());
  EXPECT_EQ(other, 0u);
  EXPECT_EQ(clipped, 4800u);  // both from the same period on
  EXPECT_EQ(alone, 0u);
}

TEST_F(MixerTest, Position_AdvancesOnlyAsTheDevicePlays) {
  vell::UseManualClock();
  std::string error;
  ASSERT_TRUE(ovra2::OpenDevice("null", &error));
  uint32_t start = position(0);
  std::vector<float> samples(9600, 0.1f);
  ASSERT_EQ(audio(samples.data(), 9600, 0), 9600u);
  for (int i = 0; i < 50; ++i) KivThreadSleep(1);
  EXPECT_EQ(position(0), start);  // the clock has not moved: nothing is heard
  ASSERT_TRUE(WaitUntil([&] {
    vell::AdvanceManualClockNs(5000000);
    KivThreadSleep(1);
    return position(0) - start >= 9600;
  }));
  EXPECT_EQ(position(0) - start, 9600u);
}

// After a reset the position advances with new audio only: what the device
// already took of the channel is counted at once, not as it is heard.
TEST_F(MixerTest, Reset_PositionSkipsWhatTheDeviceStillHolds) {
  vell::UseManualClock();
  std::string error;
  ASSERT_TRUE(ovra2::OpenDevice("null", &error));
  uint32_t start = position(0);
  std::vector<float> old(9600, 0.1f);
  audio(old.data(), 9600, 0);
  // The device takes the channel's audio as the clock moves, and holds its
  // lead (40 ms) unheard.
  ASSERT_TRUE(WaitUntil([&] {
    vell::AdvanceManualClockNs(1000000);
    return audio(nullptr, 0, 0) >= ovra2::kChannelFloats - 9600 + 3840 + 960;
  }));
  uint32_t heard = position(0) - start;
  audio(nullptr, ovra2::kResetCount, 0);
  uint32_t counted = position(0) - start;
  EXPECT_GE(counted, heard + 3840) << "what the device holds is counted at the reset";
  EXPECT_LE(counted, 9600u);
  vell::AdvanceManualClockNs(100000000);  // the old audio is heard now
  for (int i = 0; i < 20; ++i) KivThreadSleep(1);
  EXPECT_EQ(position(0) - start, counted) << "and not again as it is heard";
}

TEST_F(MixerTest, DeviceFailure_IsLoggedAndPositionsGoOnAtRealTimePace) {
  vell::StartLogCapture();
  vell::SetLogEcho(false);
  hostaudio::SetDeviceFault(DeviceFault::FailAfterFrames, 2400);
  std::string error;
  ASSERT_TRUE(ovra2::OpenDevice("null", &error));
  uint32_t start = position(0);
  std::vector<float> samples(19200, 0.1f);
  audio(samples.data(), 19200, 0);
  EXPECT_TRUE(WaitUntil([&] { return position(0) - start == 19200; }));
  hostaudio::SetDeviceFault(DeviceFault::RefuseOpen);
  EXPECT_FALSE(ovra2::OpenDevice("null", &error));
  start = position(0);
  audio(samples.data(), 9600, 0);
  EXPECT_TRUE(WaitUntil([&] { return position(0) - start == 9600; }));
  hostaudio::SetDeviceFault(DeviceFault::None);
  std::vector<vell::LogLine> lines = vell::TakeLogLines();
  vell::StopLogCapture();
  vell::SetLogEcho(true);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].module, "ovra2");
  EXPECT_NE(lines[0].text.find("failed while playing"), std::string::npos);
  EXPECT_NE(lines[1].text.find("cannot open"), std::string::npos);
}

WAVEFORMATEX Pcm(WORD channels, DWORD rate) {
  WAVEFORMATEX f = {};
  f.wFormatTag = WAVE_FORMAT_PCM;
  f.nChannels = channels;
  f.nSamplesPerSec = rate;
  f.wBitsPerSample = 16;
  f.nBlockAlign = WORD(channels * 2);
  f.nAvgBytesPerSec = f.nBlockAlign * rate;
  return f;
}

class WaveLayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(waveout::OpenDevice("wavf:" + path, &error));
  }
  void TearDown() override {
    if (handle) {
      waveOutReset(handle);
      waveOutClose(handle);
    }
    waveout::CloseDevice();
    hostaudio::SetDeviceFault(DeviceFault::None);
    vell::UseRealClock();
    std::remove(path.c_str());
  }
  DWORD Samples() {
    MMTIME t = {};
    t.wType = TIME_SAMPLES;
    EXPECT_EQ(waveOutGetPosition(handle, &t, sizeof t), MMSYSERR_NOERROR);
    return t.u.sample;
  }
  static bool Done(const WAVEHDR& h) { return __atomic_load_n(&h.dwFlags, __ATOMIC_ACQUIRE) & WHDR_DONE; }

  std::string path = TempPath("wave.wav");
  HWAVEOUT handle = nullptr;
};

TEST_F(WaveLayerTest, Open_AcceptsOnlyWhatTheLayerPlays) {
  struct Case {
    const char* name;
    WAVEFORMATEX format;
    UINT device;
    DWORD_PTR callback;
    MMRESULT expected;
  };
  WAVEFORMATEX badTag = Pcm(2, 48000), eightBit = Pcm(2, 48000), badAlign = Pcm(2, 48000);
  badTag.wFormatTag = 3;
  eightBit.wBitsPerSample = 8;
  badAlign.nBlockAlign = 2;
  const Case cases[] = {
      {"stereo 48k", Pcm(2, 48000), WAVE_MAPPER, 0, MMSYSERR_NOERROR},
      {"mono 44.1k on device 0", Pcm(1, 44100), 0, 0, MMSYSERR_NOERROR},
      {"eight channels", Pcm(8, 8000), WAVE_MAPPER, 0, MMSYSERR_NOERROR},
      {"float tag", badTag, WAVE_MAPPER, 0, WAVERR_BADFORMAT},
      {"8-bit", eightBit, WAVE_MAPPER, 0, WAVERR_BADFORMAT},
      {"block align", badAlign, WAVE_MAPPER, 0, WAVERR_BADFORMAT},
      {"no channels", Pcm(0, 48000), WAVE_MAPPER, 0, WAVERR_BADFORMAT},
      {"255 channels", Pcm(255, 48000), WAVE_MAPPER, 0, WAVERR_BADFORMAT},
      {"0 Hz", Pcm(2, 0), WAVE_MAPPER, 0, WAVERR_BADFORMAT},
      {"other device", Pcm(2, 48000), 3, 0, MMSYSERR_BADDEVICEID},
      {"callback", Pcm(2, 48000), WAVE_MAPPER, 1, MMSYSERR_INVALFLAG},
  };
  for (const Case& c : cases) {
    HWAVEOUT h = nullptr;
    EXPECT_EQ(waveOutOpen(&h, c.device, &c.format, c.callback, 0, 0), c.expected) << c.name;
    EXPECT_EQ(h != nullptr, c.expected == MMSYSERR_NOERROR) << c.name;
    if (h) {
      EXPECT_EQ(waveOutClose(h), MMSYSERR_NOERROR);
      EXPECT_EQ(waveOutClose(h), MMSYSERR_INVALHANDLE) << "closed twice";
    }
  }
  WAVEHDR header = {};
  EXPECT_EQ(waveOutWrite(nullptr, &header, sizeof header), MMSYSERR_INVALHANDLE);
  EXPECT_EQ(waveOutPause(reinterpret_cast<HWAVEOUT>(uintptr_t(16))), MMSYSERR_INVALHANDLE);
}

// Buffers play in write order, are done once played, the counter counts
// samples heard, and closing waits for no buffer to be queued.
TEST_F(WaveLayerTest, Buffers_PlayInOrderAndAreDoneOnceHeard) {
  WAVEFORMATEX f = Pcm(2, 48000);
  ASSERT_EQ(waveOutOpen(&handle, WAVE_MAPPER, &f, 0, 0, 0), MMSYSERR_NOERROR);
  std::vector<int16_t> data[3];
  WAVEHDR headers[3] = {};
  for (int i = 0; i < 3; ++i) {
    data[i].assign(2 * 2400, int16_t(8192 * (i + 1)));
    headers[i].lpData = reinterpret_cast<LPSTR>(data[i].data());
    headers[i].dwBufferLength = DWORD(data[i].size() * 2);
    EXPECT_EQ(waveOutWrite(handle, &headers[i], sizeof(WAVEHDR)), WAVERR_UNPREPARED);
    ASSERT_EQ(waveOutPrepareHeader(handle, &headers[i], sizeof(WAVEHDR)), MMSYSERR_NOERROR);
  }
  waveOutPause(handle);
  for (WAVEHDR& h : headers) ASSERT_EQ(waveOutWrite(handle, &h, sizeof h), MMSYSERR_NOERROR);
  EXPECT_EQ(waveOutUnprepareHeader(handle, &headers[0], sizeof(WAVEHDR)), WAVERR_STILLPLAYING);
  EXPECT_EQ(waveOutClose(handle), WAVERR_STILLPLAYING);
  for (int i = 0; i < 30; ++i) KivThreadSleep(1);
  EXPECT_EQ(Samples(), 0u);  // paused
  waveOutRestart(handle);
  ASSERT_TRUE(WaitUntil([&] { return Done(headers[2]) && Samples() == 7200; }));
  EXPECT_TRUE(Done(headers[0]) && Done(headers[1]));
  for (WAVEHDR& h : headers) EXPECT_EQ(waveOutUnprepareHeader(handle, &h, sizeof h), MMSYSERR_NOERROR);
  EXPECT_EQ(waveOutClose(handle), MMSYSERR_NOERROR);
  handle = nullptr;
  waveout::CloseDevice();

  std::vector<float> out = ReadWav(path);
  std::vector<float> heard;
  for (float v : out) {
    if (v != 0.0f) heard.push_back(v);
  }
  ASSERT_EQ(heard.size(), 14400u);
  for (size_t k = 0; k < heard.size(); ++k) ASSERT_EQ(heard[k], 0.25f * float(k / 4800 + 1)) << k;
}

TEST_F(WaveLayerTest, Reset_MarksEveryBufferDoneAndRestartsTheCounter) {
  WAVEFORMATEX f = Pcm(1, 48000);
  ASSERT_EQ(waveOutOpen(&handle, WAVE_MAPPER, &f, 0, 0, 0), MMSYSERR_NOERROR);
  std::vector<int16_t> data(48000, 1000);
  WAVEHDR a = {}, b = {};
  for (WAVEHDR* h : {&a, &b}) {
    h->lpData = reinterpret_cast<LPSTR>(data.data());
    h->dwBufferLength = DWORD(data.size());  // half the samples each
    waveOutPrepareHeader(handle, h, sizeof(WAVEHDR));
    waveOutWrite(handle, h, sizeof(WAVEHDR));
  }
  ASSERT_TRUE(WaitUntil([&] { return Samples() > 0; }));
  EXPECT_FALSE(Done(b));
  EXPECT_EQ(waveOutReset(handle), MMSYSERR_NOERROR);
  EXPECT_TRUE(Done(a) && Done(b));
  EXPECT_EQ(Samples(), 0u);
}

TEST_F(WaveLayerTest, OtherRateAndMono_ArriveAt48kHzStereoWithTheirPitchAndLength) {
  WAVEFORMATEX f = Pcm(1, 44100);
  ASSERT_EQ(waveOutOpen(&handle, WAVE_MAPPER, &f, 0, 0, 0), MMSYSERR_NOERROR);
  std::vector<int16_t> tone(44100 / 4);  // 250 ms of 1 kHz
  for (size_t j = 0; j < tone.size(); ++j) tone[j] = int16_t(std::lround(16000 * std::sin(2 * M_PI * 1000 * j / 44100.0)));
  WAVEHDR h = {};
  h.lpData = reinterpret_cast<LPSTR>(tone.data());
  h.dwBufferLength = DWORD(tone.size() * 2);
  waveOutPrepareHeader(handle, &h, sizeof h);
  waveOutWrite(handle, &h, sizeof h);
  // Exact once all of it is heard: a writer waits for the counter to reach
  // what it wrote.
  ASSERT_TRUE(WaitUntil([&] { return Done(h) && Samples() == tone.size(); })) << Samples();
  waveOutUnprepareHeader(handle, &h, sizeof h);
  waveOutClose(handle);
  handle = nullptr;
  waveout::CloseDevice();
  std::vector<float> out = ReadWav(path);
  size_t first = 0, last = 0;
  for (size_t k = 0; k < out.size(); k += 2) {
    ASSERT_EQ(out[k], out[k + 1]);
    if (std::fabs(out[k]) > 0.05f) {
      if (!first) first = k / 2;
      last = k / 2;
    }
  }
  EXPECT_NEAR(double(last - first), 12000.0, 30.0);
  int crossings = 0;
  for (size_t j = first + 1; j <= last; ++j) crossings += (out[2 * (j - 1)] < 0) != (out[2 * j] < 0);
  EXPECT_NEAR(crossings, 500, 3);
}

TEST_F(WaveLayerTest, DeviceFailure_MarksBuffersDoneAndFailsWritesAndOpens) {
  // The fault is armed once the buffer is queued, and the device stands
  // still on the manual clock meanwhile: armed before, the device could
  // mix its 1000 frames of silence, and fail, before the write.
  vell::UseManualClock();
  vell::StartLogCapture();
  vell::SetLogEcho(false);
  std::string error;
  ASSERT_TRUE(waveout::OpenDevice("null", &error));
  WAVEFORMATEX f = Pcm(2, 48000);
  ASSERT_EQ(waveOutOpen(&handle, WAVE_MAPPER, &f, 0, 0, 0), MMSYSERR_NOERROR);
  std::vector<int16_t> data(2 * 4800, 100);
  WAVEHDR h = {};
  h.lpData = reinterpret_cast<LPSTR>(data.data());
  h.dwBufferLength = DWORD(data.size() * 2);
  waveOutPrepareHeader(handle, &h, sizeof h);
  ASSERT_EQ(waveOutWrite(handle, &h, sizeof h), MMSYSERR_NOERROR);
  hostaudio::SetDeviceFault(DeviceFault::FailAfterFrames, 1000);
  // The buffer is done once copied; written again until the device has failed.
  ASSERT_TRUE(WaitUntil([&] {
    vell::AdvanceManualClockNs(1000000);
    return Done(h) && waveOutWrite(handle, &h, sizeof h) == MMSYSERR_NODRIVER;
  }));
  DWORD stoppedAt = Samples();
  EXPECT_LE(stoppedAt, 1200u);  // at most what was mixed before the failing write
  EXPECT_TRUE(Done(h));
  EXPECT_EQ(waveOutWrite(handle, &h, sizeof h), MMSYSERR_NODRIVER);
  hostaudio::SetDeviceFault(DeviceFault::RefuseOpen);
  HWAVEOUT second = nullptr;
  EXPECT_EQ(waveOutOpen(&second, WAVE_MAPPER, &f, 0, 0, 0), MMSYSERR_NODRIVER);
  EXPECT_EQ(Samples(), stoppedAt);
  std::vector<vell::LogLine> lines = vell::TakeLogLines();
  vell::StopLogCapture();
  vell::SetLogEcho(true);
  ASSERT_GE(lines.size(), 1u);
  EXPECT_EQ(lines[0].module, "waveout");
  EXPECT_NE(lines[0].text.find("failed while playing"), std::string::npos);
}

}  // namespace
