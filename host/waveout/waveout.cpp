#include "host/waveout/waveout.h"


#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "host/audio/device_runner.h"
#include "host/audio/output_device.h"
#include "host/audio/resampler.h"
#include "vell/clock.h"
#include "vell/log.h"

// One open stream. Every field is guarded by the layer's mutex.
struct WaveOutStream {
  uint32_t channels = 0;
  uint32_t rate = 0;
  bool paused = false;
  bool failed = false;
  std::deque<WAVEHDR*> queue;   // written, not yet taken; the front is being read
  uint32_t offset = 0;          // bytes of the front header already taken
  // Output frames of this stream mixed into a period, heard at endFrame.
  std::deque<std::pair<uint64_t, uint32_t>> mixed;
  std::vector<float> ready;     // converted two-channel 48 kHz frames not yet mixed
  std::unique_ptr<hostaudio::Resampler> resampler;  // null at 48 kHz
  bool drained = true;          // the resampler holds nothing
  uint64_t heardFrames = 0;     // output frames heard since open or reset
  uint64_t samplesTaken = 0;    // source samples taken since open or reset
  WaveOutProc callback = nullptr;  // CALLBACK_FUNCTION: told of every buffer done
  DWORD_PTR instance = 0;
};

namespace {

// Header flags are read by the header's owner without the layer's lock
// (a sink reading WHDR_DONE), so they are written atomically.
void SetFlags(WAVEHDR* header, DWORD flags) { __atomic_store_n(&header->dwFlags, flags, __ATOMIC_RELEASE); }
// Called with the layer's lock held, as the callback is.
void MarkDone(WaveOutStream* s, WAVEHDR* header) {
  SetFlags(header, (header->dwFlags & ~WHDR_INQUEUE) | WHDR_DONE);
  if (s->callback) s->callback(s, WOM_DONE, s->instance, reinterpret_cast<DWORD_PTR>(header), 0);
}

constexpr uint32_t kRate = hostaudio::kDeviceRate;
constexpr uint32_t kPeriodFrames = kRate / 200;  // 5 ms, as the engine mixer
constexpr uint32_t kPeriodFloats = kPeriodFrames * 2;
constexpr uint32_t kChunkFrames = 1024;          // source frames converted at a time
// The layer's own buffer beyond what the device holds: 100 ms, more than
// ten small buffers of a writer (ten Vorbis short blocks are 30 ms).
constexpr uint32_t kBufferFloats = 2 * kRate / 10;

const KivLogChannel_t kLog = {3, "waveout", "Main", 0, 0};
constexpr float kSide = 0.70710678f;  // -3 dB for centre and surrounds

// Left and right gains of each channel of a 3- to 8-channel wave format, in
// the wave format's order (FL FR FC LFE BL BR SL SR and its subsets).
void ChannelGains(uint32_t channels, uint32_t c, float* left, float* right) {
  static const char* const kLayouts[] = {"LRC", "LRlr", "LRClr", "LRCElr", "LRCEBlr", "LRCElrlr"};
  const char* layout = channels >= 3 && channels <= 8 ? kLayouts[channels - 3] : "LR";
  char k = c < std::strlen(layout) ? layout[c] : 'E';
  *left = k == 'L' ? 1.0f : k == 'C' || k == 'B' || k == 'l' ? kSide : 0.0f;
  *right = k == 'R' ? 1.0f : k == 'C' || k == 'B' || k == 'r' ? kSide : 0.0f;
}

void ToStereo(const int16_t* in, uint32_t channels, uint32_t frames, float* out) {
  const float scale = 1.0f / 32768.0f;
  for (uint32_t j = 0; j < frames; ++j) {
    const int16_t* s = in + size_t(j) * channels;
    if (channels == 1) {
      out[2 * j] = out[2 * j + 1] = s[0] * scale;
      continue;
    }
    if (channels == 2) {
      out[2 * j] = s[0] * scale;
      out[2 * j + 1] = s[1] * scale;
      continue;
    }
    float l = 0, r = 0;
    for (uint32_t c = 0; c < channels; ++c) {
      float gl, gr;
      ChannelGains(channels, c, &gl, &gr);
      l += gl * s[c] * scale;
      r += gr * s[c] * scale;
    }
    out[2 * j] = l;
    out[2 * j + 1] = r;
  }
}

class WaveLayer {
 public:
  MMRESULT Open(HWAVEOUT* handle, UINT device, const WAVEFORMATEX* f, DWORD_PTR callback, DWORD_PTR instance,
                DWORD flags) {
    if (!handle || !f) return MMSYSERR_INVALPARAM;
    *handle = nullptr;
    if (device != WAVE_MAPPER && device != 0) return MMSYSERR_BADDEVICEID;
    const bool withCallback = flags == CALLBACK_FUNCTION && callback;
    if (!withCallback && (callback || instance || flags)) return MMSYSERR_INVALFLAG;
    if (f->wFormatTag != WAVE_FORMAT_PCM || f->wBitsPerSample != 16 || f->nChannels < 1 || f->nChannels > 8 ||
        f->nSamplesPerSec < 1 || f->nSamplesPerSec > 384000 || f->nBlockAlign != f->nChannels * 2) {
      return WAVERR_BADFORMAT;
    }
    if (!EnsureDevice()) return MMSYSERR_NODRIVER;
    auto* stream = new WaveOutStream();
    stream->channels = f->nChannels;
    stream->rate = f->nSamplesPerSec;
    if (withCallback) {
      stream->callback = reinterpret_cast<WaveOutProc>(callback);
      stream->instance = instance;
    }
    if (stream->rate != kRate) {
      std::string error;
      stream->resampler = hostaudio::Resampler::Create(stream->rate, kRate, &error);
      if (!stream->resampler) {
        delete stream;
        return MMSYSERR_NOMEM;
      }
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_streams.insert(stream);
    *handle = stream;
    return MMSYSERR_NOERROR;
  }

  MMRESULT Prepare(HWAVEOUT h, WAVEHDR* header, UINT size) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!IsOpen(h)) return MMSYSERR_INVALHANDLE;
    if (!header || size < sizeof(WAVEHDR)) return MMSYSERR_INVALPARAM;
    SetFlags(header, header->dwFlags | WHDR_PREPARED);
    return MMSYSERR_NOERROR;
  }

