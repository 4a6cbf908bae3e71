#include "videoplayer/vorbis/vorbis_decoder.h"

#include <cstring>
#include <new>

#include "runtime/kiv_memory.h"
#include "videoplayer/core/factories.h"
#include "videoplayer/opus/opus_decoder.h"
#include "videoplayer/vorbis/pcm_interleave.h"

namespace {

// About 0.6 s of audio at 48 kHz with long blocks: enough for the sink to ride
// out a slow decode, and the back-pressure that holds the reader in check.
constexpr uint32_t kOutputFrames = 30;
// The decode thread sleeps on a full output until the sink has taken it down
// to this many frames, then decodes a run of packets in one wake-up instead
// of one packet per frame the sink takes. Twice the controller's running-low
// mark of 10, so that a late refill still starts well before the controller
// would call the audio low.
constexpr uint32_t kOutputRefillMark = 20;
// The Vorbis identification header counts channels in 8 bits; a track header
// claiming more (or none) describes nothing a sink could play.
constexpr uint32_t kMaxChannels = 255;

ogg_packet MakePacket(const uint8_t* data, uint32_t size, int64_t number) {
  ogg_packet packet;
  std::memset(&packet, 0, sizeof packet);
  packet.packet = const_cast<unsigned char*>(data);  // libvorbis only reads it
  packet.bytes = long(size);
  packet.b_o_s = 0;
  packet.e_o_s = 0;
  packet.granulepos = -1;
  packet.packetno = number;
  return packet;
}

}  // namespace

IAudioDecoder* CreateAudioDecoder(const AudioMetadata& metadata, EncodedFrameQueue& queue) {
  if (metadata.codec == AudioCodecOpus) return CreateOpusAudioDecoder(metadata, queue);
  if (metadata.codec != AudioCodecVorbis) return nullptr;
  return KivNew<VorbisDecoder>("CreateAudioDecoder/VorbisDecoder", "IAudioDecoder", __LINE__,
                               metadata, queue);
}

VorbisDecoder::VorbisDecoder(const AudioMetadata& metadata, EncodedFrameQueue& input)
    : m_input(input), m_output(kOutputFrames, this) {
  m_output.SetRefillMark(kOutputRefillMark);
  std::memset(&m_info, 0, sizeof m_info);
  std::memset(&m_comment, 0, sizeof m_comment);
  std::memset(&m_dsp, 0, sizeof m_dsp);
  std::memset(&m_block, 0, sizeof m_block);
  if (metadata.codec != AudioCodecVorbis) return;
  if (metadata.channels == 0 || metadata.channels > kMaxChannels) return;
  m_channels = int32_t(metadata.channels);

  vorbis_info_init(&m_info);
  vorbis_comment_init(&m_comment);
  m_stage = 1;
  if (!ReadHeaders(metadata)) return;
  if (vorbis_synthesis_init(&m_dsp, &m_info) != 0) return;  // leaves m_dsp cleared
  if (vorbis_block_init(&m_dsp, &m_block) != 0) {
    vorbis_dsp_clear(&m_dsp);
    return;
  }
  m_stage = 2;
  m_thread = KivThread(&VorbisDecoder::DecodeThread, this);
  if (m_thread.Joinable()) m_error.store(AudioDecoderErrorNone);
}

// Identification, comment and setup header, in that order; all three must be
// accepted, so an empty item fails too.
bool VorbisDecoder::ReadHeaders(const AudioMetadata& metadata) {
  for (int i = 0; i < 3; ++i) {
    const CodecInitializationData& header = metadata.codecData[i];
    ogg_packet packet = MakePacket(header.data, header.size, i);
    packet.b_o_s = i == 0 ? 1 : 0;
    packet.granulepos = 0;
    if (vorbis_synthesis_headerin(&m_info, &m_comment, &packet) != 0) return false;
  }
  return true;
}

VorbisDecoder::~VorbisDecoder() {
  // The flag goes first so that a thread woken from its push by the Stop
  // leaves at once instead of decoding (and perhaps waiting for) more input.
  m_stop.store(true);
  m_output.Stop();
  m_input.Wake();  // in case the thread waits for its ended input to reopen
  m_thread.Join();
  if (m_stage == 2) {
    vorbis_block_clear(&m_block);
    vorbis_dsp_clear(&m_dsp);
  }
  if (m_stage >= 1) {
    vorbis_comment_clear(&m_comment);
    vorbis_info_clear(&m_info);
  }
  // m_output is destroyed next and returns its frames to m_pool, which then
  // frees every frame it holds.
}

