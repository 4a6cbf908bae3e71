#include "host/audio/output_device.h"

#include <alsa/asoundlib.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "host/audio/shared_library.h"
#include "vell/clock.h"

namespace hostaudio {
namespace {

std::atomic<int> g_fault{int(DeviceFault::None)};
std::atomic<uint64_t> g_faultFrames{0};

// A device that "plays" by the host clock holds this much ahead of what is
// heard, like a small hardware buffer: enough for a mixer period of jitter,
// short enough that a pause or reset is heard at once.
constexpr uint64_t kLeadFrames = kDeviceRate / 25;  // 40 ms
// How long a paced write sleeps at most before it looks again: what an
// Interrupt (a device closed while a write waits) may have to wait.
constexpr uint64_t kLongestSleepMs = 10;

// Plays frames at real-time pace on the host clock. Once it runs dry (the
// writer fell behind), the next write starts the clock again from there, as
// a sound card restarts after an underrun.
class Pacer {
 public:
  void Wrote(uint64_t frames) {
    std::lock_guard<std::mutex> lock(m_mutex);
    uint64_t now = KivGetTimestamp();
    if (!m_running || PlayedLocked(now) >= m_written) {
      m_running = true;
      m_startTicks = now;
      m_framesAtStart = m_written;
    }
    m_written += frames;
  }
  // Blocks until at most kLeadFrames are unheard, or Interrupt. A writer
  // that had to wait sleeps on until there is room for two writes like
  // this one, so that one wake-up serves two mixer periods: a device thread
  // that wakes every period (or polls every millisecond) costs a headless
  // player more than its sound does. The lead stays within kLeadFrames plus
  // one write. A manual clock moves only when a test moves it, so on it the
  // writer polls, and returns at the lead itself.
  void Wait(uint32_t frames) {
    const bool manual = vell::IsManualClock();
    uint64_t target = kLeadFrames;
    for (bool waited = false; !m_interrupted.load(); waited = true) {
      uint64_t unheard;
      {
        std::lock_guard<std::mutex> lock(m_mutex);
        unheard = m_written - PlayedLocked(KivGetTimestamp());
      }
      if (unheard <= target) return;
      if (!waited && !manual && 2 * uint64_t(frames) <= kLeadFrames) target = kLeadFrames - frames;
      uint64_t ms = ((unheard - target) * 1000 + kDeviceRate - 1) / kDeviceRate;
      KivThreadSleep(manual ? 1 : uint32_t(ms < kLongestSleepMs ? ms : kLongestSleepMs));
    }
  }
  uint64_t Played() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return PlayedLocked(KivGetTimestamp());
  }
  void Interrupt() { m_interrupted = true; }

 private:
  uint64_t PlayedLocked(uint64_t now) const {
    // A clock that went back (a test switched clocks) counts as an underrun.
    if (!m_running || now < m_startTicks) return m_written;
    uint64_t frequency = KivGetTimestampFrequency();
    uint64_t ticks = now - m_startTicks;
    // Split so that hours of ticks times 48,000 cannot overflow.
    uint64_t elapsed = ticks / frequency * kDeviceRate + ticks % frequency * kDeviceRate / frequency;
    uint64_t played = m_framesAtStart + elapsed;
    return played < m_written ? played : m_written;
  }

  std::mutex m_mutex;
  bool m_running = false;       // guarded by m_mutex
  uint64_t m_startTicks = 0;    // guarded by m_mutex
  uint64_t m_framesAtStart = 0; // guarded by m_mutex
  uint64_t m_written = 0;       // guarded by m_mutex
  std::atomic<bool> m_interrupted{false};
};

class NullDevice : public OutputDevice {
 public:
  uint64_t PlayedFrames() override { return m_pacer.Played(); }
  const char* Kind() const override { return "null"; }
  void Interrupt() override { m_pacer.Interrupt(); }

 protected:
  bool DoWrite(const float*, uint32_t frames) override {
    m_pacer.Wrote(frames);
    m_pacer.Wait(frames);
    return true;
  }
  Pacer m_pacer;
};

void PutLe(uint8_t* out, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out[i] = uint8_t(value >> (8 * i));
}

// A null device that also records. The data goes through the stream's
// buffer, and the header is rewritten in place (pwrite, after a flush) once
// kHeaderFrames have been written since the last time, and at the close: so
// the file is always a valid WAV file, complete at the close and at most
// 100 ms short of what was played while it plays. Rewritten after every
// 5 ms period, those writes to the file system were most of what a headless
// player's sound cost.
class WavDevice : public NullDevice {
 public:
  WavDevice(FILE* file, bool exact) : m_file(file), m_exact(exact) {
    uint8_t h[kHeaderBytes];
    MakeHeader(h);
    std::fwrite(h, 1, sizeof h, m_file);  // the data follows it in the stream
    std::fflush(m_file);
  }
  ~WavDevice() override {
    WriteHeader();
    std::fclose(m_file);
  }
  const char* Kind() const override { return "wav"; }

