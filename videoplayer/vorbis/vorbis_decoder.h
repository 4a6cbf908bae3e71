// The Vorbis audio decoder: takes the parser's encoded audio frames, decodes
// them with libvorbis on its own thread ("VorbisDecoder::DecodeThread") and
// delivers signed 16-bit interleaved PCM in pooled PcmFrames through a queue
// of 30 frames to the audio sink.
//
// Threads:
//   - the controller's (script) thread constructs, calls GetFrameQueue and
//     GetError, and destroys;
//   - the decode thread pops m_input, runs libvorbis, acquires frames from
//     the pool and pushes them into m_output;
//   - whichever thread releases a PcmFrame (the sink, a Flush of m_output,
//     the queue's destruction) calls ReturnFrame.
//
// Stream shape on m_output: after the start and after every flush marker of
// the input, a start marker (0 samples, 0 channels) stamped with the
// timestamp of the first encoded frame that decoded, then the audio. Encoded
// frames flagged before the seek target are skipped. When the input ends the
// decoder stops m_output and then waits until a seek reopens the input, so
// that a seek after the end plays again (FrameQueue::WaitUntilReopened says
// how).
//
// Lock order: a queue's mutex may be held while m_poolMutex is taken (a
// Flush returns frames under the queue's lock); m_poolMutex is never held
// while a queue is called.
#pragma once

#include <atomic>
#include <cstdint>

#include <vorbis/codec.h>

#include "runtime/kiv_thread.h"
#include "videoplayer/core/frame_pool.h"
#include "videoplayer/core/interfaces.h"

class VorbisDecoder : public IAudioDecoder, public FrameOwner<PcmFrame> {
 public:
  // Script thread. `metadata` and `input` belong to the parser and outlive the
  // decoder. Reads the three Vorbis headers from metadata.codecData and, when
  // they are valid, starts the decode thread. Otherwise (and when the codec
  // is not Vorbis, the track header gives no channels or more than Vorbis can
  // carry, or the thread cannot start) GetError stays 1 and no thread runs.
  VorbisDecoder(const AudioMetadata& metadata, EncodedFrameQueue& input);
  // Script thread. Stops m_output, joins the thread, releases libvorbis and
  // the pool. Every PcmFrame handed out must have come back first (the sink
  // is stopped before the decoder is destroyed). The parser's CloseQueues
  // must precede it so that a thread waiting on an empty input wakes.
  ~VorbisDecoder() override;
  VorbisDecoder(const VorbisDecoder&) = delete;
  VorbisDecoder& operator=(const VorbisDecoder&) = delete;

  // Owned by the decoder, valid for its life, also when initialisation failed.
  PcmQueue* GetFrameQueue() override { return &m_output; }
  // 0, or 1 (AudioDecoderErrorUnsupported) when initialisation failed.
  // 2 (AudioDecoderErrorOutOfMemory) once frames could not be had
  // kLostFramesLimit times in a row; the output is then stopped until the
  // next flush marker.
  int32_t GetError() override { return m_error.load(); }

  // Any thread: a released frame goes back to the end of the pool.
  void ReturnFrame(PcmFrame* frame) override { m_pool.Return(frame); }

  // For tests of the pool, on a decoder without a thread: AcquirePcmFrame.
  PcmFrame* AcquirePcmFrameForTesting(int32_t channels, int32_t samples) {
    return AcquirePcmFrame(channels, samples);
  }

 private:
  // Decode thread only: the newest pooled frame of exactly `channels` x
  // `samples`, else a new one, or null when it cannot be allocated. Header
  // fields are the caller's to set.
  PcmFrame* AcquirePcmFrame(int32_t channels, int32_t samples);

  // How the decode thread carries state from one encoded frame to the next.
  struct DecodeState {
    int64_t packetNumber;  // follows the three headers
    bool markerPending;    // a start marker must precede the next audio
  };

  bool ReadHeaders(const AudioMetadata& metadata);
  void DecodeThread();
  void DecodeFrame(const IEncodedFrame& frame, DecodeState& state);
  bool PushStartMarker(MediaTime timestamp);
  void DeliverPcm(MediaTime timestamp);
  void DiscardPcm();
  void NoteFrame(bool made);

  // The mutex comes before the pool and the pool before m_output: members die
  // in reverse, and m_output returns its frames into a live pool.
  KivMutex m_poolMutex{"VorbisDecoder", "m_poolMutex"};
  FramePool<PcmFrame> m_pool{m_poolMutex, "VorbisDecoder::m_pool"};  // guarded by m_poolMutex
  EncodedFrameQueue& m_input;   // the parser's; decode thread pops
  PcmQueue m_output;            // decode thread pushes; sink pops
  // libvorbis state: the constructor before the thread starts, then the
  // decode thread, then the destructor after the join.
  vorbis_info m_info;
  vorbis_comment m_comment;
  vorbis_dsp_state m_dsp;
  vorbis_block m_block;
  int32_t m_stage = 0;          // 0 nothing, 1 info/comment, 2 also dsp/block; constructor only
  int32_t m_channels = 0;       // of every PcmFrame: the track header's count; set before the thread
  // Decode thread only: the output's flush count as of this thread's last
  // flush; frames are pushed only while it still holds.
  uint64_t m_outputFlushes = 0;
  std::atomic<bool> m_stop{false};  // written by the destructor, polled by the decode thread
  KivThread m_thread;
  // Written by the constructor, then raised by the decode thread.
  std::atomic<int32_t> m_error{AudioDecoderErrorUnsupported};
  uint32_t m_lostInARow = 0;  // decode thread only
  uint32_t m_undecodableInARow = 0;  // decode thread only
};