PcmFrame* VorbisDecoder::AcquirePcmFrame(int32_t channels, int32_t samples) {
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

void VorbisDecoder::DecodeThread() {
  tmTaskletZone zone(2, "VorbisDecoder::DecodeThread");
  DecodeState state{3, true};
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
      // libvorbis keeps its state: the overlap with the audio before the seek
      // is what the first packet after it is blended with. Until this marker
      // a flush by the controller means the audio decoded meanwhile is from
      // before the seek; PushUnlessFlushed keeps it out of the queue.
      m_outputFlushes = m_output.Flush();
      state.markerPending = true;
      m_lostInARow = 0;
      continue;
    }
    if (frame->IsBeforeSeekTarget()) continue;
    DecodeFrame(*frame.Get(), state);
  }
}

void VorbisDecoder::DecodeFrame(const IEncodedFrame& frame, DecodeState& state) {
  const MediaTime timestamp = frame.GetTimestamp();
  const uint32_t count = frame.GetDataCount();
  for (uint32_t i = 0; i < count && !m_stop.load(); ++i) {
    const uint8_t* data = nullptr;
    uint32_t size = 0;
    if (!frame.GetData(i, &data, &size)) continue;
    tmTaskletZone zone(2, "VorbisDecoder::DecodePacket");
    ogg_packet packet = MakePacket(data, size, state.packetNumber++);
    if (vorbis_synthesis(&m_block, &packet) != 0 || vorbis_synthesis_blockin(&m_dsp, &m_block) != 0) {
      // As for frames that cannot be had: a stream that never decodes must
      // not leave the sink and the controller waiting for it.
      if (++m_undecodableInARow == kLostFramesLimit) {
        int32_t none = AudioDecoderErrorNone;
        m_error.compare_exchange_strong(none, AudioDecoderErrorUndecodable);
      }
      continue;
    }
    m_undecodableInARow = 0;
    if (state.markerPending) {
      // Audio must not reach the sink ahead of its marker: without one this
      // packet is dropped and the next packet tries again.
      if (!PushStartMarker(timestamp)) {
        NoteFrame(false);
        DiscardPcm();
        continue;
      }
      state.markerPending = false;
    }
    DeliverPcm(timestamp);
  }
}

bool VorbisDecoder::PushStartMarker(MediaTime timestamp) {
  PcmFrame* marker = AcquirePcmFrame(0, 0);
  if (!marker) return false;
  marker->timestamp = timestamp;
  marker->samples = 0;
  marker->channels = 0;
  m_output.PushUnlessFlushed(marker, m_outputFlushes);
  return true;
}

// Samples go straight from libvorbis' buffers into the frame. A frame that
// cannot be allocated loses this packet's audio only: the samples are still
// consumed, so the next packet's come out at their own time.
void VorbisDecoder::DeliverPcm(MediaTime timestamp) {
  float** pcm = nullptr;
  int available = vorbis_synthesis_pcmout(&m_dsp, &pcm);
  while (available > 0 && !m_stop.load()) {
    PcmFrame* frame = AcquirePcmFrame(m_channels, available);
    NoteFrame(frame != nullptr);
    if (frame) {
      frame->timestamp = timestamp;
      frame->samples = available;
      frame->channels = m_channels;
      InterleaveVorbisPcm(pcm, m_info.channels, m_channels, available, frame->data);
      m_output.PushUnlessFlushed(frame, m_outputFlushes);
    }
    if (vorbis_synthesis_read(&m_dsp, available) != 0) break;
    available = vorbis_synthesis_pcmout(&m_dsp, &pcm);
  }
}

void VorbisDecoder::DiscardPcm() {
  int available = vorbis_synthesis_pcmout(&m_dsp, nullptr);
  if (available > 0) vorbis_synthesis_read(&m_dsp, available);
}

// A decoder that can never get a frame would leave the sink and the
// controller waiting for audio that does not come; after kLostFramesLimit
// losses in a row it says so and ends its output as at the end of the input.
void VorbisDecoder::NoteFrame(bool made) {
  if (made) {
    m_lostInARow = 0;
    return;
  }
  if (++m_lostInARow != kLostFramesLimit) return;
  int32_t none = AudioDecoderErrorNone;
  m_error.compare_exchange_strong(none, AudioDecoderErrorOutOfMemory);
  m_output.Stop();
}
