// Clusters and blocks: one packet per SimpleBlock or BlockGroup, its frames
// read by OnFrame straight into the packet's own tracked buffers.
#include <new>

#include "demux/demux_internal.h"
#include "runtime/kiv_memory.h"

namespace wdm {
namespace {

// Turns the parser's cluster and block callbacks into finished packets, handed over one at a time.
// A block's begin callback builds m_pending, OnFrame fills its buffers, and the end callback
// checks that the frames are complete, moves the packet to m_ready and stops the parse with
// kPacketReady. Block groups also gather additions on the side in m_groupAdditions, which join the
// packet when the group ends. The C functions at the end read a packet's fields and free it.
constexpr const char* kPacketTag = "WebMDemux/packet";
constexpr const char* kFramesTag = "WebMDemux/packet frames";
constexpr const char* kFrameDataTag = "WebMDemux/frame data";
constexpr const char* kAdditionalTag = "WebMDemux/block additional";
constexpr const char* kAdditionsTag = "WebMDemux/packet additions";

// Dividing first keeps the overflow test itself from overflowing. A scale of 0 passes and yields
// 0.
bool ScaleTime(uint64_t units, uint64_t scale, uint64_t* ns) {
  if (scale != 0 && units > UINT64_MAX / scale) return false;
  *ns = units * scale;
  return true;
}

// Cluster time plus the signed block time, refusing to wrap either way.
bool BlockTime(uint64_t cluster, int16_t relative, uint64_t* units) {
  // Widening before the negation keeps -32768 representable. With a cluster time of 5, a relative
  // time of -7 is refused because 5 < 7.
  if (relative < 0 && cluster < uint64_t(-int32_t(relative))) return false;
  if (relative > 0 && cluster > UINT64_MAX - uint64_t(relative)) return false;
  *units = cluster + uint64_t(int64_t(relative));
  // A negative time becomes a huge unsigned value and the sum wraps back to the right result: 1000
  // with -40 gives 960. The checks above make this exact.
  return true;
}

// Also used for half-built packets, so it goes by framesRead rather than frameCount. The frame
// array is a separate allocation unless the packet uses its inline frame, which goes away with the
// packet itself.
void FreePacket(wdm_packet* packet) {
  if (!packet) return;
  for (unsigned int i = 0; i < packet->framesRead; ++i) FreeBuffer(&packet->frames[i]);
  if (packet->frames != &packet->inlineFrame) KIVFreeWithTracking(packet->frames);
  for (unsigned int i = 0; i < packet->additionCount; ++i) FreeBuffer(&packet->additions[i].data);
  KIVFreeWithTracking(packet->additions);
  KivDelete(packet);
}

}  // namespace
}  // namespace wdm

void wdm_context::DiscardPending() {
  wdm::FreePacket(m_pending);
  m_pending = nullptr;
}

// Frees payloads still held by the group and resets its flags. Payloads already moved into a
// packet were replaced by empty entries, so they are not freed here.
void wdm_context::DiscardGroup() {
  for (wdm::Addition& addition : m_groupAdditions) wdm::FreeBuffer(&addition.data);
  m_groupAdditions.clear();
  m_inGroup = m_groupHasBlock = m_groupHasAdditions = false;
}

Status wdm_context::PacketElementBegin(const webm::ElementMetadata& metadata, Action* action) {
  switch (metadata.id) {
    case Id::kCluster:
      // The previous cluster's time must not leak into this one: until OnClusterBegin supplies a
      // new time, StartPacket refuses blocks.
      m_clusterTimecodeKnown = false;
      // The end is the offset just past the payload: position 100, header 12 and size 500 give
      // 612. A cluster of unknown size gets the largest offset, so no position lies beyond it.
      m_clusterEnd = metadata.size == webm::kUnknownElementSize
                         ? UINT64_MAX
                         : metadata.position + metadata.header_size + metadata.size;
      return Ok();
    case Id::kCues:
      // The first Cues element met here is parsed as usual; repeats are skipped.
      if (m_cuesSeen) *action = Action::kSkip;
      m_cuesSeen = true;
      return Ok();
    case Id::kSeekHead:
    case Id::kInfo:
    case Id::kTracks:
    case Id::kTags:
    case Id::kChapters:
    case Id::kCodecPrivate:
      *action = Action::kSkip;
      return Ok();
    case Id::kEbml:
    case Id::kSegment:
      // A new EBML header or segment ends the packets of this one.
      return MakeStatus(wdm::kSegmentEnded);
    case Id::kBlockAdditions:
    case Id::kBlockMore:
    case Id::kBlockAdditional:
      // Additions matter just inside a group being assembled; elsewhere they are skipped without
      // capture.
      if (m_inGroup) return GroupElementBegin(metadata, action);
      *action = Action::kSkip;
      return Ok();
    default:
      return Ok();
  }
}

