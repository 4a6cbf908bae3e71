// The Vorbis audio decoder: takes the parser's encoded audio frames, decodes
// them with libvorbis on its own thread ("VorbisDecoder::DecodeThread") and
// delivers signed 16-bit interleaved PCM in pooled PcmFrames through a queue
// of 30 frames to the audio sink.
//
// Threads, queues, pool and the stream's shape are AudioDecoderBase's; the
// start marker is stamped with the timestamp of the first encoded frame that
// decoded. Encoded frames flagged before the seek target are skipped.
#pragma once

#include <cstdint>

#include <vorbis/codec.h>

#include "videoplayer/audio/audio_decoder_base.h"

class VorbisDecoder : public AudioDecoderBase {
 public:
  // Script thread. `metadata` and `input` belong to the parser and outlive the
  // decoder. Reads the three Vorbis headers from metadata.codecData and, when
  // they are valid, starts the decode thread. Otherwise (and when the codec
  // is not Vorbis, the track header gives no channels or more than Vorbis can
  // carry, or the thread cannot start) GetError stays 1 and no thread runs.
  VorbisDecoder(const AudioMetadata& metadata, EncodedFrameQueue& input);
  // Script thread, as AudioDecoderBase's: joins the thread, then releases
  // libvorbis.
  ~VorbisDecoder() override;

 private:
  bool ReadHeaders(const AudioMetadata& metadata);
  void DecodeFrame(const IEncodedFrame& frame) override;
  void DeliverPcm(MediaTime timestamp);
  void DiscardPcm();

  // libvorbis state: the constructor before the thread starts, then the
  // decode thread, then the destructor after the join.
  vorbis_info m_info;
  vorbis_comment m_comment;
  vorbis_dsp_state m_dsp;
  vorbis_block m_block;
  int32_t m_stage = 0;          // 0 nothing, 1 info/comment, 2 also dsp/block; constructor only
  int32_t m_channels = 0;       // of every PcmFrame: the track header's count; set before the thread
  int64_t m_packetNumber = 3;  // decode thread only: follows the three headers
};

// Null when the decoder cannot be allocated. The caller owns it (KivDelete).
IAudioDecoder* CreateVorbisDecoder(const AudioMetadata& metadata, EncodedFrameQueue& queue);