  MMRESULT Unprepare(HWAVEOUT h, WAVEHDR* header, UINT size) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!IsOpen(h)) return MMSYSERR_INVALHANDLE;
    if (!header || size < sizeof(WAVEHDR)) return MMSYSERR_INVALPARAM;
    if (header->dwFlags & WHDR_INQUEUE) return WAVERR_STILLPLAYING;
    SetFlags(header, header->dwFlags & ~WHDR_PREPARED);
    return MMSYSERR_NOERROR;
  }

  MMRESULT Write(HWAVEOUT h, WAVEHDR* header, UINT size) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!IsOpen(h)) return MMSYSERR_INVALHANDLE;
    if (!header || size < sizeof(WAVEHDR)) return MMSYSERR_INVALPARAM;
    if (!(header->dwFlags & WHDR_PREPARED)) return WAVERR_UNPREPARED;
    if (header->dwFlags & WHDR_INQUEUE) return WAVERR_STILLPLAYING;
    if (h->failed) return MMSYSERR_NODRIVER;
    SetFlags(header, (header->dwFlags & ~WHDR_DONE) | WHDR_INQUEUE);
    header->dwBufferLength -= header->dwBufferLength % (h->channels * 2);  // whole frames only
    h->queue.push_back(header);
    return MMSYSERR_NOERROR;
  }

  MMRESULT Position(HWAVEOUT h, MMTIME* time, UINT size) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!IsOpen(h)) return MMSYSERR_INVALHANDLE;
    if (!time || size < sizeof(MMTIME)) return MMSYSERR_INVALPARAM;
    CommitHeard();
    uint64_t samples = h->rate == kRate ? h->heardFrames : h->heardFrames * h->rate / kRate;
    // Converted back from the output rate the count may fall short of the
    // stream by a sample; once everything written has been heard it is exact.
    if (!h->failed && h->queue.empty() && h->ready.empty() && h->mixed.empty() && h->drained) {
      samples = h->samplesTaken;
    }
    samples = std::min(samples, h->samplesTaken);
    if (time->wType == TIME_BYTES) {
      time->u.cb = DWORD(samples * h->channels * 2);
    } else if (time->wType == TIME_MS) {
      time->u.ms = DWORD(samples * 1000 / h->rate);
    } else {
      time->wType = TIME_SAMPLES;
      time->u.sample = DWORD(samples);
    }
    return MMSYSERR_NOERROR;
  }

  MMRESULT SetPaused(HWAVEOUT h, bool paused) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!IsOpen(h)) return MMSYSERR_INVALHANDLE;
    h->paused = paused;
    return MMSYSERR_NOERROR;
  }

  MMRESULT Reset(HWAVEOUT h) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!IsOpen(h)) return MMSYSERR_INVALHANDLE;
    ResetStream(h);
    return MMSYSERR_NOERROR;
  }

  MMRESULT Close(HWAVEOUT h) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!IsOpen(h)) return MMSYSERR_INVALHANDLE;
    if (!h->queue.empty()) return WAVERR_STILLPLAYING;
    m_streams.erase(h);
    delete h;
    return MMSYSERR_NOERROR;
  }

  bool OpenDevice(const std::string& deviceName, std::string* error) {
    std::lock_guard<std::mutex> control(m_controlMutex);
    StopThread();
    m_deviceName = deviceName;
    return StartDevice(error);
  }

  void CloseDevice() {
    std::lock_guard<std::mutex> control(m_controlMutex);
    StopThread();
  }

  std::string Kind() { return m_runner.Kind(); }
  uint64_t Played() { return m_runner.PlayedFrames(); }
  uint64_t MixedFrames() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_deviceFrames;
  }
  size_t OpenStreams() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_streams.size();
  }

 private:
  bool IsOpen(HWAVEOUT h) const { return h && m_streams.count(h) != 0; }

  // A device that failed is opened again on the next waveOutOpen.
  bool EnsureDevice() {
    std::lock_guard<std::mutex> control(m_controlMutex);
    if (m_runner.Running() && !m_deviceFailed.load()) return true;
    StopThread();
    std::string error;
    return StartDevice(&error);
  }

  // Called with m_controlMutex held and no device thread running.
  bool StartDevice(std::string* error) {
    hostaudio::OutputDevice* device = hostaudio::OpenOutputDevice(m_deviceName, error);
    if (!device) {
      KIV::LogFuncChannel(kLog, 0, 0, "waveout: cannot open output device '%s' (%s)", m_deviceName.c_str(),
                          error->c_str());
      return false;
    }
    m_deviceFailed = false;
    m_runner.Start(device, [this] { DeviceThread(); });
    return true;
  }

  // Called with m_controlMutex held.
  void StopThread() {
    m_runner.Stop([this] { FinishAll(); });
  }

  // Called with m_mutex held: what the device will never play counts as heard.
  void FinishAll() {
    for (WaveOutStream* s : m_streams) {
      for (auto& [end, frames] : s->mixed) s->heardFrames += frames;
      s->mixed.clear();
    }
    m_deviceFrames = 0;
  }

  // Called with m_mutex held.
  void ResetStream(WaveOutStream* s) {
    for (WAVEHDR* header : s->queue) MarkDone(s, header);
    s->queue.clear();
    s->mixed.clear();
    s->ready.clear();
    s->offset = 0;
    s->heardFrames = 0;
    s->samplesTaken = 0;
    if (s->resampler) s->resampler->Clear();
    s->drained = true;
  }

  // Called with m_mutex held.
  void CommitHeard() {
    hostaudio::OutputDevice* device = m_runner.Device();
    if (!device) return;
    uint64_t played = device->PlayedFrames();
    for (WaveOutStream* s : m_streams) {
      while (!s->mixed.empty() && s->mixed.front().first <= played) {
        s->heardFrames += s->mixed.front().second;
        s->mixed.pop_front();
      }
    }
  }

  // Appends converted frames to `ready`, through the resampler when there is one.
  static void Append(WaveOutStream* s, const float* stereo, uint32_t frames) {
    if (!s->resampler) {
      s->ready.insert(s->ready.end(), stereo, stereo + size_t(frames) * 2);
      return;
    }
    if (s->drained && frames) s->resampler->Clear();
    s->drained = frames == 0;
    float out[4096 * 2];
    size_t done = 0;
    do {
      size_t used = 0, produced = 0;
      s->resampler->Process(frames ? stereo + done * 2 : nullptr, frames - done, &used, out, 4096, &produced);
      done += used;
      s->ready.insert(s->ready.end(), out, out + produced * 2);
      if (!frames && produced == 0) break;
    } while (done < frames || (!frames && s->ready.size() < 1u << 20));
  }

  // Called with m_mutex held: takes written buffers into `ready` until it
  // holds kBufferFloats, as a driver copies buffers into its own. A buffer
  // is done once copied, so a writer with small buffers is not limited to
  // what its headers hold, while the position still counts what is heard.
  void Fill(WaveOutStream* s) {
    float stereo[kChunkFrames * 2];
    while (s->ready.size() < kBufferFloats && !s->queue.empty()) {
      WAVEHDR* header = s->queue.front();
      uint32_t frameBytes = s->channels * 2;
      uint32_t frames = std::min((header->dwBufferLength - s->offset) / frameBytes, kChunkFrames);
      ToStereo(reinterpret_cast<const int16_t*>(header->lpData + s->offset), s->channels, frames, stereo);
      Append(s, stereo, frames);
      s->offset += frames * frameBytes;
      s->samplesTaken += frames;
      if (s->offset >= header->dwBufferLength) {
        s->queue.pop_front();
        s->offset = 0;
        MarkDone(s, header);  // copied: the writer may reuse it
      }
    }
    // Ran dry: what the resampler still holds is the end of the audio.
    if (s->ready.size() < kPeriodFloats && s->queue.empty() && s->resampler && !s->drained) {
      Append(s, nullptr, 0);
    }
  }

  // Called with m_mutex held. False when there is nothing to play on.
  bool Mix(float* out) {
    if (m_streams.empty()) return false;
    std::memset(out, 0, kPeriodFloats * sizeof(float));
    for (WaveOutStream* s : m_streams) {
      if (s->paused || s->failed) continue;
      Fill(s);
      uint32_t floats = std::min<uint32_t>(uint32_t(s->ready.size()), kPeriodFloats);
      for (uint32_t k = 0; k < floats; ++k) out[k] += s->ready[k];
      s->ready.erase(s->ready.begin(), s->ready.begin() + floats);
      if (floats) s->mixed.emplace_back(m_deviceFrames + floats / 2, floats / 2);
    }
    m_deviceFrames += kPeriodFrames;
    CommitHeard();
    for (uint32_t k = 0; k < kPeriodFloats; ++k) {
      float v = out[k];
      out[k] = std::isnan(v) ? 0.0f : std::clamp(v, -1.0f, 1.0f);
    }
    return true;
  }

  void DeviceThread() {
    float out[kPeriodFloats];
    for (;;) {
      hostaudio::OutputDevice* device;
      bool playing;
      {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_runner.StopRequested()) return;
        device = m_runner.Device();
        playing = Mix(out);
      }
      if (!playing) {
        KivThreadSleep(2);
        continue;
      }
      if (device->Write(out, kPeriodFrames)) continue;
      KIV::LogFuncChannel(kLog, 0, 0, "waveout: output device '%s' failed while playing", device->Kind());
      std::lock_guard<std::mutex> lock(m_mutex);
      FinishAll();
      for (WaveOutStream* s : m_streams) {
        s->failed = true;
        for (WAVEHDR* header : s->queue) MarkDone(s, header);
        s->queue.clear();
        s->ready.clear();
      }
      m_deviceFailed = true;
      return;
    }
  }

  std::mutex m_controlMutex;  // serialises device changes; taken before m_mutex
  std::mutex m_mutex;         // streams, headers' flags, and the runner's device and stop flag
  hostaudio::DeviceRunner m_runner{m_mutex};
  std::set<WaveOutStream*> m_streams;           // guarded by m_mutex
  uint64_t m_deviceFrames = 0;                  // guarded by m_mutex; frames mixed for the runner's device
  std::atomic<bool> m_deviceFailed{false};      // set by the device thread as it ends
  std::string m_deviceName = "auto";            // under m_controlMutex
};

