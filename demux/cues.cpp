// Cues and seeking. Cues that were not met while reading are fetched on a
// side trip with a second parser, so the main parser keeps its place: first
// where the SeekHead says, else by reading on through the rest of the file.
#include <algorithm>
#include <cstring>

#include "demux/demux_internal.h"

namespace {

bool IsCuesDescendant(Id id) {
  switch (id) {
    case Id::kCuePoint:
    case Id::kCueTime:
    case Id::kCueTrackPositions:
    case Id::kCueTrack:
    case Id::kCueClusterPosition:
    case Id::kCueRelativePosition:
    case Id::kCueDuration:
    case Id::kCueBlockNumber:
    case Id::kVoid:
      return true;
    default:
      // CRC-32 and the cue elements the library does not model.
      return uint32_t(id) == 0xBF || uint32_t(id) == 0xEA || uint32_t(id) == 0xDB;
  }
}

}  // namespace

// While reading on, Clusters of known size are seeked over and those of
// unknown size are walked with their blocks skipped.
Status wdm_context::TripElementBegin(const webm::ElementMetadata& metadata, Action* action) {
  if (metadata.id == Id::kCues) {
    m_cuesSeen = true;
    m_tripInCues = true;
    return Ok();
  }
  if (m_tripInCues) return IsCuesDescendant(metadata.id) ? Ok() : MakeStatus(wdm::kTripDone);
  if (m_tripDirected) return MakeStatus(wdm::kTripDone);  // the SeekHead was wrong
  switch (metadata.id) {
    case Id::kCluster:
      if (metadata.size != webm::kUnknownElementSize) *action = Action::kSkip;
      return Ok();
    case Id::kTimecode:
    case Id::kPrevSize:
      return Ok();
    case Id::kEbml:
    case Id::kSegment:
      return MakeStatus(wdm::kTripDone);
    default:
      *action = Action::kSkip;
      return Ok();
  }
}

// Parses from `start` until the Cues are complete (or not there). Returns
// true when a Cues element was found.
bool wdm_context::RunCueTrip(uint64_t start, bool directed) {
  if (!m_reader.SeekTo(start)) return false;
  Mode saved = m_mode;
  m_mode = Mode::kCueTrip;
  m_tripDirected = directed;
  m_tripInCues = false;
  Status status(Status::kOkCompleted);
  try {
    webm::WebmParser trip;
    trip.DidSeek();
    status = trip.Feed(this, &m_reader);
  } catch (...) {
    status = MakeStatus(wdm::kNoMemory);
  }
  m_mode = saved;
  m_reader.DisarmCapture();
  return m_cuesSeen;
}

// Each way is tried once: the player retries a failed seek on every pass of
// its reader, and a search that found nothing would find nothing again. Cues
// that the main parser meets later still count.
bool wdm_context::LoadCues() {
  uint64_t back = m_reader.Position();
  uint64_t named = m_segmentDataStart + m_cuesSeekPosition;
  if (m_cuesSeekKnown && named >= m_segmentDataStart) RunCueTrip(named, true);
  m_cuesSeekKnown = false;
  if (!m_cuesSeen && !m_cuesSearchedAll) {
    RunCueTrip(back, false);
    m_cuesSearchedAll = true;
  }
  m_reader.ReturnTo(back);
  return m_cuesSeen;
}

// The cue at or before `tstamp` among the track's own cue points, or among
// all when the track has none; the earliest when the target precedes them.
const wdm::CueEntry* wdm_context::FindCue(uint64_t trackNumber, uint64_t tstamp) const {
  uint64_t target = tstamp / m_timecodeScale;  // time ≤ target ⇔ time × scale ≤ tstamp
  bool trackHasCues = false;
  for (const wdm::CueEntry& cue : m_cues) trackHasCues |= cue.track == trackNumber;
  const wdm::CueEntry* best = nullptr;
  const wdm::CueEntry* first = nullptr;
  for (const wdm::CueEntry& cue : m_cues) {
    if (trackHasCues && cue.track != trackNumber) continue;
    if (cue.time <= target && (!best || cue.time > best->time)) best = &cue;
    if (!first || cue.time < first->time) first = &cue;
  }
  return best ? best : first;
}