// One BlockAdditions per group, one BlockAdditional per BlockMore; the
// payload is captured into tracked memory instead of the library's vector.
Status wdm_context::GroupElementBegin(const webm::ElementMetadata& metadata, Action* action) {
  if (metadata.id == Id::kBlockAdditions) {
    if (m_groupHasAdditions) return MakeStatus(wdm::kInvalid);
    m_groupHasAdditions = true;
    return Ok();
  }
  if (metadata.id == Id::kBlockMore) {
    // An empty entry is added even if no payload follows, so entries stay in step with the
    // library's block_mores list, which AttachAdditions matches by index.
    return m_groupAdditions.TryPushBack(wdm::Addition()) ? Ok() : MakeStatus(wdm::kNoMemory);
  }
  // A payload needs a BlockMore before it, and a second payload in the same BlockMore would
  // overwrite the first.
  if (m_groupAdditions.empty() || m_groupAdditions.back().present) {
    return MakeStatus(wdm::kInvalid);
  }
  wdm::Addition& addition = m_groupAdditions.back();
  addition.present = true;
  *action = Action::kSkip;
  // The capture writes into an element of m_groupAdditions, so the list must not change until the
  // payload has been read.
  m_reader.ArmCapture(&addition.data, metadata.size, wdm::kAdditionalTag);
  return Ok();
}

// Builds m_pending with its times and frame slots but no frame data. Whatever was pending is freed
// first, so a block that is started again does not leak the earlier attempt. On failure m_pending
// stays null.
Status wdm_context::StartPacket(const webm::Block& block, int keyframe) {
  DiscardPending();
  if (!m_clusterTimecodeKnown || block.num_frames < 1) return MakeStatus(wdm::kInvalid);
  unsigned int index = 0;
  while (index < m_tracks.size() && m_tracks[index].number != block.track_number) index++;
  uint64_t units = 0, tstamp = 0;
  // Three refusals share this path: an unknown track number, a block time that wraps, and a scaled
  // time that overflows. Cluster 1000, block -40 and scale 1000000 give 960000000.
  if (index == m_tracks.size() || !wdm::BlockTime(m_clusterTimecode, block.timecode, &units) ||
      !wdm::ScaleTime(units, m_timecodeScale, &tstamp)) {
    return MakeStatus(wdm::kInvalid);
  }
  auto* packet = KivNew<wdm_packet>(wdm::kPacketTag, "WebMDemux", __LINE__);
  if (!packet) return MakeStatus(wdm::kNoMemory);
  packet->track = index;
  packet->trackNumber = block.track_number;
  packet->tstamp = tstamp;
  packet->keyframe = keyframe;
  packet->frameCount = unsigned(block.num_frames);
  // Set before the array is allocated, so that FreePacket can clean up if that allocation fails. A
  // block with a single frame needs no array at all.
  packet->frames = &packet->inlineFrame;
  if (block.num_frames > 1) {
    void* frames = KIVMallocWithTracking(sizeof(wdm::Buffer) * size_t(block.num_frames),
                                         wdm::kFramesTag, "WebMDemux", __LINE__);
    if (!frames) {
      wdm::FreePacket(packet);
      return MakeStatus(wdm::kNoMemory);
    }
    packet->frames = new (frames) wdm::Buffer[size_t(block.num_frames)];
  }
  m_pending = packet;
  return Ok();
}

Status wdm_context::OnClusterBegin(const webm::ElementMetadata&, const webm::Cluster& cluster,
                                   Action* action) {
  *action = Action::kRead;
  if (m_mode == Mode::kPackets) {
    // A cluster may lack a time; its blocks are then refused rather than dated from a default.
    m_clusterTimecodeKnown = cluster.timecode.is_present();
    m_clusterTimecode = cluster.timecode.value();
  }
  return Ok();
}

