// SubtitleStore: the subtitle tracks of a file and the cues read from them
// so far, kept for the script thread to ask which cue shows at a time.
//
// Threads:
//   - the parser's reader thread describes the tracks (AddTrack) before it
//     publishes the metadata, and adds cues (AddCue) as it reads their
//     blocks, ahead of playback by as much as it reads ahead;
//   - the script thread reads the tracks once the parser's metadata are
//     ready (the parser's release/acquire of its ready flag orders them),
//     and asks for cues at any time (CuesAt).
// m_mutex guards the cues; it is never held while anything outside the store
// is called, and it nests with no other lock.
//
// Bounded: cues are small, but a file may hold hours of them, or a hostile
// one millions. Past kMaxCues cues or kMaxBytes of text, the cue farthest in
// time from the one being added goes, so the store keeps the stretch of the
// file around where the reader is, which is where playback is (the reader
// runs at most 30 s ahead, and a seek re-reads the cues at its target).
// A cue read again (after a seek, or in a later pass) is not stored twice.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/kiv_mutex.h"
#include "runtime/trackable_container.h"
#include "videoplayer/core/media_time.h"

struct SubtitleTrack {
  uint32_t demuxTrack = 0;  // the demuxer's index of the track
  int32_t format = 0;       // SubtitleFormat
  char codecId[32] = {};    // as written ("D_WEBVTT/SUBTITLES")
  char language[16] = {};   // the track's Language ("eng" when absent)
  char name[64] = {};       // the track's Name, "" without one
};

enum SubtitleFormat : int32_t {
  SubtitleFormatWebVtt = 1,  // cue text with WebVTT tags, identifier and settings
  SubtitleFormatText = 2,    // plain UTF-8 text
};

// One cue: a tracked block, this header and then the identifier, settings
// and text bytes (UTF-8, each without a terminator), in that order.
struct SubtitleCue {
  MediaTime start;
  MediaTime end;  // exclusive: the cue shows while start <= time < end
  uint32_t track;
  uint32_t identifierSize;
  uint32_t settingsSize;
  uint32_t textSize;

  const char* Identifier() const { return reinterpret_cast<const char*>(this + 1); }
  const char* Settings() const { return Identifier() + identifierSize; }
  const char* Text() const { return Settings() + settingsSize; }
  size_t BlockSize() const { return sizeof(SubtitleCue) + identifierSize + settingsSize + textSize; }
};

struct SubtitleText {
  const char* data;
  size_t size;
};

class SubtitleStore {
 public:
  // Kept cues, and the bytes of their text: a few hours of dialogue.
  static constexpr size_t kMaxCues = 8192;
  static constexpr size_t kMaxBytes = 2u << 20;
  // A cue longer than this is not believed: it is malformed or hostile.
  static constexpr size_t kMaxCueBytes = 64u << 10;

  SubtitleStore() = default;
  ~SubtitleStore();
  SubtitleStore(const SubtitleStore&) = delete;
  SubtitleStore& operator=(const SubtitleStore&) = delete;

  // Reader thread, before the metadata are published; false when memory ran
  // out (the track is then not offered).
  bool AddTrack(const SubtitleTrack& track);
  // Reader thread, or the script thread once the metadata are ready.
  size_t TrackCount() const { return m_tracks.size(); }
  const SubtitleTrack& Track(size_t index) const { return m_tracks[index]; }
  // The store's index of the track the demuxer numbers `demuxTrack`; -1 when
  // it is not a subtitle track offered here.
  int32_t IndexOfDemuxTrack(uint32_t demuxTrack) const;

  enum class AddResult { kAdded, kAlreadyKept, kNoMemory, kTooLarge };
  // Reader thread. The texts must be valid UTF-8 (the caller checks).
  AddResult AddCue(uint32_t track, MediaTime start, MediaTime end, SubtitleText identifier,
                   SubtitleText settings, SubtitleText text);

  // Any thread. Copies of the cues of `track` that show at `time`, in order
  // of start (those that start together in the order they were added),
  // appended to `out`; each is the caller's, freed with FreeCue. False when
  // memory ran out (`out` then holds what was copied).
  bool CuesAt(uint32_t track, MediaTime time, TrackableContainer<SubtitleCue*>& out) const;
  static void FreeCue(SubtitleCue* cue);

  size_t CueCount() const;  // for tests

 private:
  static SubtitleCue* MakeCue(uint32_t track, MediaTime start, MediaTime end, SubtitleText identifier,
                              SubtitleText settings, SubtitleText text);
  static bool SameCue(const SubtitleCue& a, const SubtitleCue& b);
  void EvictFarthestFrom(MediaTime time) REQUIRES(m_mutex);

  TrackableContainer<SubtitleTrack> m_tracks{"SubtitleStore::m_tracks"};  // see the header comment
  mutable KivMutex m_mutex{"SubtitleStore", "m_mutex"};
  // Sorted by start; equal starts in the order added. Owned.
  TrackableContainer<SubtitleCue*> m_cues GUARDED_BY(m_mutex){"SubtitleStore::m_cues"};
  size_t m_bytes GUARDED_BY(m_mutex) = 0;
  // The longest cue kept so far: how far back from a time a cue that still
  // shows may start. Never shrinks; a bound for the search, nothing more.
  MediaTime m_longest GUARDED_BY(m_mutex) = 0;
};