int wdm_context::SeekToCluster(uint64_t position) {
  static const uint8_t kClusterId[4] = {0x1F, 0x43, 0xB6, 0x75};
  uint64_t target = m_segmentDataStart + position;
  uint8_t id[4];
  if (target < m_segmentDataStart || !m_reader.Peek4(target, id) ||
      std::memcmp(id, kClusterId, 4) != 0) {
    return -1;
  }
  uint64_t back = m_reader.Position();
  try {
    webm::WebmParser fresh;
    if (!m_reader.SeekTo(target)) return -1;
    m_parser.Swap(&fresh);
  } catch (...) {
    m_reader.ReturnTo(back);
    return -1;
  }
  m_parser.DidSeek();
  DiscardPending();
  DiscardGroup();
  m_resume = false;
  m_clusterTimecodeKnown = false;
  m_mode = Mode::kPackets;
  m_state = State::kReading;
  return 0;
}

// The first Cluster ID at or after `from`, read in chunks; a chunk the
// stream cannot give whole (its end) is read again in smaller steps, so the
// last bytes are searched too.
bool wdm_context::FindClusterId(uint64_t from, uint64_t* found) {
  static const uint8_t kClusterId[4] = {0x1F, 0x43, 0xB6, 0x75};
  uint8_t chunk[4096 + 3];
  size_t step = 4096;
  uint64_t position = from;  // of chunk[0]
  size_t carried = 0;        // bytes of the previous chunk kept in front
  while (m_reader.SeekTo(position + carried)) {
    uint64_t got = 0;
    if (!m_reader.Read(step, chunk + carried, &got).completed_ok()) {
      if (step == 1) return false;
      step = step / 8 > 0 ? step / 8 : 1;
      continue;
    }
    const size_t filled = carried + step;
    for (size_t i = 0; i + 4 <= filled; ++i) {
      if (std::memcmp(chunk + i, kClusterId, 4) == 0) {
        *found = position + i;
        return true;
      }
    }
    carried = std::min<size_t>(3, filled);
    std::memmove(chunk, chunk + filled - carried, carried);
    position += filled - carried;
  }
  return false;
}

int wdm_resync(wdm_context* context) {
  if (!context || context->m_mode != wdm_context::Mode::kPackets ||
      context->m_state != wdm_context::State::kFailed) {
    return -1;
  }
  const uint64_t from = std::max(context->m_reader.Position(), context->m_resyncFrom);
  uint64_t found = 0;
  if (from < context->m_segmentDataStart || !context->FindClusterId(from, &found) ||
      context->SeekToCluster(found - context->m_segmentDataStart) != 0) {
    context->m_reader.ReturnTo(from);
    context->m_state = wdm_context::State::kEnded;
    context->m_truncated = false;
    return -1;
  }
  context->m_resyncFrom = found + 1;
  return 0;
}

int wdm_track_seek(wdm_context* context, unsigned int track, uint64_t tstamp) {
  const wdm::Track* entry = context ? context->TrackAt(track) : nullptr;
  if (!entry) return -1;
  if (!context->m_cuesSeen && !context->LoadCues()) return -1;
  const wdm::CueEntry* cue = context->FindCue(entry->number, tstamp);
  if (!cue || context->SeekToCluster(cue->position) != 0) return -1;
  context->m_resyncFrom = 0;  // damage met again after the seek is searched past afresh
  return 0;
}

int wdm_track_key_time(wdm_context* context, unsigned int track, uint64_t tstamp, uint64_t* time) {
  const wdm::Track* entry = context ? context->TrackAt(track) : nullptr;
  if (!entry || !time || !context->m_cuesSeen) return -1;
  const wdm::CueEntry* cue = context->FindCue(entry->number, tstamp);
  // Another track's cue point, or the first one after a target before them
  // all, says nothing of where this track's key frames are.
  if (!cue || cue->track != entry->number) return -1;
  const uint64_t scale = context->m_timecodeScale;
  if (scale != 0 && cue->time > tstamp / scale) return -1;
  *time = cue->time * scale;
  return 0;
}
