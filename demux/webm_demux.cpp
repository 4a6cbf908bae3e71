// Opening, element policy, headers and the packet loop of the demuxer layer.
#include <new>

#include "demux/demux_internal.h"
#include "runtime/kiv_memory.h"

namespace {

// The library reads string and binary elements whole into its own buffers.
// None that the layer needs comes near this; longer ones are refused (the
// few that matter) or skipped, so a lying size cannot make it allocate.
constexpr uint64_t kMaxLibraryBuffered = 64 * 1024;

bool IsLibraryBuffered(Id id) {
  switch (id) {
    case Id::kDocType:
    case Id::kCodecId:
    case Id::kTitle:
    case Id::kMuxingApp:
    case Id::kWritingApp:
    case Id::kName:
    case Id::kLanguage:
    case Id::kCodecName:
    case Id::kContentEncKeyId:
    case Id::kProjectionPrivate:
    case Id::kChapterStringUid:
    case Id::kChapString:
    case Id::kChapLanguage:
    case Id::kChapCountry:
    case Id::kTagName:
    case Id::kTagLanguage:
    case Id::kTagString:
    case Id::kTagBinary:
    case Id::kTargetType:
      return true;
    default:
      return false;
  }
}

}  // namespace

wdm_context::~wdm_context() {
  DiscardPending();
  DiscardGroup();
  wdm_free_packet(m_ready);
  wdm::FreeBuffer(&m_pendingCodecPrivate);
  for (wdm::Track& track : m_tracks) wdm::FreeBuffer(&track.codecPrivate);
}

bool wdm_context::ConsumeResume() {
  bool resuming = m_resume;
  m_resume = false;
  return resuming;
}

const wdm::Track* wdm_context::TrackAt(unsigned int index) const {
  return index < m_tracks.size() ? &m_tracks[index] : nullptr;
}

Status wdm_context::FeedMain() {
  try {
    return m_parser.Feed(this, &m_reader);
  } catch (const std::bad_alloc&) {
    // The library may have moved past bytes it will not see again.
    return MakeStatus(wdm::kNoMemoryLost);
  } catch (...) {
    return MakeStatus(wdm::kInvalid);
  }
}

// Guards that hold in every mode but the side trips: nothing may claim to
// reach past a known file end (a Segment or Cluster may, in a cut file), and
// the library is never asked to buffer a long string or binary.
static Status CheckElementSize(const wdm::StreamReader& reader,
                               const webm::ElementMetadata& metadata, Action* action) {
  if (metadata.size == webm::kUnknownElementSize) return Ok();
  if (metadata.id != Id::kSegment && metadata.id != Id::kCluster &&
      reader.PastEnd(metadata.position, metadata.header_size + metadata.size)) {
    return MakeStatus(wdm::kInvalid);
  }
  if (IsLibraryBuffered(metadata.id) && metadata.size > kMaxLibraryBuffered) {
    if (metadata.id == Id::kDocType || metadata.id == Id::kCodecId) {
      return MakeStatus(wdm::kInvalid);
    }
    *action = Action::kSkip;
  }
  return Ok();
}

Status wdm_context::OnElementBegin(const webm::ElementMetadata& metadata, Action* action) {
  m_reader.DisarmCapture();
  *action = Action::kRead;
  if (m_mode == Mode::kCueTrip) return TripElementBegin(metadata, action);
  ConsumeResume();  // only the stop at the first Cluster pauses here
  Status status = CheckElementSize(m_reader, metadata, action);
  if (!status.completed_ok() || *action == Action::kSkip) return status;
  if (m_mode == Mode::kPackets) return PacketElementBegin(metadata, action);
  switch (metadata.id) {
    case Id::kCluster:
      m_resume = true;
      return MakeStatus(wdm::kHeadersDone);
    case Id::kCues:
      m_cuesSeen = true;
      return Ok();
    case Id::kTracks:
      m_tracksSeen = true;
      m_tracksEnd = metadata.size == webm::kUnknownElementSize
                        ? UINT64_MAX
                        : metadata.position + metadata.header_size + metadata.size;
      return Ok();
    case Id::kTrackEntry:
      wdm::FreeBuffer(&m_pendingCodecPrivate);
      m_pendingHasCodecPrivate = false;
      return Ok();
    case Id::kCodecPrivate:
      if (m_pendingHasCodecPrivate) return MakeStatus(wdm::kInvalid);
      m_pendingHasCodecPrivate = true;
      *action = Action::kSkip;
      m_reader.ArmCapture(&m_pendingCodecPrivate, metadata.size, "WebMDemux/codec private");
      return Ok();
    default:
      return Ok();
  }
}

