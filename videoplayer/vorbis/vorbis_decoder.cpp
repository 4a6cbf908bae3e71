#include "videoplayer/vorbis/vorbis_decoder.h"

#include <cstring>
#include <new>

#include "runtime/kiv_memory.h"
#include "videoplayer/vorbis/pcm_interleave.h"

namespace {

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

IAudioDecoder* CreateVorbisDecoder(const AudioMetadata& metadata, EncodedFrameQueue& queue) {
  return KivNew<VorbisDecoder>("CreateAudioDecoder/VorbisDecoder", "IAudioDecoder", __LINE__,
                               metadata, queue);
}

VorbisDecoder::VorbisDecoder(const AudioMetadata& metadata, EncodedFrameQueue& input)
    : AudioDecoderBase(input, "VorbisDecoder", "VorbisDecoder::m_pool",
                       "VorbisDecoder::DecodeThread") {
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
  StartThread();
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
  StopThread();
  if (m_stage == 2) {
    vorbis_block_clear(&m_block);
    vorbis_dsp_clear(&m_dsp);
  }
  if (m_stage >= 1) {
    vorbis_comment_clear(&m_comment);
    vorbis_info_clear(&m_info);
  }
}

// libvorbis keeps its state across a flush marker: the overlap with the audio
// before the seek is what the first packet after it is blended with.
void VorbisDecoder::DecodeFrame(const IEncodedFrame& frame) {
  if (frame.IsBeforeSeekTarget()) return;
  const MediaTime timestamp = frame.GetTimestamp();
  const uint32_t count = frame.GetDataCount();
  for (uint32_t i = 0; i < count && !Stopping(); ++i) {
    const uint8_t* data = nullptr;
    uint32_t size = 0;
    if (!frame.GetData(i, &data, &size)) continue;
    tmTaskletZone zone(kKivTaskletZone, "VorbisDecoder::DecodePacket");
    ogg_packet packet = MakePacket(data, size, m_packetNumber++);
    const bool decoded =
        vorbis_synthesis(&m_block, &packet) == 0 && vorbis_synthesis_blockin(&m_dsp, &m_block) == 0;
    NoteDecoded(decoded);
    if (!decoded) continue;
    if (!StartMarkerPushed(timestamp)) {
      DiscardPcm();
      continue;
    }
    DeliverPcm(timestamp);
  }
}

// Samples go straight from libvorbis' buffers into the frame. A frame that
// cannot be allocated loses this packet's audio only: the samples are still
// consumed, so the next packet's come out at their own time.
void VorbisDecoder::DeliverPcm(MediaTime timestamp) {
  float** pcm = nullptr;
  int available = vorbis_synthesis_pcmout(&m_dsp, &pcm);
  while (available > 0 && !Stopping()) {
    PcmFrame* frame = AcquirePcmFrame(m_channels, available);
    NoteFrame(frame != nullptr);
    if (frame) {
      frame->timestamp = timestamp;
      frame->samples = available;
      frame->channels = m_channels;
      InterleaveVorbisPcm(pcm, m_info.channels, m_channels, available, frame->data);
      Push(frame);
    }
    if (vorbis_synthesis_read(&m_dsp, available) != 0) break;
    available = vorbis_synthesis_pcmout(&m_dsp, &pcm);
  }
}

void VorbisDecoder::DiscardPcm() {
  int available = vorbis_synthesis_pcmout(&m_dsp, nullptr);
  if (available > 0) vorbis_synthesis_read(&m_dsp, available);
}
