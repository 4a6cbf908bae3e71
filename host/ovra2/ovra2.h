// The engine audio module: a mixer of a few channels on one output device.
//
// Each channel takes interleaved two-channel float samples at 48,000 frames
// per second into a buffer of its own (kChannelFloats floats, four of the
// engine sink's halves); the device thread mixes every channel's next period,
// clips the sum to -1..1 (a NaN plays as silence) and plays it on the output
// device (host/audio). A channel that runs dry contributes silence.
//
// The two raw entry points are what script hands to the video module as
// integers. Their contract:
//   audio function (samples, count, channel) -> unsigned
//     (null, 0, ch)           how many floats the channel can take now;
//     (samples, n, ch)        copies up to that many of the n floats (whole
//                             frames) before returning; gives the count taken;
//     (null, 0xFFFFFFFF, ch)  resets the channel: what it holds is dropped, and
//                             its position moves past what the device still holds of it.
//   position function (ch) -> unsigned
//     the floats of the channel the device has really played, a running
//     count that wraps at 32 bits.
// A channel index outside 0..kChannelCount-1 takes nothing and stands at 0.
// Both are safe from any thread; they take the mixer's lock briefly and never
// wait for the device.
//
// The device: "auto" (ALSA's default, else a null device at real-time pace)
// unless OpenDevice chose another before. A device that cannot be opened or
// fails while playing is logged once on "ovra2"/"Main" and replaced by a null
// device, so that positions keep advancing at real-time pace and a player
// that follows them never freezes.
#pragma once

#include <cstdint>
#include <string>

using Ovra2AudioFunction = uint32_t (*)(const float* samples, uint32_t count, int32_t channel);
using Ovra2PositionFunction = uint32_t (*)(int32_t channel);

namespace ovra2 {

constexpr int32_t kChannelCount = 8;
constexpr uint32_t kChannelFloats = 4 * 16384;
constexpr uint32_t kResetCount = 0xFFFFFFFFu;

Ovra2AudioFunction GetDirectSoundPtr();
Ovra2PositionFunction GetStreamPositionPtr();

// Replaces the output device (see output_device.h for the texts). True when
// the device asked for opened; false when it did not and a null device plays
// instead (`*error` says why). Channels keep what they hold.
bool OpenDevice(const std::string& deviceName, std::string* error);
// Stops the device thread and closes the device; the next use opens "auto".
void CloseDevice();
// "alsa", "null", "wav", or "" when none is open.
std::string DeviceKind();
// Frames the open device has played (its WAV file's length in frames, for a
// WAV device); 0 when none is open.
uint64_t DevicePlayedFrames();
// For tests: frames mixed for the open device so far. On a clock that stands
// still a null or WAV device stops taking periods once it holds its lead, and
// this count then stands still too.
uint64_t DeviceMixedFramesForTesting();

}  // namespace ovra2
