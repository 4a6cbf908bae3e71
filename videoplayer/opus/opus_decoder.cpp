#include "videoplayer/opus/opus_decoder.h"

#include <opus_multistream.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "runtime/kiv_memory.h"

namespace {

constexpr int32_t kRate = 48000;
// The longest packet Opus has: 120 ms. The scratch buffer holds one.
constexpr int32_t kMaxPacketSamples = kRate * 120 / 1000;
// A PcmFrame counts channels in 32 bits, but nothing plays more than a
// Vorbis or Opus header can name.
constexpr uint32_t kMaxChannels = 255;
// The OpusHead pre-skip is 16 bits; a CodecDelay beyond it is not believed.
constexpr uint32_t kLongestDelaySamples = 65535;

// Samples at 48 kHz in `ns`, to the nearest, without overflow.
uint64_t SamplesIn(uint64_t ns) {
  const uint64_t ms = ns / 1000000;
  const uint64_t rest = ns % 1000000;
  return ms * 48 + (rest * 48 + 500000) / 1000000;
}

MediaTime DurationOf(uint64_t samples) {
  return samples / kRate * kNanosecondsPerSecond + samples % kRate * kNanosecondsPerSecond / kRate;
}

// The block's DiscardPadding as samples of a packet of `count`.
int32_t PaddingSamples(int64_t padding, int32_t count) {
  if (padding <= 0) return 0;
  const uint64_t samples = SamplesIn(uint64_t(padding));
  return samples >= uint64_t(count) ? count : int32_t(samples);
}

}  // namespace

IAudioDecoder* CreateOpusAudioDecoder(const AudioMetadata& metadata, EncodedFrameQueue& queue) {
  return KivNew<OpusAudioDecoder>("CreateAudioDecoder/OpusAudioDecoder", "IAudioDecoder", __LINE__,
                                  metadata, queue);
}

OpusAudioDecoder::OpusAudioDecoder(const AudioMetadata& metadata, EncodedFrameQueue& input)
    : AudioDecoderBase(input, "OpusAudioDecoder", "OpusAudioDecoder::m_pool",
                       "OpusAudioDecoder::DecodeThread") {
  if (SetUp(metadata)) StartThread();
}

bool OpusAudioDecoder::SetUp(const AudioMetadata& metadata) {
  if (metadata.codec != AudioCodecOpus) return false;
  if (metadata.channels == 0 || metadata.channels > kMaxChannels) return false;
  m_channels = int32_t(metadata.channels);
  const CodecInitializationData& header = metadata.codecData[0];
  m_headError = ParseOpusHead(header.data, header.size, &m_head);
  if (m_headError != OpusHeadError::kNone) return false;
  const int32_t size = opus_multistream_decoder_get_size(m_head.streams, m_head.coupledStreams);
  if (size <= 0) return false;
  m_decoder = static_cast<OpusMSDecoder*>(
      KIVMallocWithTracking(size_t(size), "OpusAudioDecoder::m_decoder", "OpusAudioDecoder", __LINE__));
  if (!m_decoder) return false;
  if (opus_multistream_decoder_init(m_decoder, kRate, m_head.channels, m_head.streams,
                                    m_head.coupledStreams, m_head.mapping) != OPUS_OK) {
    return false;
  }
  if (m_head.outputGain != 0 &&
      opus_multistream_decoder_ctl(m_decoder, OPUS_SET_GAIN(int32_t(m_head.outputGain))) != OPUS_OK) {
    return false;
  }
  m_scratch = static_cast<int16_t*>(
      KIVMallocWithTracking(sizeof(int16_t) * size_t(kMaxPacketSamples) * size_t(m_head.channels),
                            "OpusAudioDecoder::m_scratch", "OpusAudioDecoder", __LINE__));
  if (!m_scratch) return false;
  // The samples to drop are the OpusHead's pre-skip: the encoder's own
  // count. The track's CodecDelay says the same for the timestamps, which
  // muxers shift by it; when it disagrees (ffmpeg writes half the delay for
  // an encoder fed at 24 kHz) the samples are still the pre-skip's, and the
  // timestamps follow the CodecDelay they were written with.
  m_delaySamples = m_head.preSkip;
  m_delay = metadata.codecDelay ? std::min(metadata.codecDelay, DurationOf(kLongestDelaySamples))
                                : DurationOf(m_delaySamples);
  return true;
}

OpusAudioDecoder::~OpusAudioDecoder() {
  StopThread();
  KIVFreeWithTracking(m_scratch);
  KIVFreeWithTracking(m_decoder);  // made by _init in our block: nothing else to release
}

// Unlike Vorbis, nothing from before the seek is worth keeping: the blocks
// before the target that follow bring libopus's state up to the new position.
void OpusAudioDecoder::OnFlushMarker() {
  StartAfresh();
  m_state.offsetKnown = false;
}

void OpusAudioDecoder::StartAfresh() {
  opus_multistream_decoder_ctl(m_decoder, OPUS_RESET_STATE);
  m_state.fresh = true;
  m_state.skip = 0;
}