WaveLayer& Layer() { return hostaudio::LayerClosedAtExit<WaveLayer, &WaveLayer::CloseDevice>(); }

}  // namespace

MMRESULT waveOutOpen(HWAVEOUT* handle, UINT device, const WAVEFORMATEX* format, DWORD_PTR callback,
                     DWORD_PTR instance, DWORD flags) {
  return Layer().Open(handle, device, format, callback, instance, flags);
}
MMRESULT waveOutPrepareHeader(HWAVEOUT h, WAVEHDR* header, UINT size) { return Layer().Prepare(h, header, size); }
MMRESULT waveOutUnprepareHeader(HWAVEOUT h, WAVEHDR* header, UINT size) {
  return Layer().Unprepare(h, header, size);
}
MMRESULT waveOutWrite(HWAVEOUT h, WAVEHDR* header, UINT size) { return Layer().Write(h, header, size); }
MMRESULT waveOutGetPosition(HWAVEOUT h, MMTIME* time, UINT size) { return Layer().Position(h, time, size); }
MMRESULT waveOutPause(HWAVEOUT h) { return Layer().SetPaused(h, true); }
MMRESULT waveOutRestart(HWAVEOUT h) { return Layer().SetPaused(h, false); }
MMRESULT waveOutReset(HWAVEOUT h) { return Layer().Reset(h); }
MMRESULT waveOutClose(HWAVEOUT h) { return Layer().Close(h); }

namespace waveout {
bool OpenDevice(const std::string& deviceName, std::string* error) { return Layer().OpenDevice(deviceName, error); }
void CloseDevice() { Layer().CloseDevice(); }
std::string DeviceKind() { return Layer().Kind(); }
uint64_t DevicePlayedFrames() { return Layer().Played(); }
uint64_t DeviceMixedFramesForTesting() { return Layer().MixedFrames(); }
size_t OpenStreamsForTesting() { return Layer().OpenStreams(); }
}  // namespace waveout
