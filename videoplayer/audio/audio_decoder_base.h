// What the Vorbis and Opus decoders share: the pool of PcmFrames, the output
// queue of 30 frames, the decode thread's loop over the parser's encoded
// frames, the start marker and the counts of losses in a row that become
// GetError's 2 and 3. A codec supplies DecodeFrame (and, when it keeps state
// across a seek, OnFlushMarker).
//
// Threads:
//   - the controller's (script) thread constructs, calls GetFrameQueue and
//     GetError, and destroys;
//   - the decode thread pops m_input, calls DecodeFrame, acquires frames
//     from the pool and pushes them into m_output;
//   - whichever thread releases a PcmFrame (the sink, a Flush of m_output,
//     the queue's destruction) calls ReturnFrame.
//
// Stream shape on m_output: after the start and after every flush marker of
// the input, a start marker (0 samples, 0 channels), then the audio. When
// the input ends the decode thread stops m_output and then waits until a
// seek reopens the input, so that a seek after the end plays again
// (WaitUntilReopened, videoplayer/core/queue_waits.h, says how).
//
// Lock order: a queue's mutex may be held while m_poolMutex is taken (a
// Flush returns frames under the queue's lock); m_poolMutex is never held
// while a queue is called.
#pragma once

#include <atomic>
#include <cstdint>

#include "runtime/kiv_thread.h"
#include "videoplayer/core/frame_pool.h"
#include "videoplayer/core/interfaces.h"

class AudioDecoderBase : public IAudioDecoder, public FrameOwner<PcmFrame> {
 public:
  // Owned by the decoder, valid for its life, also when initialisation failed.
  PcmQueue* GetFrameQueue() override { return &m_output; }
  // 0; 1 (AudioDecoderErrorUnsupported) when initialisation failed; 2 once
  // frames could not be had kLostFramesLimit times in a row (the output is
  // then stopped until the next flush marker); 3 once kLostFramesLimit
  // packets in a row did not decode (decoding goes on).
  int32_t GetError() override { return m_error.load(); }

  // Any thread; see IAudioDecoder. Looks through the newest delivered frames.
  bool GetSoundTimeAt(MediaTime played, MediaTime* time) override;

  // Any thread: a released frame goes back to the end of the pool.
  void ReturnFrame(PcmFrame* frame) override { m_pool.Return(frame); }

  // For tests of the pool, on a decoder without a thread: AcquirePcmFrame.
  PcmFrame* AcquirePcmFrameForTesting(int32_t channels, int32_t samples) {
    return AcquirePcmFrame(channels, samples);
  }

 protected:
  // `className` names the mutex, `poolName` the pool and `threadZone` the
  // decode thread's profiler zone: static text.
  AudioDecoderBase(EncodedFrameQueue& input, const char* className, const char* poolName,
                   const char* threadZone);
  // Script thread; the derived destructor must have called StopThread. Frees
  // the pool. Every PcmFrame handed out must have come back first (the sink
  // is stopped before the decoder is destroyed).
  ~AudioDecoderBase() override;
  AudioDecoderBase(const AudioDecoderBase&) = delete;
  AudioDecoderBase& operator=(const AudioDecoderBase&) = delete;

  // Constructor, once the codec is set up: starts the decode thread; GetError
  // turns 0 when it runs. `rate` is the decoded audio's, in Hz; with it a gap
  // in the file's audio (data lost to damage) is played as silence, so that
  // the sink's clock, which counts samples, stays with the file's times.
  void StartThread(uint32_t rate = 0);
  // Destructor of the derived class, before it releases the codec: stops
  // m_output and joins the thread. The parser's CloseQueues must precede it
  // so that a thread waiting on an empty input wakes.
  void StopThread();

  // Decode thread: one encoded frame that is not a flush marker.
  virtual void DecodeFrame(const IEncodedFrame& frame) = 0;
  // Decode thread: a flush marker came, after the output was flushed.
  virtual void OnFlushMarker() {}

  // Decode thread only: the newest pooled frame of exactly `channels` x
  // `samples`, else a new one, or null when it cannot be allocated. Header
  // fields are the caller's to set.
  PcmFrame* AcquirePcmFrame(int32_t channels, int32_t samples);
  // Decode thread: pushes the start marker when one is due. False when it is
  // due and no frame could be had (the loss is noted): audio must not reach
  // the sink ahead of its marker, so the caller drops this packet and the
  // next packet tries again.
  bool StartMarkerPushed(MediaTime timestamp);
  // Decode thread: pushes a frame unless the controller flushed the output
  // since this thread's last flush.
  void Push(PcmFrame* frame);
  // Decode thread: notes the frame for GetSoundTimeAt, then pushes it.
  void PushNoted(PcmFrame* frame);
  // Decode thread: whether a frame could be had, whether a packet decoded.
  void NoteFrame(bool made);
  void NoteDecoded(bool decoded);
  bool Stopping() const { return m_stop.load(); }

  // The mutex comes before the pool and the pool before m_output: members die
  // in reverse, and m_output returns its frames into a live pool.
  KivMutex m_poolMutex;
  FramePool<PcmFrame> m_pool;  // guarded by m_poolMutex

 private:
  void DecodeThread();
  // Counts a loss in `inARow` (or clears it); at the kLostFramesLimit-th
  // raises GetError from 0 to `error` and returns true.
  bool LimitReached(bool ok, uint32_t& inARow, int32_t error);
  void FillGap(MediaTime until, int32_t channels);

  EncodedFrameQueue& m_input;  // the parser's; decode thread pops
  PcmQueue m_output;           // decode thread pushes; sink pops
  const char* m_threadZone;
  // Decode thread only: the output's flush count as of this thread's last
  // flush; frames are pushed only while it still holds.
  uint64_t m_outputFlushes = 0;
  bool m_markerPending = true;  // decode thread only: a start marker must precede the next audio
  // Decode thread only: see StartThread. Where the audio pushed since the
  // last marker ends (0: nothing yet), and whether the next audio follows a
  // gap the reader reported.
  uint32_t m_rate = 0;
  MediaTime m_audioEnd = 0;
  MediaTime m_passOffset = 0;  // the loop offset of the frames decoded last; decode thread only
  bool m_gapPending = false;
  std::atomic<bool> m_stop{false};  // written by the destructor, polled by the decode thread
  KivThread m_thread;
  // Written by the constructor, then raised by the decode thread.
  std::atomic<int32_t> m_error{AudioDecoderErrorUnsupported};
  uint32_t m_lostInARow = 0;         // decode thread only
  uint32_t m_undecodableInARow = 0;  // decode thread only

  // Where each delivered frame starts in the audio since the last start
  // marker, and its timestamp: enough of the newest frames to cover the
  // output queue and a sink's buffers. Written by the decode thread, read by
  // GetSoundTimeAt, under m_deliveredMutex (held for the copy alone).
  struct Delivered {
    MediaTime at = 0;         // ns of audio before the frame since the marker
    MediaTime timestamp = 0;  // the frame's own
    MediaTime length = 0;     // ns
  };
  static constexpr uint32_t kDeliveredFrames = 128;
  void NoteDelivered(const PcmFrame& frame);
  KivMutex m_deliveredMutex{"AudioDecoderBase", "m_deliveredMutex"};
  Delivered m_delivered[kDeliveredFrames] GUARDED_BY(m_deliveredMutex);
  uint32_t m_deliveredCount GUARDED_BY(m_deliveredMutex) = 0;  // frames noted since the marker
  MediaTime m_deliveredEnd GUARDED_BY(m_deliveredMutex) = 0;   // ns since the marker
};