Status wdm_context::OnEbml(const webm::ElementMetadata&, const webm::Ebml& ebml) {
  if (m_mode != Mode::kHeaders) return Ok();
  // WebM is a subset of Matroska with the same elements, so a Matroska file
  // reads alike; which of its tracks play is the decoders' question. Only
  // a caller that asks for it gets Matroska.
  const std::string& docType = ebml.doc_type.value();
  const bool known = docType == "webm" || (m_acceptMatroska && docType == "matroska");
  if (!known || ebml.ebml_read_version.value() > 1 ||
      ebml.doc_type_read_version.value() > 2) {
    return MakeStatus(wdm::kInvalid);
  }
  m_ebmlSeen = true;
  return Ok();
}

Status wdm_context::OnSegmentBegin(const webm::ElementMetadata& metadata, Action* action) {
  *action = Action::kRead;
  if (m_mode == Mode::kCueTrip) return MakeStatus(wdm::kTripDone);
  if (m_mode == Mode::kPackets) return MakeStatus(wdm::kSegmentEnded);
  if (!m_ebmlSeen || m_segmentSeen) return MakeStatus(wdm::kInvalid);
  m_segmentSeen = true;
  m_segmentDataStart = metadata.position + metadata.header_size;
  if (metadata.size != webm::kUnknownElementSize) m_segmentEnd = m_segmentDataStart + metadata.size;
  return Ok();
}

Status wdm_context::OnSeek(const webm::ElementMetadata&, const webm::Seek& seek) {
  if (m_mode == Mode::kHeaders && !m_cuesSeekKnown && seek.id.is_present() &&
      seek.id.value() == Id::kCues && seek.position.is_present()) {
    m_cuesSeekKnown = true;
    m_cuesSeekPosition = seek.position.value();
  }
  return Ok();
}

Status wdm_context::OnInfo(const webm::ElementMetadata&, const webm::Info& info) {
  if (m_mode != Mode::kHeaders) return Ok();
  if (info.timecode_scale.value() == 0) return MakeStatus(wdm::kInvalid);
  m_timecodeScale = info.timecode_scale.value();
  m_hasDuration = info.duration.is_present();
  m_duration = info.duration.value();
  return Ok();
}

Status wdm_context::OnTrackEntry(const webm::ElementMetadata&, const webm::TrackEntry& entry) {
  if (m_mode != Mode::kHeaders) {
    wdm::FreeBuffer(&m_pendingCodecPrivate);
    return Ok();
  }
  if (!entry.track_number.is_present() || entry.track_number.value() == 0) {
    return MakeStatus(wdm::kInvalid);
  }
  wdm::Track track = wdm::MakeTrack(entry, &m_pendingCodecPrivate, m_pendingHasCodecPrivate);
  m_pendingHasCodecPrivate = false;
  if (!m_tracks.TryPushBack(track)) {
    wdm::FreeBuffer(&track.codecPrivate);
    return MakeStatus(wdm::kNoMemory);
  }
  return Ok();
}

Status wdm_context::OnCuePoint(const webm::ElementMetadata&, const webm::CuePoint& cuePoint) {
  if (!cuePoint.time.is_present()) return Ok();
  for (const auto& positions : cuePoint.cue_track_positions) {
    const webm::CueTrackPositions& value = positions.value();
    if (!value.cluster_position.is_present()) continue;
    wdm::CueEntry entry{cuePoint.time.value(), value.track.value(), value.cluster_position.value()};
    if (!m_cues.TryPushBack(entry)) return MakeStatus(wdm::kNoMemory);
  }
  return Ok();
}

