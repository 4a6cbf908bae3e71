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
// As for Vorbis: about 0.6 s of 20 ms packets, the back-pressure that holds
// the reader in check, refilled in runs from 20 down.
constexpr uint32_t kOutputFrames = 30;
constexpr uint32_t kOutputRefillMark = 20;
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
    : m_input(input), m_output(kOutputFrames, this) {
  m_output.SetRefillMark(kOutputRefillMark);
  if (!SetUp(metadata)) return;
  m_thread = KivThread(&OpusAudioDecoder::DecodeThread, this);
  if (m_thread.Joinable()) m_error.store(AudioDecoderErrorNone);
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
  // The flag goes first so that a thread woken from its push by the Stop
  // leaves at once instead of decoding (and perhaps waiting for) more input.
  m_stop.store(true);
  m_output.Stop();
  m_input.Wake();  // in case the thread waits for its ended input to reopen
  m_thread.Join();
  KIVFreeWithTracking(m_scratch);
  KIVFreeWithTracking(m_decoder);  // made by _init in our block: nothing else to release
  // m_output is destroyed next and returns its frames to m_pool, which then
  // frees every frame it holds.
}

PcmFrame* OpusAudioDecoder::AcquirePcmFrame(int32_t channels, int32_t samples) {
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

void OpusAudioDecoder::DecodeThread() {
  tmTaskletZone zone(2, "OpusAudioDecoder::DecodeThread");
  DecodeState state;
  m_outputFlushes = m_output.Flushes();
  while (!m_stop.load()) {
    const uint64_t inputFlushes = m_input.Flushes();
    EncodedFrameQueue::Handle frame = m_input.Pop();
    if (!frame) {
      m_output.Stop();
      if (!m_input.WaitUntilReopened(m_stop, inputFlushes)) break;
      continue;
    }
    if (frame->IsFlushMarker()) {
      // Unlike Vorbis, nothing from before the seek is worth keeping: the
      // blocks before the target that follow bring libopus's state up to
      // the new position. PushUnlessFlushed keeps audio decoded before
      // this marker out of the queue the controller flushed.
      m_outputFlushes = m_output.Flush();
      StartAfresh(state);
      state.markerPending = true;
      state.offsetKnown = false;
      m_lostInARow = 0;
      continue;
    }
    DecodeFrame(*frame.Get(), state);
  }
}

void OpusAudioDecoder::StartAfresh(DecodeState& state) {
  opus_multistream_decoder_ctl(m_decoder, OPUS_RESET_STATE);
  state.fresh = true;
  state.skip = 0;
}

void OpusAudioDecoder::DecodeFrame(const IEncodedFrame& frame, DecodeState& state) {
  const MediaTime loopOffset = frame.GetLoopOffset();
  if (state.offsetKnown && loopOffset != state.loopOffset) StartAfresh(state);  // a new pass
  state.offsetKnown = true;
  state.loopOffset = loopOffset;
  const MediaTime timestamp = frame.GetTimestamp();
  const MediaTime fileTime = timestamp >= loopOffset ? timestamp - loopOffset : 0;
  const bool present = !frame.IsBeforeSeekTarget();
  const uint32_t count = frame.GetDataCount();
  uint64_t intoBlock = 0;  // samples of the block's earlier laced frames
  for (uint32_t i = 0; i < count && !m_stop.load(); ++i) {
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
    tmTaskletZone zone(2, "OpusAudioDecoder::DecodePacket");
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
    Deliver(out, decoded, heardAt > m_delay ? heardAt - m_delay : 0, state);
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
void OpusAudioDecoder::Deliver(PcmFrame* frame, const Decoded& decoded, MediaTime timestamp,
                               DecodeState& state) {
  if (state.markerPending) {
    // Audio must not reach the sink ahead of its marker: without one this
    // packet is dropped and the next packet tries again.
    if (!PushStartMarker(timestamp)) {
      NoteFrame(false);
      if (frame) m_pool.Return(frame);
      return;
    }
    state.markerPending = false;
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
  m_output.PushUnlessFlushed(frame, m_outputFlushes);
}

bool OpusAudioDecoder::PushStartMarker(MediaTime timestamp) {
  PcmFrame* marker = AcquirePcmFrame(0, 0);
  if (!marker) return false;
  marker->timestamp = timestamp;
  marker->samples = 0;
  marker->channels = 0;
  m_output.PushUnlessFlushed(marker, m_outputFlushes);
  return true;
}

// As the Vorbis decoder: after kLostFramesLimit losses in a row the decoder
// says so and ends its output as at the end of the input.
void OpusAudioDecoder::NoteFrame(bool made) {
  if (made) {
    m_lostInARow = 0;
    return;
  }
  if (++m_lostInARow != kLostFramesLimit) return;
  int32_t none = AudioDecoderErrorNone;
  m_error.compare_exchange_strong(none, AudioDecoderErrorOutOfMemory);
  m_output.Stop();
}

// A stream that never decodes must not leave the sink and the controller
// waiting for it: after kLostFramesLimit packets in a row it is reported.
void OpusAudioDecoder::NoteDecoded(bool decoded) {
  if (decoded) {
    m_undecodableInARow = 0;
    return;
  }
  if (++m_undecodableInARow != kLostFramesLimit) return;
  int32_t none = AudioDecoderErrorNone;
  m_error.compare_exchange_strong(none, AudioDecoderErrorUndecodable);
}
