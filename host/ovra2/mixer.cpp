#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "host/audio/device_runner.h"
#include "host/audio/output_device.h"
#include "host/ovra2/ovra2.h"
#include "vell/log.h"

namespace ovra2 {
namespace {

// 5 ms: the step in which positions advance and the delay before a hand-over
// can be heard on a null device.
constexpr uint32_t kPeriodFrames = hostaudio::kDeviceRate / 200;
constexpr uint32_t kPeriodFloats = kPeriodFrames * hostaudio::kDeviceChannels;

const KivLogChannel_t kLog = {2, "ovra2", "Main", 0, 0};

struct Channel {
  float ring[kChannelFloats];
  uint32_t read = 0;       // index of the oldest float held
  uint32_t count = 0;      // floats held
  uint32_t position = 0;   // floats played, wrapping
};

// What one period took from each channel; committed to the positions once
// the device has played past `endFrame`.
struct Period {
  uint64_t endFrame;
  uint32_t took[kChannelCount];
};

class Mixer {
 public:
  // User-provided, so that making the mixer does not zero it: a channel's
  // ring is written before it is read, and 2 MiB of rings for channels that
  // never play would otherwise be resident from the first sound on.
  Mixer() {}
  ~Mixer() { Close(); }

  uint32_t Audio(const float* samples, uint32_t count, int32_t index) {
    EnsureOpen();
    std::lock_guard<std::mutex> lock(m_mutex);
    if (index < 0 || index >= kChannelCount) return 0;
    Channel& c = m_channels[index];
    uint32_t room = kChannelFloats - c.count;
    if (!samples) {
      if (count == kResetCount) {
        // What the device still holds of this channel will be heard, but it
        // is no longer the channel's: its position counts it now, so that a
        // position read after the reset advances with new audio only.
        c.count = 0;
        for (Period& p : m_periods) {
          c.position += p.took[index];
          p.took[index] = 0;
        }
        return 0;
      }
      return room;
    }
    uint32_t n = (count < room ? count : room) & ~1u;
    for (uint32_t i = 0; i < n; ++i) c.ring[(c.read + c.count + i) % kChannelFloats] = samples[i];
    c.count += n;
    return n;
  }

  uint32_t Position(int32_t index) {
    EnsureOpen();
    std::lock_guard<std::mutex> lock(m_mutex);
    if (index < 0 || index >= kChannelCount) return 0;
    CommitPlayed();
    return m_channels[index].position;
  }

  bool Open(const std::string& deviceName, std::string* error) {
    std::lock_guard<std::mutex> control(m_controlMutex);
    StopThread();
    hostaudio::OutputDevice* device = hostaudio::OpenOutputDevice(deviceName, error);
    bool opened = device != nullptr;
    if (!opened) {
      KIV::LogFuncChannel(kLog, 0, 0, "ovra2: cannot open output device '%s' (%s); playing on at real-time pace",
                          deviceName.c_str(), error->c_str());
      device = NewClockDevice();
    }
    StartThread(device);
    return opened;
  }

  void Close() {
    std::lock_guard<std::mutex> control(m_controlMutex);
    StopThread();
  }

  std::string Kind() { return m_runner.Kind(); }
  uint64_t Played() { return m_runner.PlayedFrames(); }

  uint64_t MixedFrames() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_deviceFrames;
  }

 private:
  static hostaudio::OutputDevice* NewClockDevice() { return hostaudio::OpenClockDevice(); }

  void EnsureOpen() {
    if (m_runner.Running()) return;
    std::string error;
    std::lock_guard<std::mutex> control(m_controlMutex);
    if (m_runner.Running()) return;
    hostaudio::OutputDevice* device = hostaudio::OpenOutputDevice("auto", &error);
    if (!device) {
      KIV::LogFuncChannel(kLog, 0, 0, "ovra2: cannot open output device 'auto' (%s); playing on at real-time pace",
                          error.c_str());
      device = NewClockDevice();
    }
    StartThread(device);
  }

  // Called with m_controlMutex held.
  void StartThread(hostaudio::OutputDevice* device) { m_runner.Start(device, [this] { DeviceThread(); }); }