 protected:
  bool DoWrite(const float* samples, uint32_t frames) override {
    size_t values = size_t(frames) * kDeviceChannels;
    if (m_exact) {
      if (std::fwrite(samples, sizeof(float), values, m_file) != values) return false;
    } else {
      int16_t pcm[2 * 4096];
      for (size_t done = 0; done < values;) {
        size_t n = values - done < 2 * 4096 ? values - done : 2 * 4096;
        for (size_t i = 0; i < n; ++i) {
          float v = samples[done + i];
          v = v > 1.0f ? 1.0f : v < -1.0f ? -1.0f : v;
          pcm[i] = int16_t(std::lrint(v * 32767.0f));
        }
        if (std::fwrite(pcm, sizeof(int16_t), n, m_file) != n) return false;
        done += n;
      }
    }
    m_dataBytes += uint32_t(values * SampleBytes());
    m_framesSinceHeader += frames;
    if (m_framesSinceHeader >= kHeaderFrames) {
      m_framesSinceHeader = 0;
      WriteHeader();
    }
    return NullDevice::DoWrite(samples, frames);
  }

 private:
  static constexpr size_t kHeaderBytes = 44;
  static constexpr uint32_t kHeaderFrames = kDeviceRate / 10;

  void WriteHeader() {
    uint8_t h[kHeaderBytes];
    MakeHeader(h);
    std::fflush(m_file);
    ssize_t written = ::pwrite(fileno(m_file), h, sizeof h, 0);
    (void)written;  // a header that could not be rewritten leaves the last one; the data's own writes report failures
  }

  void MakeHeader(uint8_t* h) const {
    std::memcpy(h, "RIFF", 4);
    PutLe(h + 4, 36 + m_dataBytes, 4);
    std::memcpy(h + 8, "WAVEfmt ", 8);
    PutLe(h + 16, 16, 4);
    PutLe(h + 20, m_exact ? 3 : 1, 2);  // IEEE float, or PCM
    PutLe(h + 22, kDeviceChannels, 2);
    PutLe(h + 24, kDeviceRate, 4);
    PutLe(h + 28, kDeviceRate * kDeviceChannels * SampleBytes(), 4);
    PutLe(h + 32, kDeviceChannels * SampleBytes(), 2);
    PutLe(h + 34, 8 * SampleBytes(), 2);
    std::memcpy(h + 36, "data", 4);
    PutLe(h + 40, m_dataBytes, 4);
  }

  uint32_t SampleBytes() const { return m_exact ? 4 : 2; }

  FILE* m_file;
  const bool m_exact;  // 32-bit float as played, else 16-bit PCM
  uint32_t m_dataBytes = 0;
  uint32_t m_framesSinceHeader = 0;
};

void QuietAlsa(const char*, int, const char*, int, const char*, ...) {}

// Opened with the first ALSA device (shared_library.h says why).
struct AlsaLibrary {
  decltype(&snd_lib_error_set_handler) set_error_handler = nullptr;
  decltype(&snd_pcm_open) open = nullptr;
  decltype(&snd_pcm_set_params) set_params = nullptr;
  decltype(&snd_pcm_close) close = nullptr;
  decltype(&snd_pcm_drop) drop = nullptr;
  decltype(&snd_pcm_delay) delay = nullptr;
  decltype(&snd_pcm_writei) writei = nullptr;
  decltype(&snd_pcm_recover) recover = nullptr;
  decltype(&snd_strerror) strerror = nullptr;
  std::string error;  // why it could not be loaded; empty once loaded
};

const AlsaLibrary& Alsa() {
  static const AlsaLibrary library = [] {
    AlsaLibrary a;
    void* handle = OpenSharedLibrary("libasound.so.2", &a.error);
    if (!handle) return a;
    bool all = Resolve(handle, "snd_lib_error_set_handler", &a.set_error_handler) &&
               Resolve(handle, "snd_pcm_open", &a.open) && Resolve(handle, "snd_pcm_set_params", &a.set_params) &&
               Resolve(handle, "snd_pcm_close", &a.close) && Resolve(handle, "snd_pcm_drop", &a.drop) &&
               Resolve(handle, "snd_pcm_delay", &a.delay) && Resolve(handle, "snd_pcm_writei", &a.writei) &&
               Resolve(handle, "snd_pcm_recover", &a.recover) && Resolve(handle, "snd_strerror", &a.strerror);
    if (!all) {
      a.error = "libasound.so.2 lacks a function this host uses";
      a.open = nullptr;  // what OpenAlsa looks at
    }
    return a;
  }();
  return library;
}

class AlsaDevice : public OutputDevice {
 public:
  AlsaDevice(const AlsaLibrary& alsa, snd_pcm_t* pcm) : m_alsa(alsa), m_pcm(pcm) {}
  ~AlsaDevice() override {
    m_alsa.drop(m_pcm);
    m_alsa.close(m_pcm);
  }
  const char* Kind() const override { return "alsa"; }

