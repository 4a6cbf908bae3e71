/*
 * Keeps subtitle cues in one list sorted by start time and answers which of them show at a given
 * moment. AddCue builds a cue as a single block, drops it if an equal one is kept, inserts it,
 * then evicts from either end until the limits hold. CuesAt searches the same list under the same
 * lock and gives out copies, so a later eviction cannot free what a caller is reading.
 */
#include "videoplayer/core/subtitle_store.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "runtime/kiv_host.h"

SubtitleStore::~SubtitleStore() {
  KivLock lock(m_mutex);
  for (SubtitleCue* cue : m_cues) FreeCue(cue);
  m_cues.clear();
}

bool SubtitleStore::AddTrack(const SubtitleTrack& track) { return m_tracks.TryPushBack(track); }

int32_t SubtitleStore::IndexOfDemuxTrack(uint32_t demuxTrack) const {
  for (size_t i = 0; i < m_tracks.size(); ++i) {
    if (m_tracks[i].demuxTrack == demuxTrack) return int32_t(i);
  }
  return -1;
}

SubtitleCue* SubtitleStore::MakeCue(uint32_t track, MediaTime start, MediaTime end,
                                    SubtitleText identifier, SubtitleText settings,
                                    SubtitleText text) {
  const size_t size = sizeof(SubtitleCue) + identifier.size + settings.size + text.size;
  void* block = KIVMallocWithTracking(size, "SubtitleStore/cue", "SubtitleStore", __LINE__);
  if (!block) return nullptr;
  auto* cue = new (block) SubtitleCue{start, end, track, uint32_t(identifier.size),
                                      uint32_t(settings.size), uint32_t(text.size)};
  char* bytes = reinterpret_cast<char*>(cue + 1);
  // An empty text may come with a null pointer, which memcpy must not be given even for zero
  // bytes.
  if (identifier.size) std::memcpy(bytes, identifier.data, identifier.size);
  if (settings.size) std::memcpy(bytes + identifier.size, settings.data, settings.size);
  if (text.size) std::memcpy(bytes + identifier.size + settings.size, text.data, text.size);
  return cue;
}

void SubtitleStore::FreeCue(SubtitleCue* cue) {
  if (cue) KIVFreeWithTracking(cue);
}

// The sizes are compared first, so that memcmp stays inside both blocks and the boundaries count:
// identifier "a" with settings "bc" differs from "ab" with "c", though the bytes are the same.
bool SubtitleStore::SameCue(const SubtitleCue& a, const SubtitleCue& b) {
  return a.start == b.start && a.end == b.end && a.track == b.track &&
         a.identifierSize == b.identifierSize && a.settingsSize == b.settingsSize &&
         a.textSize == b.textSize &&
         std::memcmp(a.Identifier(), b.Identifier(), a.BlockSize() - sizeof(SubtitleCue)) == 0;
}

SubtitleStore::AddResult SubtitleStore::AddCue(uint32_t track, MediaTime start, MediaTime end,
                                               SubtitleText identifier, SubtitleText settings,
                                               SubtitleText text) {
  if (identifier.size + settings.size + text.size > kMaxCueBytes) return AddResult::kTooLarge;
  SubtitleCue* cue = MakeCue(track, start, end, identifier, settings, text);
  if (!cue) return AddResult::kNoMemory;
  const size_t bytes = cue->BlockSize();
  KivLock lock(m_mutex);
  auto byStart = [](const SubtitleCue* kept, MediaTime time) { return kept->start < time; };
  auto first = std::lower_bound(m_cues.begin(), m_cues.end(), start, byStart);
  auto last = first;
  // Walks the cues with this start, both to find a duplicate and to leave `last` behind them,
  // which keeps equal starts in the order added.
  for (; last != m_cues.end() && (*last)->start == start; ++last) {
    if (SameCue(**last, *cue)) {
      FreeCue(cue);
      return AddResult::kAlreadyKept;
    }
  }
  const size_t at = size_t(last - m_cues.begin());
  try {
    m_cues.insert(m_cues.begin() + ptrdiff_t(at), cue);
  } catch (const std::bad_alloc&) {
    FreeCue(cue);
    return AddResult::kNoMemory;
  }
  m_bytes += bytes;
  if (end > start) m_longest = std::max(m_longest, end - start);
  // The new cue is never the one evicted: its distance is 0, and if all starts are equal the
  // front, an older cue, goes.
  while (m_cues.size() > 1 && (m_cues.size() > kMaxCues || m_bytes > kMaxBytes)) {
    EvictFarthestFrom(start);
  }
  return AddResult::kAdded;
}

// The cues are sorted by start, so the farthest from `time` is the first or
// the last.
void SubtitleStore::EvictFarthestFrom(MediaTime time) {
  const SubtitleCue* front = m_cues.front();
  const SubtitleCue* back = m_cues.back();
  const MediaTime before = time > front->start ? time - front->start : 0;
  const MediaTime after = back->start > time ? back->start - time : 0;
  // With starts of 10, 40 and 100 s and `time` at 40 s, before is 30 s and after 60 s, so the last
  // goes; a tie takes the first.
  auto victim = before >= after ? m_cues.begin() : m_cues.end() - 1;
  // BlockSize reads the cue's header, so this must precede FreeCue.
  m_bytes -= (*victim)->BlockSize();
  FreeCue(*victim);
  m_cues.erase(victim);
}

bool SubtitleStore::CuesAt(uint32_t track, MediaTime time,
                           TrackableContainer<SubtitleCue*>& out) const {
  KivLock lock(m_mutex);
  auto byStart = [](MediaTime t, const SubtitleCue* kept) { return t < kept->start; };
  // The cues that start at or before `time`, back to the longest a cue lasts.
  auto end = std::upper_bound(m_cues.begin(), m_cues.end(), time, byStart);
  // A cue that started before this has ended: at 100 s with a longest cue of 5 s, nothing from
  // before 95 s still shows. The test keeps the unsigned subtraction from wrapping.
  const MediaTime earliest = time > m_longest ? time - m_longest : 0;
  auto begin = end;
  while (begin != m_cues.begin() && (*(begin - 1))->start >= earliest) --begin;
  for (auto it = begin; it != end; ++it) {
    const SubtitleCue& cue = **it;
    if (cue.track != track || time >= cue.end) continue;
    auto* copy = static_cast<SubtitleCue*>(
        KIVMallocWithTracking(cue.BlockSize(), "SubtitleStore/cue copy", "SubtitleStore", __LINE__));
    if (!copy || !out.TryPushBack(copy)) {
      // A copy that `out` did not take has no other owner; after a failed allocation it is null,
      // which FreeCue ignores.
      FreeCue(copy);
      return false;
    }
    std::memcpy(static_cast<void*>(copy), &cue, cue.BlockSize());
  }
  return true;
}

size_t SubtitleStore::CueCount() const {
  KivLock lock(m_mutex);
  return m_cues.size();
}
