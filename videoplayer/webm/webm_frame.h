// WebMFrame: one demultiplexed WebM block (Block or SimpleBlock) on its way
// from the parser's reader thread to a decoder, or a flush marker.
//
// A frame is used by one thread at a time: the reader until it is pushed,
// then the queue, then the decoder that popped it, which destroys it (a
// flush or the queue's destruction destroys the frames still queued).
//
// Ownership of the packet depends on the parser's loop mode, which never
// changes after the parser is built. Outside loop mode the frame owns its
// packet and frees it on destruction. In loop mode the packet belongs to the
// parser's retained list and outlives the frame. Either way every frame must
// be destroyed before the parser that made it: the parser destroys its
// queues before its demuxer, and its owner destroys the decoders first.
#pragma once

#include <cstdint>

#include "demux/webm_demux.h"
#include "videoplayer/core/interfaces.h"

class WebMParser;

class WebMFrame final : public IEncodedFrame {
 public:
  // A packet frame: the packet's own timestamp plus `timeOffset` (k times
  // the pass length on the k-th replay of a looped file).
  WebMFrame(wdm_packet* packet, const WebMParser* parser, MediaTime timeOffset,
            bool beforeSeekTarget);
  // A flush marker at `timestamp`: no packet, never before the seek target.
  WebMFrame(const WebMParser* parser, MediaTime timestamp);
  ~WebMFrame() override;
  WebMFrame(const WebMFrame&) = delete;
  WebMFrame& operator=(const WebMFrame&) = delete;

  uint32_t GetDataCount() const override;
  MediaTime GetTimestamp() const override;
  bool IsFlushMarker() const override { return m_packet == nullptr; }
  // The bytes point into the packet and stay valid while the frame lives
  // (in loop mode, while the parser lives).
  bool GetData(uint32_t index, const uint8_t** data, uint32_t* size) const override;
  bool GetAdditionalData(const uint8_t** data, uint32_t* size) const override;
  bool IsBeforeSeekTarget() const override { return m_beforeSeekTarget; }
  int64_t GetDiscardPadding() const override;
  MediaTime GetLoopOffset() const override { return m_packet ? m_timeOffset : 0; }
  bool FollowsGap() const override { return m_followsGap; }
  // Set by the reader before the push, on the first audio block read past
  // damaged data.
  void SetFollowsGap() { m_followsGap = true; }

  // For tools and tests that need more of the block than the interface
  // offers (track, key flag): the packet viewed, null for a marker. Still
  // owned as described above.
  wdm_packet* Packet() const { return m_packet; }

 private:
  wdm_packet* const m_packet;
  const WebMParser* const m_parser;  // consulted only for who frees the packet
  const MediaTime m_timeOffset;      // a marker's own timestamp
  const bool m_beforeSeekTarget;
  bool m_followsGap = false;
};
