// Loop mode. The stream is read front to back exactly once; every packet of
// a selected track is retained in m_packets, in file order, and delivery is
// a cursor over that list: during the first pass the cursor follows the
// stream (each packet is retained, then delivered), and when the stream is
// exhausted it wraps to the start with the offset grown by the pass length.
// Seeks move the cursor, in every state, including the replay: a target on
// the looped timeline maps to a pass and a time inside it, and delivery
// resumes at the last key frame of the seek track at or before that time.
// When the target lies beyond what has been read, the stream is read on
// (retaining, not delivering) until the packets cover it. These are the
// steps of the reader's loop (webm_parser_reading.cpp) in loop mode.
#include "videoplayer/webm/webm_parser.h"

#include <algorithm>

#include "videoplayer/core/queue_waits.h"
#include "videoplayer/webm/webm_frame.h"

namespace {

// A hostile file can make every pass nearly instantaneous (a Duration of
// 1 ns, blocks that share one timestamp). The audio queue's 30 s span would
// then admit an unbounded number of replayed frames, so a pass never counts
// as shorter than this per packet it replays: far below any real stream's
// packet rate, and it bounds the queued replay to ~300 000 frames.
constexpr MediaTime kMinimumPassPerPacket = 100000;  // 100 us
// Without audio frames to bound it, replayed video is held to the queue
// bound the parser uses for video alone.
constexpr uint32_t kReplayedVideoFrames = 30;
// Replayed packets in a row for which no frame could be made before the
// reader gives up: a passing shortage loses a few, and 30 are more than a
// queue's worth of video.
constexpr uint32_t kLostInARowLimit = 30;

MediaTime SaturatingAdd(MediaTime a, MediaTime b) { return a > ~b ? ~MediaTime(0) : a + b; }

}  // namespace

WebMParser::Next WebMParser::StepLooped(LoopCursor& cursor, SeekState& seek) {
  if (SeekPending()) {
    switch (ServeMemorySeek(cursor, seek)) {
      case SeekStep::kWaitForFlush:
        return Next::kIdle;  // Seek signals m_wake after its flush
      case SeekStep::kNeedsData:
        RetainNextPacket(cursor);
        return Next::kMore;
      case SeekStep::kServed:
        return Next::kMore;
    }
  }
  if (seek.halted) {
    // Nothing can be delivered: the queues stay stopped, as at the end of
    // a file, so that the playback ends instead of waiting, until a seek.
    StopQueuesUnlessSeeking();
    return Next::kIdle;
  }
  if (cursor.streamDone) StopEmptyQueues(cursor);
  if (cursor.next < m_packets.size()) {
    DeliverRetained(cursor, seek);
  } else if (!cursor.streamDone) {
    RetainNextPacket(cursor);
  } else {
    // A pass that delivered nothing (nothing retained, or no frame could
    // be made for any packet) would be followed by more of the same.
    if (!cursor.deliveredThisPass) {
      if (cursor.retained[1] != 0 || cursor.AudioReplays()) Fail(ParserErrorOutOfMemory);
      seek.halted = true;
    }
    EndPass(cursor);
  }
  return Next::kMore;
}

// A queue whose track has no retained packet (the stream ended, or memory ran
// out, before its first one) gets nothing from any pass: it is stopped, as
// at the end of a file, so its decoder ends its output instead of leaving
// the controller waiting; again after every seek, whose flush reopens it.
void WebMParser::StopEmptyQueues(const LoopCursor& cursor) {
  const bool empty[2] = {!cursor.AudioReplays(), cursor.retained[1] == 0};
  if (!empty[0] && !empty[1]) return;
  KivLock lock(m_queueStateMutex);  // see StopQueuesUnlessSeeking
  if (SeekPending()) return;
  EncodedFrameQueue* queues[2] = {m_audioQueue, m_videoQueue};
  for (int i = 0; i < 2; ++i) {
    if (queues[i] && empty[i] && !queues[i]->IsStopped()) queues[i]->Stop();
  }
}