  // Called with m_controlMutex held. What the old device never played counts
  // as played: it is gone, and a position must not stop short of it.
  void StopThread() {
    m_runner.Stop([this] {
      CommitAll();
      m_deviceFrames = 0;
    });
  }

  // Called with m_mutex held.
  void CommitPlayed() {
    hostaudio::OutputDevice* device = m_runner.Device();
    if (!device) return;
    uint64_t played = device->PlayedFrames();
    while (!m_periods.empty() && m_periods.front().endFrame <= played) {
      for (int32_t i = 0; i < kChannelCount; ++i) m_channels[i].position += m_periods.front().took[i];
      m_periods.pop_front();
    }
  }

  void CommitAll() {
    for (const Period& p : m_periods) {
      for (int32_t i = 0; i < kChannelCount; ++i) m_channels[i].position += p.took[i];
    }
    m_periods.clear();
  }

  // Called with m_mutex held.
  hostaudio::OutputDevice* MixPeriod(float* out) {
    std::memset(out, 0, kPeriodFloats * sizeof(float));
    Period period{m_deviceFrames + kPeriodFrames, {}};
    for (int32_t i = 0; i < kChannelCount; ++i) {
      Channel& c = m_channels[i];
      uint32_t n = c.count < kPeriodFloats ? c.count : kPeriodFloats;
      for (uint32_t k = 0; k < n; ++k) {
        float v = c.ring[(c.read + k) % kChannelFloats];
        if (!std::isnan(v)) out[k] += v;  // one channel's NaN silences that channel only
      }
      c.read = (c.read + n) % kChannelFloats;
      c.count -= n;
      period.took[i] = n;
    }
    m_periods.push_back(period);
    m_deviceFrames += kPeriodFrames;
    CommitPlayed();
    return m_runner.Device();
  }

  static void Clip(float* out) {
    for (uint32_t k = 0; k < kPeriodFloats; ++k) {
      float v = out[k];
      out[k] = std::isnan(v) ? 0.0f : v > 1.0f ? 1.0f : v < -1.0f ? -1.0f : v;
    }
  }

  void DeviceThread() {
    float out[kPeriodFloats];
    for (;;) {
      hostaudio::OutputDevice* device;
      {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_runner.StopRequested()) return;
        device = MixPeriod(out);
      }
      Clip(out);
      // Written without the lock: the device blocks at real-time pace.
      if (device->Write(out, kPeriodFrames)) continue;
      KIV::LogFuncChannel(kLog, 0, 0, "ovra2: output device '%s' failed while playing; playing on at real-time pace",
                          device->Kind());
      hostaudio::OutputDevice* replacement = NewClockDevice();
      std::lock_guard<std::mutex> lock(m_mutex);
      CommitAll();
      m_deviceFrames = 0;
      m_runner.Replace(replacement);
    }
  }

  std::mutex m_controlMutex;  // serialises open and close; taken before m_mutex
  std::mutex m_mutex;         // channels, periods, and the runner's device and stop flag
  hostaudio::DeviceRunner m_runner{m_mutex};
  Channel m_channels[kChannelCount];
  std::deque<Period> m_periods;               // guarded by m_mutex; oldest first
  uint64_t m_deviceFrames = 0;                // guarded by m_mutex; frames mixed for the runner's device
};

Mixer& TheMixer() { return hostaudio::LayerClosedAtExit<Mixer, &Mixer::Close>(); }

uint32_t AudioEntry(const float* samples, uint32_t count, int32_t channel) {
  return TheMixer().Audio(samples, count, channel);
}

uint32_t PositionEntry(int32_t channel) { return TheMixer().Position(channel); }

}  // namespace

Ovra2AudioFunction GetDirectSoundPtr() { return &AudioEntry; }
Ovra2PositionFunction GetStreamPositionPtr() { return &PositionEntry; }
bool OpenDevice(const std::string& deviceName, std::string* error) { return TheMixer().Open(deviceName, error); }
void CloseDevice() { TheMixer().Close(); }
std::string DeviceKind() { return TheMixer().Kind(); }
uint64_t DevicePlayedFrames() { return TheMixer().Played(); }
uint64_t DeviceMixedFramesForTesting() { return TheMixer().MixedFrames(); }

}  // namespace ovra2
