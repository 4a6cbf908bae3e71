#include "videoplayer/audio/audio_decoder_base.h"

#include <new>

#include "runtime/kiv_memory.h"
#include "videoplayer/core/queue_waits.h"

namespace {

// About 0.6 s of audio at 48 kHz (long Vorbis blocks, 20 ms Opus packets):
// enough for the sink to ride out a slow decode, and the back-pressure that
// holds the reader in check.
constexpr uint32_t kOutputFrames = 30;
// The decode thread sleeps on a full output until the sink has taken it down
// to this many frames, then decodes a run of packets in one wake-up instead
// of one packet per frame the sink takes. Twice the controller's running-low
// mark of 10, so that a late refill still starts well before the controller
// would call the audio low.
constexpr uint32_t kOutputRefillMark = 20;

}  // namespace

AudioDecoderBase::AudioDecoderBase(EncodedFrameQueue& input, const char* className,
                                   const char* poolName, const char* threadZone)
    : m_poolMutex(className, "m_poolMutex"),
      m_pool(m_poolMutex, poolName),
      m_input(input),
      m_output(kOutputFrames, this),
      m_threadZone(threadZone) {
  m_output.SetRefillMark(kOutputRefillMark);
}

AudioDecoderBase::~AudioDecoderBase() {
  StopThread();
  // m_output is destroyed next and returns its frames to m_pool, which then
  // frees every frame it holds.
}

void AudioDecoderBase::StartThread() {
  // 0 before the thread starts: a thread that gives up at once raises the
  // error from 0, and a raise before the store would be lost.
  m_error.store(AudioDecoderErrorNone);
  m_thread = KivThread(&AudioDecoderBase::DecodeThread, this);
  if (!m_thread.Joinable()) m_error.store(AudioDecoderErrorUnsupported);
}

void AudioDecoderBase::StopThread() {
  // The flag goes first so that a thread woken from its push by the Stop
  // leaves at once instead of decoding (and perhaps waiting for) more input.
  m_stop.store(true);
  m_output.Stop();
  m_input.Wake();  // in case the thread waits for its ended input to reopen
  m_thread.Join();
}

PcmFrame* AudioDecoderBase::AcquirePcmFrame(int32_t channels, int32_t samples) {
  auto matches = [&](const PcmFrame* frame) {
    return frame->channels == channels && frame->samples == samples;
  };
  auto allocate = [&]() -> PcmFrame* {
    void* block = KIVMallocWithTracking(PcmFrame::BlockSize(channels, samples), "PcmFrame",
                                        "Metadata", __LINE__);
    if (!block) return nullptr;
    auto* data = reinterpret_cast<int16_t*>(static_cast<uint8_t*>(block) + sizeof(PcmFrame));
    return new (block) PcmFrame{0, samples, channels, data};
  };
  return m_pool.Acquire(matches, allocate);
}

void AudioDecoderBase::DecodeThread() {
  tmTaskletZone zone(kKivTaskletZone, m_threadZone);
  m_outputFlushes = m_output.Flushes();
  while (!m_stop.load()) {
    const uint64_t inputFlushes = m_input.Flushes();
    EncodedFrameQueue::Handle frame = m_input.Pop();
    if (!frame) {
      m_output.Stop();
      if (!WaitUntilReopened(m_input, m_stop, inputFlushes)) break;
      continue;
    }
    if (frame->IsFlushMarker()) {
      // Until this marker a flush by the controller means the audio decoded
      // meanwhile is from before the seek; Push keeps it out of the queue.
      m_outputFlushes = m_output.Flush();
      m_markerPending = true;
      m_lostInARow = 0;
      OnFlushMarker();
      continue;
    }
    DecodeFrame(*frame.Get());
  }
}

bool AudioDecoderBase::StartMarkerPushed(MediaTime timestamp) {
  if (!m_markerPending) return true;
  PcmFrame* marker = AcquirePcmFrame(0, 0);
  if (!marker) {
    NoteFrame(false);
    return false;
  }
  marker->timestamp = timestamp;
  marker->samples = 0;
  marker->channels = 0;
  Push(marker);
  m_markerPending = false;
  return true;
}

bool AudioDecoderBase::LimitReached(bool ok, uint32_t& inARow, int32_t error) {
  if (ok) {
    inARow = 0;
    return false;
  }
  if (++inARow != kLostFramesLimit) return false;
  int32_t none = AudioDecoderErrorNone;
  m_error.compare_exchange_strong(none, error);
  return true;
}

// A decoder that can never get a frame would leave the sink and the
// controller waiting for audio that does not come; after kLostFramesLimit
// losses in a row it says so and ends its output as at the end of the input.
void AudioDecoderBase::NoteFrame(bool made) {
  if (LimitReached(made, m_lostInARow, AudioDecoderErrorOutOfMemory)) m_output.Stop();
}

// Likewise a stream that never decodes: after kLostFramesLimit packets in a
// row it is reported, and decoding goes on.
void AudioDecoderBase::NoteDecoded(bool decoded) {
  LimitReached(decoded, m_undecodableInARow, AudioDecoderErrorUndecodable);
}