int wdm_init(wdm_context** context, wdm_io io, int64_t max_offset, unsigned int flags) {
  if (!context) return -1;
  *context = nullptr;
  if (!io.read) return -1;
  void* block = KIVMallocWithTracking(sizeof(wdm_context), "WebMDemux/context", "WebMDemux", __LINE__);
  if (!block) return -1;
  wdm_context* created = nullptr;
  try {
    created = new (block) wdm_context();
  } catch (...) {
    KIVFreeWithTracking(block);  // the library's parser could not set itself up
    return -1;
  }
  created->m_acceptMatroska = (flags & WDM_ACCEPT_MATROSKA) != 0;
  if (!created->m_reader.Init(io, max_offset)) {
    wdm_destroy(created);
    return -1;
  }
  Status status = created->FeedMain();
  bool atCluster = status.code == wdm::kHeadersDone;
  bool endedAfterTracks = (status.code == Status::kOkCompleted || status.code == Status::kEndOfFile) &&
                          created->m_tracksSeen &&
                          created->m_reader.Position() >= created->m_tracksEnd;
  if ((!atCluster && !endedAfterTracks) || !created->m_segmentSeen || created->m_tracks.empty()) {
    wdm_destroy(created);
    return -1;
  }
  created->m_mode = wdm_context::Mode::kPackets;
  if (!atCluster) created->m_state = wdm_context::State::kEnded;
  *context = created;
  return 0;
}

void wdm_destroy(wdm_context* context) { KivDelete(context); }

int wdm_read_packet(wdm_context* context, wdm_packet** packet) {
  if (!context || !packet) return -1;
  *packet = nullptr;
  if (context->m_state == wdm_context::State::kFailed) return -1;
  if (context->m_state == wdm_context::State::kOutOfMemory) return WDM_NO_MEMORY;
  if (context->m_state == wdm_context::State::kEnded) return 0;
  Status status = context->FeedMain();
  if (status.code == wdm::kPacketReady) {
    *packet = context->m_ready;
    context->m_ready = nullptr;
    return 1;
  }
  // The library calls the refusing callback again on the next Feed; the
  // packet being filled is kept for it.
  if (status.code == wdm::kNoMemory) return WDM_NO_MEMORY;
  context->DiscardPending();
  context->DiscardGroup();
  // A stream that stops early, even inside a block, ends the file there;
  // wdm_data_truncated tells whether the file said it goes on.
  if (status.code == Status::kOkCompleted || status.code == Status::kEndOfFile ||
      status.code == wdm::kSegmentEnded) {
    const uint64_t at = context->m_reader.Position();
    context->m_truncated = status.code == Status::kEndOfFile &&
                           ((context->m_segmentEnd != UINT64_MAX && at < context->m_segmentEnd) ||
                            (context->m_clusterEnd != UINT64_MAX && at < context->m_clusterEnd));
    context->m_state = wdm_context::State::kEnded;
    return 0;
  }
  if (status.code == wdm::kNoMemoryLost) {
    context->m_state = wdm_context::State::kOutOfMemory;
    return WDM_NO_MEMORY;
  }
  context->m_state = wdm_context::State::kFailed;
  return -1;
}

int wdm_data_truncated(wdm_context* context) {
  return context && context->m_state == wdm_context::State::kEnded && context->m_truncated ? 1 : 0;
}

int wdm_duration(wdm_context* context, uint64_t* duration) {
  if (!context || !duration || !context->m_hasDuration) return -1;
  double units = context->m_duration;
  double scaled = units * double(context->m_timecodeScale);
  // 2^64: anything at or above it does not fit; NaN fails every comparison.
  constexpr double kLimit = 18446744073709551616.0;
  if (!(units >= 0) || !(scaled < kLimit)) return -1;
  *duration = uint64_t(scaled);
  return 0;
}

int wdm_tstamp_scale(wdm_context* context, uint64_t* scale) {
  if (!context || !scale) return -1;
  *scale = context->m_timecodeScale;
  return 0;
}

int wdm_track_count(wdm_context* context, unsigned int* tracks) {
  if (!context || !tracks) return -1;
  *tracks = unsigned(context->m_tracks.size());
  return 0;
}
