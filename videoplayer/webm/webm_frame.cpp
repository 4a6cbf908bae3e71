/*
 * Answers each question about a block by asking the demuxer afresh, and gives 0 or false when
 * there is no packet or the demuxer reports an error, except that a timestamp still carries its
 * offset.
 */
#include "videoplayer/webm/webm_frame.h"

#include "videoplayer/webm/webm_parser.h"

WebMFrame::WebMFrame(wdm_packet* packet, const WebMParser* parser, MediaTime timeOffset,
                     bool beforeSeekTarget)
    : m_packet(packet), m_parser(parser), m_timeOffset(timeOffset),
      m_beforeSeekTarget(beforeSeekTarget) {}

WebMFrame::WebMFrame(const WebMParser* parser, MediaTime timestamp)
    : m_packet(nullptr), m_parser(parser), m_timeOffset(timestamp), m_beforeSeekTarget(false) {}

WebMFrame::~WebMFrame() {
  if (m_packet && !m_parser->IsLooping()) wdm_free_packet(m_packet);
}

uint32_t WebMFrame::GetDataCount() const {
  unsigned int count = 0;
  if (!m_packet || wdm_packet_count(m_packet, &count) != 0) return 0;
  return count;
}

MediaTime WebMFrame::GetTimestamp() const {
  uint64_t timestamp = 0;
  if (m_packet && wdm_packet_tstamp(m_packet, &timestamp) != 0) timestamp = 0;
  // For a marker the offset is the whole time. A packet stamped 2 s and replayed with an offset of
  // 60 s gives 62 s.
  return timestamp + m_timeOffset;
}

bool WebMFrame::GetData(uint32_t index, const uint8_t** data, uint32_t* size) const {
  // A marker leaves the outputs untouched, while a failure further down leaves them null and 0.
  if (!m_packet) return false;
  *data = nullptr;
  *size = 0;
  unsigned char* bytes = nullptr;
  size_t length = 0;
  // The length is checked before it is narrowed to 32 bits: 4294967297 would otherwise become 1.
  if (index >= GetDataCount() || wdm_packet_data(m_packet, index, &bytes, &length) != 0 ||
      length > UINT32_MAX) {
    return false;
  }
  *data = bytes;
  *size = uint32_t(length);
  return true;
}

bool WebMFrame::GetAdditionalData(const uint8_t** data, uint32_t* size) const {
  if (!m_packet) return false;
  *data = nullptr;
  *size = 0;
  unsigned char* bytes = nullptr;
  size_t length = 0;
  // BlockAddID 1 is the alpha plane.
  if (wdm_packet_additional_data(m_packet, 1, &bytes, &length) != 0 || length > UINT32_MAX) {
    return false;
  }
  *data = bytes;
  *size = uint32_t(length);
  return true;
}

int64_t WebMFrame::GetDiscardPadding() const {
  int64_t padding = 0;
  if (!m_packet || wdm_packet_discard_padding(m_packet, &padding) != 0) return 0;
  return padding;
}
