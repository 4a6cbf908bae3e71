#include "videoplayer/audio/audio_decoder_base.h"

#include <algorithm>
#include <cstring>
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

void AudioDecoderBase::StartThread(uint32_t rate) {
  m_rate = rate;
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
      m_audioEnd = 0;
      m_gapPending = false;
      m_lostInARow = 0;
      OnFlushMarker();
      continue;
    }
    // Each pass of a loop is stamped from its own packets, as the first
    // was: a gap in it is filled from where its own sound before the gap
    // ends, never from where the pass before ended, or every pass after
    // the first would be as much shorter as that pass ran over.
    if (frame->GetLoopOffset() != m_passOffset) {
      m_passOffset = frame->GetLoopOffset();
      m_audioEnd = 0;
    }
    if (frame->FollowsGap()) m_gapPending = true;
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

void AudioDecoderBase::Push(PcmFrame* frame) {
  if (m_rate != 0 && frame->samples > 0) {
    if (m_gapPending && m_audioEnd != 0 && frame->timestamp > m_audioEnd) FillGap(frame->timestamp, frame->channels);
    m_gapPending = false;
    m_audioEnd = std::max(m_audioEnd, frame->timestamp) +
                 MediaTime(frame->samples) * kNanosecondsPerSecond / m_rate;
  }
  PushNoted(frame);
}

// Silence from where the audio pushed so far ends up to `until`, in frames
// of at most kGapFrameSamples; a frame that cannot be had shortens the
// silence (the loss is noted as any other).
void AudioDecoderBase::FillGap(MediaTime until, int32_t channels) {
  constexpr int32_t kGapFrameSamples = 4096;
  if (until - m_audioEnd > kLongestFilledGap) return;
  uint64_t samples = (until - m_audioEnd) * m_rate / kNanosecondsPerSecond;
  MediaTime at = m_audioEnd;
  while (samples > 0 && !Stopping()) {
    const int32_t count = int32_t(std::min<uint64_t>(samples, kGapFrameSamples));
    PcmFrame* frame = AcquirePcmFrame(channels, count);
    NoteFrame(frame != nullptr);
    if (!frame) return;
    frame->timestamp = at;
    frame->samples = count;
    frame->channels = channels;
    std::memset(frame->data, 0, sizeof(int16_t) * size_t(count) * size_t(channels));
    PushNoted(frame);
    samples -= uint64_t(count);
    at += MediaTime(count) * kNanosecondsPerSecond / m_rate;
  }
}

void AudioDecoderBase::PushNoted(PcmFrame* frame) {
  NoteDelivered(*frame);  // before the push, after which the sink may release it
  m_output.PushUnlessFlushed(frame, m_outputFlushes);
}

void AudioDecoderBase::NoteDelivered(const PcmFrame& frame) {
  KivLock lock(m_deliveredMutex);
  if (frame.IsStartMarker()) {
    m_deliveredCount = 0;
    m_deliveredEnd = 0;
    return;
  }
  if (m_rate == 0) return;
  Delivered& d = m_delivered[m_deliveredCount++ % kDeliveredFrames];
  d.at = m_deliveredEnd;
  d.timestamp = frame.timestamp;
  d.length = MediaTime(frame.samples) * kNanosecondsPerSecond / m_rate;
  m_deliveredEnd += d.length;
}

bool AudioDecoderBase::GetSoundTimeAt(MediaTime played, MediaTime* time) {
  KivLock lock(m_deliveredMutex);
  const uint32_t kept = std::min(m_deliveredCount, kDeliveredFrames);
  for (uint32_t i = 0; i < kept; ++i) {
    const Delivered& d = m_delivered[(m_deliveredCount - 1 - i) % kDeliveredFrames];
    if (d.at > played) continue;
    if (played - d.at > d.length) return false;  // beyond what was delivered
    *time = d.timestamp + (played - d.at);
    return true;
  }
  return false;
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