Status wdm_context::OnSimpleBlockBegin(const webm::ElementMetadata&,
                                       const webm::SimpleBlock& block, Action* action) {
  *action = Action::kRead;
  if (m_mode != Mode::kPackets) return Ok();
  // A SimpleBlock carries its own keyframe flag, unlike a Block in a group, whose state is settled
  // in OnBlockGroupEnd.
  return StartPacket(block, block.is_key_frame ? WDM_PACKET_HAS_KEYFRAME_TRUE
                                               : WDM_PACKET_HAS_KEYFRAME_FALSE);
}

Status wdm_context::OnFrame(const webm::FrameMetadata& metadata, webm::Reader* reader,
                            uint64_t* bytesRemaining) {
  // Without a packet to fill, the library's default handling takes the frame.
  if (m_mode != Mode::kPackets || !m_pending) return Callback::OnFrame(metadata, reader, bytesRemaining);
  wdm_packet* packet = m_pending;
  // Guards the frame array, which has exactly frameCount slots.
  if (packet->framesRead >= packet->frameCount) return MakeStatus(wdm::kInvalid);
  Status status = wdm::ReadNewBuffer(reader, m_reader, metadata.size, wdm::kFrameDataTag,
                                     &packet->frames[packet->framesRead]);
  if (!status.completed_ok()) return status;
  // Counted after a complete read, since the end callbacks compare this number with frameCount.
  // Zero bytes remaining tells the parser that the frame has been consumed.
  packet->framesRead++;
  *bytesRemaining = 0;
  return Ok();
}

Status wdm_context::OnSimpleBlockEnd(const webm::ElementMetadata&, const webm::SimpleBlock&) {
  // Stopping with kPacketReady makes the parser repeat this callback when it continues.
  // ConsumeResume recognises the repeat, so the same block is not reported twice.
  if (m_mode != Mode::kPackets || ConsumeResume()) return Ok();
  if (!m_pending || m_pending->framesRead != m_pending->frameCount) return MakeStatus(wdm::kInvalid);
  // Ownership moves to m_ready; clearing m_pending keeps the next StartPacket from freeing the
  // finished packet.
  m_ready = m_pending;
  m_pending = nullptr;
  m_resume = true;
  return MakeStatus(wdm::kPacketReady);
}

Status wdm_context::OnBlockGroupBegin(const webm::ElementMetadata&, Action* action) {
  *action = Action::kRead;
  if (m_mode != Mode::kPackets) return Ok();
  // Leftovers of a group that failed or was abandoned are dropped before the new one sets its
  // flags.
  DiscardPending();
  DiscardGroup();
  m_inGroup = true;
  return Ok();
}

Status wdm_context::OnBlockBegin(const webm::ElementMetadata&, const webm::Block& block,
                                 Action* action) {
  *action = Action::kRead;
  if (m_mode != Mode::kPackets) return Ok();
  if (!m_inGroup || m_groupHasBlock) return MakeStatus(wdm::kInvalid);
  Status status = StartPacket(block, WDM_PACKET_HAS_KEYFRAME_UNKNOWN);
  // Only a started packet counts: a refused one is started again.
  if (status.completed_ok()) m_groupHasBlock = true;
  return status;
}

// Moves the captured payloads into the packet, pairing them with the
// BlockAddIDs the library parsed; two payloads under one ID are refused.
static Status AttachAdditions(const webm::BlockGroup& group,
                              TrackableContainer<wdm::Addition>& captured, wdm_packet* packet) {
  const auto& mores = group.additions.value().block_mores;
  // Pairing is by index, so differing counts would attach payloads to the wrong IDs.
  if (mores.size() != captured.size()) return MakeStatus(wdm::kInvalid);
  size_t present = 0;
  for (size_t i = 0; i < captured.size(); ++i) {
    captured[i].id = mores[i].value().id.value();
    for (size_t j = 0; j < i; ++j) {
      if (captured[j].present && captured[i].present && captured[j].id == captured[i].id) {
        return MakeStatus(wdm::kInvalid);
      }
    }
    if (captured[i].present) present++;
  }
  if (present == 0) return Ok();
  // Sized for entries with a payload: three BlockMores of which one is empty give an array of two.
  void* block = KIVMallocWithTracking(sizeof(wdm::Addition) * present, wdm::kAdditionsTag,
                                      "WebMDemux", __LINE__);
  if (!block) return MakeStatus(wdm::kNoMemory);
  packet->additions = new (block) wdm::Addition[present];
  for (wdm::Addition& addition : captured) {
    if (!addition.present) continue;
    // The copy shares the payload pointer, so the source is reset at once to leave the packet as
    // sole owner. additionCount grows with each move, which keeps FreePacket correct at every
    // step.
    packet->additions[packet->additionCount++] = addition;
    addition = wdm::Addition();
  }
  return Ok();
}

