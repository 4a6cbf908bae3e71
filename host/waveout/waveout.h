// The wave-output layer of the host: the waveOut* calls, records and results
// (the waveform-audio interface) that the module's wave sink uses, over the
// host's output devices (host/audio).
//
// Semantics relied on: buffers play in the order written; a buffer's
// WHDR_DONE is set once the layer has copied it (as a driver copies into
// its own buffer, at most 100 ms ahead of what is heard); the sample
// counter (TIME_SAMPLES) counts the stream's samples heard since it was
// opened and restarts at 0 after waveOutReset; paused streams keep their
// buffers and play on after waveOutRestart. Open streams are mixed onto one
// device at 48,000 two-channel frames per second: a stream of another rate is
// resampled, one or more than two channels are mapped to stereo (more than
// two in the wave format's own order: front left, front right, centre, LFE,
// back left, back right, side left, side right).
//
// Every call is safe from any thread and never waits for the device. A
// handle that is not open gives MMSYSERR_INVALHANDLE. When the device fails
// while playing, the layer logs once on "waveout"/"Main", every buffer of the
// open streams is marked done, their counters stand still and waveOutWrite
// answers MMSYSERR_NODRIVER; so does waveOutOpen while no device will open.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

using MMRESULT = uint32_t;
using UINT = uint32_t;
using DWORD = uint32_t;
using WORD = uint16_t;
using DWORD_PTR = uintptr_t;
using LPSTR = char*;

struct WaveOutStream;
using HWAVEOUT = WaveOutStream*;

constexpr UINT WAVE_MAPPER = UINT(-1);
constexpr WORD WAVE_FORMAT_PCM = 1;

constexpr MMRESULT MMSYSERR_NOERROR = 0;
constexpr MMRESULT MMSYSERR_ERROR = 1;
constexpr MMRESULT MMSYSERR_BADDEVICEID = 2;
constexpr MMRESULT MMSYSERR_INVALHANDLE = 5;
constexpr MMRESULT MMSYSERR_NODRIVER = 6;
constexpr MMRESULT MMSYSERR_NOMEM = 7;
constexpr MMRESULT MMSYSERR_INVALFLAG = 10;
constexpr MMRESULT MMSYSERR_INVALPARAM = 11;
constexpr MMRESULT WAVERR_BADFORMAT = 32;
constexpr MMRESULT WAVERR_STILLPLAYING = 33;
constexpr MMRESULT WAVERR_UNPREPARED = 34;

constexpr DWORD WHDR_DONE = 0x01;
constexpr DWORD WHDR_PREPARED = 0x02;
constexpr DWORD WHDR_INQUEUE = 0x10;

constexpr DWORD CALLBACK_FUNCTION = 0x00030000;
constexpr UINT WOM_DONE = 0x3BD;
using WaveOutProc = void (*)(HWAVEOUT handle, UINT message, DWORD_PTR instance, DWORD_PTR param1, DWORD_PTR param2);

constexpr UINT TIME_MS = 0x01;
constexpr UINT TIME_SAMPLES = 0x02;
constexpr UINT TIME_BYTES = 0x04;

struct WAVEFORMATEX {
  WORD wFormatTag;
  WORD nChannels;
  DWORD nSamplesPerSec;
  DWORD nAvgBytesPerSec;
  WORD nBlockAlign;
  WORD wBitsPerSample;
  WORD cbSize;
};

struct WAVEHDR {
  LPSTR lpData;
  DWORD dwBufferLength;
  DWORD dwBytesRecorded;
  DWORD_PTR dwUser;
  DWORD dwFlags;
  DWORD dwLoops;
  WAVEHDR* lpNext;
  DWORD_PTR reserved;
};

// The layer sets a header's flags from its own thread; the header's owner
// reads them through this while the header is prepared.
inline DWORD WaveHeaderFlags(const WAVEHDR& header) { return __atomic_load_n(&header.dwFlags, __ATOMIC_ACQUIRE); }

// 12 bytes: the type and an 8-byte union of which the layer fills one word.
struct MMTIME {
  UINT wType;
  union {
    DWORD ms;
    DWORD sample;
    DWORD cb;
    uint8_t pad[8];
  } u;
};

// Only 16-bit PCM, 1 to 8 channels, 1 Hz to 384 kHz, WAVE_MAPPER or device
// 0, and no callback (0, 0, 0) or a function (CALLBACK_FUNCTION, a
// WaveOutProc, its instance) are accepted. The function is called with
// WOM_DONE for every buffer that becomes done (copied by the layer, reset,
// or failed), on the layer's thread or the resetting caller's, with the
// layer's lock held: it must return at once and call no waveOut function
// (a sink signals its thread there).
MMRESULT waveOutOpen(HWAVEOUT* handle, UINT device, const WAVEFORMATEX* format, DWORD_PTR callback,
                     DWORD_PTR instance, DWORD flags);
MMRESULT waveOutPrepareHeader(HWAVEOUT handle, WAVEHDR* header, UINT size);
MMRESULT waveOutUnprepareHeader(HWAVEOUT handle, WAVEHDR* header, UINT size);
MMRESULT waveOutWrite(HWAVEOUT handle, WAVEHDR* header, UINT size);
MMRESULT waveOutGetPosition(HWAVEOUT handle, MMTIME* time, UINT size);
MMRESULT waveOutPause(HWAVEOUT handle);
MMRESULT waveOutRestart(HWAVEOUT handle);
MMRESULT waveOutReset(HWAVEOUT handle);
MMRESULT waveOutClose(HWAVEOUT handle);

namespace waveout {

// Chooses the device later opens play on ("auto" until then); replaces an
// open one. False with `*error` when it cannot be opened: waveOutOpen then
// answers MMSYSERR_NODRIVER until a device opens.
bool OpenDevice(const std::string& deviceName, std::string* error);
void CloseDevice();
std::string DeviceKind();
// Frames the open device has played; 0 when none is open.
uint64_t DevicePlayedFrames();
// For tests: frames mixed for the open device so far, and the streams open.
// On a clock that stands still a null device stops taking periods once it
// holds its lead; with no stream open it takes none.
uint64_t DeviceMixedFramesForTesting();
size_t OpenStreamsForTesting();

}  // namespace waveout