// The track whose key frames place a seek: the video track when video is
// queued, else the audio track; -1 when nothing is retained.
int32_t WebMParser::MemorySeekTrack() const {
  if (m_videoQueue && m_videoTrack.load() != -1) return m_videoTrack.load();
  if (m_audioQueue && m_audioTrack.load() != -1) return m_audioTrack.load();
  return -1;
}

// Reads one packet and retains it when its track is queued. Retention comes
// first: a frame in loop mode never owns its packet, so a packet that cannot
// be retained is freed and never delivered.
void WebMParser::RetainNextPacket(LoopCursor& cursor) {
  wdm_packet* packet = nullptr;
  int result = ReadPacket(&packet);
  if (result <= 0) {
    if (result == WDM_NO_MEMORY) {
      Fail(ParserErrorOutOfMemory, GetDownloadedMediaTime());
    } else if (result < 0) {
      // Damage is read past as it is played once, so every pass holds the
      // pictures and sound after it; without a Cluster after it, the pass
      // ends there.
      if (ResyncDemuxer(GetDownloadedMediaTime())) {
        cursor.videoAwaitsKeyFrame = true;
        cursor.audioAfterGap = true;
        return;
      }
    } else {
      // A cut file loops what it holds, and says it is cut, as it would
      // played once.
      NoteEndOfDataAt(GetDownloadedMediaTime());
    }
    FinishStream(cursor);
    return;
  }
  if (!packet) return;
  const char* tag = nullptr;
  EncodedFrameQueue* queue = QueueFor(packet, &tag);
  if (!queue) {
    // Cues are kept by their time in the file, so every pass finds them.
    StoreSubtitle(packet);
    wdm_free_packet(packet);
    return;
  }
  if (queue == m_videoQueue && DroppedBeforeKeyFrame(packet, cursor.videoAwaitsKeyFrame)) return;
  const bool followsGap = queue == m_audioQueue && cursor.audioAfterGap;
  if (followsGap && !m_gapFollowers.TryPushBack(m_packets.size())) {
    wdm_free_packet(packet);
    Fail(ParserErrorOutOfMemory);
    FinishStream(cursor);
    return;
  }
  if (!m_packets.TryPushBack(packet)) {
    // What is retained so far is all there will be: the loop replays it,
    // and script hears that memory ran out.
    wdm_free_packet(packet);
    Fail(ParserErrorOutOfMemory);
    FinishStream(cursor);
    return;
  }
  const bool audio = queue == m_audioQueue;
  cursor.retained[audio ? 0 : 1]++;
  if (followsGap) cursor.audioAfterGap = false;
  if (audio) CountAudioSamples(packet, followsGap);
  MediaTime timestamp = PacketTime(packet);
  // Kept for the packets that refer to it, delivered as out of place; its
  // time says nothing about how far the file has been read.
  if (IsBeyondTheEnd(timestamp)) return;
  if (PacketTrack(packet) == MemorySeekTrack()) {
    cursor.seekTrackNewest = cursor.seekTrackSeen ? std::max(cursor.seekTrackNewest, timestamp)
                                                  : timestamp;
    cursor.seekTrackSeen = true;
  }
  SetDownloadedMediaTime(timestamp);
}

// The first pass is complete (or ended by a read error), and the pass is as
// long as its data: with audio queued, exactly the samples that audio
// decodes to, so that the sink, which plays every pass's samples end to
// end, and the pictures, offset by the pass length, keep in step for ever;
// without audio (or audio the counter cannot count, or that counts none:
// Known() is false then), where the retained packets end. The Duration
// plays no part: muxers round it, take it from the longer track or the
// padded audio, or leave it out.
void WebMParser::FinishStream(LoopCursor& cursor) {
  cursor.streamDone = true;
  if (cursor.passLength == 0) {
    cursor.passLength = m_audioSamples.Known() ? m_audioSamples.Duration() : RetainedEnd();
  }
  // Every pass restarts the audio decoder, so audio that counts no samples
  // gives none in any pass: the controller would wait for it for ever.
  cursor.audioSilent = cursor.retained[0] != 0 && m_audioSamples.CountsNone();
  cursor.passLength = std::max(cursor.passLength, MediaTime(m_packets.size()) * kMinimumPassPerPacket);
  m_passLength.store(cursor.passLength);
}