  // Written frames minus what the card still holds, never going back.
  uint64_t PlayedFrames() override {
    std::lock_guard<std::mutex> lock(m_mutex);
    snd_pcm_sframes_t delay = 0;
    uint64_t played = m_written;
    if (!m_failed && m_alsa.delay(m_pcm, &delay) == 0 && delay > 0) {
      played = uint64_t(delay) < m_written ? m_written - uint64_t(delay) : 0;
    }
    if (played > m_played) m_played = played;
    return m_played;
  }

 protected:
  bool DoWrite(const float* samples, uint32_t frames) override {
    while (frames > 0) {
      snd_pcm_sframes_t n = m_alsa.writei(m_pcm, samples, frames);
      if (n < 0) n = m_alsa.recover(m_pcm, int(n), 1);
      if (n < 0) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_failed = true;
        return false;
      }
      std::lock_guard<std::mutex> lock(m_mutex);
      m_written += uint64_t(n);
      samples += size_t(n) * kDeviceChannels;
      frames -= uint32_t(n);
    }
    return true;
  }

 private:
  const AlsaLibrary& m_alsa;
  snd_pcm_t* m_pcm;
  std::mutex m_mutex;     // serialises the handle between writer and readers
  uint64_t m_written = 0; // guarded by m_mutex
  uint64_t m_played = 0;  // guarded by m_mutex
  bool m_failed = false;  // guarded by m_mutex
};

OutputDevice* OpenAlsa(std::string* error) {
  const AlsaLibrary& alsa = Alsa();
  if (!alsa.open) {
    *error = "ALSA default device: " + alsa.error;
    return nullptr;
  }
  alsa.set_error_handler(QuietAlsa);
  snd_pcm_t* pcm = nullptr;
  int rc = alsa.open(&pcm, "default", SND_PCM_STREAM_PLAYBACK, 0);
  // 100 ms of device buffer, resampled by ALSA when the card wants another rate.
  if (rc == 0) rc = alsa.set_params(pcm, SND_PCM_FORMAT_FLOAT_LE, SND_PCM_ACCESS_RW_INTERLEAVED,
                                    kDeviceChannels, kDeviceRate, 1, 100000);
  if (rc != 0) {
    if (pcm) alsa.close(pcm);
    *error = std::string("ALSA default device: ") + alsa.strerror(rc);
    return nullptr;
  }
  return new AlsaDevice(alsa, pcm);
}

}  // namespace

bool OutputDevice::Write(const float* samples, uint32_t frames) {
  if (m_failed) return false;
  if (!m_ignoreFaults && GetDeviceFault() == DeviceFault::FailAfterFrames && m_written + frames > g_faultFrames.load()) {
    m_failed = true;
    return false;
  }
  if (!DoWrite(samples, frames)) {
    m_failed = true;
    return false;
  }
  m_written += frames;
  return true;
}

OutputDevice* OpenOutputDevice(const std::string& deviceName, std::string* error) {
  if (DeviceOpenRefused()) {
    *error = "the device refuses to open (host switch)";
    return nullptr;
  }
  if (deviceName == "null") return new NullDevice();
  if (deviceName == "alsa") return OpenAlsa(error);
  if (deviceName == "auto") {
    std::string ignored;
    if (OutputDevice* alsa = OpenAlsa(&ignored)) return alsa;
    return new NullDevice();
  }
  bool exact = deviceName.compare(0, 5, "wavf:") == 0;
  size_t prefix = exact ? 5 : 4;
  if ((exact || deviceName.compare(0, 4, "wav:") == 0) && deviceName.size() > prefix) {
    FILE* file = std::fopen(deviceName.c_str() + prefix, "wb");
    if (!file) {
      *error = "cannot write " + deviceName.substr(prefix) + ": " + std::strerror(errno);
      return nullptr;
    }
    return new WavDevice(file, exact);
  }
  *error = "unknown device '" + deviceName + "' (auto, alsa, null, wav:PATH or wavf:PATH)";
  return nullptr;
}

OutputDevice* OpenClockDevice() {
  OutputDevice* device = new NullDevice();
  device->IgnoreFaultSwitch();
  return device;
}

void SetDeviceFault(DeviceFault fault, uint64_t frames) {
  g_faultFrames = frames;
  g_fault = int(fault);
}

DeviceFault GetDeviceFault() { return DeviceFault(g_fault.load()); }

bool DeviceOpenRefused() { return GetDeviceFault() == DeviceFault::RefuseOpen; }

}  // namespace hostaudio