Status wdm_context::OnBlockGroupEnd(const webm::ElementMetadata&, const webm::BlockGroup& group) {
  if (m_mode != Mode::kPackets || ConsumeResume()) return Ok();
  wdm_packet* packet = m_pending;
  if (!packet || packet->framesRead != packet->frameCount) return MakeStatus(wdm::kInvalid);
  if (group.duration.is_present()) {
    // Duration is in the same units as block times and needs scaling; discard padding below is
    // already in nanoseconds and is copied as it is.
    if (!wdm::ScaleTime(group.duration.value(), m_timecodeScale, &packet->duration)) {
      return MakeStatus(wdm::kInvalid);
    }
    packet->hasDuration = true;
  }
  if (group.discard_padding.is_present()) {
    packet->discardPadding = group.discard_padding.value();
    packet->hasDiscardPadding = true;
  }
  // A block that references no other block can be decoded on its own, hence a keyframe.
  packet->keyframe =
      group.references.empty() ? WDM_PACKET_HAS_KEYFRAME_TRUE : WDM_PACKET_HAS_KEYFRAME_FALSE;
  Status status = AttachAdditions(group, m_groupAdditions, packet);
  if (!status.completed_ok()) return status;
  // Runs after the payloads have moved, and also clears m_inGroup so that stray additions after
  // the group are skipped.
  DiscardGroup();
  m_ready = packet;
  m_pending = nullptr;
  m_resume = true;
  return MakeStatus(wdm::kPacketReady);
}

void wdm_free_packet(wdm_packet* packet) { wdm::FreePacket(packet); }

// Gives the index in the track list, not the number stored in the file: a file whose first track
// is numbered 5 yields 0 here and 5 from wdm_packet_track_number.
int wdm_packet_track(wdm_packet* packet, unsigned int* track) {
  if (!packet || !track) return -1;
  *track = packet->track;
  return 0;
}

int wdm_packet_track_number(wdm_packet* packet, uint64_t* number) {
  if (!packet || !number) return -1;
  *number = packet->trackNumber;
  return 0;
}

int wdm_packet_tstamp(wdm_packet* packet, uint64_t* tstamp) {
  if (!packet || !tstamp) return -1;
  *tstamp = packet->tstamp;
  return 0;
}

int wdm_packet_duration(wdm_packet* packet, uint64_t* duration) {
  // Failure also means that the group gave no duration, which keeps that case apart from a
  // duration of 0.
  if (!packet || !duration || !packet->hasDuration) return -1;
  *duration = packet->duration;
  return 0;
}

int wdm_packet_discard_padding(wdm_packet* packet, int64_t* padding) {
  if (!packet || !padding || !packet->hasDiscardPadding) return -1;
  *padding = packet->discardPadding;
  return 0;
}

int wdm_packet_count(wdm_packet* packet, unsigned int* count) {
  if (!packet || !count) return -1;
  *count = packet->frameCount;
  return 0;
}

// The bytes still belong to the packet and are valid until wdm_free_packet.
int wdm_packet_data(wdm_packet* packet, unsigned int item, unsigned char** data, size_t* length) {
  if (!packet || !data || !length || item >= packet->frameCount) return -1;
  *data = packet->frames[item].data;
  *length = packet->frames[item].size;
  return 0;
}

int wdm_packet_additional_data(wdm_packet* packet, unsigned int id, unsigned char** data,
                               size_t* length) {
  if (!packet || !data || !length) return -1;
  // IDs are unique within a packet, so the first match is the sole one. The payload stays owned by
  // the packet.
  for (unsigned int i = 0; i < packet->additionCount; ++i) {
    if (packet->additions[i].id != id) continue;
    *data = packet->additions[i].data.data;
    *length = packet->additions[i].data.size;
    return 0;
  }
  return -1;
}

int wdm_packet_has_keyframe(wdm_packet* packet) {
  return packet ? packet->keyframe : WDM_PACKET_HAS_KEYFRAME_UNKNOWN;
}