// Every laced frame of a retained audio packet, the block's DiscardPadding
// on its last.
void WebMParser::CountAudioSamples(wdm_packet* packet, bool followsGap) {
  unsigned int count = 0;
  if (wdm_packet_count(packet, &count) != 0) return;
  int64_t padding = 0;
  if (wdm_packet_discard_padding(packet, &padding) != 0) padding = 0;
  m_audioSamples.BeginPacket(PacketTime(packet), followsGap);
  for (unsigned int i = 0; i < count; ++i) {
    unsigned char* data = nullptr;
    size_t length = 0;
    if (wdm_packet_data(packet, i, &data, &length) != 0) continue;
    m_audioSamples.Add(data, length, i + 1 == count ? padding : 0);
  }
}

// The end of the last retained packet: its timestamp plus its BlockDuration,
// else its track's DefaultDuration, else the mean spacing of that track's
// packets. Taken over every packet, since audio and video end unevenly.
MediaTime WebMParser::RetainedEnd() const {
  struct TrackSpan {
    int32_t track;
    size_t count = 0;
    MediaTime first = 0, last = 0, spacing = 0;
  } spans[2] = {{m_videoTrack.load()}, {m_audioTrack.load()}};
  for (wdm_packet* packet : m_packets) {
    for (TrackSpan& span : spans) {
      if (PacketTrack(packet) != span.track) continue;
      MediaTime timestamp = PacketTime(packet);
      if (span.count++ == 0) span.first = timestamp;
      span.last = timestamp;
      break;
    }
  }
  for (TrackSpan& span : spans) {
    uint64_t defaultDuration = 0;
    if (span.track != -1 && wdm_track_default_duration(m_context, unsigned(span.track),
                                                       &defaultDuration) == 0) {
      span.spacing = defaultDuration;
    } else if (span.count > 1 && span.last > span.first) {
      span.spacing = (span.last - span.first) / (span.count - 1);
    }
  }
  MediaTime end = 0;
  for (wdm_packet* packet : m_packets) {
    uint64_t duration = 0;
    if (wdm_packet_duration(packet, &duration) != 0) {
      duration = 0;
      for (const TrackSpan& span : spans) {
        if (PacketTrack(packet) == span.track) duration = span.spacing;
      }
    }
    end = std::max(end, SaturatingAdd(PacketTime(packet), duration));
  }
  return end;
}

// kNeedsData while the stream must be read further before the target can
// be placed; the caller then reads one more packet, so that the stop flag
// and newer seeks are looked at between packets.
WebMParser::SeekStep WebMParser::ServeMemorySeek(LoopCursor& cursor, SeekState& seek) {
  MediaTime target = 0;
  uint32_t request = 0;
  if (!TakeSeek(&target, &request)) return SeekStep::kWaitForFlush;
  MediaTime pass = cursor.passLength;
  MediaTime passIndex = pass ? target / pass : 0;
  MediaTime inPass = target - passIndex * pass;
  bool covered = cursor.seekTrackSeen && cursor.seekTrackNewest > inPass;
  if (!cursor.streamDone && !covered) return SeekStep::kNeedsData;
  cursor.next = RetainedKeyAtOrBefore(SeekStart(inPass));
  cursor.offset = passIndex * pass;
  cursor.lostInARow[0] = cursor.lostInARow[1] = 0;
  BeginServedSeek(m_seekShowFrom.load(), request, seek);
  // The audio's pre-roll may start the replay a key frame early; the video
  // starts at its own key frame at or before the target.
  if (MemorySeekTrack() == m_videoTrack.load() && !m_packets.empty()) {
    seek.videoFrom = SaturatingAdd(PacketTime(m_packets[RetainedKeyAtOrBefore(inPass)]), cursor.offset);
  }
  return SeekStep::kServed;
}

