// Output devices of the host's sound stack. The engine mixer (host/ovra2) and
// the wave output (host/waveout) each play through one: two-channel float
// frames at 48,000 per second, in the range -1 to 1.
//
// Kinds, chosen by a text: "alsa" (the ALSA default device), "null" (takes
// frames at real-time pace and drops them; what a machine without a sound card
// gets), "wav:PATH" (takes frames at real-time pace and records them in a
// 16-bit PCM WAV file, for any WAV reader), "wavf:PATH" (the same in 32-bit
// float, exactly as played), and "auto" (ALSA when it opens, else null).
//
// One thread writes (the owner's device thread); PlayedFrames may be called
// from any thread. Pacing follows the host clock (KivGetTimestamp), so a test
// on the manual clock decides how fast a null or WAV device plays.
#pragma once

#include <cstdint>
#include <string>

namespace hostaudio {

constexpr uint32_t kDeviceRate = 48000;
constexpr uint32_t kDeviceChannels = 2;

class OutputDevice {
 public:
  virtual ~OutputDevice() = default;
  // Plays `frames` interleaved two-channel frames; blocks while the device
  // already holds its lead. False once the device has failed: it then takes
  // nothing more and PlayedFrames stays where playing stopped.
  bool Write(const float* samples, uint32_t frames);
  // Frames heard so far; never decreases.
  virtual uint64_t PlayedFrames() = 0;
  // Any thread: makes a Write that waits for the device return now, and
  // every later one return at once (the owner is closing the device).
  virtual void Interrupt() {}
  // "alsa", "null" or "wav".
  virtual const char* Kind() const = 0;
  bool Failed() const { return m_failed; }
  void IgnoreFaultSwitch() { m_ignoreFaults = true; }

 protected:
  virtual bool DoWrite(const float* samples, uint32_t frames) = 0;

 private:
  uint64_t m_written = 0;  // device thread
  bool m_failed = false;   // device thread writes; read after the thread's writes
  bool m_ignoreFaults = false;  // set before the first write
};

// Opens a device of the kind `deviceName` names; null with `*error` set when it
// cannot (an unknown text, no sound card, an unwritable file, the refuse
// switch below). Owned by the caller (delete).
OutputDevice* OpenOutputDevice(const std::string& deviceName, std::string* error);

// A null device that the fault switches below leave alone: what a layer
// plays on once its device failed, so that its positions keep advancing.
OutputDevice* OpenClockDevice();

// Host switches for tests, shared by every device of the process:
// RefuseOpen makes every open fail; FailAfterFrames makes each device fail
// once it has been handed `frames` frames (counted per device).
enum class DeviceFault { None, RefuseOpen, FailAfterFrames };
void SetDeviceFault(DeviceFault fault, uint64_t frames = 0);
DeviceFault GetDeviceFault();
// True when an open now would be refused by the switch.
bool DeviceOpenRefused();

}  // namespace hostaudio