void OpusAudioDecoder::DecodeFrame(const IEncodedFrame& frame) {
  DecodeState& state = m_state;
  const MediaTime loopOffset = frame.GetLoopOffset();
  if (state.offsetKnown && loopOffset != state.loopOffset) StartAfresh();  // a new pass
  state.offsetKnown = true;
  state.loopOffset = loopOffset;
  const MediaTime timestamp = frame.GetTimestamp();
  const MediaTime fileTime = timestamp >= loopOffset ? timestamp - loopOffset : 0;
  const bool present = !frame.IsBeforeSeekTarget();
  const uint32_t count = frame.GetDataCount();
  uint64_t intoBlock = 0;  // samples of the block's earlier laced frames
  for (uint32_t i = 0; i < count && !Stopping(); ++i) {
    const uint8_t* data = nullptr;
    uint32_t size = 0;
    if (!frame.GetData(i, &data, &size)) continue;
    const int samples = size > 0 ? opus_packet_get_nb_samples(data, int32_t(size), kRate) : OPUS_BAD_ARG;
    if (samples <= 0 || samples > kMaxPacketSamples) {
      NoteDecoded(false);
      continue;
    }
    if (state.fresh) {
      // The delay is counted from the first sample of the file.
      const uint64_t before = SamplesIn(fileTime) + intoBlock;
      state.skip = before < m_delaySamples ? uint32_t(m_delaySamples - before) : 0;
      state.fresh = false;
    }
    const int32_t padding = i + 1 == count ? PaddingSamples(frame.GetDiscardPadding(), samples) : 0;
    const bool whole = present && state.skip == 0 && padding == 0 && m_channels == m_head.channels;
    PcmFrame* out = nullptr;
    Decoded decoded{};
    tmTaskletZone zone(kKivTaskletZone, "OpusAudioDecoder::DecodePacket");
    const bool ok = DecodePacket(data, size, samples, whole, &out, &decoded);
    NoteDecoded(ok);
    if (!ok) {
      intoBlock += uint64_t(samples);  // the laced frames after it keep their times
      continue;
    }
    decoded.first = int32_t(std::min<uint64_t>(state.skip, uint64_t(decoded.count)));
    state.skip -= uint32_t(decoded.first);
    decoded.kept = std::max(0, decoded.count - decoded.first - padding);
    const MediaTime heardAt = timestamp + DurationOf(intoBlock + uint64_t(decoded.first));
    intoBlock += uint64_t(decoded.count);
    if (!present || decoded.kept == 0 || (whole && !out)) {
      if (out) m_pool.Return(out);
      continue;
    }
    Deliver(out, decoded, heardAt > m_delay ? heardAt - m_delay : 0);
  }
}

// Decodes into a pooled frame of exactly the packet's size when the packet is
// kept whole in the head's channel count (`direct`), else into the scratch
// buffer. A frame that cannot be had is noted and the packet still decoded,
// so that libopus's state follows the stream; *frame then stays null.
bool OpusAudioDecoder::DecodePacket(const uint8_t* data, uint32_t size, int32_t count, bool direct,
                                    PcmFrame** frame, Decoded* out) {
  int16_t* target = m_scratch;
  int32_t room = kMaxPacketSamples;
  if (direct) {
    *frame = AcquirePcmFrame(m_channels, count);
    NoteFrame(*frame != nullptr);
    if (*frame) {
      target = (*frame)->data;
      room = count;
    }
  }
  const int decoded = opus_multistream_decode(m_decoder, data, int32_t(size), target, room, 0);
  if (decoded <= 0) {
    if (*frame) m_pool.Return(*frame);
    *frame = nullptr;
    return false;
  }
  out->samples = target;
  out->count = decoded;
  return true;
}

// Pushes the kept samples: the frame they were decoded into, or a new one
// they are copied into (channel c of the frame from channel c modulo the
// head's count, as the Vorbis decoder fills a track that claims more).
void OpusAudioDecoder::Deliver(PcmFrame* frame, const Decoded& decoded, MediaTime timestamp) {
  if (!StartMarkerPushed(timestamp)) {
    if (frame) m_pool.Return(frame);
    return;
  }
  if (!frame) {
    frame = AcquirePcmFrame(m_channels, decoded.kept);
    NoteFrame(frame != nullptr);
    if (!frame) return;
    const int32_t from = m_head.channels;
    const int16_t* in = decoded.samples + size_t(decoded.first) * size_t(from);
    if (from == m_channels) {
      std::memcpy(frame->data, in, sizeof(int16_t) * size_t(decoded.kept) * size_t(from));
    } else {
      for (int32_t j = 0; j < decoded.kept; ++j) {
        for (int32_t c = 0; c < m_channels; ++c) {
          frame->data[size_t(j) * size_t(m_channels) + size_t(c)] = in[size_t(j) * size_t(from) + size_t(c % from)];
        }
      }
    }
  }
  frame->timestamp = timestamp;
  frame->samples = decoded.kept;
  frame->channels = m_channels;
  Push(frame);
}
