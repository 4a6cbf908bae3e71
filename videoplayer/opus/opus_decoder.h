// The Opus audio decoder: takes the parser's encoded audio frames, decodes
// them with libopus on its own thread ("OpusAudioDecoder::DecodeThread") and
// delivers signed 16-bit interleaved PCM at 48 kHz in pooled PcmFrames
// through a queue of 30 frames to the audio sink. (The class is not called
// OpusDecoder: libopus's own decoder type has that name.)
//
// Threads:
//   - the controller's (script) thread constructs, calls GetFrameQueue and
//     GetError, and destroys;
//   - the decode thread pops m_input, runs libopus, acquires frames from the
//     pool and pushes them into m_output;
//   - whichever thread releases a PcmFrame (the sink, a Flush of m_output,
//     the queue's destruction) calls ReturnFrame.
//
// Stream shape on m_output, as for Vorbis: after the start and after every
// flush marker of the input, a start marker (0 samples, 0 channels), then
// the audio. Each frame is stamped with the time its first sample is heard:
// the block's timestamp less the track's CodecDelay (else the pre-skip),
// plus what was trimmed.
//
// Trimming, so that the stream plays exactly the samples the encoder was
// given and a looped file joins without a gap:
//   - at the start of the stream the OpusHead's pre-skip is dropped,
//     counted in samples from the first block of the file; again on every
//     loop pass, where the decoder also starts afresh, since the first
//     packet was encoded after silence;
//   - at the end of a block, its DiscardPadding;
//   - after a seek the decoder starts afresh and decodes the blocks before
//     the target (the parser starts reading the track's SeekPreRoll before
//     it) without delivering them, so the first sound delivered is clean.
// A packet that does not decode counts towards the 30-in-a-row rule as a
// Vorbis packet does, and its audio is missing (nothing is concealed).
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
#include "videoplayer/opus/opus_head.h"

struct OpusMSDecoder;

class OpusAudioDecoder : public IAudioDecoder, public FrameOwner<PcmFrame> {
 public:
  // Script thread. `metadata` and `input` belong to the parser and outlive
  // the decoder. Reads the OpusHead in metadata.codecData[0] and, when it is
  // valid, sets libopus up in tracked memory and starts the decode thread.
  // Otherwise (and when the codec is not Opus, the track gives no channels
  // or more than a PcmFrame carries, memory is short or the thread cannot
  // start) GetError stays 1 and no thread runs; HeadError says why when the
  // header was at fault.
  OpusAudioDecoder(const AudioMetadata& metadata, EncodedFrameQueue& input);
  // Script thread. Stops m_output, joins the thread, frees libopus's state
  // and the pool. Every PcmFrame handed out must have come back first. The
  // parser's CloseQueues must precede it.
  ~OpusAudioDecoder() override;
  OpusAudioDecoder(const OpusAudioDecoder&) = delete;
  OpusAudioDecoder& operator=(const OpusAudioDecoder&) = delete;

  // Owned by the decoder, valid for its life, also when initialisation failed.
  PcmQueue* GetFrameQueue() override { return &m_output; }
  // 0; 1 (AudioDecoderErrorUnsupported) when initialisation failed; 2 once
  // frames could not be had kLostFramesLimit times in a row (the output is
  // then stopped until the next flush marker); 3 once kLostFramesLimit
  // packets in a row did not decode (decoding goes on).
  int32_t GetError() override { return m_error.load(); }
  // Any thread; fixed at construction.
  OpusHeadError HeadError() const { return m_headError; }

  // Any thread: a released frame goes back to the end of the pool.
  void ReturnFrame(PcmFrame* frame) override { m_pool.Return(frame); }

 private:
  // What the decode thread carries from one encoded frame to the next.
  struct DecodeState {
    bool markerPending = true;  // a start marker must precede the next audio
    bool fresh = true;          // libopus was reset and has decoded nothing since
    uint32_t skip = 0;          // samples still to drop from the start of the stream
    bool offsetKnown = false;
    MediaTime loopOffset = 0;   // of the last frame decoded
  };
  // One decoded packet's samples, where they lie and which are to be kept.
  struct Decoded {
    const int16_t* samples;  // interleaved, m_head.channels
    int32_t count;
    int32_t first;           // first kept sample
    int32_t kept;
  };

  bool SetUp(const AudioMetadata& metadata);
  void DecodeThread();
  void DecodeFrame(const IEncodedFrame& frame, DecodeState& state);
  void StartAfresh(DecodeState& state);
  bool DecodePacket(const uint8_t* data, uint32_t size, int32_t count, bool direct,
                    PcmFrame** frame, Decoded* out);
  void Deliver(PcmFrame* frame, const Decoded& decoded, MediaTime timestamp, DecodeState& state);
  bool PushStartMarker(MediaTime timestamp);
  PcmFrame* AcquirePcmFrame(int32_t channels, int32_t samples);
  void NoteFrame(bool made);
  void NoteDecoded(bool decoded);

  // The mutex comes before the pool and the pool before m_output: members
  // die in reverse, and m_output returns its frames into a live pool.
  KivMutex m_poolMutex{"OpusAudioDecoder", "m_poolMutex"};
  FramePool<PcmFrame> m_pool{m_poolMutex, "OpusAudioDecoder::m_pool"};  // guarded by m_poolMutex
  EncodedFrameQueue& m_input;  // the parser's; decode thread pops
  PcmQueue m_output;           // decode thread pushes; sink pops
  // Set by the constructor before the thread starts, read-only after.
  OpusHead m_head;
  OpusHeadError m_headError = OpusHeadError::kNone;
  int32_t m_channels = 0;       // of every PcmFrame: the track header's count
  uint32_t m_delaySamples = 0;  // dropped at the start of the stream: the pre-skip
  MediaTime m_delay = 0;        // taken off every timestamp: the CodecDelay
  // libopus's state (one tracked block) and a packet's worth of samples for
  // packets that are trimmed or remapped: the constructor, then the decode
  // thread, then the destructor after the join.
  OpusMSDecoder* m_decoder = nullptr;
  int16_t* m_scratch = nullptr;
  // Decode thread only: the output's flush count as of this thread's last
  // flush; frames are pushed only while it still holds.
  uint64_t m_outputFlushes = 0;
  std::atomic<bool> m_stop{false};  // written by the destructor, polled by the decode thread
  KivThread m_thread;
  // Written by the constructor, then raised by the decode thread.
  std::atomic<int32_t> m_error{AudioDecoderErrorUnsupported};
  uint32_t m_lostInARow = 0;         // decode thread only
  uint32_t m_undecodableInARow = 0;  // decode thread only
};

// The factory's Opus branch (CreateAudioDecoder makes the decoder for the
// track's codec): null when the decoder cannot be allocated.
IAudioDecoder* CreateOpusAudioDecoder(const AudioMetadata& metadata, EncodedFrameQueue& queue);
