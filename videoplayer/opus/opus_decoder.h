// The Opus audio decoder: takes the parser's encoded audio frames, decodes
// them with libopus on its own thread ("OpusAudioDecoder::DecodeThread") and
// delivers signed 16-bit interleaved PCM at 48 kHz in pooled PcmFrames
// through a queue of 30 frames to the audio sink. (The class is not called
// OpusDecoder: libopus's own decoder type has that name.)
//
// Threads, queues, pool and the stream's shape are AudioDecoderBase's. Each
// frame is stamped with the time its first sample is heard:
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
#pragma once

#include <cstdint>

#include "videoplayer/audio/audio_decoder_base.h"
#include "videoplayer/opus/opus_head.h"

struct OpusMSDecoder;

class OpusAudioDecoder : public AudioDecoderBase {
 public:
  // Script thread. `metadata` and `input` belong to the parser and outlive
  // the decoder. Reads the OpusHead in metadata.codecData[0] and, when it is
  // valid, sets libopus up in tracked memory and starts the decode thread.
  // Otherwise (and when the codec is not Opus, the track gives no channels
  // or more than a PcmFrame carries, memory is short or the thread cannot
  // start) GetError stays 1 and no thread runs; HeadError says why when the
  // header was at fault.
  OpusAudioDecoder(const AudioMetadata& metadata, EncodedFrameQueue& input);
  // Script thread, as AudioDecoderBase's: joins the thread, then frees
  // libopus's state.
  ~OpusAudioDecoder() override;

  // Any thread; fixed at construction.
  OpusHeadError HeadError() const { return m_headError; }

 private:
  // What the decode thread carries from one encoded frame to the next.
  struct DecodeState {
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
  void DecodeFrame(const IEncodedFrame& frame) override;
  void OnFlushMarker() override;
  void StartAfresh();
  bool DecodePacket(const uint8_t* data, uint32_t size, int32_t count, bool direct,
                    PcmFrame** frame, Decoded* out);
  void Deliver(PcmFrame* frame, const Decoded& decoded, MediaTime timestamp);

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
  DecodeState m_state;  // decode thread only
};

// Null when the decoder cannot be allocated. The caller owns it (KivDelete).
IAudioDecoder* CreateOpusAudioDecoder(const AudioMetadata& metadata, EncodedFrameQueue& queue);