// The index of the last key packet of the seek track at or before `time`;
// the start of the pass when there is none (a target before the first key
// frame plays from the beginning).
size_t WebMParser::RetainedKeyAtOrBefore(MediaTime time) const {
  int32_t track = MemorySeekTrack();
  size_t found = 0;
  for (size_t i = 0; i < m_packets.size(); ++i) {
    wdm_packet* packet = m_packets[i];
    if (PacketTrack(packet) != track) continue;
    if (wdm_packet_has_keyframe(packet) == WDM_PACKET_HAS_KEYFRAME_FALSE) continue;
    if (PacketTime(packet) <= time) found = i;
  }
  return found;
}

void WebMParser::DeliverRetained(LoopCursor& cursor, SeekState& seek) {
  // Each pass is judged afresh: its timestamps start again from the first.
  if (cursor.next == 0) seek.timelineKnown = seek.inOutOfPlaceRun = false;
  const size_t index = cursor.next++;
  wdm_packet* packet = m_packets[index];
  const char* tag = nullptr;
  EncodedFrameQueue* queue = QueueFor(packet, &tag);
  if (!queue || (queue == m_audioQueue && cursor.audioSilent)) return;
  const bool wasInRun = seek.inOutOfPlaceRun;
  const bool outOfPlace = IsOutOfPlace(PacketTime(packet), seek);
  const MediaTime timestamp = SaturatingAdd(PacketTime(packet), cursor.offset);
  bool before = false;
  if (!outOfPlace) {
    if (!SendPendingMarkers(timestamp, seek)) return;  // halted until the next seek
    before = BeginDelivery(timestamp, seek);
    if (queue == m_videoQueue && timestamp < seek.videoFrom) return;
  }
  if (queue == m_videoQueue) ThrottleReplayedVideo(cursor);
  // A frame that cannot be allocated is skipped; the packet stays retained
  // for the next pass. When memory stays short the replay would go on
  // without delivering anything to one of the queues, and a controller
  // waiting for it would wait for ever: the reader says so and halts.
  uint32_t& lost = cursor.lostInARow[queue == m_audioQueue ? 0 : 1];
  const bool pushed = outOfPlace
                          ? QueueOutOfPlacePacket(queue, tag, packet, cursor.offset, !wasInRun, seek)
                          : PushPacket(queue, tag, packet, cursor.offset, before,
                                       queue == m_audioQueue && FollowsGap(index));
  if (seek.halted) return;
  if (!pushed) {
    if (++lost >= kLostInARowLimit) {
      Fail(ParserErrorOutOfMemory);
      seek.halted = true;
    }
    return;
  }
  lost = 0;
  cursor.deliveredThisPass = true;
  if (queue == m_audioQueue) cursor.audioThisPass = true;
}

bool WebMParser::FollowsGap(size_t index) const {
  return std::binary_search(m_gapFollowers.begin(), m_gapFollowers.end(), index);
}

// While audio is queued the video queue has no bound of its own: the audio
// queue's span holds the reader back. A looped file whose audio track
// delivers nothing would then replay video without end, so replayed video
// waits, as a push into a full queue would, for the video queue to drain
// below the bound used without audio. A Seek (which flushes the queue) or a
// stop (which stops it) ends the wait as well.
void WebMParser::ThrottleReplayedVideo(const LoopCursor& cursor) {
  if (!m_audioQueue || m_audioTrack.load() == -1) return;  // the video queue is bounded
  if (cursor.audioLastPass || cursor.audioThisPass) return;
  WaitForRoomBelow(*m_videoQueue, kReplayedVideoFrames);
}

void WebMParser::EndPass(LoopCursor& cursor) {
  cursor.next = 0;
  cursor.offset += cursor.passLength;
  cursor.audioLastPass = cursor.audioThisPass;
  cursor.audioThisPass = false;
  cursor.deliveredThisPass = false;
}
